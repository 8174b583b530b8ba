/*
 * Draws pseudo-random values by integer arithmetic on one 64-bit state, which each call to next()
 * moves on. The other draws are built on next(), so the number and order of calls decide what
 * follows: one extra draw changes the later values. The two free functions at the end turn texts,
 * tags and indexes into starting states.
 */
#include "site_random.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace tallyo::site {

std::uint64_t SeededRandom::next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t mixed = state_;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
    return mixed ^ (mixed >> 31);
}

// A bound of 0 returns without drawing, so the sequence does not move on.
std::uint64_t SeededRandom::below(std::uint64_t bound) {
    if (bound == 0) {
        return 0;
    }
    return next() % bound;
}

int SeededRandom::range(int low, int high) {
    if (high <= low) {
        return low;
    }
    // The added 1 makes `high` reachable: range(1, 9) takes below(9), which is 0 to 8, and adds 1.
    return low + static_cast<int>(below(static_cast<std::uint64_t>(high - low) + 1));
}

bool SeededRandom::chance(int numerator, int denominator) {
    return static_cast<int>(below(static_cast<std::uint64_t>(denominator))) < numerator;
}

std::string SeededRandom::text(std::string_view alphabet, int length) {
    std::string result;
    result.reserve(static_cast<std::size_t>(length));
    for (int index = 0; index < length; ++index) {
        result.push_back(alphabet[below(alphabet.size())]);
    }
    return result;
}

std::string SeededRandom::digits(int length) {
    std::string result = std::to_string(range(1, 9));
    for (int index = 1; index < length; ++index) {
        result.push_back(static_cast<char>('0' + below(10)));
    }
    return result;
}

std::uint64_t seed_from_text(std::string_view text) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
    std::uint64_t seed = 0;
    for (int index = 0; index < 8; ++index) {
        // The cast keeps bytes of 128 and more from sign-extending over the bits already gathered.
        seed = (seed << 8) | static_cast<unsigned char>(digest[index]);
    }
    return seed;
}

std::uint64_t derive_seed(std::uint64_t seed, std::string_view tag, std::uint64_t index) {
    SeededRandom mixer(seed ^ (index * 0x2545f4914f6cdd1dULL));
    std::uint64_t value = mixer.next();
    for (char character : tag) {
        // Multiplying after each character makes the order of the tag's characters count.
        value = (value ^ static_cast<unsigned char>(character)) * 0x100000001b3ULL;
    }
    return SeededRandom(value).next();
}

}  // namespace tallyo::site

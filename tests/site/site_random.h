// Deterministic pseudo-random draws for the simulated site. Everything a keyword shows is derived
// from the keyword text through this source, so the same keyword gives the same catalogue on every
// machine and every run (std:: distributions differ between standard libraries, so none is used).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyo::site {

// A small splitmix64 generator with helpers for ranges and choices.
class SeededRandom {
  public:
    // Starts the sequence at `seed`.
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

    // The next 64 random bits.
    std::uint64_t next();
    // A whole number from 0 to `bound` - 1 (0 when `bound` is 0).
    std::uint64_t below(std::uint64_t bound);
    // A whole number from `low` to `high`, both included.
    int range(int low, int high);
    // True with the probability `numerator` / `denominator`.
    bool chance(int numerator, int denominator);
    // `length` characters drawn from `alphabet`.
    std::string text(std::string_view alphabet, int length);
    // `length` decimal digits, the first one never 0.
    std::string digits(int length);

  private:
    std::uint64_t state_;
};

// A 64-bit seed from a text (the first eight bytes of its SHA-256).
std::uint64_t seed_from_text(std::string_view text);

// A seed derived from `seed`, a tag naming the purpose and an index, so that independent draws
// (one product, one page's advertisements) never share a sequence.
std::uint64_t derive_seed(std::uint64_t seed, std::string_view tag, std::uint64_t index = 0);

}  // namespace tallyo::site

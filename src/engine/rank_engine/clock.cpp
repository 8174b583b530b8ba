/*
 * Supplies the engine's time, sleeps and random draws. Callers go through engine_clock and
 * engine_random, which return the replacement if one is set and otherwise a shared system object.
 * The replacements sit in two plain global pointers that do not own their objects, so an
 * override's clock and random source must outlive it.
 */
#include "engine/rank_engine/clock.h"

#include <chrono>

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace tallyo::engine {
namespace {

Clock* g_clock = nullptr;
RandomSource* g_random = nullptr;

}  // namespace

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QCoro::Task<> SystemClock::sleep(double seconds) {
    // Rounds to the nearest millisecond: 0.0126 gives 12.6 + 0.5, cut to 13. Zero, negative and
    // NaN give 0.
    const auto duration =
        std::chrono::milliseconds(static_cast<long long>(seconds > 0 ? seconds * 1000.0 + 0.5 : 0));
    // A precise timer: the stop-aware wait sleeps in slices, and a coarse timer's early firing
    // (up to 5 % per slice) would add up to a visibly shorter rest.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

MersenneRandom::MersenneRandom() : generator_(std::random_device{}()) {}
MersenneRandom::MersenneRandom(uint64_t seed) : generator_(seed) {}

double MersenneRandom::uniform(double low, double high) {
    // Written as a negation so that a NaN bound also returns low.
    if (!(high > low)) {
        return low;
    }
    return std::uniform_real_distribution<double>(low, high)(generator_);
}

Clock& engine_clock() {
    static SystemClock system_clock;
    return g_clock != nullptr ? *g_clock : system_clock;
}

RandomSource& engine_random() {
    static MersenneRandom system_random;
    return g_random != nullptr ? *g_random : system_random;
}

ScopedClockOverride::ScopedClockOverride(Clock& clock, RandomSource* random)
    : previous_clock_(g_clock), previous_random_(g_random) {
    g_clock = &clock;
    if (random != nullptr) {
        g_random = random;
    }
}

ScopedClockOverride::~ScopedClockOverride() {
    // Puts back what was there before, so nested overrides must end in reverse order.
    g_clock = previous_clock_;
    g_random = previous_random_;
}

double draw_seconds(double low, double high) {
    return engine_random().uniform(low, high);
}

}  // namespace tallyo::engine

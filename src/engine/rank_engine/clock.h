// The engine's one source of time and of random waits, so that tests can replace both.
#pragma once

#include <cstdint>
#include <random>

#include <QCoro/QCoroTask>

namespace tallyo::engine {

// Time as the engine sees it.
class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic seconds from an arbitrary origin; all timing within a run uses these.
    virtual double monotonic() = 0;
    // Wall-clock seconds since 1970-01-01 UTC; for times that must survive a restart.
    virtual double wall_time() = 0;
    // Suspends the calling coroutine for about `seconds` on the event loop.
    virtual QCoro::Task<> sleep(double seconds) = 0;
};

// Uniform random draws for every randomised wait.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // A draw uniform in [low, high]; `low` when the range is empty or reversed.
    virtual double uniform(double low, double high) = 0;
};

// The real clock: steady_clock, system_clock, and timers on the Qt event loop.
class SystemClock final : public Clock {
  public:
    double monotonic() override;
    double wall_time() override;
    QCoro::Task<> sleep(double seconds) override;
};

// A Mersenne twister, seeded from the system unless a seed is given.
class MersenneRandom final : public RandomSource {
  public:
    MersenneRandom();
    explicit MersenneRandom(uint64_t seed);
    double uniform(double low, double high) override;

  private:
    std::mt19937_64 generator_;
};

// The engine's current clock and random source (the system ones unless replaced).
Clock& engine_clock();
RandomSource& engine_random();

// Replaces the clock (and optionally the random source) while it lives; tests use it.
class ScopedClockOverride {
  public:
    explicit ScopedClockOverride(Clock& clock, RandomSource* random = nullptr);
    ~ScopedClockOverride();
    ScopedClockOverride(const ScopedClockOverride&) = delete;
    ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

  private:
    Clock* previous_clock_;
    RandomSource* previous_random_;
};

// A draw from a range of seconds through the engine's random source.
double draw_seconds(double low, double high);

}  // namespace tallyo::engine

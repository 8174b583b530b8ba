// A clock and random source for tests: time moves only when the engine sleeps or the test says so.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "engine/rank_engine/clock.h"

namespace tallyo::test {

class FakeClock final : public engine::Clock {
  public:
    explicit FakeClock(double monotonic_start = 1000.0, double wall_start = 1'767'225'600.0)  // 2026-01-01
        : monotonic_(monotonic_start), wall_(wall_start) {}

    double monotonic() override { return monotonic_; }
    double wall_time() override { return wall_; }
    // Advances both clocks by `seconds` (never backwards), runs the hook, and returns without
    // suspending.
    QCoro::Task<> sleep(double seconds) override;
    // Runs after every sleep, the clocks already advanced: traffic arriving, a stop file written
    // or a page changing while the engine waits.
    std::function<void()> on_sleep;

    // Moves both clocks forward without a sleep.
    void advance(double seconds);
    // Every sleep the engine asked for, in order.
    const std::vector<double>& sleeps() const { return sleeps_; }
    // The seconds the clocks moved in sleeps.
    double total_slept() const;

  private:
    double monotonic_;
    double wall_;
    std::vector<double> sleeps_;
};

// Gives queued draws first (clamped into the asked range), then the range's midpoint.
class ScriptedRandom final : public engine::RandomSource {
  public:
    void push(double value) { queued_.push_back(value); }
    double uniform(double low, double high) override;
    // The ranges the engine drew from, in order.
    struct Draw {
        double low;
        double high;
        double value;
    };
    const std::vector<Draw>& draws() const { return draws_; }

  private:
    std::deque<double> queued_;
    std::vector<Draw> draws_;
};

}  // namespace tallyo::test

/*
 * Replaces real time and chance with values a test controls, and records each sleep and draw for
 * later checks.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <numeric>

namespace tallyo::test {

QCoro::Task<> FakeClock::sleep(double seconds) {
    sleeps_.push_back(seconds);
    // A negative sleep is recorded as asked but moves no clock, and total_slept() counts it as
    // zero too.
    advance(std::max(0.0, seconds));
    if (on_sleep) {
        on_sleep();
    }
    co_return;
}

void FakeClock::advance(double seconds) {
    monotonic_ += seconds;
    wall_ += seconds;
}

double FakeClock::total_slept() const {
    return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0,
                           [](double total, double seconds) { return total + std::max(0.0, seconds); });
}

double ScriptedRandom::uniform(double low, double high) {
    double value = (low + high) / 2.0;
    if (!queued_.empty()) {
        // With 9 queued, a draw from 2 to 6 gives 6; with nothing queued it gives 4. Sorting the
        // bounds keeps std::clamp valid when they arrive reversed.
        value = std::clamp(queued_.front(), std::min(low, high), std::max(low, high));
        queued_.pop_front();
    }
    draws_.push_back({low, high, value});
    return value;
}

}  // namespace tallyo::test

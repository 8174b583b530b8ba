/*
 * Grades each page's readiness time by its ratio to the median of the times before it, and turns
 * the latest ratios into a rest length. add() appends to three capped lists in step;
 * burst_rest_seconds() then reads the rest ratios left there, so the pages of a burst have to be
 * added before the rest is asked for.
 */
#include "engine/pacing/response_speed_sensor.h"

#include <algorithm>
#include <vector>

namespace tallyo::engine {
namespace {

// Sorts its own copy, so the caller's order survives. The list must not be empty, which add()
// checks first. For 1, 2, 4, 9 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    return (values[middle - 1] + values[middle]) / 2.0;
}

void push_capped(std::deque<double>& list, double value) {
    list.push_back(value);
    while (list.size() > ResponseSpeedSensor::MAX_ENTRIES) {
        list.pop_front();
    }
}

}  // namespace

ResponseSpeedSample ResponseSpeedSensor::add(double seconds, std::optional<double> absolute_normal_seconds) {
    const double value = std::max(0.01, seconds);
    // The history is copied before the new value is pushed, so a slow page cannot raise the
    // baseline it is judged by.
    const size_t history_size = std::min(samples_.size(), BASELINE_HISTORY);
    const std::vector<double> history(samples_.end() - static_cast<std::ptrdiff_t>(history_size),
                                      samples_.end());
    const double baseline = history.empty() ? value : median(history);
    const double ratio = value / std::max(0.05, baseline);
    // With a median of 1.0 s, a limit of 2.0 s and a page of 1.9 s, the ratio is 1.9 but the rest
    // ratio only 1.1, and the grade is normal_absolute instead of slow.
    const bool absolute_normal =
        absolute_normal_seconds.has_value() && history.size() >= 2 && value <= *absolute_normal_seconds;
    const double rest_ratio = absolute_normal ? std::min(ratio, 1.1) : ratio;

    push_capped(samples_, value);
    push_capped(ratios_, ratio);
    push_capped(rest_ratios_, rest_ratio);

    // Stands when no branch below applies, that is from a rest ratio of 2.2 upwards.
    SpeedGrade grade = SpeedGrade::very_slow;
    if (history.size() < 2) {
        grade = SpeedGrade::learning;
    } else if (absolute_normal && ratio >= 1.25) {
        grade = SpeedGrade::normal_absolute;
    } else if (rest_ratio < 1.25) {
        grade = SpeedGrade::normal;
    } else if (rest_ratio < 1.6) {
        grade = SpeedGrade::slightly_slow;
    } else if (rest_ratio < 2.2) {
        grade = SpeedGrade::slow;
    }
    return {baseline, ratio, grade};
}

std::string_view speed_grade_text(SpeedGrade grade) {
    switch (grade) {
        case SpeedGrade::learning:
            return "학습중";
        case SpeedGrade::normal:
            return "정상";
        case SpeedGrade::normal_absolute:
            return "정상(절대시간)";
        case SpeedGrade::slightly_slow:
            return "약간느림";
        case SpeedGrade::slow:
            return "느림";
        case SpeedGrade::very_slow:
            return "매우느림";
        case SpeedGrade::unmeasured:
            break;
    }
    return "기본";
}

BurstRest ResponseSpeedSensor::burst_rest_seconds() const {
    const size_t newest = std::min<size_t>(rest_ratios_.size(), 3);
    double worst = 0.0;
    for (size_t index = rest_ratios_.size() - newest; index < rest_ratios_.size(); ++index) {
        worst = std::max(worst, rest_ratios_[index]);
    }
    // Too few samples for a verdict, so the rest is a fixed 2.0 s; with no sample at all the ratio
    // reads 1.0 instead of the 0.0 the loop leaves.
    if (samples_.size() < 3) {
        return {2.0, newest == 0 ? 1.0 : worst, SpeedGrade::learning};
    }
    if (worst < 1.2) {
        return {2.0, worst, SpeedGrade::normal};
    }
    if (worst < 1.45) {
        return {2.8, worst, SpeedGrade::slightly_slow};
    }
    if (worst < 1.8) {
        return {3.5, worst, SpeedGrade::slow};
    }
    return {4.0, worst, SpeedGrade::very_slow};
}

}  // namespace tallyo::engine

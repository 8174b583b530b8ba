#include "engine/pacing/response_speed_sensor.h"

#include <algorithm>
#include <vector>

namespace tallyo::engine {
namespace {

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
    const size_t history_size = std::min(samples_.size(), BASELINE_HISTORY);
    const std::vector<double> history(samples_.end() - static_cast<std::ptrdiff_t>(history_size),
                                      samples_.end());
    const double baseline = history.empty() ? value : median(history);
    const double ratio = value / std::max(0.05, baseline);
    const bool absolute_normal =
        absolute_normal_seconds.has_value() && history.size() >= 2 && value <= *absolute_normal_seconds;
    const double rest_ratio = absolute_normal ? std::min(ratio, 1.1) : ratio;

    push_capped(samples_, value);
    push_capped(ratios_, ratio);
    push_capped(rest_ratios_, rest_ratio);

    std::string status;
    if (history.size() < 2) {
        status = "학습중";
    } else if (absolute_normal && ratio >= 1.25) {
        status = "정상(절대시간)";
    } else if (rest_ratio < 1.25) {
        status = "정상";
    } else if (rest_ratio < 1.6) {
        status = "약간느림";
    } else if (rest_ratio < 2.2) {
        status = "느림";
    } else {
        status = "매우느림";
    }
    return {baseline, ratio, status};
}

BurstRest ResponseSpeedSensor::burst_rest_seconds() const {
    const size_t newest = std::min<size_t>(rest_ratios_.size(), 3);
    double worst = 0.0;
    for (size_t index = rest_ratios_.size() - newest; index < rest_ratios_.size(); ++index) {
        worst = std::max(worst, rest_ratios_[index]);
    }
    if (samples_.size() < 3) {
        return {2.0, newest == 0 ? 1.0 : worst, "학습중"};
    }
    if (worst < 1.2) {
        return {2.0, worst, "정상"};
    }
    if (worst < 1.45) {
        return {2.8, worst, "약간느림"};
    }
    if (worst < 1.8) {
        return {3.5, worst, "느림"};
    }
    return {4.0, worst, "매우느림"};
}

}  // namespace tallyo::engine

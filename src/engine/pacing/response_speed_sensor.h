// Learns how long result pages normally take to become ready and grades each new page by its
// ratio to the recent median; the grade sets the short rest after the third and sixth page.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tallyo::engine {

// How a page's readiness time compares with the recent ones.
enum class SpeedGrade {
    learning,         // too few samples yet
    normal,           // close to the median
    normal_absolute,  // slow against the median, yet fast in absolute terms
    slightly_slow,
    slow,
    very_slow,
    unmeasured,  // no sensor to ask
};

// The grade's text in log lines: "학습중", "정상", "정상(절대시간)", "약간느림", "느림", "매우느림"
// or "기본".
std::string_view speed_grade_text(SpeedGrade grade);

// What adding one readiness time found.
struct ResponseSpeedSample {
    double baseline = 0.0;  // median of the previous (at most 10) samples
    double ratio = 1.0;     // the time over the baseline
    SpeedGrade grade = SpeedGrade::learning;
};

// The rest a sensor asks for after a burst of pages.
struct BurstRest {
    double seconds = 2.0;
    double ratio = 1.0;
    SpeedGrade grade = SpeedGrade::learning;
};

// Readiness times of one kind of page and their grades.
class ResponseSpeedSensor {
  public:
    // Entries kept per list; samples the baseline is taken from.
    static constexpr size_t MAX_ENTRIES = 30;
    static constexpr size_t BASELINE_HISTORY = 10;

    // Records a page's readiness time; a time at most `absolute_normal_seconds` (when given, and
    // once two samples are known) caps the rest ratio at 1.1, so fast pages never cause a rest.
    ResponseSpeedSample add(double seconds, std::optional<double> absolute_normal_seconds = std::nullopt);
    // The rest after a burst, from the worst of the newest three rest ratios.
    BurstRest burst_rest_seconds() const;

    const std::deque<double>& samples() const { return samples_; }
    const std::deque<double>& ratios() const { return ratios_; }
    const std::deque<double>& rest_ratios() const { return rest_ratios_; }

  private:
    std::deque<double> samples_;
    std::deque<double> ratios_;
    std::deque<double> rest_ratios_;
};

}  // namespace tallyo::engine

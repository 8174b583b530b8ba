// The controller's sliding slots: the waits before search documents and page-API requests.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {
namespace {

// Every time in this part comes from the monotonic clock, so changes to the wall clock can't
// stretch or shorten a wait.
double mono_now() {
    return engine_clock().monotonic();
}

// Gives log text for a window: 60 becomes "1분", 90 is not a whole number of minutes and becomes
// "90초", and 2.5 keeps its fraction as "2.5초".
std::string window_label(double window) {
    if (std::fmod(window, 60.0) == 0.0) {
        return fmt::format("{}분", static_cast<long long>(window / 60.0));
    }
    if (window == std::floor(window)) {
        return fmt::format("{}초", static_cast<long long>(window));
    }
    return fmt::format("{:g}초", window);
}

}  // namespace

// Sleeps in passes until the meter reports room for `predicted` more events, and returns the sum
// of the sleeps. The strings are taken by value because a coroutine keeps its parameters in its
// own frame, where they outlive the suspensions.
QCoro::Task<double> PreventiveRestController::sliding_slot_wait(std::string metric, int limit, int predicted,
                                                                double window, std::string label,
                                                                std::string log_tag,
                                                                std::string metric_label) {
    if (meter_ == nullptr) {
        co_return 0.0;
    }
    // A group larger than the limit raises the limit to its own size, as it could otherwise never
    // fit: limit 8 with 12 predicted runs with limit 12. A zero or negative prediction counts as
    // 1.
    predicted = std::max(1, predicted);
    limit = std::max(limit, predicted);
    window = std::max(1.0, window);
    const std::string phase = state_.mode == PacingMode::guarded ? "회복" : "기본";
    const std::string window_text = window_label(window);
    double total = 0.0;
    for (int pass = 1;; ++pass) {
        check_stop_requested();
        // One time stamp serves both meter calls, so the logged count and the computed wait
        // describe the same moment.
        const double now = mono_now();
        const long long count = meter_->count_in_window(metric, window, now);
        const double wait = meter_->rolling_capacity_wait_seconds(window, metric, limit, predicted, now);
        // This is the loop's only normal exit. A remainder of up to 15 ms counts as a free slot
        // instead of costing another sleep.
        if (wait <= 0.015) {
            break;
        }
        // The jitter of 0.1 to 0.24 s puts the next look just past the window's edge rather than
        // on it. Only sleeps of 2 s or more are logged, so short ones pass silently.
        const double sleep = wait + draw_seconds(BOUNDARY_JITTER_RANGE.low, BOUNDARY_JITTER_RANGE.high);
        if (sleep >= 2.0) {
            const std::string suffix = pass == 1 ? std::string{} : fmt::format(" / 재확인 {}", pass);
            log_fmt("[{}] 최근 {} {} {}+예측{}/{} ({}) / {}{} → {:.1f}초 대기 후 실제 슬롯 재확인", log_tag,
                    window_text, metric_label, count, predicted, limit, phase, label, suffix, sleep);
        }
        // The slot is not taken as free after the sleep: other traffic may have been counted
        // during the suspension, so the next pass asks the meter again.
        const double slept = co_await interruptible_sleep(sleep);
        total += slept;
    }
    co_return total;
}

QCoro::Task<double> PreventiveRestController::wait_for_document_slot(std::string label, int predicted) {
    // Booked as it passes, so that a wait ended by a stop still counts.
    const WaitTotalBooking booking(state_.document_guard_wait_total);
    // The limit is read once, before the wait. A change of mode during the sleep therefore takes
    // effect at the next call, not in this one.
    const double waited = co_await sliding_slot_wait("search_document", document_limit(), predicted, 60.0,
                                                     label, "document슬라이딩대기", "검색document");
    co_return waited;
}

QCoro::Task<double> PreventiveRestController::wait_for_page_api_slot(std::string label, int predicted) {
    if (meter_ == nullptr) {
        co_return 0.0;
    }
    predicted = std::max(1, predicted);
    // Booked as they pass, so that a wait ended by a stop still counts.
    const WaitTotalBooking booking(state_.deep_api_guard_wait_total);
    double total = 0.0;
    // The cool-down comes first and is waited in full, whatever its length; the 10 s ceiling
    // further down applies only to the rolling allowance.
    if (api_cooldown_active()) {
        const double remaining = api_cooldown_remaining();
        log_fmt("[418API냉각대기] {} / 페이지 API 냉각 {:.1f}초 남음 → 얕은 작업이 없어 남은 시간만 대기",
                label, remaining);
        // This booking lies inside the outer one, so the cool-down sleep counts towards both
        // totals. Adding the two totals together would count that time twice.
        const WaitTotalBooking cooldown(state_.api_cooldown_idle_wait_total);
        const double slept = co_await interruptible_sleep(remaining);
        total += slept;
    }
    // Limit and wait are worked out after the cool-down sleep, because older requests may have
    // left the 60 s window by then.
    const int limit = page_api_limit();
    const double wait = meter_->rolling_capacity_wait_seconds(60.0, "search_api", limit, predicted);
    // Three outcomes follow: up to 0.015 s goes straight on, up to 10 s is waited out with
    // rechecks, and anything longer is not waited in full. A wait of 6 s is honoured, while one of
    // 25 s gives at most a rest of 5 to 7 s.
    if (wait > 0.015 && wait <= MAX_PREVENTIVE_API_WAIT_SECONDS) {
        const double buffered =
            co_await sliding_slot_wait("search_api", limit, predicted, 60.0, label, "API짧은완충", "검색API");
        total += buffered;
    } else if (wait > MAX_PREVENTIVE_API_WAIT_SECONDS) {
        const long long recent = meter_->search_api_recent_counts()[30];
        // The short rest needs both a dense burst and 15 s since the last rest. With 7 requests in
        // 30 s but a rest that ended 9 s ago, the request goes ahead without another.
        const bool rearmed = !state_.last_short_burst_rest_at ||
                             mono_now() - *state_.last_short_burst_rest_at >= SHORT_BURST_REARM_SECONDS;
        if (recent >= SHORT_BURST_API_30S_LIMIT && rearmed) {
            const double rest = draw_seconds(SHORT_BURST_REST_RANGE.low, SHORT_BURST_REST_RANGE.high);
            log_fmt(
                "[API짧은분산] {} / 최근 30초 검색API {}회 / 예상 긴대기 {:.1f}초는 생략하고 {:.1f}초만 완충",
                label, recent, wait, rest);
            const double slept = co_await interruptible_sleep(rest);
            total += slept;
            // Stamped after the sleep, so the 15 s count from the end of the rest. A rest ended by
            // an exception leaves the old stamp in place.
            state_.last_short_burst_rest_at = mono_now();
        } else {
            log_fmt(
                "[API긴대기생략] {} / 1분 API {}회 기준 예상 {:.1f}초 > {:.0f}초 → 전체 완료시간 우선, 깊은 "
                "검색 진행",
                label, limit, wait, MAX_PREVENTIVE_API_WAIT_SECONDS);
        }
    }
    co_return total;
}

PageApiWaitEstimate PreventiveRestController::page_api_wait_estimate(int predicted) {
    predicted = std::max(1, predicted);
    const int limit = page_api_limit();
    PageApiWaitEstimate capacity{0.0, fmt::format("1분 API {}회", limit)};
    if (meter_ != nullptr) {
        capacity.seconds = meter_->rolling_capacity_wait_seconds(60.0, "search_api", limit, predicted);
    }
    // The two waits run side by side, so the longer one is reported and not their sum: 12 s of
    // cool-down against 7 s of allowance gives 12. The cool-down is reported even without a meter.
    const double cooldown = api_cooldown_remaining();
    if (cooldown > 0.0 && cooldown >= capacity.seconds) {
        return {cooldown, "418 페이지API 냉각"};
    }
    return capacity;
}

DeepDeferAdvice PreventiveRestController::should_defer_deep_for_api(int predicted,
                                                                    bool shallow_work_available) {
    // Without shallow work nothing is estimated, so the 0 seconds returned here do not mean that
    // the API is free.
    if (!shallow_work_available) {
        return {false, 0.0, ""};
    }
    const PageApiWaitEstimate estimate = page_api_wait_estimate(predicted);
    // Exactly 10 s does not defer. The estimate and its reason are returned either way, so a
    // caller can still show them.
    return {estimate.seconds > LONG_API_WAIT_DEFER_SECONDS, estimate.seconds, estimate.reason};
}

}  // namespace tallyo::engine

/*
 * Puts the pacing services behind plain calls for the search code. The two waits hand over to the
 * rest controller, while the speed samples go to one of two sensors, and the pagination sensor's
 * readings later set the length of the burst rest. A service that does not exist yet means no
 * wait, no sample or a default rest.
 */
#include "engine/pacing/pace_guards.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/pacing/response_speed_sensor.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/stage_times.h"

namespace tallyo::engine {
namespace {

// Pagination pages that are ready within this long are never called slow, whatever the median.
constexpr double PAGINATION_ABSOLUTE_NORMAL_SECONDS = 0.45;

}  // namespace

QCoro::Task<double> wait_before_document_request(PaceContext* run, std::string label, int predicted) {
    if (!run->rest_controller) {
        co_return 0.0;
    }
    // Lives until the coroutine returns, so the whole wait falls within this stage.
    const StageScope waiting(Stage::document_slots);
    const double waited = co_await run->rest_controller->wait_for_document_slot(std::move(label), predicted);
    co_return waited;
}

QCoro::Task<double> wait_before_page_api_click(PaceContext* run, std::string label, int predicted) {
    if (!run->rest_controller) {
        co_return 0.0;
    }
    const StageScope waiting(Stage::page_api_waits);
    const double waited = co_await run->rest_controller->wait_for_page_api_slot(std::move(label), predicted);
    co_return waited;
}

void record_response_speed(PaceContext& run, int page_index, double seconds, bool valid) {
    ResponseSpeedSensor* sensor =
        page_index == 1 ? run.first_page_response_sensor.get() : run.pagination_response_sensor.get();
    if (sensor == nullptr || !valid) {
        return;
    }
    // First pages are judged without an absolute bound; only later pages get the 0.45 s one.
    const std::optional<double> absolute_normal =
        page_index == 1 ? std::nullopt : std::optional<double>(PAGINATION_ABSOLUTE_NORMAL_SECONDS);
    const ResponseSpeedSample sample = sensor->add(seconds, absolute_normal);
    const bool slow = sample.grade == SpeedGrade::slightly_slow || sample.grade == SpeedGrade::slow ||
                      sample.grade == SpeedGrade::very_slow;
    if (slow) {
        log_fmt("  [반응센서] {}p 준비 {:.2f}초 / 기준 {:.2f}초 / {:.2f}x / {}", page_index, seconds,
                sample.baseline, sample.ratio, speed_grade_text(sample.grade));
    }
}

std::optional<double> burst_rest_due(PaceContext& run, int processed_pages, int current_page) {
    // Compares for equality, so 4 or 5 pages bring no further rest and nothing is due after the
    // 6th.
    if (processed_pages != 3 && processed_pages != 6) {
        return std::nullopt;
    }
    // Used without a sensor: 2 s at ratio 1.0, graded as unmeasured.
    BurstRest rest{2.0, 1.0, SpeedGrade::unmeasured};
    if (run.pagination_response_sensor) {
        rest = run.pagination_response_sensor->burst_rest_seconds();
    }
    // Keeps the rest within 2 to 4 s whatever the sensor answers: 5.5 becomes 4.0 and 1.2 becomes
    // 2.0.
    rest.seconds = std::clamp(rest.seconds, 2.0, 4.0);
    log_fmt("  [가속센서휴식] 실제 {}개 페이지 처리(현재 {}p) → 페이지넘김 반응 {} ({:.2f}x) → {:.1f}초 휴식",
            processed_pages, current_page, speed_grade_text(rest.grade), rest.ratio, rest.seconds);
    return rest.seconds;
}

}  // namespace tallyo::engine

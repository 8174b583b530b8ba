// Response-speed sensors, the pace entry points and the rest after a burst of pages.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pacing/pace_guards.h"
#include "engine/pacing/response_speed_sensor.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/log.h"
#include "pacing_test_support.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

// One row feeds `history` into a fresh sensor, then adds `seconds`; the expected values describe
// that last sample. `expected_ratio` is what the page measured, `expected_rest_ratio` is what the
// sensor keeps for sizing a later rest. The two differ just in the absolute-time row.
struct SensorCase {
    const char* name;
    std::vector<double> history;
    double seconds;
    // Left empty, the sample is judged by its ratio alone. When set, a sample at or below it can
    // count as normal even if it is slow next to its history.
    std::optional<double> absolute_normal;
    double expected_baseline;
    double expected_ratio;
    const char* expected_status;
    double expected_rest_ratio;
};

TEST(ResponseSpeedSensor, GradesEachPageAgainstTheMedianOfTheLastTen) {
    // The baseline is the median of earlier samples, so the new one never pulls its own yardstick:
    // {1.0, 3.0} then 2.0 gives 2.0 / 2.0 = 1.0. A first sample has no history and serves as its
    // own baseline. Grading starts with two earlier samples; before that the status is 학습중,
    // whatever the ratio. With 0.4 against 0.2 and an allowance of 0.45, the ratio stays 2.0 but
    // the rest ratio drops to 1.1.
    const std::vector<SensorCase> cases = {
        {"first sample learns", {}, 1.0, std::nullopt, 1.0, 1.0, "학습중", 1.0},
        {"second sample still learns", {1.0}, 3.0, std::nullopt, 1.0, 3.0, "학습중", 3.0},
        {"third, twice as slow", {1.0, 1.0}, 2.0, std::nullopt, 1.0, 2.0, "느림", 2.0},
        {"even history: mean of the middle", {1.0, 3.0}, 2.0, std::nullopt, 2.0, 1.0, "정상", 1.0},
        {"a little slow", {1.0, 1.0, 1.0}, 1.3, std::nullopt, 1.0, 1.3, "약간느림", 1.3},
        {"very slow", {1.0, 1.0, 1.0}, 2.2, std::nullopt, 1.0, 2.2, "매우느림", 2.2},
        {"fast in absolute time", {0.2, 0.2}, 0.4, 0.45, 0.2, 2.0, "정상(절대시간)", 1.1},
        {"same time on page 1", {0.2, 0.2}, 0.4, std::nullopt, 0.2, 2.0, "느림", 2.0},
        {"above the absolute allowance", {0.2, 0.2}, 0.5, 0.45, 0.2, 2.5, "매우느림", 2.5},
        {"absolute allowance needs two samples", {0.2}, 0.4, 0.45, 0.2, 2.0, "학습중", 2.0},
        {"only the newest ten count",
         {9, 9, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         1.0,
         std::nullopt,
         1.0,
         1.0,
         "정상",
         1.0},
        {"tiny times are clamped", {0.01, 0.01}, 0.0, std::nullopt, 0.01, 0.2, "정상", 0.2},
    };
    for (const SensorCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        ResponseSpeedSensor sensor;
        for (double seconds : entry.history) {
            sensor.add(seconds);
        }
        // The return value must be taken from this very call, since its baseline is fixed before
        // the sample joins the history.
        const ResponseSpeedSample sample = sensor.add(entry.seconds, entry.absolute_normal);
        EXPECT_NEAR(sample.baseline, entry.expected_baseline, 1e-9);
        EXPECT_NEAR(sample.ratio, entry.expected_ratio, 1e-9);
        EXPECT_EQ(speed_grade_text(sample.grade), entry.expected_status);
        // The newest entry belongs to the sample just added. It is checked apart from
        // `sample.ratio` because an absolute-time pass lowers this one and leaves the other as
        // measured.
        EXPECT_NEAR(sensor.rest_ratios().back(), entry.expected_rest_ratio, 1e-9);
    }
}

// The three lists are trimmed together. Samples 1.0 to 35.0 go in, the five oldest fall out, and
// 6.0 becomes the front.
TEST(ResponseSpeedSensor, KeepsTheNewestThirtyEntries) {
    ResponseSpeedSensor sensor;
    for (int sample = 0; sample < 35; ++sample) {
        sensor.add(1.0 + sample);
    }
    ASSERT_EQ(sensor.samples().size(), 30u);
    EXPECT_DOUBLE_EQ(sensor.samples().front(), 6.0);
    EXPECT_EQ(sensor.ratios().size(), 30u);
    EXPECT_EQ(sensor.rest_ratios().size(), 30u);
}

struct BurstCase {
    const char* name;
    std::vector<double> samples;
    double expected_seconds;
    double expected_ratio;
    const char* expected_status;
};

// The rest is sized by the highest of the last three rest ratios, so one slow page still counts
// after a quick one: 1.0, 1.3, 1.0 gives 1.3 and 2.8 s. With fewer than three samples the ratio is
// reported but the rest stays at 2.0 s. The grade limits are not those of single pages: 1.9 is
// already 매우느림 here, while a single page at 2.0 is 느림.
TEST(ResponseSpeedSensor, BurstRestFollowsTheWorstOfTheLastThree) {
    const std::vector<BurstCase> cases = {
        {"no samples", {}, 2.0, 1.0, "학습중"},
        {"two samples", {1.0, 2.0}, 2.0, 2.0, "학습중"},
        {"steady", {1.0, 1.0, 1.0, 1.1}, 2.0, 1.1, "정상"},
        {"one slowish page", {1.0, 1.0, 1.0, 1.3, 1.0}, 2.8, 1.3, "약간느림"},
        {"slow", {1.0, 1.0, 1.0, 1.7}, 3.5, 1.7, "느림"},
        {"very slow", {1.0, 1.0, 1.0, 1.0, 1.9}, 4.0, 1.9, "매우느림"},
        {"slow page older than three", {1.0, 1.0, 1.0, 3.0, 1.0, 1.0, 1.0}, 2.0, 1.0, "정상"},
    };
    for (const BurstCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        ResponseSpeedSensor sensor;
        for (double seconds : entry.samples) {
            sensor.add(seconds);
        }
        const BurstRest rest = sensor.burst_rest_seconds();
        EXPECT_DOUBLE_EQ(rest.seconds, entry.expected_seconds);
        EXPECT_NEAR(rest.ratio, entry.expected_ratio, 1e-9);
        EXPECT_EQ(speed_grade_text(rest.grade), entry.expected_status);
    }
}

// Page 1 has a sensor of its own and later pages share the other, so a first load never shifts the
// baseline of page turns. Normal and still-learning samples are stored without a log line.
TEST(PaceGuards, RecordResponseSpeedFeedsTheMatchingSensorAndLogsSlowPages) {
    PaceContext run;
    // Without sensors nothing happens.
    record_response_speed(run, 1, 1.0);
    run.first_page_response_sensor = std::make_unique<ResponseSpeedSensor>();
    run.pagination_response_sensor = std::make_unique<ResponseSpeedSensor>();
    LogCapture log;
    record_response_speed(run, 1, 1.0);
    record_response_speed(run, 1, 1.0);
    record_response_speed(run, 2, 0.2);
    record_response_speed(run, 3, 0.2);
    // An invalid time must stay out of the history. Were 9.0 kept, the median before page 6 would
    // be 0.3 instead of 0.2 and the last line would read 3.00x.
    record_response_speed(run, 4, 9.0, /*valid=*/false);  // a security pause happened meanwhile
    EXPECT_EQ(run.first_page_response_sensor->samples().size(), 2u);
    EXPECT_EQ(run.pagination_response_sensor->samples().size(), 2u);
    EXPECT_TRUE(log.lines().empty());

    record_response_speed(run, 5, 0.4);  // fast in absolute terms: no line
    record_response_speed(run, 1, 2.0);  // page 1 has no absolute allowance
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "  [반응센서] 1p 준비 2.00초 / 기준 1.00초 / 2.00x / 느림");
    // The history is now 0.2, 0.2, 0.4 with median 0.2, so 0.9 gives 4.50x. The quiet page 5 was
    // stored too, it just logged nothing.
    record_response_speed(run, 6, 0.9);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "  [반응센서] 6p 준비 0.90초 / 기준 0.20초 / 4.50x / 매우느림");
}

// The decision depends on the number of pages processed; the second number is the current page
// shown in the log. Page 9 gets no rest, so this is a fixed pair and not every third page.
TEST(PaceGuards, BurstRestOnlyAfterTheThirdAndSixthPage) {
    PaceContext run;
    LogCapture log;
    std::vector<int> rested_after;
    for (int processed = 1; processed <= 10; ++processed) {
        // Without a sensor a rest is still due, with the grade text 기본 and the shortest length.
        // Each due rest writes its log line here, before anyone waits.
        if (burst_rest_due(run, processed, processed + 1)) {
            rested_after.push_back(processed);
        }
    }
    EXPECT_EQ(rested_after, (std::vector<int>{3, 6}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0],
              "  [가속센서휴식] 실제 3개 페이지 처리(현재 4p) → 페이지넘김 반응 기본 (1.00x) → 2.0초 휴식");

    run.pagination_response_sensor = std::make_unique<ResponseSpeedSensor>();
    run.pagination_response_sensor->add(1.0);
    run.pagination_response_sensor->add(1.0);
    // Asking again for page 3 gives a rest again: the context does not remember that one was
    // already granted.
    EXPECT_EQ(burst_rest_due(run, 3, 4), 2.0);
    EXPECT_EQ(log.lines().back(),
              "  [가속센서휴식] 실제 3개 페이지 처리(현재 4p) → 페이지넘김 반응 학습중 (1.00x) → 2.0초 휴식");
    // The third sample ends the learning phase. Its ratio of 1.7 against the baseline 1.0 lifts
    // the rest from 2.0 to 3.5 s.
    run.pagination_response_sensor->add(1.7);
    EXPECT_EQ(burst_rest_due(run, 6, 7), 3.5);
    EXPECT_EQ(log.lines().back(),
              "  [가속센서휴식] 실제 6개 페이지 처리(현재 7p) → 페이지넘김 반응 느림 (1.70x) → 3.5초 휴식");
}

TEST(PaceGuards, EntryPointsWaitThroughTheControllerOrNotAtAll) {
    // Declared before `run` so that it is destroyed after it: the controller owned by `run` holds
    // a pointer to this meter.
    test::PacingFixture fixture;
    PaceContext run;
    // Starting at -1.0 tells a wait that was never assigned from a real answer of 0.0.
    double document_wait = -1.0;
    double click_wait = -1.0;
    test::run_coro([&]() -> QCoro::Task<> {
        document_wait = co_await wait_before_document_request(&run, "키워드 기본 1페이지 document");
        click_wait = co_await wait_before_page_api_click(&run, "페이지버튼 2p");
    });
    EXPECT_EQ(document_wait, 0.0);
    EXPECT_EQ(click_wait, 0.0);

    run.rest_controller = std::make_unique<PreventiveRestController>(&fixture.meter, fixture.state_file());
    run.rest_controller->begin();
    for (int serial = 0; serial < 10; ++serial) {
        fixture.search_document(serial, 1.0);
    }
    // The cool-down starts here and lasts 120 s on the fake clock, so the 100 s that follow leave
    // 20.
    run.rest_controller->after_api_418();
    fixture.clock.advance(100);  // 20 s of cool-down left; the ten documents are old by now
    LogCapture log;
    test::run_coro([&]() -> QCoro::Task<> {
        // The cool-down holds back page-API clicks but not documents. The document goes first, so
        // its zero wait leaves the whole 20 s for the click.
        document_wait = co_await wait_before_document_request(&run, "키워드 기본 1페이지 document");
        click_wait = co_await wait_before_page_api_click(&run, "페이지버튼 2p");
    });
    EXPECT_EQ(document_wait, 0.0);
    EXPECT_NEAR(click_wait, 20.0, 1e-6);
    const RestWaitTotals totals = run.rest_wait_totals();
    // A single 20 s wait shows up under both totals, so adding the two together would count it
    // twice.
    EXPECT_NEAR(totals.api_cooldown_idle_wait_total, 20.0, 1e-6);
    EXPECT_NEAR(totals.deep_api_guard_wait_total, 20.0, 1e-6);
    EXPECT_EQ(totals.document_guard_wait_total, 0.0);
}

}  // namespace
}  // namespace tallyo::engine

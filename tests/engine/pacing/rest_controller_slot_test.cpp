// The rest controller's sliding slots on a fake clock: search documents against the document
// limit of each recovery stage, and the page-API slot with its cool-down, cap and short rest.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "pacing_test_support.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using test::PacingFixture;

// Lets a test call the coroutine like a plain function. The waiting happens on the fixture's fake
// clock, so 50 s of it cost no real time. The -1 is no possible wait and would show that no result
// was ever set.
double run_document_wait(PreventiveRestController& controller,
                         const std::string& label = "키워드 1페이지 document") {
    double waited = -1.0;
    test::run_coro([&]() -> QCoro::Task<> { waited = co_await controller.wait_for_document_slot(label); });
    return waited;
}

// The same for the page API slot. The default label is the text that the expected log lines in the
// tests below contain.
double run_page_api_wait(PreventiveRestController& controller, const std::string& label = "페이지버튼 3p") {
    double waited = -1.0;
    test::run_coro([&]() -> QCoro::Task<> { waited = co_await controller.wait_for_page_api_slot(label); });
    return waited;
}

// A recovery stage, a number of documents already in the window, and the limit and wait that must
// follow from the two.
struct DocumentSlotCase {
    const char* name;
    // Run after begin() and before the documents, because it may move the clock by minutes and
    // would otherwise push them out of the window.
    std::function<void(PreventiveRestController&, test::FakeClock&)> prepare;
    int documents;  // search documents already made, 1 s apart, the newest 1 s ago
    int expected_limit;
    double expected_wait;  // includes the 0.17 s midpoint of the boundary jitter
};

// With n documents 1 s apart the oldest is n seconds old, so once n reaches the limit the wait is
// 60 - n plus 0.17 s of jitter: 50.17 s for ten, 52.17 s for eight. One document below the limit
// there is no wait at all, not even the jitter.
TEST(RestControllerSlots, DocumentSlotFollowsTheLimitOfEachRecoveryStage) {
    const auto safe = [](PreventiveRestController&, test::FakeClock&) {};
    const auto restricted = [](PreventiveRestController& controller, test::FakeClock&) {
        controller.after_general_restriction();
    };
    const auto api_418 = [](PreventiveRestController& controller, test::FakeClock&) {
        controller.after_api_418();
    };
    // Builds a prepare function for a given number of rows and age. Both are captured by value,
    // since the parameters are gone by the time the loop calls the result.
    const auto rows_and_age = [](int rows, double seconds) {
        return [rows, seconds](PreventiveRestController& controller, test::FakeClock& clock) {
            controller.after_general_restriction();
            // The time passes before the rows are counted, so the last row is the one that can
            // meet both conditions.
            clock.advance(seconds);
            for (int row = 0; row < rows; ++row) {
                controller.note_successful_row();
            }
        };
    };
    // A 418 after relaxing must take the limit back from 10 to 8; the five rows and the 400 s
    // earned before it no longer count.
    const auto relaxed_then_restricted = [](PreventiveRestController& controller, test::FakeClock& clock) {
        controller.after_general_restriction();
        clock.advance(400);
        for (int row = 0; row < 5; ++row) {
            controller.note_successful_row();
        }
        controller.after_api_418();
    };
    // The rows around relaxing change one condition at a time: five rows at 300 s pass, four rows
    // at 300 s do not, nor do five at 290 s. In that last case the eight documents add 8 s, so the
    // age is 298 s when the limit is read, still below 300.
    const std::vector<DocumentSlotCase> cases = {
        {"safe, nine in the window", safe, 9, 10, 0.0},
        // The eleventh waits until the first of ten leaves the 60 s window.
        {"safe, ten in the window", safe, 10, 10, 50.17},
        {"after a restriction, seven", restricted, 7, 8, 0.0},
        {"after a restriction, eight", restricted, 8, 8, 52.17},
        {"after a 418, eight", api_418, 8, 8, 52.17},
        {"five rows and 300 s: relaxed", rows_and_age(5, 300), 10, 10, 50.17},
        {"five rows and 300 s: nine pass", rows_and_age(5, 300), 9, 10, 0.0},
        {"five rows, under 300 s: not yet", rows_and_age(5, 290), 8, 8, 52.17},
        {"four rows, 300 s: not yet", rows_and_age(4, 300), 8, 8, 52.17},
        {"relaxed, then a 418 again", relaxed_then_restricted, 8, 8, 52.17},
    };
    for (const DocumentSlotCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        PreventiveRestController controller(&fixture.meter, fixture.state_file());
        controller.begin();
        entry.prepare(controller, fixture.clock);
        for (int serial = 0; serial < entry.documents; ++serial) {
            fixture.search_document(serial, 1.0);
        }
        // Read before the wait, because waiting moves the clock: the 290 s case would be past 300
        // s afterwards and could show the relaxed limit.
        EXPECT_EQ(controller.document_limit(), entry.expected_limit);
        // Starts capturing here, so lines from the preparation do not enter the count below.
        LogCapture log;
        const double waited = run_document_wait(controller);
        // The returned value, the time slept and the running total must all agree, or the reports
        // of the run would drift from what it really waited.
        EXPECT_NEAR(waited, entry.expected_wait, 1e-6);
        EXPECT_NEAR(fixture.clock.total_slept(), entry.expected_wait, 1e-6);
        EXPECT_NEAR(controller.state().document_guard_wait_total, entry.expected_wait, 1e-6);
        // A wait writes one line, and a free slot writes none.
        EXPECT_EQ(log.lines().size(), entry.expected_wait > 0 ? 1u : 0u);
    }
}

// The eight documents plus the one about to be sent are set against the limit of 8. The oldest is
// 8 s old, so the wait is 52 + 0.17 s, printed as 52.2.
TEST(RestControllerSlots, DocumentWaitLineNamesWindowCountLimitAndPhase) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    controller.after_general_restriction();
    for (int serial = 0; serial < 8; ++serial) {
        fixture.search_document(serial, 1.0);
    }
    LogCapture log;
    run_document_wait(controller, "무선마우스 기본 1페이지 document");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "[document슬라이딩대기] 최근 1분 검색document 8+예측1/8 (회복) / 무선마우스 기본 1페이지 document → "
        "52.2초 대기 후 실제 슬롯 재확인");
}

// A planned wait can be out of date when it ends, so the window is counted again. After 50.17 s
// the first document has left, but nine old and three new ones make 12. Three more must leave
// before one fits under 10; the last of them was made at 3 s and leaves at 63 s, which is 3.0 s on
// with the jitter included.
TEST(RestControllerSlots, DocumentWaitRechecksTrafficThatArrivedMeanwhile) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    for (int serial = 0; serial < 10; ++serial) {
        fixture.search_document(serial, 1.0);
    }
    // The page itself makes three more navigations while the engine waits.
    bool added = false;
    // The hook can run for every slice of a wait, so the flag keeps the burst to a single one.
    // Serials from 100 do not collide with the ten documents made before.
    fixture.clock.on_sleep = [&] {
        if (!added) {
            added = true;
            for (int serial = 100; serial < 103; ++serial) {
                fixture.search_document(serial);
            }
        }
    };
    LogCapture log;
    const double waited = run_document_wait(controller, "키워드");
    EXPECT_NEAR(waited, 50.17 + 3.0, 1e-6);
    // One line for each round of waiting; the second must carry the new count and name itself as
    // recheck 2.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("10+예측1/10 (기본) / 키워드 → 50.2초"), std::string::npos)
        << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("12+예측1/10 (기본) / 키워드 / 재확인 2 → 3.0초"), std::string::npos)
        << log.lines()[1];
}

// A long wait is slept in slices, and a stop request must be seen between them. It leaves the
// coroutine as GracefulStopRequested, and the time already slept must still reach the total.
TEST(RestControllerSlots, StopRequestEndsASlotWait) {
    PacingFixture fixture;
    const std::string stop_file = fixture.folder.filePath("stop.flag").toStdString();
    // The settings are shared by the whole process, so this path has to be cleared again below, or
    // later tests would look for this stop file too.
    settings().STOP_REQUEST_FILE = stop_file;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    for (int serial = 0; serial < 10; ++serial) {
        fixture.search_document(serial, 1.0);
    }
    // Creates the stop file from within the first sleep, so the request arrives while the wait is
    // running and not before it starts. The file is empty; that it exists is the signal.
    fixture.clock.on_sleep = [&] { std::fclose(std::fopen(stop_file.c_str(), "w")); };
    bool stopped = false;
    test::run_coro([&]() -> QCoro::Task<> {
        // Caught inside the coroutine, so the exception does not have to pass through the test
        // runner.
        try {
            co_await controller.wait_for_document_slot("키워드");
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    settings().STOP_REQUEST_FILE.clear();
    EXPECT_TRUE(stopped);
    EXPECT_LT(fixture.clock.total_slept(), 1.0);  // one slice, not the whole 50 s
    // The total counts the slice really waited before the stop, not 0 and not the planned 50 s.
    EXPECT_GT(fixture.clock.total_slept(), 0.0);
    // Exact equality is meant: both figures come from the same slices.
    EXPECT_DOUBLE_EQ(controller.state().document_guard_wait_total, fixture.clock.total_slept());
}

// A null meter is allowed and switches off both waits, even though the 418 has just started a
// cool-down that would otherwise hold back the page API.
TEST(RestControllerSlots, NoMeterMeansNoWait) {
    PacingFixture fixture;
    PreventiveRestController controller(nullptr, fixture.state_file());
    controller.begin();
    controller.after_api_418();
    EXPECT_EQ(run_document_wait(controller), 0.0);
    EXPECT_EQ(run_page_api_wait(controller), 0.0);
    EXPECT_EQ(fixture.clock.total_slept(), 0.0);
}

// The second 418 at 30 s moves the end from 120 s to 150 s. At 60 s there are then 90 s left, and
// a page API call with nothing else to do waits them out.
TEST(RestControllerSlots, Api418CooldownRunsFromTheLatestAnswerAndIsWaitedOutWhenIdle) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    controller.after_api_418();
    EXPECT_DOUBLE_EQ(controller.api_cooldown_remaining(), 120.0);
    fixture.clock.advance(30);
    controller.after_api_418();
    EXPECT_DOUBLE_EQ(controller.api_cooldown_remaining(), 120.0);
    EXPECT_EQ(controller.state().api_cooldown_count, 2);
    EXPECT_EQ(controller.state().api_418_restrictions, 2);
    // A shorter cool-down never shortens the running one.
    EXPECT_DOUBLE_EQ(controller.start_api_cooldown(10.0), 120.0);
    EXPECT_EQ(controller.state().api_cooldown_count, 3);

    fixture.clock.advance(30);
    LogCapture log;
    const double waited = run_page_api_wait(controller);
    // Exactly what was left: no boundary jitter is added to a cool-down, unlike a wait for the
    // window.
    EXPECT_NEAR(waited, 90.0, 1e-6);
    // The wait goes into two totals, the one for idle cool-downs and the wider one for deep API
    // waits, so adding these two together would count it twice.
    EXPECT_NEAR(controller.state().api_cooldown_idle_wait_total, 90.0, 1e-6);
    EXPECT_NEAR(controller.state().deep_api_guard_wait_total, 90.0, 1e-6);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "[418API냉각대기] 페이지버튼 3p / 페이지 API 냉각 90.0초 남음 → 얕은 작업이 없어 남은 시간만 대기");
    EXPECT_FALSE(controller.api_cooldown_active());
    // An elapsed end is removed from the state and not left behind as a time in the past.
    EXPECT_FALSE(controller.state().api_cooldown_until_at.has_value());
}

// The guard outlasts the 120 s cool-down by far and ends at exactly 900 s: still on at 899.9 s,
// off at 900. The limit then returns to 10 and the stored 418 time is cleared, but the guarded
// mode is not undone.
TEST(RestControllerSlots, ApiGuardLowersTheAllowanceFor900Seconds) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    EXPECT_EQ(controller.page_api_limit(), 10);
    controller.after_api_418();
    EXPECT_EQ(controller.page_api_limit(), 8);
    fixture.clock.advance(899.9);
    EXPECT_TRUE(controller.api_guard_active());
    fixture.clock.advance(0.1);
    EXPECT_FALSE(controller.api_guard_active());
    EXPECT_EQ(controller.page_api_limit(), 10);
    EXPECT_FALSE(controller.state().last_api_418_at.has_value());
    EXPECT_EQ(controller.state().mode, PacingMode::guarded);  // the mode stays for the run
}

TEST(RestControllerSlots, ShortPageApiWaitIsWaitedUnderTheGuardedAllowance) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    controller.after_api_418();
    // 200 s lies between the end of the cool-down at 120 s and the end of the guard at 900 s, so
    // the lower limit of 8 is the one thing left that can cause a wait.
    fixture.clock.advance(200);  // cool-down over, guard still on: 8 per minute
    for (int request = 0; request < 8; ++request) {
        fixture.search_api_request(2, 7.0);
    }
    // Oldest at 0 s, now 56 s: it leaves the window in 4 s.
    LogCapture log;
    const double waited = run_page_api_wait(controller);
    EXPECT_NEAR(waited, 4.17, 1e-6);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "[API짧은완충] 최근 1분 검색API 8+예측1/8 (회복) / 페이지버튼 3p → 4.2초 대기 후 실제 슬롯 재확인");
    EXPECT_NEAR(controller.state().deep_api_guard_wait_total, 4.17, 1e-6);
}

// Two ages just either side of the longest wait that is still taken for the page API.
struct LongWaitCase {
    const char* name;
    double seconds_after_burst;  // ten page-API requests 0.5 s apart, then this long
    // Zero means that the wait was skipped and the call goes ahead. The other value is above 10
    // because the jitter is added after the comparison with the limit.
    double expected_wait;
    const char* expected_line_start;
};

// The first of the ten requests was made 4.5 s before the last. At 45.5 s after the last it is 50
// s old and leaves in exactly 10 s, which is still waited; at 45.49 s it takes 10.01 s, which is
// not. No request falls in the last 30 s, so the short rest does not come in here.
TEST(RestControllerSlots, PageApiWaitsAboveTenSecondsAreSkipped) {
    const std::vector<LongWaitCase> cases = {
        {"exactly 10 s is waited", 45.5, 10.17, "[API짧은완충]"},
        {"10.01 s is skipped", 45.49, 0.0,
         "[API긴대기생략] 페이지버튼 3p / 1분 API 10회 기준 예상 10.0초 > 10초 → 전체 완료시간 우선, 깊은 "
         "검색 진행"},
    };
    for (const LongWaitCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        PreventiveRestController controller(&fixture.meter, fixture.state_file());
        controller.begin();
        for (int request = 0; request < 10; ++request) {
            fixture.search_api_request(2, 0.5);
        }
        // The last request already moved the clock by 0.5 s, so this is taken off to make the age
        // exact.
        fixture.clock.advance(entry.seconds_after_burst - 0.5);
        LogCapture log;
        EXPECT_NEAR(run_page_api_wait(controller), entry.expected_wait, 1e-6);
        ASSERT_EQ(log.lines().size(), 1u);
        // Compares the start of the line only. The skipped wait of 10.01 s appears rounded as
        // 10.0, next to the text that calls it more than 10.
        EXPECT_EQ(log.lines()[0].rfind(entry.expected_line_start, 0), 0u) << log.lines()[0];
    }
}

// When a long wait is skipped although many requests were just made, a rest of 5 to 7 s is taken
// in its place, and not again until 15 s after it ended. The clock reads 5 s at the first call, 21
// s at the second and 26 s at the third; all ten requests are within the last 30 s each time, so
// only the time since the rest decides.
TEST(RestControllerSlots, BusyLongWaitGetsOneShortRestThenReArmsAfter15Seconds) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    for (int request = 0; request < 10; ++request) {
        fixture.search_api_request(2, 0.5);
    }
    // Now 5 s after the first of ten: 55 s expected, ten requests in the last 30 s.
    fixture.random.push(6.0);
    LogCapture log;
    EXPECT_NEAR(run_page_api_wait(controller), 6.0, 1e-6);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "[API짧은분산] 페이지버튼 3p / 최근 30초 검색API 10회 / 예상 긴대기 55.0초는 생략하고 6.0초만 완충");
    // Checks the range that was asked for, which the queued value alone would hide.
    EXPECT_EQ(fixture.random.draws().back().low, 5.0);
    EXPECT_EQ(fixture.random.draws().back().high, 7.0);

    fixture.clock.advance(10);  // 10 s after the rest: skipped, no wait
    // The rest took the clock to 11 s and the step above to 21 s, so the expected wait is 60 - 21
    // = 39 s. It is skipped with a log line but no sleep.
    EXPECT_EQ(run_page_api_wait(controller), 0.0);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].rfind("[API긴대기생략] 페이지버튼 3p / 1분 API 10회 기준 예상 39.0초", 0), 0u)
        << log.lines()[1];

    fixture.clock.advance(5);  // 15 s after the rest: armed again
    fixture.random.push(5.5);
    EXPECT_NEAR(run_page_api_wait(controller), 5.5, 1e-6);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2].rfind("[API짧은분산]", 0), 0u) << log.lines()[2];
    // 6.0 + 5.5 s: the two rests count as waiting, the skipped waits do not.
    EXPECT_NEAR(controller.state().deep_api_guard_wait_total, 11.5, 1e-6);
}

// The counterpart to the busy case. The window is just as full and the 15 s are above the limit of
// 10, but five requests in the last 30 s are too few for a rest, so the call goes on at once.
TEST(RestControllerSlots, QuietLongWaitIsSkippedWithoutRest) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    // Five requests 45 s ago and five in the last 5 s: 15 s to wait, only five in the last 30 s.
    for (int request = 0; request < 5; ++request) {
        fixture.search_api_request(2, 0.0);
    }
    // After this step and the five requests that follow, the first group is 45 s old: still inside
    // the 60 s window, but outside the last 30 s.
    fixture.clock.advance(40.0);
    for (int request = 0; request < 5; ++request) {
        fixture.search_api_request(2, 1.0);
    }
    LogCapture log;
    EXPECT_EQ(run_page_api_wait(controller), 0.0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[API긴대기생략] 페이지버튼 3p / 1분 API 10회 기준 예상 15.0초", 0), 0u)
        << log.lines()[0];
}

// A situation and the advice expected for it: put deep work off or not, for how long, and why.
struct DeferCase {
    const char* name;
    std::function<void(PreventiveRestController&, PacingFixture&)> prepare;
    bool shallow_work;
    bool expected_defer;
    // The estimate is reported even where the advice is not to defer, as in the case of exactly 10
    // s.
    double expected_seconds;
    const char* expected_reason;
};

// Deep work is put off only when there is shallow work to fill the time and the expected wait is
// above 10 s; exactly 10 s is not enough. Without shallow work the answer is no, with 0 s and an
// empty reason, even during a full cool-down.
TEST(RestControllerSlots, DeferDeepWorkOnlyForShallowWorkAndLongExpectedWaits) {
    const auto cooldown = [](PreventiveRestController& controller, PacingFixture&) {
        controller.after_api_418();
    };
    // Builds a case in which the allowance frees up after the given time: ten requests at one
    // moment, then 60 - wait seconds. For 25 s the clock moves 35 s. The estimate carries no
    // jitter, so 25.0 is expected as it stands.
    const auto busy = [](double wait) {
        return [wait](PreventiveRestController&, PacingFixture& fixture) {
            for (int request = 0; request < 10; ++request) {
                fixture.search_api_request(2, 0.0);
            }
            fixture.clock.advance(60.0 - wait);
        };
    };
    const auto quiet = [](PreventiveRestController&, PacingFixture&) {};
    const std::vector<DeferCase> cases = {
        {"cool-down but no shallow work", cooldown, false, false, 0.0, ""},
        {"cool-down with shallow work", cooldown, true, true, 120.0, "418 페이지API 냉각"},
        {"25 s of API allowance", busy(25.0), true, true, 25.0, "1분 API 10회"},
        {"exactly 10 s", busy(10.0), true, false, 10.0, "1분 API 10회"},
        {"nothing to wait for", quiet, true, false, 0.0, "1분 API 10회"},
    };
    for (const DeferCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        PreventiveRestController controller(&fixture.meter, fixture.state_file());
        controller.begin();
        entry.prepare(controller, fixture);
        const DeepDeferAdvice advice = controller.should_defer_deep_for_api(1, entry.shallow_work);
        EXPECT_EQ(advice.defer, entry.expected_defer);
        EXPECT_NEAR(advice.seconds, entry.expected_seconds, 1e-6);
        EXPECT_EQ(advice.reason, entry.expected_reason);
    }
}

// The estimate takes the longer of two waits and gives its reason. First the allowance wins with
// 40 s against 10 s. Then the cool-down is raised to 40 s as well, and on equal times its reason
// is the one named.
TEST(RestControllerSlots, CooldownWinsATieWithTheAllowanceAndTheLongerWaitWins) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    // Started directly and not by a 418, so the API guard stays off and the allowance named in the
    // reason is 10, not 8.
    controller.start_api_cooldown(30.0);
    for (int request = 0; request < 10; ++request) {
        fixture.search_api_request(2, 0.0);
    }
    fixture.clock.advance(20);  // allowance wait 40 s, cool-down 10 s
    PageApiWaitEstimate estimate = controller.page_api_wait_estimate();
    EXPECT_NEAR(estimate.seconds, 40.0, 1e-6);
    EXPECT_EQ(estimate.reason, "1분 API 10회");
    // Longer than the 10 s still running, so this one does replace the end of the cool-down and
    // creates the tie.
    controller.start_api_cooldown(40.0);
    estimate = controller.page_api_wait_estimate();
    EXPECT_NEAR(estimate.seconds, 40.0, 1e-6);
    EXPECT_EQ(estimate.reason, "418 페이지API 냉각");
}

}  // namespace
}  // namespace tallyo::engine

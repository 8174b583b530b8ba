/*
 * These tests cover how a run is stopped and what it prints on the way out. A stop is requested by
 * the existence of a file. check_stop_requested turns that into an exception, and
 * interruptible_sleep waits in short slices so that a request is noticed soon. The exceptions
 * bypass handlers for ordinary failures, so a stop cannot be mistaken for a failed step. A fake
 * clock records the sleeps and supplies the time, which makes slices and elapsed times exact.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/run_context.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"

namespace tallyo::engine {
namespace {

// A handler that turns failures into neutral values catches std::exception at the widest; a stop
// or a Ctrl+C must pass through it to the entry.
TEST(RunInterruptions, PassThroughEveryHandlerOfFailures) {
    const auto raise = [](int which) {
        if (which == 0) {
            throw GracefulStopRequested("사용자 작업 중지 요청");
        }
        throw KeyboardInterrupt();
    };
    for (int which = 0; which < 2; ++which) {
        std::string reached;
        try {
            // The inner try stands for ordinary code that handles failures. It stays out of the
            // way only while the interruption types do not derive from std::exception; if they
            // did, reached would read "failure handler".
            try {
                raise(which);
            } catch (const std::exception&) {
                reached = "failure handler";
            }
        } catch (const RunInterruption& interruption) {
            reached = interruption.what();
        }
        EXPECT_EQ(reached, which == 0 ? "사용자 작업 중지 요청" : "keyboard interrupt");
    }
}

// Rounding comes before the split into units, so 59.5 becomes 60 and prints as one minute, never
// as 60 seconds. Exact halves go to the even number: 2.5 gives 2 and 3.5 gives 4. Only leading
// units are dropped, since 3600 still shows its zero minutes. Negative times print as zero.
TEST(ElapsedText, RoundsHalfToEvenAndDropsEmptyUnits) {
    const std::pair<double, std::string> cases[] = {
        {3725.4, "1시간 2분 5초"}, {59.5, "1분 0초"}, {2.5, "2초"}, {3.5, "4초"}, {-3.0, "0초"}, {0.0, "0초"},
        {3600.0, "1시간 0분 0초"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(detail::format_elapsed_summary(seconds), text) << seconds;
    }
}

// The stop file's path is assigned after initialize_settings so that it stays inside this test's
// folder. No stop file exists when a test begins.
class StopFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        initialize_settings(folder_.path().toStdString());
        settings().STOP_REQUEST_FILE = stop_file();
    }
    std::filesystem::path stop_file() const {
        return std::filesystem::path(folder_.path().toStdString()) / "stop.flag";
    }
    // The temporary stream closes at the end of the statement, so the file is on disk when the
    // call returns.
    void create_stop_file() const { std::ofstream(stop_file()) << "stop"; }

    QTemporaryDir folder_;
};

TEST_F(StopFileTest, RequestIsTheFileExisting) {
    EXPECT_FALSE(stop_requested());
    EXPECT_NO_THROW(check_stop_requested());
    create_stop_file();
    EXPECT_TRUE(stop_requested());
    try {
        check_stop_requested();
        ADD_FAILURE() << "no stop raised";
    } catch (const GracefulStopRequested& stop) {
        EXPECT_STREQ(stop.what(), "사용자 작업 중지 요청");
    }
    reset_stop_request();
    EXPECT_FALSE(stop_requested());
    EXPECT_NO_THROW(reset_stop_request());  // nothing to delete is fine
}

// The last slice is only what remains: 0.6 splits into 0.25, 0.25 and 0.1. A slice below 0.05 is
// raised to 0.05, so 0.2 with 0.01 takes four sleeps, not twenty. Zero and negative times do not
// sleep at all.
TEST_F(StopFileTest, SleepSlices) {
    struct Case {
        double seconds;
        double slice;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {0.1, 0.25, {0.1}}, {0.6, 0.25, {0.25, 0.25, 0.1}},        {0.0, 0.25, {}},
        {-1.0, 0.25, {}},   {0.2, 0.01, {0.05, 0.05, 0.05, 0.05}},
    };
    for (const Case& test : cases) {
        // A new clock for each case starts with an empty list of sleeps.
        test::FakeClock clock;
        ScopedClockOverride use(clock);
        test::run_coro([&]() -> QCoro::Task<> { co_await interruptible_sleep(test.seconds, test.slice); });
        ASSERT_EQ(clock.sleeps().size(), test.expected.size()) << test.seconds;
        for (size_t i = 0; i < test.expected.size(); ++i) {
            // Subtracting slices in floating point leaves tiny errors, so the lengths are compared
            // with a tolerance.
            EXPECT_NEAR(clock.sleeps()[i], test.expected[i], 1e-9);
        }
    }
    test::FakeClock clock;
    ScopedClockOverride use(clock);
    test::run_coro([&]() -> QCoro::Task<> { co_await interruptible_sleep(1.0, 0.01); });
    // One second at the 0.05 minimum makes twenty slices. Rounding errors must not leave a tiny
    // twenty-first.
    EXPECT_EQ(clock.sleeps().size(), 20u);
}

TEST_F(StopFileTest, StopDuringSleepRaisesWithinOneSlice) {
    // The third slice is where the user asks to stop.
    test::FakeClock clock;
    // The hook runs once the current sleep has been recorded, so a size of 3 means the third slice
    // is under way.
    clock.on_sleep = [&clock] {
        if (clock.sleeps().size() == 3) {
            std::ofstream(settings().STOP_REQUEST_FILE) << "stop";
        }
    };
    ScopedClockOverride use(clock);
    bool stopped = false;
    test::run_coro([&]() -> QCoro::Task<> {
        try {
            co_await interruptible_sleep(120.0);
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    // The request made during the third slice is seen before a fourth begins, although almost all
    // of the 120 seconds remain.
    EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(InterruptedSummary, PrintsThreeLines) {
    test::FakeClock clock(500.0);
    ScopedClockOverride use(clock);
    initialize_settings(std::filesystem::temp_directory_path());
    RunContext run;
    // The clock stands at 500, so the run has lasted 65 seconds and prints as "1분 5초".
    run.progress.started_at = 500.0 - 65.0;
    run.progress.completed = 3;
    run.progress.total = 10;
    run.progress.deep_remaining = 2;
    run.security_wait_total_seconds = 12.4;
    LogCapture log;
    print_interrupted_summary(run);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(
        log.lines()[0],
        "[중간종료집계] 사유 사용자 중지 / 완료 3/10 / 재시도대기 0 / 실행보류 0 / 얕은남음 0 / 깊은남음 2");
    // Only the start of the line is compared, and the security wait is looked for separately: 12.4
    // rounds to 12 seconds.
    EXPECT_EQ(log.lines()[1].rfind("[중간종료시간] 전체 1분 5초 / document가드 0초 / API예방 0초 / ", 0), 0u)
        << log.lines()[1];
    EXPECT_NE(log.lines()[1].find("/ 보안확인 12초"), std::string::npos) << log.lines()[1];
    EXPECT_EQ(log.lines()[2].rfind("[120Probe중간집계] 대상 0 / 시도 0/5 / ", 0), 0u) << log.lines()[2];

    // A run that never started must show zero elapsed time, not the 500 seconds on the clock. This
    // call also passes its own reason, which replaces the default "사용자 중지".
    RunContext not_started;
    LogCapture again;
    print_interrupted_summary(not_started, "오류 종료");
    EXPECT_EQ(again.lines()[0].rfind("[중간종료집계] 사유 오류 종료 / 완료 0/0 /", 0), 0u);
    EXPECT_EQ(again.lines()[1].rfind("[중간종료시간] 전체 0초 /", 0), 0u);
}

}  // namespace
}  // namespace tallyo::engine

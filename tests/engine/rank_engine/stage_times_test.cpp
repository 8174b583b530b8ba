// The time split per stage: an inner stage takes its time from the outer one, and what no stage
// holds is the rest of the run.
#include "engine/rank_engine/stage_times.h"

#include <gtest/gtest.h>

#include "engine/rank_engine/clock.h"

namespace tallyo::engine {
namespace {

// Time moves only when the test says so.
class ManualClock final : public Clock {
  public:
    double monotonic() override { return now; }
    double wall_time() override { return now; }
    QCoro::Task<> sleep(double seconds) override {
        now += seconds;
        co_return;
    }
    double now = 1000.0;
};

TEST(StageTimesTest, InnerStagesTakeTheirTimeFromTheOuterOne) {
    ManualClock clock;
    ScopedClockOverride use(clock);
    reset_stage_times();
    clock.now += 2.0;  // before any stage: the rest of the run
    {
        const StageScope collecting(Stage::collectors);
        clock.now += 1.0;
        {
            const StageScope scrolling(Stage::scrolling);
            clock.now += 3.0;
        }
        clock.now += 0.5;
        {
            const StageScope scrolling(Stage::scrolling);
            clock.now += 0.25;
        }
    }
    {
        const StageScope resting(Stage::rests);
        clock.now += 4.0;
    }
    const StageTotals totals = stage_times();
    EXPECT_DOUBLE_EQ(totals.of(Stage::collectors), 1.5);
    EXPECT_DOUBLE_EQ(totals.of(Stage::scrolling), 3.25);
    EXPECT_DOUBLE_EQ(totals.of(Stage::rests), 4.0);
    EXPECT_DOUBLE_EQ(totals.of(Stage::load), 0.0);
    EXPECT_DOUBLE_EQ(totals.sum(), 8.75);
    EXPECT_EQ(stage_split_text(totals, 10.75),
              "로드 0.0초 / 준비확인 0.0초 / 스크롤 3.3초 / 수집 1.5초 / 페이지이동 0.0초 / 정밀조회 0.0초 / "
              "작업간휴식 4.0초 / document슬롯 0.0초 / 페이지API대기 0.0초 / 기타 2.0초");
}

TEST(StageTimesTest, AResetStartsTheTotalsAfreshWhileAStageRuns) {
    ManualClock clock;
    ScopedClockOverride use(clock);
    const StageScope waiting(Stage::document_slots);
    clock.now += 5.0;
    reset_stage_times();
    clock.now += 1.5;
    // An open stage counts up to the moment the totals are read.
    EXPECT_DOUBLE_EQ(stage_times().of(Stage::document_slots), 1.5);
    clock.now += 1.0;
    EXPECT_DOUBLE_EQ(stage_times().of(Stage::document_slots), 2.5);
}

}  // namespace
}  // namespace tallyo::engine

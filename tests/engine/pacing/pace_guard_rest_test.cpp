// The rest after a burst of pages, waited on the tab's own timer in a real Chromium.
#include <gtest/gtest.h>
#include <QElapsedTimer>

#include "engine/pacing/pace_context.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/response_speed_sensor.h"
#include "engine/rank_engine/log.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

class PaceGuardRestTest : public test::BrowserTest {};

TEST_F(PaceGuardRestTest, RestsOnTheTabAfterTheThirdPageOnly) {
    PaceContext run;
    run.pagination_response_sensor = std::make_unique<ResponseSpeedSensor>();
    LogCapture log;
    run_coro([this, &run]() -> QCoro::Task<> {
        co_await page_->goto_url(server().url("/blank.html").toStdString());
        QElapsedTimer elapsed;
        elapsed.start();
        co_await burst_rest_after_page(page_, run, 2, 3);
        co_await burst_rest_after_page(page_, run, 4, 5);
        EXPECT_LT(elapsed.elapsed(), 500);  // no rest due
        elapsed.restart();
        co_await burst_rest_after_page(page_, run, 3, 4);
        EXPECT_GE(elapsed.elapsed(), 1950);  // 2.0 s while the sensor is still learning
        EXPECT_LT(elapsed.elapsed(), 3500);
    });
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "  [가속센서휴식] 실제 3개 페이지 처리(현재 4p) → 페이지넘김 반응 학습중 (1.00x) → 2.0초 휴식");
}

}  // namespace
}  // namespace tallyo::engine

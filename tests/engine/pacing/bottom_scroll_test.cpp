// Readiness after a page click and the bottom scroll, in Chromium against small pages and the
// site simulator.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include "engine/pacing/pace_context.h"
#include "engine/page/bottom_scroll.h"
#include "engine/page/card_readers.h"
#include "engine/page/extended_page_ready.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

const std::string KEYWORD = "블루투스 키보드";

// Counts the wheel turns a page receives.
constexpr const char* COUNT_WHEELS =
    "() => { window.__wheels = 0; window.addEventListener('wheel', () => { window.__wheels += 1; }); return "
    "true; }";

// A page that grows by a screen on every scroll, so it never has a bottom for long.
constexpr const char* GROWING_PAGE = R"(<!doctype html><html><body style="margin:0">
<div id="filler" style="height:3000px"></div><script>
window.addEventListener('scroll', () => {
  document.getElementById('filler').style.height = (document.documentElement.scrollHeight + 2000) + 'px';
});
</script></body></html>)";

// A short page: already at its bottom.
constexpr const char* SHORT_PAGE = R"(<!doctype html><html><body><p>nothing to scroll</p></body></html>)";

class BottomScrollTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_NE(site_.start(), 0);
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        apply_extended_speed_profile("normal");
    }

    void TearDown() override {
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = EngineSettings{}.SEARCH_ORIGIN;
        settings().GUI_MODE = false;
    }

    void load_scenario(const json& scenario) {
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    // A desktop window. Thirty steps of 82 % of a test window's default ~500 px cannot cover a
    // page of 120 cards; a user's window can.
    QCoro::Task<> use_desktop_viewport() {
        json metrics = {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}};
        co_await page_->send("Emulation.setDeviceMetricsOverride", metrics);
    }

    // Batches that follow a scroll within a step's wait, as the scroll steps assume: with batches
    // hundreds of milliseconds apart the scroll reaches the rendered bottom first and stops there.
    static json desktop_scenario() {
        return {{"keywords",
                 {{KEYWORD, {{"total", 600}, {"lazy", {{"batch", {6, 12}}, {"delay_ms", {20, 40}}}}}}}}};
    }

    QCoro::Task<int> wheels() { co_return (co_await page_->evaluate("() => window.__wheels")).get<int>(); }

    // Clicks the bar's number `page` through the DOM: the lazy batches a mouse click's scroll sets
    // off could move the button away from under the pointer.
    QCoro::Task<> click_page_number(int page) {
        const json clicked = co_await page_->evaluate(R"(function (n) {
              for (const node of document.getElementById('search-pagination').querySelectorAll('*')) {
                if (node.__page === n) { node.click(); return true; }
              }
              return false;
            })",
                                                      page);
        EXPECT_EQ(clicked, json(true));
    }

    site::SiteServer site_;
    PaceContext run_;
};

TEST(BottomScrollStep, IsMostOfAViewportAndNeverTiny) {
    const std::vector<std::pair<int, int>> cases = {{600, 492}, {320, 262}, {720, 590}, {1000, 820}};
    for (const auto& [viewport, step] : cases) {
        EXPECT_EQ(bottom_scroll_step(viewport), step) << viewport;
    }
}

TEST_F(BottomScrollTest, ViewportHeightHasAFloorAndAFallback) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(server().url("/blank.html").toStdString());
        for (const auto& [height, expected] :
             std::vector<std::pair<int, int>>{{600, 600}, {300, 320}, {900, 900}}) {
            json metrics = {{"width", 800}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}};
            co_await page_->send("Emulation.setDeviceMetricsOverride", metrics);
            EXPECT_EQ(co_await get_viewport_height(page_), expected) << height;
        }
        co_await page_->close();
        EXPECT_EQ(co_await get_viewport_height(page_), 720);  // nothing to ask: the fallback
    });
}

TEST_F(BottomScrollTest, RendersEveryCardOfWidePagesWithinThirtySteps) {
    load_scenario(desktop_scenario());
    for (int size : {80, 120}) {
        SCOPED_TRACE(size);
        const int organic =
            site_.site().catalogue(KEYWORD).page_truth_json(1, size).at("organic_count").get<int>();
        run_coro([this, size, organic]() -> QCoro::Task<> {
            co_await use_desktop_viewport();
            co_await page_->goto_url(build_search_url(KEYWORD, 1, size));
            co_await page_->evaluate(COUNT_WHEELS);
            const int before = co_await count_visible_product_cards(page_);
            EXPECT_LT(before, organic);  // the page renders lazily
            co_await scroll_to_bottom_snapshot(page_, organic);
            EXPECT_EQ(co_await count_visible_product_cards(page_), organic);
            const int turned = co_await wheels();
            EXPECT_GT(turned, 0);
            EXPECT_LE(turned, BOTTOM_SCROLL_MAX_STEPS);
        });
    }
}

TEST_F(BottomScrollTest, StopsAtTheEarlyStopCountOrWhenAlreadyRendered) {
    load_scenario(desktop_scenario());
    run_coro([this]() -> QCoro::Task<> {
        co_await use_desktop_viewport();
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 80));
        co_await page_->evaluate(COUNT_WHEELS);
        const int shown = co_await count_visible_product_cards(page_);
        co_await scroll_to_bottom_snapshot(page_, shown);  // enough is already there
        EXPECT_EQ(co_await wheels(), 0);
        EXPECT_EQ((co_await page_->evaluate("() => Math.round(window.scrollY)")).get<int>(), 0);

        co_await scroll_to_bottom_snapshot(page_, shown + 10);
        const int turned = co_await wheels();
        EXPECT_GT(turned, 0);
        EXPECT_GE(co_await count_visible_product_cards(page_), shown + 10);
        EXPECT_LT(turned, BOTTOM_SCROLL_MAX_STEPS);
    });
}

TEST_F(BottomScrollTest, BottomOfAShortPageNeedsNoWheelAndAGrowingPageGetsThirty) {
    server().add_page("/short.html", SHORT_PAGE);
    server().add_page("/growing.html", GROWING_PAGE);
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(server().url("/short.html").toStdString());
        co_await page_->evaluate(COUNT_WHEELS);
        co_await scroll_to_bottom_snapshot(page_);
        EXPECT_EQ(co_await wheels(), 0);

        co_await page_->goto_url(server().url("/growing.html").toStdString());
        co_await page_->evaluate(COUNT_WHEELS);
        co_await scroll_to_bottom_snapshot(page_);
        EXPECT_EQ(co_await wheels(), BOTTOM_SCROLL_MAX_STEPS);
    });
}

TEST_F(BottomScrollTest, AClickedPageIsReadyAtItsFirstCard) {
    load_scenario({{"keywords", {{KEYWORD, {{"total", 600}}}}}});
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        co_await click_page_number(2);
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(co_await wait_extended_page_ready(page_, run_), ClickReadiness::ready);
        EXPECT_LT(elapsed.elapsed(), 1500);
        // Ready does not mean complete: the rest of the page is still to be rendered.
        EXPECT_LT(co_await count_visible_product_cards(page_), 38);
    });
}

TEST_F(BottomScrollTest, ReadinessReportsRestrictionTimeoutAndClosedTab) {
    load_scenario(
        {{"faults", {{{"kind", "restriction"}, {"keyword", KEYWORD}, {"document", {1}}, {"phrase", {3}}}}}});
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        EXPECT_EQ(co_await wait_extended_page_ready(page_, run_), ClickReadiness::restricted);

        co_await page_->goto_url(server().url("/blank.html").toStdString());
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(co_await wait_extended_page_ready(page_, run_, 0.6), ClickReadiness::timeout);
        EXPECT_GE(elapsed.elapsed(), 550);

        co_await page_->close();
        EXPECT_EQ(co_await wait_extended_page_ready(page_, run_), ClickReadiness::closed);
        // No tab at all is a closed one, as for the other readiness checks (it used to crash).
        EXPECT_EQ(co_await wait_extended_page_ready(nullptr, run_), ClickReadiness::closed);
    });
}

TEST_F(BottomScrollTest, ReadinessWaitsOutASecurityChallenge) {
    settings().GUI_MODE = true;
    load_scenario({{"faults", {{{"kind", "security"}, {"keyword", KEYWORD}, {"document", {1}}}}}});
    LogCapture log;
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        // The user answers the challenge a moment later; the page then goes back to the results.
        QTimer::singleShot(500, [this] { site_.site().clear_security(); });
        EXPECT_EQ(co_await wait_extended_page_ready(page_, run_), ClickReadiness::security_done);
    });
    EXPECT_TRUE(log.contains("__SECURITY_REQUIRED__"));
    EXPECT_TRUE(log.contains("__SECURITY_CLEARED__"));
    EXPECT_GT(run_.security_wait_total_seconds, 0.3);
}

}  // namespace
}  // namespace tallyo::engine

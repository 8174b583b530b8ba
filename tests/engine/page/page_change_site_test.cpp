// Page moves on the site simulator in a real Chromium: every markup variant and page size, the
// bar and the list moving apart in every order, a stall recovered by going back, a 418, a
// re-render of the same list, a click that fetches another page size. After every confirmed
// change the page read is the page clicked (the simulator's truth), never the one before.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "cdp/browser_test.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/request_meter.h"
#include "engine/page/bottom_scroll.h"
#include "engine/page/card_readers.h"
#include "engine/page/extended_page_ready.h"
#include "engine/page/page_change_wait.h"
#include "engine/page/page_number_click.h"
#include "engine/page/search_site.h"
#include "engine/page/transition_diagnostics.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// Lines only the failure paths may print.
const char* const kDiagnosticTags[] = {"[전환상세]",      "[전환지문비교]",     "[페이지DOM진단",
                                       "[페이지클릭진단", "[페이지동기화정체]", "[페이지복구"};

std::vector<std::string> organic_titles(const std::vector<CandidateRecord>& records) {
    std::vector<std::string> titles;
    for (const CandidateRecord& record : records) {
        if (!record.is_ad) {
            titles.push_back(record.title);
        }
    }
    return titles;
}

class PageChangeSiteTest : public cdp::test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_NE(site_.start(), 0);
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        run_.request_meter = std::make_unique<NaverRequestMeter>("127.0.0.1", std::vector<std::string>{});
        run_.request_meter->attach(*page_);
    }

    void TearDown() override {
        if (hidden_meter_) {
            run_.request_meter = std::move(hidden_meter_);
        }
        run_.request_meter->detach();
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = EngineSettings{}.SEARCH_ORIGIN;
    }

    // With the meter hidden, a move has only the page's own evidence: bar, list and mutations.
    void use_meter(bool visible) {
        if (visible && hidden_meter_) {
            run_.request_meter = std::move(hidden_meter_);
        } else if (!visible && run_.request_meter) {
            hidden_meter_ = std::move(run_.request_meter);
        }
    }

    void load_scenario(const json& scenario) {
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    std::vector<std::string> truth_titles(const std::string& keyword, int page, int size) const {
        std::vector<std::string> titles;
        for (const site::PageEntry& entry : site_.site().catalogue(keyword).page(page, size).entries) {
            if (!entry.ad) {
                titles.push_back(entry.product.title);
            }
        }
        return titles;
    }

    QCoro::Task<> open(std::string keyword, int size) {
        const json metrics = {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}};
        co_await page_->send("Emulation.setDeviceMetricsOverride", metrics);
        co_await page_->goto_url(build_search_url(keyword, 1, size));
        row_.keyword = keyword;
        row_.mid = "100000000001";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::vector<CandidateRecord> records =
                co_await collect_candidates_fast_dom(page_, row_.mid);
            fingerprint_ = page_fingerprint_from_candidates(records);
            if (fingerprint_.size() >= 10) {
                break;
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        }
        current_ = 1;
        co_await read_to_the_end();
    }

    // One page move as the extended search makes it: signals, click, readiness, confirmation.
    QCoro::Task<PageChangeResult> move(int target) {
        const TransitionSignals before = co_await prepare_page_transition_signals(page_, run_);
        const bool clicked = co_await click_search_page_number(page_, run_, target);
        EXPECT_TRUE(clicked) << "no button for page " << target;
        co_await wait_extended_page_ready(page_, run_);
        const PageChangeResult result = co_await wait_for_actual_page_change(
            page_, run_, row_, fingerprint_, current_, target, PAGE_CHANGE_BUDGET_SECONDS, before);
        last_floor_ = before.event_seq;
        co_return result;
    }

    // Checks that what the engine would read now is page `target`: the list itself after
    // "changed", the captured answer after "api_ready" (and then the list once it follows).
    QCoro::Task<> expect_page(PageChangeResult result, int target, int size) {
        const std::vector<std::string> truth = truth_titles(row_.keyword, target, size);
        if (!expect_confirmation_) {
            // No evidence the engine trusts: it must say so rather than take the list.
            EXPECT_TRUE(result.outcome == PageChangeOutcome::ui_stalled ||
                        result.outcome == PageChangeOutcome::timeout)
                << page_change_outcome_name(result.outcome);
        } else if (result.outcome == PageChangeOutcome::api_ready) {
            const std::optional<CapturedSearchApiPage> captured =
                search_api_page_since(run_, last_floor_, target, row_.keyword);
            EXPECT_TRUE(captured.has_value());
            if (captured) {
                EXPECT_EQ(organic_titles(captured->candidates), truth);
            }
        } else {
            EXPECT_EQ(result.outcome, PageChangeOutcome::changed) << page_change_outcome_name(result.outcome);
            const std::vector<CandidateRecord> records =
                co_await collect_candidates_fast_dom(page_, row_.mid);
            const std::vector<std::string> shown = organic_titles(records);
            EXPECT_GE(shown.size(), 4u);
            const size_t compared = std::min(shown.size(), truth.size());
            EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + static_cast<long>(compared)),
                      std::vector<std::string>(truth.begin(), truth.begin() + static_cast<long>(compared)))
                << "page " << target << " read as another page";
        }
        // The next move starts from the list the site shows for the target.
        std::vector<std::string> shown;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::vector<CandidateRecord> records =
                co_await collect_candidates_fast_dom(page_, row_.mid);
            shown = organic_titles(records);
            if (shown.size() >= 10 && std::equal(shown.begin(), shown.begin() + 10, truth.begin())) {
                fingerprint_ = page_fingerprint_from_candidates(records);
                break;
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        }
        EXPECT_TRUE(shown.size() >= 10 && std::equal(shown.begin(), shown.begin() + 10, truth.begin()))
            << "the site never showed page " << target;
        current_ = target;
        co_await read_to_the_end();
    }

    // The engine reads a page whole before it moves on; a lazy batch drawn during the next click
    // would push the bar away from under the mouse.
    QCoro::Task<> read_to_the_end() {
        size_t cards = 0;
        for (int pass = 0, unchanged = 0; pass < 20 && unchanged < 2; ++pass) {
            co_await scroll_to_bottom_snapshot(page_, 100000);
            co_await QCoro::sleepFor(std::chrono::milliseconds(60));
            const std::vector<CandidateRecord> records =
                co_await collect_candidates_fast_dom(page_, row_.mid);
            unchanged = records.size() == cards ? unchanged + 1 : 0;
            cards = records.size();
        }
    }

    site::SiteServer site_;
    PaceContext run_;
    std::unique_ptr<NaverRequestMeter> hidden_meter_;
    InputRow row_;
    PageFingerprint fingerprint_;
    int current_ = 1;
    long long last_floor_ = 0;
    bool expect_confirmation_ = true;
};

// One markup variant (or the bar without class names) per test, every click timing within it.
struct MoveCase {
    const char* name;
    int variant;
    json extra;  // further keyword keys
    // The mutation probe watches the site's usual card classes; the article cards of variant 3
    // are not among them, so without the meter's responses a move there cannot be confirmed.
    bool probe_sees_cards = true;
    // The second click of each keyword stalls (the bar moves, the answer is held back).
    bool stalls = false;
};

class PageMovesTest : public PageChangeSiteTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(PageMovesTest, EveryConfirmedMoveReadsThePageClicked) {
    const MoveCase& param = GetParam();
    // A held answer moves only the bar of the site's own timings; with the lag timings it moves nothing.
    const char* const lagged[] = {"bar_first", "list_first", "together"};
    const char* const own[] = {"optimistic", "before_list", "after_list"};
    const char* const* timings = param.stalls ? own : lagged;
    const int sizes[] = {40, 80, 120};
    json keywords = json::object();
    for (int index = 0; index < 3; ++index) {
        json keyword = {{"variant", param.variant},
                        {"total", 800},
                        {"bar_timing", timings[index]},
                        {"lag_ms", {100, 900}},
                        {"lazy", {{"initial", 24}, {"batch", {20, 30}}, {"delay_ms", {10, 30}}}}};
        keyword.update(param.extra);
        keywords[fmt::format("무선 마우스 {} {}", param.name, timings[index])] = keyword;
    }
    json faults = json::array();
    if (param.stalls) {
        for (const auto& [keyword, ignored] : keywords.items()) {
            faults.push_back({{"kind", "stall"}, {"keyword", keyword}, {"api_call", 2}, {"mode", "hang"}});
        }
    }
    json scenario = {{"keywords", keywords}, {"faults", faults}};
    if (param.stalls) {
        // Quick answers: a back-click's answer drawn (and the page scrolled to its top) only after
        // the way back was proven would race with the next click, which is not what this tests.
        scenario["api_delay_ms"] = {10, 30};
    }
    load_scenario(scenario);
    LogCapture log;
    for (int index = 0; index < 3; ++index) {
        const std::string keyword = fmt::format("무선 마우스 {} {}", param.name, timings[index]);
        const int size = sizes[(index + param.variant) % 3];
        SCOPED_TRACE(fmt::format("{} size {}", keyword, size));
        run_coro(
            [&]() -> QCoro::Task<> {
                co_await open(keyword, size);
                // Meter on and off in turn: the captured answer and the page's own evidence.
                const int targets[] = {2, 3, 5, 4};
                for (int step = 0; step < 4; ++step) {
                    use_meter(step % 2 == 0);
                    expect_confirmation_ = step % 2 == 0 || param.probe_sees_cards;
                    PageChangeResult result = co_await move(targets[step]);
                    if (param.stalls && result.outcome == PageChangeOutcome::ui_stalled) {
                        result = co_await recover_stalled_page_transition(page_, run_, row_, fingerprint_,
                                                                          current_, targets[step]);
                    }
                    co_await expect_page(result, targets[step], size);
                }
                use_meter(true);
            },
            std::chrono::seconds(120));
    }
    if (param.stalls) {
        EXPECT_TRUE(log.contains("[페이지복구"));
    } else if (param.probe_sees_cards) {
        for (const char* tag : kDiagnosticTags) {
            EXPECT_FALSE(log.contains(tag)) << tag << " on a normal page move";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PageMovesTest,
    ::testing::Values(MoveCase{"v0", 0, json::object()}, MoveCase{"v1", 1, json::object()},
                      MoveCase{"v2", 2, json::object()}, MoveCase{"v3", 3, json::object(), false},
                      MoveCase{"plain", 1, {{"bar_form", "plain"}, {"number_decoys", true}}},
                      MoveCase{"stalls", 2, json::object(), true, true}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST_F(PageChangeSiteTest, StalledChangeRecoveredByGoingBackAndClickingAgain) {
    const std::string keyword = "무선 마우스 정체";
    load_scenario(
        {{"keywords", {{keyword, {{"variant", 0}, {"total", 400}, {"lazy", {{"initial", 40}}}}}}},
         {"faults", {{{"kind", "stall"}, {"keyword", keyword}, {"api_call", 1}, {"mode", "hang"}}}}});
    LogCapture log;
    PageChangeResult stalled;
    PageChangeResult recovered;
    PageFingerprint page_one;
    run_coro(
        [&]() -> QCoro::Task<> {
            co_await open(keyword, 40);
            page_one = fingerprint_;
            const TrafficSnapshot before_click = traffic_snapshot(run_);
            stalled = co_await move(2);
            co_await log_page_click_transition_diagnostics(page_, run_, "1차실패", 2, before_click);
            recovered = co_await recover_stalled_page_transition(page_, run_, row_, fingerprint_, 1, 2);
            co_await expect_page(recovered, 2, 40);
        },
        std::chrono::seconds(60));
    EXPECT_EQ(stalled.outcome, PageChangeOutcome::ui_stalled);
    EXPECT_EQ(stalled.fingerprint, page_one);  // only the bar moved
    EXPECT_GE(stalled.seconds, UI_STALL_SECONDS);
    EXPECT_TRUE(recovered.outcome == PageChangeOutcome::changed ||
                recovered.outcome == PageChangeOutcome::api_ready)
        << page_change_outcome_name(recovered.outcome);
    for (const char* line :
         {"  [페이지동기화정체] 1p→2p 페이지UI=2", "  [전환상세] 1p→2p", "  [전환클릭] target=2",
          "  [전환지문비교] 이전 10개 / 현재 10개 / 교집합 10/10 / 같은위치 10/10 / 변경판정=false",
          "  [전환지문-이전] 1:", "  [전환상품현재] 1:", "  [전환네트워크] #",
          "  [페이지클릭진단:1차실패] target=2", "  [페이지클릭진단:1차실패] 클릭후요청 +네이버",
          "  [페이지복구] 2p UI만 변경됨 → 1p UI+상품목록 완전복귀 후 2p 재시도",
          "  [페이지복귀확인] 1p UI+상품목록 복귀 확인"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
}

TEST_F(PageChangeSiteTest, RecoveryWithoutAReferenceCannotProveTheWayBack) {
    const std::string keyword = "무선 마우스 기준없음";
    load_scenario({{"keywords", {{keyword, {{"variant", 3}, {"total", 400}, {"lazy", {{"initial", 40}}}}}}}});
    LogCapture log;
    PageChangeResult result;
    run_coro(
        [&]() -> QCoro::Task<> {
            co_await open(keyword, 40);
            const PageChangeResult moved = co_await move(2);
            co_await expect_page(moved, 2, 40);
            result = co_await recover_stalled_page_transition(page_, run_, row_, PageFingerprint{}, 2, 3);
        },
        std::chrono::seconds(60));
    EXPECT_EQ(result.outcome, PageChangeOutcome::timeout);
    EXPECT_GE(result.seconds, 4.4);
    EXPECT_TRUE(log.contains("  [페이지복구] 2p UI+상품목록 완전복귀 실패"));
    EXPECT_FALSE(log.contains("[페이지복귀확인]"));
    EXPECT_FALSE(log.contains("  [페이지링크] 3p"));  // the target is not clicked again
}

TEST_F(PageChangeSiteTest, ReRenderOfTheSameListIsNeverAChange) {
    const std::string keyword = "무선 마우스 재렌더";
    load_scenario({{"keywords", {{keyword, {{"variant", 2}, {"total", 400}, {"lazy", {{"initial", 40}}}}}}},
                   {"faults", {{{"kind", "stall"}, {"keyword", keyword}, {"mode", "rerender"}}}}});
    PageChangeResult own_evidence;
    PageChangeResult with_answer;
    run_coro(
        [&]() -> QCoro::Task<> {
            co_await open(keyword, 40);
            use_meter(false);
            own_evidence = co_await move(2);
            use_meter(true);
            with_answer = co_await move(2);
        },
        std::chrono::seconds(60));
    // New nodes, mutations and the bar at the target, but the same products.
    EXPECT_EQ(own_evidence.outcome, PageChangeOutcome::ui_stalled)
        << page_change_outcome_name(own_evidence.outcome);
    EXPECT_EQ(own_evidence.fingerprint, fingerprint_);
    // The site's own answer for page 2 is in hand: that, not the stale list, is what counts.
    EXPECT_EQ(with_answer.outcome, PageChangeOutcome::api_ready)
        << page_change_outcome_name(with_answer.outcome);
    const std::optional<CapturedSearchApiPage> captured =
        search_api_page_since(run_, last_floor_, 2, keyword);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(organic_titles(captured->candidates), truth_titles(keyword, 2, 40));
}

// The site's responses are seen but its answer is not captured for the row (a body that could
// not be read): the list and the page's mutations must carry the proof.
TEST_F(PageChangeSiteTest, WithoutACapturedAnswerTheListDecides) {
    struct Case {
        const char* name;
        json keyword;
        json faults;
        PageChangeOutcome outcome;
        const char* line;
    };
    const json base = {{"variant", 0}, {"total", 400}, {"lazy", {{"initial", 40}}}};
    json list_first = base;
    list_first.update({{"bar_timing", "list_first"}, {"lag_ms", {1500, 1600}}});
    const std::vector<Case> cases = {
        {"list before the bar", list_first, json::array(), PageChangeOutcome::changed, "상품전환 선확인"},
        {"answered but never drawn",
         base,
         {{{"kind", "stall"}, {"api_call", 1}, {"mode", "no_render"}}},
         PageChangeOutcome::ui_stalled,
         "  [페이지동기화정체] 1p→2p"},
        {"restriction shown in place",
         base,
         {{{"kind", "restriction"}, {"api_call", 1}, {"phrase", {1, 3}}}},
         PageChangeOutcome::restricted,
         nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string keyword = std::string("무선 마우스 ") + item.name;
        json faults = item.faults;
        for (json& fault : faults) {
            fault["keyword"] = keyword;
        }
        load_scenario({{"keywords", {{keyword, item.keyword}}}, {"faults", faults}});
        LogCapture log;
        PageChangeResult result;
        PageFingerprint page_one;
        std::vector<std::string> shown;
        run_coro(
            [&]() -> QCoro::Task<> {
                co_await open(keyword, 40);
                page_one = fingerprint_;
                row_.keyword = "다른 검색어";  // no captured answer is the row's
                result = co_await move(2);
                const std::vector<CandidateRecord> records =
                    co_await collect_candidates_fast_dom(page_, row_.mid);
                shown = organic_titles(records);
                shown.resize(std::min<size_t>(shown.size(), 10));
            },
            std::chrono::seconds(60));
        EXPECT_EQ(result.outcome, item.outcome) << page_change_outcome_name(result.outcome);
        if (item.line) {
            EXPECT_TRUE(log.contains(item.line)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
        }
        EXPECT_FALSE(log.contains("[API응답확정]"));
        if (item.outcome == PageChangeOutcome::changed) {
            const std::vector<std::string> truth = truth_titles(keyword, 2, 40);
            ASSERT_GE(shown.size(), 4u);
            EXPECT_EQ(shown, std::vector<std::string>(truth.begin(),
                                                      truth.begin() + static_cast<long>(shown.size())));
        }
        if (item.outcome == PageChangeOutcome::ui_stalled) {
            // A response came: the wait outlasts its budget up to 7 s after the bar turned.
            EXPECT_GE(result.seconds, UI_STALL_WITH_RESPONSE_SECONDS);
            EXPECT_EQ(result.fingerprint, page_one);
        }
    }
}

TEST_F(PageChangeSiteTest, CapturedAnswerCountsOnlyWhenItReachesThePassMark) {
    struct Case {
        int organic;
        PageChangeOutcome outcome;
    };
    for (const Case& item : {Case{38, PageChangeOutcome::api_ready}, Case{37, PageChangeOutcome::changed}}) {
        SCOPED_TRACE(item.organic);
        const std::string keyword = fmt::format("무선 마우스 통과 {}", item.organic);
        // The list follows the answer only after a second, so that the answer alone must decide.
        load_scenario({{"keywords",
                        {{keyword,
                          {{"variant", 1},
                           {"total", 400},
                           {"bar_timing", "bar_first"},
                           {"lag_ms", {1000, 1100}},
                           {"page_limits", {{{"page", 2}, {"size", 40}, {"organic", item.organic}}}}}}}}});
        PageChangeResult result;
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 40);
            result = co_await move(2);
            co_await expect_page(result, 2, 40);
        });
        EXPECT_EQ(result.outcome, item.outcome) << page_change_outcome_name(result.outcome);
    }
}

TEST_F(PageChangeSiteTest, Http418OnTheClickEndsTheWaitAtOnce) {
    const std::string keyword = "무선 마우스 사일팔";
    load_scenario({{"keywords", {{keyword, {{"variant", 1}, {"total", 400}}}}},
                   {"faults", {{{"kind", "api_418"}, {"keyword", keyword}, {"api_call", 1}}}}});
    LogCapture log;
    PageChangeResult result;
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 40);
        result = co_await move(3);
    });
    EXPECT_EQ(result.outcome, PageChangeOutcome::api_418) << page_change_outcome_name(result.outcome);
    EXPECT_LT(result.seconds, 2.0);
    EXPECT_TRUE(log.contains("  [검색API418] 1p→3p / 네이버 /api/search/all 응답 418 확인 / "));
    EXPECT_EQ(site_.site().log().count("api", keyword), 1);  // never clicked again
}

TEST_F(PageChangeSiteTest, ClickThatFetchesAnotherPageSizeIsJudgedByThatSize) {
    const std::string keyword = "무선 마우스 크기";
    load_scenario({{"keywords", {{keyword, {{"variant", 0}, {"total", 400}, {"api_size", 40}}}}}});
    LogCapture log;
    PageChangeResult result;
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 80);
        result = co_await move(2);
    });
    EXPECT_EQ(result.outcome, PageChangeOutcome::api_ready) << page_change_outcome_name(result.outcome);
    EXPECT_TRUE(log.contains("(통과기준 38, pagingSize=40) / DOM 재클릭 생략"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    const std::optional<CapturedSearchApiPage> captured =
        search_api_page_since(run_, last_floor_, 2, keyword);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->paging_size, 40);
    // Page 2 of 40, not of 80: the caller must not count these as ranks 81 and on.
    EXPECT_EQ(organic_titles(captured->candidates), truth_titles(keyword, 2, 40));
}

}  // namespace
}  // namespace tallyo::engine

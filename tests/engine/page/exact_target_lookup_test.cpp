// The exact target lookup evaluated in a real Chromium on small fixtures: each hidden carrier
// and each trap, on a plain page and on one that replaces built-ins, and proof that the lookup
// must run in the page's main world.
#include "engine/page/exact_target_lookup.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cdp/browser_test.h"
#include "engine/page/card_readers.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

struct LookupCase {
    const char* fixture;
    const char* mid;
    int required_count;
    int organic_given;  // organic records passed to the lookup; -1: all the page has
    int rank;           // expected local rank; 0: no hit
    const char* source;
    const char* method;
    int stages;        // stages that ran
    const char* line;  // a fragment one of the lines must hold; empty: none asked
};

const LookupCase CASES[] = {
    // Markup only (an image address); an advertisement above it carries the same id.
    {"lookup_cards.html", "31000001", 40, -1, 3, "card-dom-targeted", "targeted-card", 1,
     "[MID경량매칭] 1p 3번째"},
    // Framework properties on the title link under productNo; another card holds the id under
    // price and refCode, which are not identity keys.
    {"lookup_cards.html", "32000002", 40, -1, 5, "card-runtime-targeted", "targeted-card", 1, ""},
    // The older framework generation's property name, two objects down.
    {"lookup_cards.html", "33000003", 40, -1, 6, "card-runtime-targeted", "targeted-card", 1, ""},
    // A targeted rank outside the page's span counts as no hit.
    {"lookup_cards.html", "33000003", 5, -1, 0, "", "", 2, ""},
    // Only inside longer numbers, in markup and in properties: no hit, no state walk.
    {"lookup_cards.html", "34000004", 40, -1, 0, "", "", 2, ""},
    // Deeper than the scan goes.
    {"lookup_cards.html", "35500055", 40, -1, 0, "", "", 2, ""},
    // Absent from the page: one scan, one presence test.
    {"lookup_cards.html", "35000005", 40, -1, 0, "", "", 2, ""},
    // The 7th product-like element of the product list; an advertised entry does not count.
    {"lookup_state.html", "36000006", 40, -1, 7, "page-state-array-index", "page-state", 3,
     "[MID상태매칭] 1p 7번째"},
    // The same, but the caller read only 5 organic records: compared with an empty record.
    {"lookup_state.html", "36000006", 40, 5, 0, "", "", 3,
     "[MID상태매칭거절] 1p 7번째 / 상태제목과 현재카드 불일치"},
    // The state names another product at that position.
    {"lookup_state.html", "36000016", 40, -1, 0, "", "", 3, "[MID상태매칭거절] 1p 4번째"},
    // Only in an advertised entry, or only in a recommend list.
    {"lookup_state.html", "37000017", 40, -1, 0, "", "", 3, "[MID상태신호] 1p / html+script"},
    {"lookup_state.html", "37000007", 40, -1, 0, "", "", 3, "[MID상태신호] 1p / html+script+knownState"},
    // Rank 5 in a list whose path says "search" beats rank 3 in a list whose path says nothing.
    {"lookup_state.html", "38000008", 40, -1, 5, "page-state-array-index", "page-state", 3, ""},
    // Equal scores: the smaller rank.
    {"lookup_state.html", "39000009", 40, -1, 4, "page-state-array-index", "page-state", 3, ""},
    // Wrapped entries with an explicit rank key.
    {"lookup_state.html", "30500005", 40, -1, 2, "page-state-explicit-rank", "page-state", 3, ""},
};

class ExactTargetLookupTest : public cdp::test::BrowserTest {
  protected:
    static std::string page_url(const std::string& fixture, bool hostile) {
        const std::string path = "/" + fixture + (hostile ? "?hostile=1" : "");
        return server().url(QString::fromStdString(path)).toStdString();
    }

    // The page's organic records as the fast reader gives them.
    static QCoro::Task<std::vector<CandidateRecord>> organic_records(std::shared_ptr<cdp::Page> page) {
        std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page, "", "");
        std::erase_if(records, [](const CandidateRecord& record) { return record.is_ad; });
        co_return records;
    }
};

TEST_F(ExactTargetLookupTest, FindsEachHiddenCarrierAndNoTrapOnPlainAndHostilePages) {
    for (const bool hostile : {false, true}) {
        for (const LookupCase& item : CASES) {
            SCOPED_TRACE(fmt::format("{} {} required {} {}", item.fixture, item.mid, item.required_count,
                                     hostile ? "hostile" : "plain"));
            std::optional<HiddenHit> hit;
            int stages = 0;
            LogCapture capture;
            run_coro([&]() -> QCoro::Task<> {
                co_await prepare_exact_target_lookup(page_);
                co_await page_->goto_url(page_url(item.fixture, hostile));
                std::vector<CandidateRecord> organic = co_await organic_records(page_);
                EXPECT_EQ(organic.size(), std::string(item.fixture) == "lookup_cards.html" ? 7U : 8U);
                if (item.organic_given >= 0) {
                    organic.resize(static_cast<size_t>(item.organic_given));
                }
                InputRow row;
                row.keyword = "텀블러";
                row.mid = item.mid;
                hit = co_await resolve_hidden_mid_on_current_page(page_, row, 1, item.required_count, organic,
                                                                  [&stages](LookupStage) { ++stages; });
            });
            EXPECT_EQ(stages, item.stages);
            if (item.rank == 0) {
                EXPECT_FALSE(hit.has_value()) << (hit ? hit->source : "");
            } else if (!hit) {
                ADD_FAILURE() << "no hit";
            } else {
                EXPECT_EQ(hit->local_rank, item.rank);
                EXPECT_EQ(hit->source, item.source);
                EXPECT_EQ(hit->method, item.method);
                EXPECT_FALSE(hit->title.empty());
            }
            if (*item.line != '\0') {
                EXPECT_TRUE(capture.contains(item.line)) << item.line;
            }
            // Fast pages keep the not-found line out of the log.
            EXPECT_FALSE(capture.contains("[MID경량검사]"));
        }
    }
}

TEST_F(ExactTargetLookupTest, TheStateHitNamesTheVisibleRecord) {
    std::optional<HiddenHit> hit;
    std::vector<CandidateRecord> organic;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_state.html", false));
        organic = co_await organic_records(page_);
        InputRow row;
        row.mid = "38000008";
        hit = co_await resolve_hidden_mid_on_current_page(page_, row, 2, 40, organic);
    });
    ASSERT_TRUE(hit.has_value());
    ASSERT_GE(organic.size(), 5U);
    EXPECT_EQ(hit->href, organic[4].href);
    EXPECT_EQ(hit->title, organic[4].title);
    EXPECT_EQ(hit->text, organic[4].text);
}

// The lookup's function lasts as long as the document: a second lookup there reads the page as
// it is by then.
TEST_F(ExactTargetLookupTest, ALookupAgainInTheSameDocumentSeesWhatChangedSince) {
    std::optional<HiddenHit> before;
    std::optional<HiddenHit> after;
    run_coro([&]() -> QCoro::Task<> {
        co_await prepare_exact_target_lookup(page_);
        co_await page_->goto_url(page_url("lookup_cards.html", false));
        const std::vector<CandidateRecord> organic = co_await organic_records(page_);
        InputRow row;
        row.mid = "35000005";
        before = co_await resolve_hidden_mid_on_current_page(page_, row, 1, 40, organic);
        co_await page_->evaluate("() => { document.querySelector('#c4 span').dataset.x = '35000005'; }");
        after = co_await resolve_hidden_mid_on_current_page(page_, row, 1, 40, organic);
    });
    EXPECT_FALSE(before.has_value());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->local_rank, 4);
    EXPECT_EQ(after->source, "card-dom-targeted");
}

TEST_F(ExactTargetLookupTest, WithoutTheKeptBuiltinsAHostilePageHidesWhatTheyFind) {
    // The tab is not prepared, so the page's replacements are all the lookup has.
    std::optional<TargetedScanResult> scan;
    std::optional<StateHit> state;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_cards.html", true));
        scan = co_await find_exact_mid_in_card_runtime_fast(page_, "32000002");
        co_await page_->goto_url(page_url("lookup_state.html", true));
        state = co_await find_exact_rank_from_page_state(page_, "36000006");
    });
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->rank, 0);
    EXPECT_FALSE(state.has_value());
}

TEST_F(ExactTargetLookupTest, ALookupInTheIsolatedWorldFindsNoFrameworkDataNorStateGlobals) {
    nlohmann::json isolated_scan;
    nlohmann::json isolated_state;
    std::optional<TargetedScanResult> main_scan;
    std::optional<StateHit> main_state;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_cards.html", false));
        const nlohmann::json scan_argument = {{"targetMid", "32000002"}};
        isolated_scan = co_await page_->call_resident(
            "lookup_scan", exact_lookup_script("find_exact_mid_in_card_runtime_fast"), scan_argument);
        main_scan = co_await find_exact_mid_in_card_runtime_fast(page_, "32000002");
        co_await page_->goto_url(page_url("lookup_state.html", false));
        // 39000009 lives only in a state global, not in any script text.
        const nlohmann::json state_argument = {{"targetMid", "39000009"}, {"rankLimit", 40}};
        isolated_state = co_await page_->call_resident(
            "lookup_state", exact_lookup_script("find_exact_rank_from_page_state"), state_argument);
        main_state = co_await find_exact_rank_from_page_state(page_, "39000009");
    });
    EXPECT_EQ(isolated_scan.value("rank", -1), 0);
    EXPECT_EQ(isolated_scan.value("source", std::string()), "none");
    ASSERT_TRUE(main_scan.has_value());
    EXPECT_EQ(main_scan->rank, 5);
    EXPECT_TRUE(isolated_state.is_null()) << isolated_state.dump();
    ASSERT_TRUE(main_state.has_value());
    EXPECT_EQ(main_state->rank, 4);
    EXPECT_EQ(main_state->confirmations, 1);
    EXPECT_EQ(main_state->score, 8);
}

TEST_F(ExactTargetLookupTest, PresenceSignalLooksForTheUrlsIdsToo) {
    PresenceSignal by_product;
    PresenceSignal none;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_state.html", false));
        // No usable MID, but the product URL's number occurs in the state.
        by_product =
            co_await page_target_mid_signal(page_, "12", "https://store.mall.test/x/products/36000006?a=1");
        none = co_await page_target_mid_signal(page_, "99999999", "");
    });
    EXPECT_TRUE(by_product.has_signal);
    EXPECT_TRUE(by_product.script);
    EXPECT_EQ(by_product.targets, std::vector<std::string>{"36000006"});
    EXPECT_FALSE(none.has_signal);
    EXPECT_FALSE(none.html || none.script || none.next_data || none.known_state);
}

TEST_F(ExactTargetLookupTest, OnceTheVisitBudgetIsSpentLaterCardsGetTheMarkupTestOnly) {
    std::optional<TargetedScanResult> in_properties;
    std::optional<TargetedScanResult> in_markup;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_budget.html", false));
        in_properties = co_await find_exact_mid_in_card_runtime_fast(page_, "41000002");
        in_markup = co_await find_exact_mid_in_card_runtime_fast(page_, "41000003");
    });
    ASSERT_TRUE(in_properties.has_value());
    EXPECT_EQ(in_properties->rank, 0);
    EXPECT_EQ(in_properties->source, "none");
    EXPECT_EQ(in_properties->visited, 26000);
    ASSERT_TRUE(in_markup.has_value());
    EXPECT_EQ(in_markup->rank, 3);
    EXPECT_EQ(in_markup->source, "card-dom-targeted");
    EXPECT_EQ(in_markup->title, "표시 상품");
}

TEST_F(ExactTargetLookupTest, NestedCardsFoundByTheBroadPassOnAPageThatReplacedFilter) {
    // Two list items hold a price and a link, one inside the other: the inner one is the card.
    std::optional<TargetedScanResult> scan;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("lookup_broad.html", false));
        scan = co_await find_exact_mid_in_card_runtime_fast(page_, "42000002");
    });
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->rank, 2);
    EXPECT_EQ(scan->source, "card-dom-targeted");
}

// A clock whose every reading is 0.4 s after the last: any lookup looks slow.
class SlowReadingClock final : public Clock {
  public:
    double monotonic() override { return now_ += 0.4; }
    double wall_time() override { return real_.wall_time(); }
    QCoro::Task<> sleep(double seconds) override { co_await real_.sleep(seconds); }

  private:
    double now_ = 100.0;
    SystemClock real_;
};

TEST_F(ExactTargetLookupTest, ASlowNotFoundIsLoggedAndAFailedStateWalkNamesItsError) {
    LogCapture capture;
    std::optional<HiddenHit> slow;
    std::optional<HiddenHit> failed;
    run_coro([&]() -> QCoro::Task<> {
        InputRow row;
        row.mid = "35000005";
        co_await page_->goto_url(page_url("lookup_cards.html", false));
        {
            SlowReadingClock clock;
            ScopedClockOverride override_clock(clock);
            slow = co_await resolve_hidden_mid_on_current_page(page_, row, 3, 40, {});
        }
        const std::string url = server().url(QStringLiteral("/lookup_state.html?brokenjoin=1")).toStdString();
        co_await page_->goto_url(url);
        row.mid = "36000006";
        failed = co_await resolve_hidden_mid_on_current_page(page_, row, 1, 40, {});
    });
    EXPECT_FALSE(slow.has_value());
    EXPECT_TRUE(capture.contains("  [MID경량검사] 3p 미발견 / visited="))
        << fmt::format("{}", fmt::join(capture.lines(), "\n"));
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(capture.contains("  [MID상태검사] page-state 실패: EvaluationError"));
}

}  // namespace
}  // namespace tallyo::engine

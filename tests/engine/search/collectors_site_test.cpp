// The collectors on the site simulator in a real Chromium: wide pages that drop cards, fill slots
// late or never grow full; pages of 40 rendered at once, short, slow or holding the target; the
// quick page-1 read and the shallow-page reuse test.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "collector_site_support.h"
#include "engine/page/card_readers.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/page_fingerprint.h"
#include "engine/rank_engine/log.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/page_reading.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// Adds a count of dropped cards to the shared fixture, so that a test can prove its page really
// lost cards while it was being read.
class CollectorsSiteTest : public test::CollectorSiteTest {
  protected:
    // How many cards the page has dropped from its list so far.
    QCoro::Task<int> dropped_cards() {
        // Relies on the page leaving an element marked data-dropped in the document for a card it
        // has dropped.
        const json value =
            co_await page_->evaluate("() => document.querySelectorAll('[data-dropped]').length");
        co_return value.get<int>();
    }
};

// One wide page setup. The name becomes part of the keyword, which gives each case its own entry
// in the scenario, and lazy_extra is laid over the quick lazy settings.
struct WideCase {
    const char* name;
    int variant;
    int size;
    json lazy_extra;
};

TEST_F(CollectorsSiteTest, WidePagesYieldEveryCardOnceInPageOrder) {
    const WideCase cases[] = {
        {"drop80v0", 0, 80, {{"drop_above_screens", 3}}},
        {"drop80v2", 2, 80, {{"drop_above_screens", 3}}},
        {"drop120v1", 1, 120, {{"drop_above_screens", 3}}},
        {"drop120v3", 3, 120, {{"drop_above_screens", 3}}},
        {"virtual80v3", 3, 80, {{"drop_above_screens", 3}, {"drop_restore", true}}},
        {"slots80v1", 1, 80, {{"drop_above_screens", 3}, {"slot_fill_ms", {60, 140}}}},
    };
    json keywords = json::object();
    for (const WideCase& item : cases) {
        json lazy = test::quick_lazy();
        // update() overwrites keys of the same name and keeps the others, so a case states only
        // what differs from the quick settings.
        lazy.update(item.lazy_extra);
        keywords[fmt::format("와이드 {}", item.name)] = {
            {"variant", item.variant}, {"total", 400}, {"lazy", lazy}};
    }
    // The call replaces the whole scenario, so the keywords of all cases are gathered first and
    // handed over together.
    use_keywords(keywords);
    for (const WideCase& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string keyword = fmt::format("와이드 {}", item.name);
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 1, item.size);
            // A page of 120 gets 8 s and a page of 80 gets 6 s, since the larger one takes more
            // scrolling.
            const PageCollection collection = co_await collect_wide_dom_page(
                page_, row_for(keyword), item.size, item.size > 80 ? 8.0 : 6.0);
            // Comparing the whole lists catches a missing card, a repeated card and a wrong order
            // in one check.
            EXPECT_EQ(titles(collection.organic), truth_titles(keyword, 1, item.size));
            EXPECT_TRUE(collection.info.tolerant_accepted);
            // row_for fills in a default MID that is not planted here, so nothing should end the
            // read early.
            EXPECT_FALSE(collection.info.mid_early_hit);
            // The page really dropped cards: one read at the end would have missed them.
            const int dropped = co_await dropped_cards();
            EXPECT_GT(dropped, 0);
            const std::vector<CandidateRecord> last_read =
                co_await collect_candidates_fast_dom(page_, "", "");
            // This read returns ads as well as organic cards, and even so it holds fewer than the
            // page size.
            EXPECT_LT(static_cast<int>(last_read.size()), item.size);
        });
    }
}

// The page is limited to 75 organic cards, so waiting longer cannot fill it. The collector has to
// recognise the bottom and return what is there.
TEST_F(CollectorsSiteTest, WidePageThatNeverGrowsFullStopsAtItsBottom) {
    const std::string keyword = "멈춘 와이드";
    use_keywords({{keyword,
                   {{"variant", 0},
                    {"total", 400},
                    {"lazy", test::quick_lazy()},
                    {"page_limits", json::array({{{"page", 1}, {"size", 80}, {"organic", 75}}})}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        const PageCollection collection = co_await collect_wide_dom_page(page_, row_for(keyword), 80, 6.0);
        EXPECT_EQ(titles(collection.organic), truth_titles(keyword, 1, 80));
        EXPECT_EQ(collection.organic.size(), 75u);
        EXPECT_FALSE(collection.info.tolerant_accepted);
        // 76 is 95 % of 80. With 75 cards the page is one short of that mark, which is why it is
        // not accepted as tolerably full.
        EXPECT_EQ(collection.info.minimum_count, 76);
        // Stopped by the bottom rule, before its time was up.
        EXPECT_LT(collection.info.elapsed, 6.0);
        // EXPECT does not end the test, and ASSERT cannot be used here because its plain return is
        // not allowed in a coroutine. The if below therefore keeps back() away from an empty
        // vector.
        EXPECT_FALSE(collection.info.counts.empty());
        if (!collection.info.counts.empty()) {
            EXPECT_EQ(collection.info.counts.back(), 75);
        }
    });
}

// Cards arrive in batches of 6 to 12 about every 120 ms. In 0.6 s that is roughly five batches, at
// most 16 + 60 = 76 cards, well below the 114 that 95 % of 120 asks for.
TEST_F(CollectorsSiteTest, WidePageStopsAtItsTimeBudget) {
    const std::string keyword = "시간 제한 와이드";
    use_keywords({{keyword,
                   {{"variant", 1},
                    {"total", 400},
                    {"lazy", {{"initial", 16}, {"batch", {6, 12}}, {"delay_ms", {120, 120}}}}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 120);
        const PageCollection collection = co_await collect_wide_dom_page(page_, row_for(keyword), 120, 0.6);
        EXPECT_LT(collection.organic.size(), 114u);
        EXPECT_GE(collection.organic.size(), 10u);
        EXPECT_FALSE(collection.info.tolerant_accepted);
        EXPECT_EQ(collection.info.minimum_count, 114);
        EXPECT_LT(collection.info.elapsed, 0.6 + 0.8);  // one pass and the final bottom pass beyond it
        std::vector<std::string> expected = truth_titles(keyword, 1, 120);
        // The truth is cut to the length that was read, so a read that ran out of time must still
        // be an unbroken run from the top of the page.
        expected.resize(collection.organic.size());
        EXPECT_EQ(titles(collection.organic), expected);
    });
}

// The target is planted at rank 33 of 80, deep enough that scrolling is needed and early enough
// that stopping there leaves the list visibly short.
TEST_F(CollectorsSiteTest, WidePageStopsAtTheTarget) {
    const std::string keyword = "와이드 목표";
    const std::string mid = "801234567890";
    use_keywords({{keyword,
                   {{"variant", 2},
                    {"total", 400},
                    {"lazy", test::quick_lazy()},
                    {"plants", json::array({{{"mid", mid}, {"rank", 33}, {"carrier", "catalog_link"}}})}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        const PageCollection collection =
            co_await collect_wide_dom_page(page_, row_for(keyword, mid), 80, 6.0);
        EXPECT_TRUE(collection.info.mid_early_hit);
        EXPECT_EQ(collection.info.mid_early_position, 33);
        EXPECT_GE(collection.organic.size(), 33u);
        // The size is checked again because a failed EXPECT lets the test go on, and index 32
        // would then lie outside the list. Rank 33 is index 32.
        if (collection.organic.size() >= 33u) {
            EXPECT_TRUE(collection.organic[32].matched);
        }
        // A full list would mean that the collector went on reading after it had found the target.
        EXPECT_LT(collection.organic.size(), 80u);
    });
}

// One page of 40 with the collect method and the number of organic records that should come back.
// The required count can be lower than the page size, and the result is then cut to it.
struct FortyCase {
    const char* name;
    int organic_limit;  // 0: a full page
    int initial;        // cards drawn with the document
    int required;
    CollectMethod method;
    size_t records;
};

TEST_F(CollectorsSiteTest, PagesOf40ReturnAtTheFirstPhaseThatPasses) {
    // The cases lie around the 95 % mark, which is 38 for 40 cards and 19 for 20. So 39 of 40 and
    // 19 of 20 end as tolerant, while 37 of 40 ends as incomplete. An initial count of 60 is meant
    // to draw the whole page at once, ads included.
    const FortyCase cases[] = {
        {"full-at-once", 0, 60, 40, CollectMethod::dom_fast, 40},
        // Past the mark short of the page: taken only once the bottom stopped growing.
        {"39-at-once", 39, 60, 40, CollectMethod::dom_full_scroll_tolerant, 39},
        {"38-then-the-tail", 0, 38, 40, CollectMethod::dom_full_scroll_fallback, 40},
        {"37-at-once", 37, 60, 40, CollectMethod::dom_stable_incomplete, 37},
        {"lazy", 0, 5, 40, CollectMethod::dom_adaptive_scroll, 40},  // the rest drawn after 250 ms
        {"half-required", 0, 60, 20, CollectMethod::dom_fast, 20},
        {"19-of-20", 19, 60, 20, CollectMethod::dom_full_scroll_tolerant, 19},
    };
    json keywords = json::object();
    for (const FortyCase& item : cases) {
        // One batch of 45 is enough for the rest of the page, so cards not drawn at first appear
        // together after 250 to 300 ms.
        json setup = {{"variant", 1},
                      {"total", 400},
                      {"lazy", {{"initial", item.initial}, {"batch", {45, 45}}, {"delay_ms", {250, 300}}}}};
        // A limit of 0 leaves page_limits out altogether, and the page keeps its full 40 cards.
        if (item.organic_limit > 0) {
            setup["page_limits"] =
                json::array({{{"page", 1}, {"size", 40}, {"organic", item.organic_limit}}});
        }
        keywords[fmt::format("사십 {}", item.name)] = setup;
    }
    use_keywords(keywords);
    for (const FortyCase& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string keyword = fmt::format("사십 {}", item.name);
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 1, 40);
            const PageCollection collection =
                co_await hybrid_collect_extended_page(page_, row_for(keyword), item.required, false);
            // The methods are compared as text so that a failure prints their names.
            EXPECT_EQ(collect_method_text(collection.method), collect_method_text(item.method));
            EXPECT_EQ(collection.organic.size(), item.records);
            std::vector<std::string> expected = truth_titles(keyword, 1, 40);
            // The smaller size is taken because resize() would otherwise pad the list with empty
            // titles. For "half-required" the 40 true titles are cut to 20.
            expected.resize(std::min(expected.size(), item.records));
            EXPECT_EQ(titles(collection.organic), expected);
        });
    }
}

// Late slots on a page of 40: every card is read, in the page's order, before the page counts.
TEST_F(CollectorsSiteTest, PagesOf40WithLateSlotsAreReadToTheirTail) {
    // The first 38 cards already reach the 95 % mark. The last two slots come up to 260 ms later
    // and may stay empty for another 180 ms, so a collector that settled for the mark at once
    // would miss the tail.
    const std::string keyword = "사십 늦은슬롯";
    use_keywords({{keyword,
                   {{"variant", 1},
                    {"total", 400},
                    {"lazy",
                     {{"initial", 38},
                      {"batch", {2, 2}},
                      {"delay_ms", {200, 260}},
                      {"slot_fill_ms", {60, 180}},
                      {"slot_min_size", 40}}}}}});
    // The page is loaded afresh in each round. The delays are ranges, so the slots may fill at
    // different moments.
    for (int round = 0; round < 2; ++round) {
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 1, 40);
            const PageCollection collection =
                co_await hybrid_collect_extended_page(page_, row_for(keyword), 40, false);
            EXPECT_EQ(collection.organic.size(), 40u)
                << "round " << round << " / " << collect_method_text(collection.method);
            EXPECT_EQ(titles(collection.organic), truth_titles(keyword, 1, 40)) << "round " << round;
        });
    }
}

// A card whose MID only its markup or its framework properties carry, found by the exact lookup on
// a list that has dropped the cards far above: its place is that of its record in the collected
// list, not its index among the cards the tab still holds.
TEST_F(CollectorsSiteTest, TheLookupPlacesAHiddenCardByItsRecordOnADroppingList) {
    // Both ranks lie far down a page of 80, so cards above the target have been dropped by the
    // time the lookup runs.
    const std::pair<const char*, int> cases[] = {{"markup_only", 70}, {"framework_props", 64}};
    json keywords = json::object();
    for (const auto& [carrier, rank] : cases) {
        json lazy = test::quick_lazy();
        lazy["drop_above_screens"] = 3;
        keywords[fmt::format("숨은 {}", carrier)] = {
            {"variant", 0},
            {"total", 400},
            {"lazy", lazy},
            {"plants", json::array({{{"mid", "730000000001"}, {"rank", rank}, {"carrier", carrier}}})}};
    }
    use_keywords(keywords);
    for (const auto& [carrier, rank] : cases) {
        SCOPED_TRACE(carrier);
        const std::string keyword = fmt::format("숨은 {}", carrier);
        const InputRow row = row_for(keyword, "730000000001");
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 1, 80);
            const PageCollection collection = co_await collect_wide_dom_page(page_, row, 80, 6.0);
            // The lookup's answer rests on this list. Only when it is complete and in page order
            // does the index of the target's record, plus one, equal its rank.
            EXPECT_EQ(titles(collection.organic), truth_titles(keyword, 1, 80));
            EXPECT_FALSE(collection.info.mid_early_hit);  // the readers do not see this MID
            const int dropped = co_await dropped_cards();
            EXPECT_GT(dropped, 0);
            // Among the cards the tab still holds the target sits higher up than on the page.
            const std::optional<TargetedScanResult> scan =
                co_await find_exact_mid_in_card_runtime_fast(page_, row.mid);
            // The optional is tested before its rank is read. A rank below the planted one shows
            // that counting the cards in the tab would give a wrong place.
            EXPECT_TRUE(scan && scan->rank >= 1 && scan->rank < rank);
            // The collected records go in along with the page and size, which lets the hit be
            // placed by its record.
            const std::optional<HiddenHit> hit =
                co_await resolve_hidden_mid_on_current_page(page_, row, 1, 80, collection.organic);
            EXPECT_TRUE(hit.has_value());
            if (hit) {
                EXPECT_TRUE(hit->placed());
                // On page 1 the local rank and the planted rank are the same number.
                EXPECT_EQ(hit->local_rank, rank);
            }
        });
    }
}

// Batches of 2 or 3 cards arrive about every 0.9 to 1 s. Going from 12 to 38 cards would take at
// least nine batches, more than 8 s, so the collector should give up while the page is still
// short.
TEST_F(CollectorsSiteTest, SlowBatchesLeaveThePageShortAfterTheFullScroll) {
    const std::string keyword = "느린 사십";
    use_keywords({{keyword,
                   {{"variant", 0},
                    {"total", 400},
                    {"lazy", {{"initial", 12}, {"batch", {2, 3}}, {"delay_ms", {900, 1000}}}}}}});
    // The capture is created before the read and outlives it, so lines written during the read can
    // be checked at the end.
    LogCapture log;
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 40);
        const PageCollection collection =
            co_await hybrid_collect_extended_page(page_, row_for(keyword), 40, false);
        EXPECT_EQ(collection.method, CollectMethod::dom_stable_incomplete);
        // 38 is 95 % of 40, so a count below it rules out the tolerant result.
        EXPECT_LT(collection.organic.size(), 38u);
        std::vector<std::string> expected = truth_titles(keyword, 1, 40);
        expected.resize(collection.organic.size());
        EXPECT_EQ(titles(collection.organic), expected);
    });
    EXPECT_TRUE(log.contains("[경량불완전판정] 하단 검증 후 일반상품"));
}

// One planted target: its rank, how many cards are drawn at first, and whether the collector may
// return as soon as it sees the target.
struct MatchCase {
    const char* name;
    int rank;
    int initial;
    bool match_first;
    CollectMethod method;
};

TEST_F(CollectorsSiteTest, MatchFirstReturnsAtTheTarget) {
    // With 18 cards drawn, rank 12 can be found in the first read. With 14 drawn, rank 22 cannot
    // be there yet and takes a scroll step. The middle case has its target in view but match_first
    // off, so it must read the full page.
    const MatchCase cases[] = {
        {"drawn", 12, 18, true, CollectMethod::dom_mid_first},
        {"drawn-without", 12, 60, false, CollectMethod::dom_fast},
        {"after-a-step", 22, 14, true, CollectMethod::dom_mid_first_step_hit},
    };
    json keywords = json::object();
    for (size_t index = 0; index < std::size(cases); ++index) {
        const MatchCase& item = cases[index];
        keywords[fmt::format("목표 {}", item.name)] = {
            {"variant", 3},
            {"total", 400},
            {"lazy", {{"initial", item.initial}, {"batch", {6, 8}}, {"delay_ms", {30, 60}}}},
            {"plants", json::array({{{"mid", fmt::format("81{}0000000000", index)},
                                     {"rank", item.rank},
                                     {"carrier", "nvmid_param"}}})}};
    }
    use_keywords(keywords);
    for (size_t index = 0; index < std::size(cases); ++index) {
        const MatchCase& item = cases[index];
        SCOPED_TRACE(item.name);
        const std::string keyword = fmt::format("목표 {}", item.name);
        // This must be built exactly as in the scenario above, or no card would match the row.
        const std::string mid = fmt::format("81{}0000000000", index);
        LogCapture log;
        run_coro([&]() -> QCoro::Task<> {
            co_await open(keyword, 1, 40);
            const PageCollection collection =
                co_await hybrid_collect_extended_page(page_, row_for(keyword, mid), 40, item.match_first);
            EXPECT_EQ(collect_method_text(collection.method), collect_method_text(item.method));
            EXPECT_GE(collection.organic.size(), static_cast<size_t>(item.rank));
            if (collection.organic.size() >= static_cast<size_t>(item.rank)) {
                // Ranks start at 1, so the target's record is at rank - 1. The check around it
                // keeps a short list from being read past its end.
                EXPECT_TRUE(collection.organic[static_cast<size_t>(item.rank - 1)].matched);
            }
            // The position is reported with match_first off as well; the flag decides whether the
            // collector returns early, not whether it notices the target.
            EXPECT_EQ(collection.info.mid_early_position, item.rank);
            if (item.match_first) {
                EXPECT_LT(collection.organic.size(), 40u);  // returned before the page was drawn
            } else {
                EXPECT_EQ(collection.organic.size(), 40u);
            }
        });
        // Only the hit without a scroll step is checked for this line, which says that further
        // scrolling was skipped.
        if (item.method == CollectMethod::dom_mid_first) {
            EXPECT_TRUE(log.contains(fmt::format("번째에서 목표 MID 발견 / 추가 스크롤·정밀수집 생략")));
        }
    }
}

// The bootstrap read takes the cards that are already drawn, so the list may be short. It has to
// be a correct start of the page and must not move it.
TEST_F(CollectorsSiteTest, BootstrapGathersAFingerprintAndSeesTheNextButton) {
    const std::string keyword = "딥 부트스트랩";
    const std::string mid = "820000000003";
    use_keywords({{keyword,
                   {{"variant", 0},
                    {"total", 400},
                    {"lazy", test::quick_lazy()},
                    {"plants", json::array({{{"mid", mid}, {"rank", 3}, {"carrier", "data_nv_mid"}}})}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        const json before = co_await page_->evaluate("() => Math.round(window.scrollY)");
        const PageCollection plain = co_await collect_deep_button_bootstrap(page_, row_for(keyword), 3);
        const json after = co_await page_->evaluate("() => Math.round(window.scrollY)");
        EXPECT_EQ(before, after);  // it never scrolls
        EXPECT_GE(plain.organic.size(), 5u);
        // An overrun of 0.4 s is accepted beyond 1.35 s, so the read must end before 1.75 s.
        EXPECT_LT(plain.info.elapsed, 1.35 + 0.4);
        EXPECT_FALSE(plain.info.mid_early_hit);
        // value() gives false when the key is absent, so a missing flag fails the check instead of
        // throwing.
        EXPECT_TRUE(plain.info.details.value("lightweight", false));
        std::vector<std::string> expected = truth_titles(keyword, 1, 80);
        expected.resize(plain.organic.size());
        EXPECT_EQ(titles(plain.organic), expected);

        // The same loaded page is read again, and the row now carries the planted MID. Rank 3 lies
        // within the first cards, so it is seen without scrolling.
        const PageCollection hit = co_await collect_deep_button_bootstrap(page_, row_for(keyword, mid), 2);
        EXPECT_TRUE(hit.info.mid_early_hit);
        EXPECT_EQ(hit.info.mid_early_position, 3);
    });
}

TEST_F(CollectorsSiteTest, BootstrapNoticesTheNextButtonOnlyWhenShown) {
    const std::string keyword = "딥 단추";
    use_keywords({{keyword, {{"variant", 0}, {"total", 400}, {"lazy", test::quick_lazy()}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        const PageCollection shown = co_await collect_deep_button_bootstrap(page_, row_for(keyword), 2);
        EXPECT_TRUE(shown.info.pagination_ready);
        // The element stays in the document and is merely not displayed, so a check for its
        // presence alone would still report the button.
        co_await page_->evaluate(
            "() => { document.getElementById('search-pagination').style.display = 'none'; }");
        // The last argument shortens the wait to 0.7 s. The lower bound of 0.55 s below leaves
        // some tolerance while still showing that the read did not return at once.
        const PageCollection hidden = co_await collect_deep_button_bootstrap(page_, row_for(keyword), 2, 0.7);
        EXPECT_FALSE(hidden.info.pagination_ready);
        EXPECT_GE(hidden.info.elapsed, 0.55);  // with no button it waits for its fingerprint time
    });
}

// The checks on one loaded page come first, then those that load another page, and the closed tab
// comes last because nothing can be loaded in it afterwards.
TEST_F(CollectorsSiteTest, ShallowPageReusedOnlyWhenItIsStillPageOne) {
    const std::string keyword = "재사용 키워드";
    const std::string other = "다른 키워드";
    use_keywords({{keyword, {{"variant", 1}, {"total", 400}, {"lazy", test::quick_lazy()}}},
                  {other, {{"variant", 1}, {"total", 400}, {"lazy", test::quick_lazy()}}}});
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        const std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page_, "", "");
        std::vector<CandidateRecord> organic;
        for (const CandidateRecord& record : records) {
            // The read includes ads, which are left out so that the stored fingerprint is made of
            // organic cards only.
            if (!record.is_ad) {
                organic.push_back(record);
            }
        }
        const PageFingerprint stored = page_fingerprint_from_candidates(organic);
        // The one_left check needs this. If a single identity were stored, one match would be
        // enough and the altered fingerprint would still pass.
        EXPECT_GE(stored.size(), 2u);
        const PageFingerprint none;
        PageFingerprint one_left = stored;
        // The first identity is kept and the others are replaced by made-up ones, leaving one in
        // common where two are needed.
        for (size_t index = 1; index < one_left.size(); ++index) {
            one_left[index] = fmt::format("ids:product:9{}|t:gone", index);
        }

        const bool same = co_await can_reuse_current_shallow_page(page_, row_for(keyword), stored, 80);
        EXPECT_TRUE(same);
        // This overload takes the fingerprint from the deep search state and must refuse the page
        // just as the one given the fingerprint directly does.
        DeepSearchState state;
        state.shallow_fingerprint = one_left;
        const bool state_changed =
            co_await can_reuse_current_shallow_page(page_, row_for(keyword), state, 80);
        EXPECT_FALSE(state_changed);
        // An empty fingerprint raises no objection, so the URL decides. The later checks use it
        // for that reason: a refusal there comes from the size, the page number or the closed tab.
        const bool no_fingerprint =
            co_await can_reuse_current_shallow_page(page_, row_for(keyword), none, 80);
        EXPECT_TRUE(no_fingerprint);
        const bool changed = co_await can_reuse_current_shallow_page(page_, row_for(keyword), one_left, 80);
        EXPECT_FALSE(changed);
        // The fingerprint fits the page that is shown, so the keyword is what must make this fail.
        const bool other_keyword = co_await can_reuse_current_shallow_page(page_, row_for(other), stored, 80);
        EXPECT_FALSE(other_keyword);

        co_await open(keyword, 1, 40);
        const bool smaller = co_await can_reuse_current_shallow_page(page_, row_for(keyword), none, 80);
        EXPECT_FALSE(smaller);
        co_await open(keyword, 2, 80);
        const bool second = co_await can_reuse_current_shallow_page(page_, row_for(keyword), none, 80);
        EXPECT_FALSE(second);
        co_await page_->close();
        // A closed tab has to give a plain false here; an error would leave the coroutine before
        // the check.
        const bool closed = co_await can_reuse_current_shallow_page(page_, row_for(keyword), none, 80);
        EXPECT_FALSE(closed);
    });
}

// Each case gives the page and size to open, the highest rank that counts, and what should come
// back: how many cards are required, which collector read them and whether the page is complete.
TEST_F(CollectorsSiteTest, EachPageSizeIsReadByItsCollector) {
    struct Case {
        const char* keyword;
        int page;
        int size;
        int max_rank;
        int required;
        bool wide;  // read by the wide collector, else by the page-of-40 one
        bool complete;
    };
    const Case cases[] = {
        {"크기별 드롭", 1, 80, 400, 80, true, true}, {"크기별 드롭", 2, 120, 400, 120, true, true},
        {"크기별 드롭", 5, 80, 390, 70, true, true},  // the last page counts 321..390
        {"크기별 75", 1, 80, 400, 80, true, false},  {"크기별 드롭", 3, 40, 400, 40, false, true},
    };
    json drop = test::quick_lazy();
    drop["drop_above_screens"] = 3;
    json drawn = test::quick_lazy();
    // With 200 cards allowed at the start nothing is left to draw later, so this page is short
    // because of its limit of 75 and not because of timing.
    drawn["initial"] = 200;
    use_keywords({{"크기별 드롭", {{"variant", 2}, {"total", 600}, {"lazy", drop}}},
                  {"크기별 75",
                   {{"variant", 3},
                    {"total", 400},
                    {"lazy", drawn},
                    {"page_limits", json::array({{{"page", 1}, {"size", 80}, {"organic", 75}}})}}}});
    for (const Case& item : cases) {
        SCOPED_TRACE(fmt::format("{} p{} x{}", item.keyword, item.page, item.size));
        run_coro([&]() -> QCoro::Task<> {
            co_await open(item.keyword, item.page, item.size);
            const PageReading reading = co_await read_page_for_size(page_, row_for(item.keyword), item.page,
                                                                    item.size, item.max_rank);
            // The required count is the part of the page that lies within max_rank. Page 5 of 80
            // covers ranks 321 to 400, and with 390 as the highest rank 70 of them count.
            EXPECT_EQ(reading.required, item.required);
            EXPECT_EQ(reading.collection.method == CollectMethod::wide_dom, item.wide);
            EXPECT_EQ(reading.complete, item.complete);
            std::vector<std::string> expected = truth_titles(item.keyword, item.page, item.size);
            // The catalogue has 600 products, so page 5 shows 80 cards and the truth is cut to 70.
            // For the page of 75 the smaller value keeps resize() from adding empty titles.
            expected.resize(std::min<size_t>(expected.size(), static_cast<size_t>(item.required)));
            EXPECT_EQ(titles(reading.collection.organic), expected);
        });
    }
}

// A closed tab is no empty read: every collector gives up at once instead of polling it until its
// time is up.
TEST_F(CollectorsSiteTest, AClosedTabEndsEveryCollector) {
    const std::string keyword = "닫힌 탭";
    use_keywords({{keyword, {{"variant", 0}, {"total", 400}, {"lazy", test::quick_lazy()}}}});
    // Collects one name for each collector that threw, in the order they are called.
    std::vector<std::string> raised;
    run_coro([&]() -> QCoro::Task<> {
        co_await open(keyword, 1, 80);
        co_await page_->close();
        // Each collector has a try block of its own, so an error from one does not keep the next
        // from being run.
        try {
            co_await hybrid_collect_extended_page(page_, row_for(keyword), 40, true);
        } catch (const cdp::Error& error) {
            // The kind of error matters as well: another cdp error is recorded under a different
            // name and fails the comparison at the end.
            raised.push_back(error.is_session_loss() ? "hybrid" : "hybrid-other");
        }
        try {
            co_await collect_wide_dom_page(page_, row_for(keyword), 80, 6.0);
        } catch (const cdp::Error& error) {
            raised.push_back(error.is_session_loss() ? "wide" : "wide-other");
        }
        try {
            co_await collect_deep_button_bootstrap(page_, row_for(keyword), 2);
        } catch (const cdp::Error& error) {
            raised.push_back(error.is_session_loss() ? "bootstrap" : "bootstrap-other");
        }
    });
    // A collector that returned normally would leave its name out, so this one comparison covers a
    // missing error, a wrong kind of error and the order.
    EXPECT_EQ(raised, (std::vector<std::string>{"hybrid", "wide", "bootstrap"}));
}

}  // namespace
}  // namespace tallyo::engine

// The exact lookup on the site simulator: every hidden carrier is found at its true position on
// page 1 and after a page click (pages 2 to 5), every trap gives no hit, and an absent target costs one scan
// and one presence test.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "cdp/browser_test.h"
#include "engine/page/card_readers.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// Ranks in the catalogue run on across pages, so local rank r on page p is organic product (p - 1)
// * 40 + r. Page 5, rank 40 is product 200, the last one of either keyword.
constexpr int kPageSize = 40;

// Where a target is and what the lookup must make of it on a page.
struct Target {
    const char* keyword;
    const char* mid;
    int page;        // the page the lookup runs on
    int local_rank;  // expected; 0: no hit
    // Counted as calls of the lookup's stage callback, so it shows how far the lookup had to go
    // before it answered.
    int stages;      // 0: not checked
    const char* what;
};

const char* const kPlain = "보온 텀블러";  // react17, flat state, markup variant 0
const char* const kWrapped = "캠핑 의자";  // react16, wrapped state, markup variant 2

// Hit rows follow from the planted ranks in SetUp: 610000000057 is planted at 57, so it is
// expected on page 2 at 57 - 40 = 17. A mid may appear twice if the pages differ, as 610000000013
// does: a hit on page 1 and a trap on page 2.
const Target TARGETS[] = {
    // Hidden carriers on page 1.
    {kPlain, "610000000004", 1, 4, 1, "markup only"},
    {kPlain, "610000000005", 1, 5, 1, "markup only"},
    {kPlain, "610000000009", 1, 9, 1, "framework props"},
    {kPlain, "610000000010", 1, 10, 1, "framework props"},
    {kPlain, "610000000013", 1, 13, 3, "page state"},
    {kWrapped, "620000000003", 1, 3, 1, "older framework props"},
    {kWrapped, "620000000011", 1, 11, 3, "wrapped page state"},
    {kWrapped, "620000000020", 1, 20, 1, "markup only"},
    // After a page click: the list replaced in place, the live store changed.
    {kPlain, "610000000045", 2, 5, 1, "markup only, page 2"},
    {kPlain, "610000000050", 2, 10, 1, "framework props, page 2"},
    {kPlain, "610000000057", 2, 17, 3, "page state, page 2"},
    {kWrapped, "620000000047", 2, 7, 3, "live store, page 2"},
    {kWrapped, "620000000043", 2, 3, 1, "older framework props, page 2"},
    // Further pages, each reached by one click from page 1.
    {kPlain, "610000000085", 3, 5, 1, "markup only, page 3"},
    {kPlain, "610000000130", 4, 10, 1, "framework props, page 4"},
    {kPlain, "610000000178", 5, 18, 3, "page state, page 5"},
    {kWrapped, "620000000095", 3, 15, 3, "live store, page 3"},
    {kWrapped, "620000000121", 4, 1, 1, "older framework props, page 4"},
    {kWrapped, "620000000200", 5, 40, 1, "markup only, page 5"},
    // Traps.
    {kPlain, "610000000060", 1, 0, 3, "in the recommendation shelf only (on page 2 in truth)"},
    {kPlain, "610000000070", 1, 0, 3, "advertised on page 1, organic on page 2"},
    {kPlain, "619999990006", 1, 0, 3, "cross-sold by another card"},
    {kPlain, "619999990008", 1, 0, 2, "only inside a longer number"},
    {kPlain, "610000000013", 2, 0, 3, "page 1's state left over after the click"},
    {kPlain, "619999999999", 1, 0, 2, "absent"},
    {kPlain, "619999999999", 2, 0, 2, "absent, page 2"},
};

// The rank counts over the whole catalogue, not within a page. The braces become a JSON object
// because each inner list is a pair that starts with a string.
json plant(const char* mid, int rank, const char* carrier) {
    return {{"mid", mid}, {"rank", rank}, {"carrier", carrier}};
}

class ExactTargetLookupSiteTest : public cdp::test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        // The server has to be started before its origin is stored in the settings, which are
        // shared by the whole process and restored in TearDown.
        ASSERT_NE(site_.start(), 0);
        saved_origin_ = settings().SEARCH_ORIGIN;
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        // Both keywords load lazily, with 16 well below the 40 cards of a page, which is why the
        // test has to scroll before it can expect a full list.
        const json lazy = {{"initial", 16}, {"batch", {20, 30}}, {"delay_ms", {10, 30}}};
        json keywords = json::object();
        // Products 60 and 70 belong to page 2, at local ranks 20 and 30, yet each also shows up on
        // page 1, as a recommendation and as an ad. The mids 619999990006 and 619999990008 are not
        // planted at all and exist only as a trap and a decoy.
        keywords[kPlain] = {
            {"variant", 0},
            {"total", 200},
            {"lazy", lazy},
            {"plants",
             {plant("610000000004", 4, "markup_only"), plant("610000000005", 5, "markup_only"),
              plant("610000000009", 9, "framework_props"), plant("610000000010", 10, "framework_props"),
              plant("610000000013", 13, "page_state"), plant("610000000045", 45, "markup_only"),
              plant("610000000050", 50, "framework_props"), plant("610000000057", 57, "page_state"),
              plant("610000000060", 60, "page_state"), plant("610000000070", 70, "page_state"),
              plant("610000000085", 85, "markup_only"), plant("610000000130", 130, "framework_props"),
              plant("610000000178", 178, "page_state")}},
            {"ads", {{{"mid", "610000000070"}, {"page", 1}}}},
            {"decoys", {{{"mid", "619999990008"}, {"rank", 8}}}},
            {"traps",
             {{{"kind", "recommend"}, {"mid", "610000000060"}},
              {{"kind", "cross_sell"}, {"mid", "619999990006"}, {"rank", 6}}}}};
        // This keyword has no ads, decoys or traps, so its targets are all expected hits. Ranks
        // 121 and 200 cover the edges of a page: the first card of page 4 and the last of page 5.
        keywords[kWrapped] = {
            {"variant", 2},
            {"total", 200},
            {"lazy", lazy},
            {"framework", "react16"},
            {"state_layout", "wrapped"},
            {"plants",
             {plant("620000000003", 3, "framework_props"), plant("620000000011", 11, "page_state"),
              plant("620000000020", 20, "markup_only"), plant("620000000043", 43, "framework_props"),
              plant("620000000047", 47, "page_state"), plant("620000000095", 95, "page_state"),
              plant("620000000121", 121, "framework_props"), plant("620000000200", 200, "markup_only")}}};
        site_.site().set_scenario(site::Scenario::from_json({{"keywords", keywords}}));
    }

    void TearDown() override {
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = saved_origin_;
    }

    // Turns the wheel until the page shows `organic` organic cards (or gives up), then goes up.
    QCoro::Task<std::vector<CandidateRecord>> scroll_until(int organic) {
        std::vector<CandidateRecord> records;
        // Bounded at 80 turns of at least 60 ms, about 5 seconds. On giving up the shorter list is
        // returned without an error, so a caller that needs a full page must check the size.
        for (int turn = 0; turn < 80; ++turn) {
            // Every turn reads the whole page afresh and replaces the list, so cards are not
            // counted twice. Ads are dropped before counting because organic ranks skip them.
            records = co_await collect_candidates_fast_dom(page_, "", "");
            std::erase_if(records, [](const CandidateRecord& record) { return record.is_ad; });
            if (static_cast<int>(records.size()) >= organic) {
                break;
            }
            co_await page_->mouse_wheel(0, 1500);
            co_await QCoro::sleepFor(std::chrono::milliseconds(60));
        }
        co_await page_->evaluate("() => window.scrollTo(0, 0)");
        co_return records;
    }

    // Clicks page number `target` in the bar and waits until the list shows that page's first
    // organic product.
    QCoro::Task<bool> click_page(std::string keyword, int target) {
        // For page 3 this is product (3 - 1) * 40 + 1 = 81. The keyword is taken by value so that
        // it stays alive while the coroutine is suspended.
        const std::string first_title =
            site_.site().catalogue(keyword).organic((target - 1) * kPageSize + 1).title;
        // Matches the whole trimmed label and returns false if the bar has no such number.
        const std::string script = R"((page) => {
  for (const node of document.querySelectorAll('#search-pagination a, #search-pagination button')) {
    if (node.textContent.trim() === String(page)) { node.click(); return true; }
  }
  return false;
})";
        const json clicked = co_await page_->evaluate(script, target);
        if (clicked != true) {
            co_return false;
        }
        // The click replaces the list in place, so there is no navigation to wait for and the old
        // cards may still be read at first. Polls up to 100 times, 50 ms apart, then reports
        // failure.
        for (int poll = 0; poll < 100; ++poll) {
            std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page_, "", "");
            std::erase_if(records, [](const CandidateRecord& record) { return record.is_ad; });
            // Compared after the ads are removed, since an ad ahead of the first product would
            // hide the change.
            if (!records.empty() && records.front().title == first_title) {
                co_return true;
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        }
        co_return false;
    }

    site::SiteServer site_;
    std::string saved_origin_;
};

TEST_F(ExactTargetLookupSiteTest, FindsHiddenCarriersAtTheirTruePositionsAndNoTrap) {
    for (const char* keyword : {kPlain, kWrapped}) {
        // Each page number starts again from a fresh load of page 1, so one page's clicks and
        // scrolling do not carry over to the next.
        for (int page_index : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE(fmt::format("{} page {}", keyword, page_index));
            // The mid alone is enough as a key because one map covers a single keyword and page.
            std::map<std::string, std::pair<std::optional<HiddenHit>, int>> answers;
            LogCapture capture;
            run_coro(
                [&]() -> QCoro::Task<> {
                    // Called once, ahead of the navigation. Later pages are reached by a click and
                    // not by goto_url, so this one call also has to serve the lookups made after
                    // the click.
                    co_await prepare_exact_target_lookup(page_);
                    co_await page_->goto_url(build_search_url(keyword, 1, kPageSize));
                    if (page_index > 1) {
                        // One organic card is enough here; it shows that the list of page 1 has
                        // rendered before the bar is clicked.
                        co_await scroll_until(1);
                        const bool moved = co_await click_page(keyword, page_index);
                        // Checks inside the coroutine use EXPECT, as the plain return in a failed
                        // ASSERT is not allowed in a coroutine.
                        EXPECT_TRUE(moved);
                    }
                    const std::vector<CandidateRecord> organic = co_await scroll_until(kPageSize);
                    EXPECT_EQ(organic.size(), static_cast<size_t>(kPageSize));
                    // The fast reader's records are the page's organic cards in truth's order.
                    const site::Catalogue& catalogue = site_.site().catalogue(keyword);
                    // The lookups below are given this list, so its order is checked first. On
                    // page 3, index 4 must be product 80 + 4 + 1 = 85, the markup-only target
                    // expected at local rank 5.
                    for (size_t index = 0; index < organic.size(); ++index) {
                        EXPECT_EQ(
                            organic[index].title,
                            catalogue.organic((page_index - 1) * kPageSize + static_cast<int>(index) + 1)
                                .title);
                    }
                    // All targets of a page are looked up in one visit with the same organic list;
                    // only the stage counter starts anew for each.
                    for (const Target& target : TARGETS) {
                        if (target.keyword != std::string(keyword) || target.page != page_index) {
                            continue;
                        }
                        InputRow row;
                        row.keyword = keyword;
                        row.mid = target.mid;
                        int stages = 0;
                        std::optional<HiddenHit> hit = co_await resolve_hidden_mid_on_current_page(
                            page_, row, page_index, kPageSize, organic, [&stages](LookupStage) { ++stages; });
                        answers[target.mid] = {std::move(hit), stages};
                    }
                },
                std::chrono::seconds(90));
            for (const Target& target : TARGETS) {
                if (target.keyword != std::string(keyword) || target.page != page_index) {
                    continue;
                }
                SCOPED_TRACE(fmt::format("{} ({})", target.mid, target.what));
                // If the coroutine ended early, the missing entry is created here with no hit and
                // 0 stages. A trap row then still fails, on its stage count.
                const auto& [hit, stages] = answers[target.mid];
                if (target.local_rank == 0) {
                    EXPECT_FALSE(hit.has_value())
                        << (hit ? hit->source + " " + std::to_string(hit->local_rank) : "");
                } else if (!hit) {
                    // Non-fatal, and in a branch of its own so that an empty result is never
                    // dereferenced and the remaining targets are still checked.
                    ADD_FAILURE() << "not found";
                } else {
                    EXPECT_EQ(hit->local_rank, target.local_rank);
                    // The title ties the hit to the product itself: local rank 18 on page 5 must
                    // carry the title of product 160 + 18 = 178.
                    EXPECT_EQ(hit->title, site_.site()
                                              .catalogue(keyword)
                                              .organic((page_index - 1) * kPageSize + target.local_rank)
                                              .title);
                }
                if (target.stages != 0) {
                    EXPECT_EQ(stages, target.stages);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tallyo::engine

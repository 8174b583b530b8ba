// The card readers against the site simulator: on every markup variant and page size the cards
// they read, scrolled to the bottom, are the simulator's cards in its order with its ad flags,
// and a planted target is matched exactly where and as its carrier says.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "engine/page/card_readers.h"
#include "engine/page/page_scripts.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// What each reader makes of a target kept in each carrier (full reader, fast reader).
struct CarrierCase {
    const char* carrier;
    const char* full_source;
    const char* fast_source;
};

const CarrierCase CARRIERS[] = {
    {"catalog_link", "link-mid-exact", "link-mid-exact"},
    {"nvmid_param", "link-mid-exact", "link-mid-exact"},
    {"tracking_percent", "link-mid-exact", "link-mid-exact"},
    {"tracking_html", "link-mid-exact", "link-mid-exact"},
    {"tracking_json", "link-mid-exact", "link-mid-exact"},
    {"tracking_base64", "link-mid-exact", ""},
    {"data_nv_mid", "compact-mid-exact", "compact-mid-exact"},
    {"card_attr", "compact-mid-exact", "compact-mid-exact"},
    {"markup_only", "", ""},      // left to the exact lookup
    {"framework_props", "", ""},  // left to the exact lookup
    {"page_state", "", ""},       // left to the exact lookup
    {"shadowed_nvmid", "link-mid-exact", ""},
};

constexpr int FIRST_PLANT_RANK = 2;

std::string keyword_of(int variant) {
    return fmt::format("무선 마우스 변형{}", variant);
}

std::string planted_mid(int variant, int index) {
    return fmt::format("7{}0{:02d}4455667", variant, index);
}

// A page script that finds the cards both ways the rules can: innermost first, sparing the
// wrappers (which applies when that finds at least 3 cards), and by trying every tile element.
std::string card_finding_comparison() {
    return "(() => {\n" + script_resource(":/scripts/card_rules.js") + R"(
return () => {
  const found = pelkTileElements();
  const quick = pelkInnermostTileCards(found);
  const full = pelkFindCardsInFull(found);
  const same = quick !== null && quick.length === full.length &&
    quick.every((card, index) => card.element === full[index].element && card.rawText === full[index].rawText);
  return { applies: quick !== null, same, cards: full.length };
};
})())";
}

class CardReadersSiteTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_NE(site_.start(), 0);
        saved_origin_ = settings().SEARCH_ORIGIN;
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        // One keyword per markup variant, a planted product of every carrier on page 1, and
        // quick lazy batches so that scrolling to the bottom takes a moment only.
        json keywords = json::object();
        for (int variant = 0; variant < 4; ++variant) {
            json plants = json::array();
            for (size_t index = 0; index < std::size(CARRIERS); ++index) {
                plants.push_back({{"mid", planted_mid(variant, static_cast<int>(index))},
                                  {"rank", FIRST_PLANT_RANK + static_cast<int>(index)},
                                  {"carrier", CARRIERS[index].carrier}});
            }
            keywords[keyword_of(variant)] = {
                {"variant", variant},
                {"total", 400},
                {"plants", plants},
                {"lazy", {{"initial", 16}, {"batch", {20, 30}}, {"delay_ms", {10, 30}}}}};
        }
        const json scenario = {{"keywords", keywords}};
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    void TearDown() override {
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = saved_origin_;
    }

    // Loads page 1 and turns the wheel until every card the page holds is rendered.
    QCoro::Task<> open_and_scroll(std::string keyword, int size, int expected_cards) {
        const json metrics = {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}};
        co_await page_->send("Emulation.setDeviceMetricsOverride", metrics);
        const std::string url = build_search_url(keyword, 1, size);
        co_await page_->goto_url(url);
        for (int turn = 0; turn < 80; ++turn) {
            const std::vector<CandidateRecord> rendered = co_await collect_candidates_fast_dom(page_, "", "");
            if (static_cast<int>(rendered.size()) >= expected_cards) {
                break;
            }
            co_await page_->mouse_wheel(0, 1500);
            co_await QCoro::sleepFor(std::chrono::milliseconds(60));
        }
        co_await page_->evaluate("() => window.scrollTo(0, 0)");
    }

    site::SiteServer site_;
    std::string saved_origin_;
};

TEST_F(CardReadersSiteTest, ReadsTheSimulatorsCardsInOrderWithAdFlagsOnEveryVariantAndSize) {
    for (int variant = 0; variant < 4; ++variant) {
        for (int size : {40, 80, 120}) {
            SCOPED_TRACE(fmt::format("variant {} size {}", variant, size));
            const std::string keyword = keyword_of(variant);
            const site::PageLayout layout = site_.site().catalogue(keyword).page(1, size);
            std::vector<CandidateRecord> full;
            std::vector<CandidateRecord> fast;
            int count = -1;
            // The target: a product kept in a tracking link percent-encoded several times.
            const std::string target = planted_mid(variant, 2);
            json shortcut;
            run_coro([&]() -> QCoro::Task<> {
                co_await open_and_scroll(keyword, size, static_cast<int>(layout.entries.size()));
                shortcut = co_await page_->evaluate(card_finding_comparison());
                full = co_await collect_candidates(page_, target, "");
                fast = co_await collect_candidates_fast_dom(page_, target, "");
                count = co_await count_visible_product_cards(page_);
            });
            EXPECT_EQ(count, layout.organic_count);
            // Finding the cards innermost first, without reading the wrappers, applies here and
            // finds what trying every tile element finds.
            EXPECT_EQ(shortcut["applies"], true);
            EXPECT_EQ(shortcut["same"], true);
            for (const std::vector<CandidateRecord>* records : {&full, &fast}) {
                ASSERT_EQ(records->size(), layout.entries.size());
                int organic = 0;
                for (size_t index = 0; index < layout.entries.size(); ++index) {
                    const site::PageEntry& entry = layout.entries[index];
                    const CandidateRecord& record = (*records)[index];
                    EXPECT_EQ(record.is_ad, entry.ad) << index << " " << record.title;
                    EXPECT_EQ(record.title, entry.product.title) << index;
                    if (!entry.ad) {
                        ++organic;
                        EXPECT_EQ(organic, entry.local_rank) << index;
                        // Only the target's own card matches; decoys hold its id inside longer numbers.
                        EXPECT_EQ(record.matched, entry.product.mid == target)
                            << index << " " << record.title;
                    }
                }
            }
        }
    }
}

TEST_F(CardReadersSiteTest, MatchesThePlantedTargetAsItsCarrierAllows) {
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(fmt::format("variant {}", variant));
        const std::string keyword = keyword_of(variant);
        const site::PageLayout layout = site_.site().catalogue(keyword).page(1, 40);
        std::map<std::string, std::pair<std::vector<CandidateRecord>, std::vector<CandidateRecord>>> readings;
        run_coro([&]() -> QCoro::Task<> {
            co_await open_and_scroll(keyword, 40, static_cast<int>(layout.entries.size()));
            for (size_t index = 0; index < std::size(CARRIERS); ++index) {
                const std::string target = planted_mid(variant, static_cast<int>(index));
                std::vector<CandidateRecord> full = co_await collect_candidates(page_, target, "");
                std::vector<CandidateRecord> fast = co_await collect_candidates_fast_dom(page_, target, "");
                readings[CARRIERS[index].carrier] = {std::move(full), std::move(fast)};
            }
        });
        for (size_t index = 0; index < std::size(CARRIERS); ++index) {
            const CarrierCase& item = CARRIERS[index];
            const int rank = FIRST_PLANT_RANK + static_cast<int>(index);
            const auto& [full, fast] = readings[item.carrier];
            for (const auto& [records, expected, reader] :
                 {std::tuple{&full, item.full_source, "full"}, std::tuple{&fast, item.fast_source, "fast"}}) {
                int organic = 0;
                int matched_at = 0;
                std::string source;
                for (const CandidateRecord& record : *records) {
                    if (record.is_ad) {
                        continue;  // an advertisement may carry the same product
                    }
                    ++organic;
                    if (record.matched) {
                        EXPECT_EQ(matched_at, 0) << reader << " " << item.carrier << ": a second match";
                        matched_at = organic;
                        source = record.match_source;
                    }
                }
                EXPECT_EQ(source, expected) << reader << " " << item.carrier;
                EXPECT_EQ(matched_at, *expected ? rank : 0) << reader << " " << item.carrier;
            }
        }
    }
}

}  // namespace
}  // namespace tallyo::engine

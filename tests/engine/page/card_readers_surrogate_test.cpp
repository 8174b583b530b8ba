// Titles cut inside an emoji: a page whose card titles and shop names hold unpaired UTF-16
// surrogates is read in full, with U+FFFD in their place, and its target found at its rank.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "cdp/browser_test.h"
#include "engine/page/card_readers.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// The UTF-8 bytes of U+FFFD, because titles and card texts are compared here as UTF-8 strings.
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";
// A place among the cards that are not ads, counted from 1. It both plants the target and checks
// where it was found.
constexpr int TARGET_RANK = 5;

std::string keyword_of(int variant) {
    return fmt::format("이모지 잘림 변형{}", variant);
}

// Ten digits that differ per variant: variant 3 gives 8831234567.
std::string target_mid(int variant) {
    return fmt::format("88{}1234567", variant);
}

// The site's text as a reader must give it back: each half surrogate becomes U+FFFD.
std::string as_read(std::string text) {
    for (const char* mark : {site::kLoneHighSurrogate, site::kLoneLowSurrogate}) {
        const std::string needle(mark);
        // Each search resumes where the last replacement was put, so marks standing side by side
        // are all replaced, one U+FFFD for each.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
            text.replace(at, needle.size(), REPLACEMENT);
        }
    }
    return text;
}

class CardReadersSurrogateTest : public cdp::test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_NE(site_.start(), 0);
        // The settings outlive the test, so the old origin is kept for TearDown to put back. The
        // new origin is read only once the server has started.
        saved_origin_ = settings().SEARCH_ORIGIN;
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        json keywords = json::object();
        for (int variant : {0, 3}) {
            keywords[keyword_of(variant)] = {
                {"variant", variant},
                {"total", 120},
                {"lone_surrogates", true},
                {"plants",
                 json::array(
                     {{{"mid", target_mid(variant)}, {"rank", TARGET_RANK}, {"carrier", "nvmid_param"}}})},
                {"lazy", {{"initial", 40}, {"batch", {20, 30}}, {"delay_ms", {10, 30}}}}};
        }
        const json scenario = {{"keywords", keywords}};
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    void TearDown() override {
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = saved_origin_;
    }

    site::SiteServer site_;
    std::string saved_origin_;
};

TEST_F(CardReadersSurrogateTest, CardsWithHalfAnEmojiAreReadWithTheReplacementCharacter) {
    for (int variant : {0, 3}) {
        SCOPED_TRACE(fmt::format("variant {}", variant));
        const std::string keyword = keyword_of(variant);
        const site::PageLayout layout = site_.site().catalogue(keyword).page(1, 40);
        std::vector<CandidateRecord> full;
        std::vector<CandidateRecord> fast;
        run_coro([&]() -> QCoro::Task<> {
            co_await page_->goto_url(build_search_url(keyword, 1, 40));
            // Reads before each turn of the wheel, so a page that is already complete is not
            // scrolled. The last reading stays in fast and is the one checked below. After 60
            // turns without enough cards the loop just ends, and the size assertion reports the
            // shortfall.
            for (int turn = 0; turn < 60; ++turn) {
                fast = co_await collect_candidates_fast_dom(page_, target_mid(variant), "");
                if (fast.size() >= layout.entries.size()) {
                    break;
                }
                co_await page_->mouse_wheel(0, 1500);
                co_await QCoro::sleepFor(std::chrono::milliseconds(60));
            }
            // Read only after the scrolling, so that the full reader too meets the cards loaded on
            // the way.
            full = co_await collect_candidates(page_, target_mid(variant), "");
        });
        for (const auto& [records, reader] : {std::pair{&full, "full"}, std::pair{&fast, "fast"}}) {
            SCOPED_TRACE(reader);
            // Must stop the test on a mismatch, since the loop below uses one index for both
            // lists.
            ASSERT_EQ(records->size(), layout.entries.size());
            int organic = 0;
            int matched_at = 0;
            for (size_t index = 0; index < layout.entries.size(); ++index) {
                const site::PageEntry& entry = layout.entries[index];
                const CandidateRecord& record = (*records)[index];
                const std::string title = as_read(entry.product.title);
                // Without a half emoji in the title, as_read would change nothing and the
                // comparison below would prove nothing about surrogates. This holds for ads too.
                ASSERT_NE(title, entry.product.title) << "the scenario gave no half emoji";
                EXPECT_EQ(record.title, title) << index;
                EXPECT_EQ(record.is_ad, entry.ad) << index;
                if (!entry.ad) {
                    ++organic;
                    // Ads do not advance the rank: with two ads ahead of it, the target at index 6
                    // still counts as 5. With no match, matched_at stays 0 and the check after the
                    // loop fails.
                    if (record.matched) {
                        matched_at = organic;
                    }
                }
            }
            EXPECT_EQ(matched_at, TARGET_RANK);
        }
        // The shop names, with their half emoji, are part of what the full reader sees.
        const std::string mall = as_read(layout.entries.back().product.mall);
        // Only the last card is checked, and only in the full reader's text. The size assertion
        // above ensures that both back() calls mean the same card.
        EXPECT_NE(full.back().text.find(mall), std::string::npos) << full.back().text << " / " << mall;
    }
}

}  // namespace
}  // namespace tallyo::engine

// The advertisement slot of a page read: its position among the page's advertisements only.
#include <gtest/gtest.h>

#include "engine/search/row_results.h"

namespace tallyo::engine {
namespace {

CandidateRecord card(bool ad, bool matched) {
    CandidateRecord record;
    record.is_ad = ad;
    record.matched = matched;
    record.match_source = matched ? "link-mid-exact" : "";
    return record;
}

TEST(AdSlot, PositionCountsAdvertisementsOnly) {
    const CandidateRecord ad = card(true, false);
    const CandidateRecord ad_target = card(true, true);
    const CandidateRecord organic = card(false, false);
    const CandidateRecord organic_target = card(false, true);
    const struct {
        std::vector<CandidateRecord> cards;
        std::optional<int> expected;
    } cases[] = {
        {{ad, ad_target, organic}, 2},
        {{ad_target, organic, ad}, 1},
        {{ad, organic, organic, ad, ad_target}, 3},       // a block between organic cards
        {{ad, organic_target, ad}, std::nullopt},         // organic only: no slot
        {{organic_target, ad, ad_target, ad_target}, 2},  // the first advertisement of it
        {{}, std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(ad_position(entry.cards), entry.expected);
    }
}

TEST(AdSlot, Text) {
    EXPECT_EQ((AdSlot{1, 2}).text(), "1페이지 광고 2번째");
    EXPECT_EQ((AdSlot{4, 1}).text(), "4페이지 광고 1번째");
    EXPECT_EQ(AdSlot{}.text(), "");
}

}  // namespace
}  // namespace tallyo::engine

// The catalogue: page-size independent ranks, advertisements, planted products and limits.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "catalogue.h"

namespace tallyo::site {
namespace {

// Empty text counts as not numeric, so a product without a mid fails the digit check instead of
// passing it because there is nothing to look at.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The size comes before the page here, while Catalogue::page takes the page first, so the test
// unpacks the pair by name before it makes the call.
struct PageCase {
    int size;
    int page;
};

class PageRanks : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageRanks, OrganicRanksDependOnlyOnPosition) {
    const Catalogue catalogue("무선 이어폰");
    const auto [size, page] = GetParam();
    const PageLayout layout = catalogue.page(page, size);
    ASSERT_EQ(layout.organic_count, size);
    // Ranks run on across pages, so page 7 at 40 per page starts at 6 * 40 + 1 = 241.
    int expected = (page - 1) * size + 1;
    int ads_before_first = 0;
    int ads_between = 0;
    bool organic_seen = false;
    for (const PageEntry& entry : layout.entries) {
        // Advertisements carry rank 0 and do not advance the expected rank, so the organic
        // numbering has no gaps however many ads stand in between.
        if (entry.ad) {
            (organic_seen ? ads_between : ads_before_first) += 1;
            EXPECT_EQ(entry.rank, 0);
            continue;
        }
        organic_seen = true;
        EXPECT_EQ(entry.rank, expected);
        // The local rank restarts at 1 on each page: rank 241 on page 7 of 40 is 241 - 240 = 1.
        EXPECT_EQ(entry.local_rank, expected - (page - 1) * size);
        EXPECT_EQ(entry.product.mid, catalogue.organic(expected).mid);
        ++expected;
    }
    // The loop leaves the counter one past the last rank, 281 for page 7 of 40. A page with too
    // few or too many organic entries ends on another number, even if each rank it showed was
    // right.
    EXPECT_EQ(expected, page * size + 1);
    EXPECT_GE(ads_before_first, 2);
    EXPECT_GE(ads_between, 1);
}

// The sizes are tried on the first page and on a later one. Pages 5 of 80 and 4 of 120 cover ranks
// 321 to 400 and 361 to 480, so they overlap and must agree with the same organic() sequence.
INSTANTIATE_TEST_SUITE_P(Sizes, PageRanks,
                         ::testing::Values(PageCase{40, 1}, PageCase{40, 7}, PageCase{80, 1}, PageCase{80, 5},
                                           PageCase{120, 1}, PageCase{120, 4}));

TEST(Catalogue, IsDeterministicPerKeywordAndDiffersBetweenKeywords) {
    const Catalogue first("캠핑 의자");
    const Catalogue again("캠핑 의자");
    // This keyword differs from the first only by the missing space, so the test shows that
    // spacing is part of what selects a catalogue.
    const Catalogue other("캠핑의자");
    // The loop below takes its upper bound from this total and also reads the other two catalogues
    // with it, so a wrong total ends the test here.
    ASSERT_EQ(first.total(), 1200);
    int same_as_other = 0;
    for (int rank = 1; rank <= first.total(); ++rank) {
        EXPECT_EQ(first.organic(rank).mid, again.organic(rank).mid);
        EXPECT_EQ(first.organic(rank).title, again.organic(rank).title);
        // Only equal mids at the same rank are counted. A product that appeared in both catalogues
        // at different ranks would not show up in this number.
        same_as_other += first.organic(rank).mid == other.organic(rank).mid ? 1 : 0;
    }
    EXPECT_EQ(same_as_other, 0);
    EXPECT_EQ(first.page(3, 80).entries.size(), again.page(3, 80).entries.size());
}

TEST(Catalogue, MidsAreUniqueTenToTwelveDigitNumbers) {
    const Catalogue catalogue("텀블러");
    std::set<std::string> seen;
    for (int rank = 1; rank <= catalogue.total(); ++rank) {
        const std::string& mid = catalogue.organic(rank).mid;
        EXPECT_TRUE(all_digits(mid)) << mid;
        EXPECT_GE(mid.size(), 10u);
        EXPECT_LE(mid.size(), 12u);
        EXPECT_NE(mid[0], '0');
        // insert reports false in its second member when the mid is already in the set, which
        // makes a repeat at any earlier rank fail at the rank where it recurs.
        EXPECT_TRUE(seen.insert(mid).second) << "duplicate " << mid;
    }
}

TEST(Catalogue, FirstFourHundredFortyRanksUseEveryCarrierAndHoldDecoys) {
    for (const char* keyword : {"텀블러", "usb c 케이블", "강아지 간식"}) {
        const Catalogue catalogue(keyword);
        std::set<Carrier> carriers;
        int decoys = 0;
        for (int rank = 1; rank <= 440; ++rank) {
            const Product& product = catalogue.organic(rank);
            carriers.insert(product.carrier);
            // A decoy repeats the mid of the product one rank earlier. Reading the wrong number
            // out of a card would therefore give a plausible result that is off by exactly one
            // rank.
            for (const std::string& victim : product.decoy_mids) {
                ++decoys;
                EXPECT_EQ(victim, catalogue.organic(rank - 1).mid) << keyword << " rank " << rank;
            }
        }
        // The set keeps one entry per carrier, so its size reaches the full list's size only when
        // no carrier is left out of the first 440 ranks.
        EXPECT_EQ(carriers.size(), all_carriers().size()) << keyword;
        EXPECT_GT(decoys, 10) << keyword;
    }
}

TEST(Catalogue, SomeAdvertisementsCarryOrganicMids) {
    const Catalogue catalogue("텀블러");
    int carried = 0;
    for (int page = 1; page <= 5; ++page) {
        for (const PageEntry& entry : catalogue.page(page, 80).entries) {
            // A carried rank above 0 marks an ad for a product that also has an organic place. Its
            // mid must equal the one at that rank, so a mid alone does not tell an ad from an
            // organic card.
            if (entry.ad && entry.carried_rank > 0) {
                ++carried;
                EXPECT_EQ(entry.product.mid, catalogue.organic(entry.carried_rank).mid);
            }
        }
    }
    // Without this lower bound the check in the loop would pass even if no advertisement carried
    // an organic mid.
    EXPECT_GT(carried, 3);
}

TEST(Catalogue, PlantedProductsTakeTheirRankAndCarrier) {
    KeywordSetup setup;
    setup.products.push_back({"123456789012", 57, Carrier::tracking_base64, "심은 상품 타이틀"});
    setup.products.push_back({"2233445566", 1, std::nullopt, ""});
    // The same product is advertised on page 2 at 40 per page, where its organic rank 57 also
    // falls, as that page covers ranks 41 to 80.
    setup.ads.push_back({"123456789012", 2, 40});
    setup.decoys.push_back({"123456789012", 58});
    const Catalogue catalogue("텀블러", setup);
    // The same keyword without a setup is the baseline. Ranks 56 and 58 must match it, which shows
    // that a planted product replaces the one at its rank and does not push the others down.
    const Catalogue plain("텀블러");

    EXPECT_EQ(catalogue.rank_of("123456789012"), 57);
    EXPECT_EQ(catalogue.organic(57).carrier, Carrier::tracking_base64);
    EXPECT_EQ(catalogue.organic(57).title, "심은 상품 타이틀");
    EXPECT_TRUE(catalogue.organic(57).planted);
    EXPECT_EQ(catalogue.rank_of("2233445566"), 1);
    EXPECT_EQ(catalogue.organic(56).mid, plain.organic(56).mid);
    EXPECT_EQ(catalogue.organic(58).mid, plain.organic(58).mid);
    // The planted decoy is searched for in the whole list, as the product at rank 58 may hold
    // other decoys too.
    EXPECT_NE(std::find(catalogue.organic(58).decoy_mids.begin(), catalogue.organic(58).decoy_mids.end(),
                        "123456789012"),
              catalogue.organic(58).decoy_mids.end());

    const PageLayout page2 = catalogue.page(2, 40);
    // This and the next check end the test early, because front() on an empty vector is undefined
    // and the checks after them only make sense for an ad.
    ASSERT_FALSE(page2.entries.empty());
    ASSERT_TRUE(page2.entries.front().ad);
    EXPECT_EQ(page2.entries.front().product.mid, "123456789012");
    EXPECT_EQ(page2.entries.front().carried_rank, 57);
    EXPECT_EQ(page2.entries.front().product.title, "심은 상품 타이틀");
}

TEST(Catalogue, ShortKeywordsAndPageLimitsShowFewerCards) {
    KeywordSetup short_list;
    short_list.total = 30;
    const Catalogue few("희귀한 검색어", short_list);
    // With 30 products a page of 40 is only partly filled, and page 2 would start at rank 41, past
    // the end, so it has no entries, not even ads.
    EXPECT_EQ(few.page(1, 40).organic_count, 30);
    EXPECT_EQ(few.page_count(40), 1);
    EXPECT_TRUE(few.page(2, 40).entries.empty());

    KeywordSetup limited;
    // The limit names page 1 at size 40 and allows 30 organic cards. The checks below show that it
    // applies to that exact pair: page 1 at 80 and page 2 at 40 stay full.
    limited.page_limits.push_back({1, 40, 30});
    const Catalogue catalogue("텀블러", limited);
    EXPECT_EQ(catalogue.page(1, 40).organic_count, 30);
    EXPECT_EQ(catalogue.page(1, 80).organic_count, 80);
    EXPECT_EQ(catalogue.page(2, 40).organic_count, 40);
    EXPECT_TRUE(catalogue.page(2, 40).entries.front().ad);
}

TEST(Catalogue, FormatsWonWithThousandsSeparators) {
    // The three amounts need no separator, one and two, and the last also has groups made up of
    // zeros, which must keep their full width.
    EXPECT_EQ(format_won(900), "900");
    EXPECT_EQ(format_won(12900), "12,900");
    EXPECT_EQ(format_won(1500000), "1,500,000");
}

}  // namespace
}  // namespace tallyo::site

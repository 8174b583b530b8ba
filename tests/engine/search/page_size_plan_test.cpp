// Page geometry, pass marks, the acceptance of captured search-API pages and the mapping of short
// wide pages to pages of 40.
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/pacing/search_api_capture.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/search/page_size_plan.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;

// `required` is the number of ranks the page should show and `pass` the smallest count that is
// still accepted. `size` may be absent, which differs from a size of 0 in type but not in outcome.
struct PassMarkCase {
    int required;
    std::optional<int> size;
    int pass;
};

TEST(AcceptablePageCount, FollowsTheTable) {
    // The mark is 95 per cent of the required count, rounded up: 45 gives 42.75 and so 43, 39
    // gives 37.05 and so 38. Very small counts therefore spare nothing, as 10 needs all 10. Zero
    // and negative counts are raised to a mark of 1, so an empty page never passes.
    const PassMarkCase cases[] = {
        {40, 40, 38}, {80, 80, 76},           {120, 120, 114}, {39, 40, 38}, {20, 40, 19},
        {10, 40, 10}, {60, 80, 57},           {1, 40, 1},      {0, 40, 1},   {-3, 80, 1},
        {1, 1, 1},    {100, 80, 95},  // a count above the size is a full page: max(5, 4) spared
        {40, 80, 38},                 // short of an 80-page: only the 5 per cent
        {79, 80, 76}, {45, std::nullopt, 43}, {45, 0, 43},  // missing size: the required count
        {60, 60, 57}, {30, 30, 29},                         // a full page below 40 keeps only the 5 per cent
    };
    for (const PassMarkCase& item : cases) {
        // A missing size is printed as -1 to keep it apart from the case whose size really is 0.
        EXPECT_EQ(acceptable_page_count(item.required, item.size), item.pass)
            << item.required << " of " << item.size.value_or(-1);
    }
}

TEST(AcceptablePageCount, AFullPageOf40NeedsThirtyEight) {
    const int pass = acceptable_page_count(40, 40);
    EXPECT_TRUE(38 >= pass);
    EXPECT_FALSE(37 >= pass);
}

TEST(PageGeometry, RanksOfPagesAndPositions) {
    // The page count rounds up, so a partly used last page counts: 300 ranks in pages of 80 make
    // 3.75 and so 4 pages.
    EXPECT_EQ(pages_in_search(400, 80), 5);
    EXPECT_EQ(pages_in_search(400, 40), 10);
    EXPECT_EQ(pages_in_search(300, 80), 4);
    EXPECT_EQ(pages_in_search(1, 80), 1);
    // Page 4 of 80 starts at 3 * 80 + 1 = 241 and would end at 320, but the last rank searched
    // cuts it to 300. required() then asks for 60 ranks, not 80, and the pass mark is taken from
    // that.
    EXPECT_EQ(page_range(4, 80, 300), (PageRange{4, 241, 300}));
    EXPECT_EQ(page_range(4, 80, 300).required(), 60);
    EXPECT_EQ(page_range(8, 40, 300), (PageRange{8, 281, 300}));
    EXPECT_EQ(page_range(8, 40, 300).required(), 20);
    EXPECT_EQ(page_range(5, 80, 400).required(), 80);
    // Positions count from 1, so position 5 of page 8 is 7 * 40 + 5 = 285. A position counted from
    // 0 would shift ranks by one.
    EXPECT_EQ(rank_on_page(8, 40, 5), 285);
    EXPECT_EQ(rank_on_page(1, 80, 1), 1);
    EXPECT_EQ(rank_on_page(3, 80, 12), 172);
}

struct ApiCase {
    json record;
    bool acceptable;
};

TEST(ApiRecordAcceptable, NeedsThePassMarkOfItsOwnSize) {
    // Whole numbers are accepted as integers, as digits in a string or as floats like 76.0; words,
    // fractions and arrays make the record unacceptable instead of throwing. An unknown size is
    // stricter than a known 40: with size 0 a count of 39 fails, while with size 40 a count of 38
    // passes.
    const ApiCase cases[] = {
        {json(nullptr), false},
        {json::array({80, 76}), false},
        {json::object(), false},  // both 0: 0 of 40
        {{{"paging_size", 80}, {"organic_count", 76}}, true},
        {{{"paging_size", 80}, {"organic_count", 75}}, false},
        {{{"paging_size", 0}, {"organic_count", 40}}, true},
        {{{"paging_size", 0}, {"organic_count", 39}}, false},
        {{{"organic_count", 40}}, true},  // a missing size counts as 0
        {{{"paging_size", 40}, {"organic_count", 38}}, true},
        {{{"paging_size", 40}, {"organic_count", 37}}, false},
        {{{"paging_size", "80"}, {"organic_count", "76"}}, true},
        {{{"paging_size", 80.0}, {"organic_count", 76.0}}, true},
        {{{"paging_size", "eighty"}, {"organic_count", 76}}, false},
        {{{"paging_size", 80}, {"organic_count", 76.5}}, false},
        {{{"paging_size", 80}, {"organic_count", json::array()}}, false},
        {{{"paging_size", 120}, {"organic_count", 114}}, true},
        {{{"paging_size", 120}, {"organic_count", 113}}, false},
    };
    for (const ApiCase& item : cases) {
        EXPECT_EQ(api_record_acceptable(item.record), item.acceptable) << item.record.dump();
    }
}

TEST(ApiRecordAcceptable, CapturedPages) {
    // The cast selects the pointer overload explicitly. A null page means nothing was captured and
    // is refused without being read.
    EXPECT_FALSE(api_record_acceptable(static_cast<const CapturedSearchApiPage*>(nullptr)));
    CapturedSearchApiPage page;
    page.paging_size = 80;
    // The same boundary as for the JSON records: 95 per cent of 80 is 76, so 75 falls short.
    page.organic_count = 76;
    EXPECT_TRUE(api_record_acceptable(&page));
    page.organic_count = 75;
    EXPECT_FALSE(api_record_acceptable(&page));
}

TEST(WideFailurePlan, SearchesThisProductWithFortyOnly) {
    // The smaller size applies to the current product only. The verdict, compared as a whole, also
    // says that the next product starts at 80 again.
    const WideFailurePlan plan = wide_failure_plan(80);
    EXPECT_EQ(plan.fallback_size, 40);
    EXPECT_EQ(plan.verdict, "80개 pagingSize 구조 불일치 → 이 상품만 40개 안전모드, 다음 상품은 다시 80개");
}

struct MappingCase {
    std::vector<int> wide;
    int max_rank;
    std::vector<int> pages;
};

TEST(Partial40Pages, CoverTheWidePagesOnce) {
    // Wide page w covers the 40-pages 2w - 1 and 2w, so 4 becomes 7 and 8. The result is then cut
    // at the last page the rank limit needs: 290 ranks need 8 pages, 280 only 7. At 400 ranks wide
    // page 6 would be pages 11 and 12 of 10, so nothing is left.
    const MappingCase cases[] = {
        {{4}, 400, {7, 8}},    {{2, 5}, 400, {3, 4, 9, 10}},
        {{1}, 400, {1, 2}},    {{5, 2}, 400, {3, 4, 9, 10}},  // ascending whatever the order given
        {{4, 4}, 400, {7, 8}},                                // a page listed twice is rechecked once
        {{4}, 300, {7, 8}},                                   // 281..300 is still page 8
        {{4}, 290, {7, 8}},    {{4}, 280, {7}},               // page 8 lies beyond the last rank
        {{6}, 400, {}},        {{0, -1}, 400, {}},
        {{}, 400, {}},         {{1}, 20, {1}},
        {{1}, 0, {1}},  // at least one page of 40
    };
    for (const MappingCase& item : cases) {
        EXPECT_EQ(partial_40_pages_for_wide_pages(item.wide, item.max_rank), item.pages)
            << ::testing::PrintToString(item.wide) << " to " << item.max_rank;
    }
}

TEST(Partial40Pages, LastPageOfRank300NeedsNineteenOfTwenty) {
    const std::vector<int> pages = partial_40_pages_for_wide_pages({4}, 300);
    // The test stops here on a wrong size, because pages[1] is read next.
    ASSERT_EQ(pages.size(), 2u);
    const PageRange last = page_range(pages[1], 40, 300);
    EXPECT_EQ(last.required(), 20);
    // The rank limit leaves page 8 only 281 to 300, so the mark is 95 per cent of 20. Judged as a
    // full page of 40 it would need 38 and could never pass.
    EXPECT_EQ(acceptable_page_count(last.required(), 40), 19);
}

// A clock whose sleeps move time on at once.
class JumpingClock final : public Clock {
  public:
    // Both clocks are derived from now_, so a sleep moves them by the same amount and code that
    // measures its own wait sees the full time pass without a real delay.
    double monotonic() override { return now_; }
    double wall_time() override { return 1.7e9 + now_; }
    QCoro::Task<> sleep(double seconds) override {
        // Negative durations count as zero, which keeps the time from running backwards.
        slept_ += std::max(0.0, seconds);
        now_ += std::max(0.0, seconds);
        co_return;
    }
    double slept() const { return slept_; }

  private:
    double now_ = 100.0;
    double slept_ = 0.0;
};

class FixedRandom final : public RandomSource {
  public:
    explicit FixedRandom(double fraction) : fraction_(fraction) {}
    // The fraction picks a fixed point in whatever range is asked for: 0 gives the low end, 1 the
    // high end and 0.25 a quarter of the way up.
    double uniform(double low, double high) override { return low + (high - low) * fraction_; }

  private:
    double fraction_;
};

TEST(WaitBefore40Fallback, RestsTheDrawAndSaysSo) {
    JumpingClock clock;
    FixedRandom random(0.25);
    // Declared after the clock and the random source, so it is destroyed before the two objects it
    // refers to.
    ScopedClockOverride override(clock, &random);
    LogCapture log;
    InputRow row;
    row.keyword = "접이식 의자";
    test::run_coro([&]() -> QCoro::Task<> { co_await wait_before_40_fallback(row, "광폭 API 응답 불완전"); });
    EXPECT_NEAR(clock.slept(), 3.5, 0.01);
    // Exactly one line is expected: the rest is announced once, with the seconds rounded as they
    // were slept.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "  [40폴백전휴식] 광폭 API 응답 불완전 / 접이식 의자 → 3.5초 휴식 후 40개 재검색");
}

}  // namespace
}  // namespace tallyo::engine

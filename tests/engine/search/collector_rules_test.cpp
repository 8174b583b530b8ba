// The collectors' pure rules: step sizes, accumulation by key, and the shallow-page reuse tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rank_engine/settings.h"
#include "engine/search/collector_reads.h"
#include "engine/search/extended_collectors.h"

namespace tallyo::engine {
namespace {

// The expected numbers pin down the rounding too: 38 % of 720 is 273.6 and the base is 273, so the
// fraction is cut off, not rounded. At 320 the 38 % would be 121, which the lower bound lifts to
// 220, while the largest step stays at 95 %, 304.
TEST(AdaptiveSteps, SizedFromTheViewport) {
    struct Case {
        int viewport;
        int base;
        int largest;
    };
    const Case cases[] = {
        {900, 342, 855},                     // 38 % and 95 %
        {320, 220, 304},                     // the base never below 220
        {720, 273, 684}, {1600, 520, 1180},  // the base never above 520, the largest never above 1180
        {400, 220, 380},
    };
    for (const Case& item : cases) {
        const detail::AdaptiveSteps steps = detail::adaptive_steps(item.viewport);
        EXPECT_EQ(steps.base, item.base) << item.viewport;
        EXPECT_EQ(steps.largest, item.largest) << item.viewport;
    }
    // A step grows by 60 %, at least to 62 % of the viewport, never past the largest.
    EXPECT_EQ(detail::grown_step(342, 855, 900), 558);
    // 558 grown by 60 % is 892, more than the largest step, so the result is held at 855.
    EXPECT_EQ(detail::grown_step(558, 855, 900), 855);
    // Here 62 % of the viewport is 198 and 60 % growth gives 352. The larger value wins first and
    // is then cut to 304.
    EXPECT_EQ(detail::grown_step(220, 304, 320), 304);
    // Growth decides this one: 400 becomes 640, above the 620 that 62 % of 1000 would give.
    EXPECT_EQ(detail::grown_step(400, 1180, 1000), 640);
}

// 82 % of 900 is 738. For 400 it would be 328, so the lower bound of 420 applies.
TEST(WideStep, EightyTwoPercentAtLeast420) {
    EXPECT_EQ(detail::wide_step(900), 738);
    EXPECT_EQ(detail::wide_step(400), 420);
    EXPECT_EQ(detail::wide_step(-1), 820);  // unreadable: 1000 px
    // Zero is handled like the negative value, so a failed height read cannot shrink the step to
    // the lower bound.
    EXPECT_EQ(detail::wide_step(0), 820);
}

// Builds a record with the fields these tests look at. The href is the same for every card made
// here, so cards are told apart by their identity and title alone.
CandidateRecord card(std::string identity, std::string title = "상품", bool ad = false) {
    CandidateRecord record;
    record.page_identity = std::move(identity);
    record.title = std::move(title);
    record.href = "https://example.test/p";
    record.is_ad = ad;
    return record;
}

TEST(AccumulateByKey, EachProductOnceInFirstSeenOrder) {
    std::vector<CandidateRecord> list;
    std::vector<std::string> keys;
    // The same product read before and after its price rendered keeps its stable ids.
    detail::accumulate_by_key(
        list, keys, {card("ids:product:1111111|t:a", "a"), card("ids:product:2222222|t:b", "b")}, 10);
    // The identity of b now has the price in its text part. Its key is the part before "\|t:", so
    // it still meets the stored 2222222 and adds no second record.
    detail::accumulate_by_key(
        list, keys, {card("ids:product:2222222|t:b 19,000원", "b"), card("ids:product:3333333|t:c", "c")},
        10);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].title, "a");
    EXPECT_EQ(list[1].title, "b");
    EXPECT_EQ(list[2].title, "c");
    // The keys grow together with the list, one for each record kept.
    EXPECT_EQ(keys.size(), 3u);
}

// A repeated card does not use up the limit. The two 1111111 cards fill one place, 2222222 fills
// the second, and 3333333 comes after the limit of 2 is reached.
TEST(AccumulateByKey, StopsAtWanted) {
    std::vector<CandidateRecord> list;
    std::vector<std::string> keys;
    detail::accumulate_by_key(list, keys,
                              {card("ids:product:1111111|t:a"), card("ids:product:1111111|t:a"),
                               card("ids:product:2222222|t:b"), card("ids:product:3333333|t:c")},
                              2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].page_identity, "ids:product:1111111|t:a");
    EXPECT_EQ(list[1].page_identity, "ids:product:2222222|t:b");
}

TEST(AccumulateByKey, ACardDrawnLateKeepsItsPlace) {
    std::vector<CandidateRecord> list;
    std::vector<std::string> keys;
    const CandidateRecord a = card("ids:product:1111111|t:a", "a");
    const CandidateRecord b = card("ids:product:2222222|t:b", "b");
    const CandidateRecord c = card("ids:product:3333333|t:c", "c");
    const CandidateRecord d = card("ids:product:4444444|t:d", "d");
    const CandidateRecord e = card("ids:product:5555555|t:e", "e");
    detail::accumulate_by_key(list, keys, {a, c, e}, 10);  // the slots of b and d still empty
    // The list is a, c, e at this point. b is new and is followed by the known c, so it goes in
    // just before c and gives a, b, c, e.
    detail::accumulate_by_key(list, keys, {b, c}, 10);     // b opens the read: before c
    // d is new and follows the known c, so it lands between c and e instead of at the end.
    detail::accumulate_by_key(list, keys, {c, d, e}, 10);  // d after c
    EXPECT_EQ(
        (std::vector<std::string>{list[0].title, list[1].title, list[2].title, list[3].title, list[4].title}),
        (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Keys have to be inserted at the same positions as their records. If they were appended
    // instead, a key's index would no longer point at its own record.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ids:product:1111111", "ids:product:2222222", "ids:product:3333333",
                                        "ids:product:4444444", "ids:product:5555555"}));
}

// A card of the page shown before never enters this page's list, and the cards after it keep
// their places.
TEST(OrganicRead, LeavesOutThePreviousPagesCards) {
    const CandidateRecord stale = card("ids:product:9999999|t:old", "old");
    const std::vector<CandidateRecord> shown = {
        card("ids:product:7777777|t:ad", "ad", true), stale, card("ids:product:1111111|t:a", "a"),
        card("ids:product:2222222|t:b", "b"), card("ids:product:3333333|t:c", "c")};
    // The limit of 2 counts organic cards that belong to this page, so neither the ad nor the
    // stale card takes a place and c is the one cut off. The stale key is made from an identity
    // with a price in its text, yet it matches the card shown without one.
    const detail::OrganicRead read =
        detail::organic_of(shown, 2, accumulation_keys({card("ids:product:9999999|t:old 9,900원", "old")}));
    ASSERT_EQ(read.organic.size(), 2u);
    EXPECT_EQ(read.organic[0].title, "a");
    EXPECT_EQ(read.organic[1].title, "b");
    EXPECT_EQ(read.stale, 1);
    EXPECT_EQ(read.ads, 1);
    // Without the previous page's keys the stale card would open the page.
    EXPECT_EQ(detail::organic_of(shown, 2).organic[0].title, "old");
}

// The expected URLs name a fixed host, so the origin setting must hold that host while the cases
// run. The setting is shared with other tests, which is why the old value is put back afterwards.
class ShallowReuseUrl : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = settings().SEARCH_ORIGIN;
        settings().SEARCH_ORIGIN = "https://search.shopping.naver.com";
    }
    void TearDown() override { settings().SEARCH_ORIGIN = saved_; }

  private:
    std::string saved_;
};

TEST_F(ShallowReuseUrl, OnlyPageOneOfTheKeywordAtTheRuntimeSize) {
    struct Case {
        const char* url;
        bool reusable;
    };
    const std::string base = "https://search.shopping.naver.com/search/all?query=";
    const std::string keyword = "%EB%AC%B4%EC%84%A0%20%EB%A7%88%EC%9A%B0%EC%8A%A4";  // 무선 마우스
    // A missing or unreadable page counts as page 1, and a missing or unreadable size does not
    // rule a page out, but a readable size other than 80 does. The host is compared without regard
    // to case, a closing slash on the path is accepted, and origQuery can carry the keyword in
    // place of query.
    const std::vector<std::pair<std::string, bool>> cases = {
        {base + keyword + "&pagingIndex=1&pagingSize=80&productSet=total", true},
        {base + keyword, true},  // no page, no size
        {base + keyword + "&pagingIndex=2&pagingSize=80", false},
        {base + keyword + "&pagingIndex=1&pagingSize=40", false},
        {base + keyword + "&pagingIndex=x&pagingSize=y", true},            // unreadable: page 1, size 0
        {base + "%EC%9D%98%EC%9E%90&pagingIndex=1&pagingSize=80", false},  // another keyword
        {base + "%EB%AC%B4%EC%84%A0+%EB%A7%88%EC%9A%B0%EC%8A%A4&pagingSize=80", true},
        {base + "%20%EB%AC%B4%EC%84%A0%20%20%EB%A7%88%EC%9A%B0%EC%8A%A4%20", true},  // blanks collapse
        {"https://search.shopping.naver.com/search/all/?origQuery=" + keyword + "&pagingIndex=1", true},
        {"https://SEARCH.shopping.naver.com/search/all?query=" + keyword, true},
        {"https://search.shopping.naver.com/search/category?query=" + keyword, false},
        {"https://shopping.naver.com/search/all?query=" + keyword, false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, reusable] : cases) {
        EXPECT_EQ(detail::shallow_page_url_matches(url, "무선 마우스", 80), reusable) << url;
    }
}

// Full-width letters become plain ones, case is folded, zero-width characters disappear, and runs
// of blanks shrink to one with none left at the ends.
TEST(NormalizedKeyword, ComparesLikeTheRankHistory) {
    EXPECT_EQ(detail::normalized_keyword("  Ａｂｃ\u200b  마우스\ufeff "), "abc 마우스");
    EXPECT_EQ(detail::normalized_keyword("MOUSE"), detail::normalized_keyword("mouse"));
    // Blanks are collapsed but not removed, so a keyword written as one word stays different from
    // the same keyword written as two.
    EXPECT_NE(detail::normalized_keyword("무선마우스"), detail::normalized_keyword("무선 마우스"));
}

// The number of shared identities needed is two, or one when either side holds a single identity.
// In the first check b and j are shared, which is enough.
TEST(ShallowFingerprint, SharesAtLeastTwoIdentities) {
    const PageFingerprint stored = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    EXPECT_TRUE(detail::shallow_fingerprint_matches(stored, {"x", "b", "y", "j"}));
    EXPECT_FALSE(detail::shallow_fingerprint_matches(stored, {"x", "b", "y", "z"}));  // only one
    EXPECT_FALSE(detail::shallow_fingerprint_matches(stored, {}));
    // With nothing stored there is nothing to contradict the page, so it passes. An empty current
    // page against a stored fingerprint fails instead.
    EXPECT_TRUE(detail::shallow_fingerprint_matches({}, {"x"}));
    EXPECT_TRUE(detail::shallow_fingerprint_matches({"a"}, {"a", "q"}));  // one stored: one is enough
    EXPECT_FALSE(detail::shallow_fingerprint_matches({"a"}, {"q"}));
    EXPECT_TRUE(detail::shallow_fingerprint_matches(stored, {"c"}));  // one current: one is enough
}

}  // namespace
}  // namespace tallyo::engine

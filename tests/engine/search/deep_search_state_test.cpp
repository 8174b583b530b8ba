/*
 * Pins the rules that order the deep search queue and keep the books of a single task. States are
 * built by state_of, changed through mark_page_complete and mark_page_incomplete or by setting
 * fields directly, and then read back as an expected page, a bucket and a click estimate. Those
 * derived values feed pop_priority_deep_state, whose choice also depends on the last bucket and on
 * a task to avoid. The later tests cover the shallow to deep mix, the answer to a restriction and
 * the efficiency text, which work on plain numbers and need no queue.
 */
#include "engine/search/deep_search_state.h"

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallyo::engine {
namespace {

// Keyword and mid are derived from the row number, so tasks with different rows never share them:
// row 2 gets mid 1000002. The queue tests then tell tasks apart by row number alone.
DeepSearchState state_of(int row_number, std::optional<int> previous_rank = std::nullopt) {
    DeepSearchState state;
    state.row.row_number = row_number;
    state.row.keyword = "키워드" + std::to_string(row_number);
    state.row.mid = std::to_string(1000000 + row_number);
    state.previous_rank = previous_rank;
    return state;
}

TEST(DeepSearchState, ExpectedPageAndBucketFollowTheEarlierRank) {
    struct Case {
        std::optional<int> rank;
        std::optional<int> page;
        DeepBucket bucket;
    };
    // The page is the rank's page of 80, held within 2 to 5: 161 gives (161 - 1) / 80 + 1 = 3,
    // rank 80 is raised from page 1 to 2, and 1000 is lowered from 13 to 5. Page 2 is light, 3
    // medium, 4 and 5 heavy. Without a rank there is no page, and the bucket is medium.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, DeepBucket::medium},
        {1, 2, DeepBucket::light},
        {80, 2, DeepBucket::light},
        {160, 2, DeepBucket::light},
        {161, 3, DeepBucket::medium},
        {240, 3, DeepBucket::medium},
        {241, 4, DeepBucket::heavy},
        {321, 5, DeepBucket::heavy},
        {399, 5, DeepBucket::heavy},
        {1000, 5, DeepBucket::heavy},
        {0, 2, DeepBucket::light},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.rank ? std::to_string(*each.rank) : "none");
        const DeepSearchState state = state_of(2, each.rank);
        EXPECT_EQ(state.expected_page(), each.page);
        EXPECT_EQ(state.bucket(), each.bucket);
    }
}

TEST(DeepSearchState, EstimatedClicksCountWhatRemains) {
    struct Case {
        const char* name;
        std::optional<int> rank;
        std::vector<int> completed;
        int clicks;
    };
    // An expected page that is still open costs one click. Otherwise the estimate is the number of
    // open pages among 2 to 5: with 2 and 3 done and rank 100 pointing at page 2, pages 4 and 5
    // remain, so 2 clicks. It never drops to 0, even with every page done.
    const std::vector<Case> cases{
        {"nothing done, no earlier rank", std::nullopt, {}, 4},
        {"nothing done, expected page 3", 200, {}, 1},
        {"pages 2 and 3 done, expected page 4", 300, {2, 3}, 1},
        {"pages 2 and 3 done, expected page 2 already done", 100, {2, 3}, 2},
        {"every page done", 100, {2, 3, 4, 5}, 1},
        {"three done, no earlier rank", std::nullopt, {2, 4, 5}, 1},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        DeepSearchState state = state_of(2, each.rank);
        for (const int page : each.completed) {
            state.mark_page_complete(page, 80);
        }
        EXPECT_EQ(state.estimated_api_clicks(), each.clicks);
    }
}

TEST(DeepSearchState, MarkingPagesKeepsTheInvariants) {
    DeepSearchState state = state_of(3);
    // Pages arrive out of order, twice, and once outside the deep range. The list must end up
    // sorted and without duplicates, and page 1 is ignored because deep pages start at 2.
    state.mark_page_incomplete(4);
    state.mark_page_incomplete(3);
    state.mark_page_incomplete(3);
    state.mark_page_incomplete(1);
    EXPECT_EQ(state.incomplete_pages, (std::vector<int>{3, 4}));
    state.interrupted_page = 3;

    // Completing page 3 takes it off the incomplete list and clears the interruption that named
    // it. The second call must add nothing, or deep_checked would read 140 instead of 70.
    state.mark_page_complete(3, 70);
    state.mark_page_complete(3, 70);
    EXPECT_EQ(state.deep_checked, 70);
    EXPECT_EQ(state.completed_pages, (std::vector<int>{3}));
    EXPECT_EQ(state.incomplete_pages, (std::vector<int>{4}));
    EXPECT_EQ(state.interrupted_page, std::nullopt);

    // An interruption on page 5 has to survive the completion of other pages; only completing page
    // 5 itself would clear it.
    state.interrupted_page = 5;
    // A negative count still completes the page but adds nothing to deep_checked. Pages 1 and 0
    // are refused together with their 80 items, so the total stays at 70.
    state.mark_page_complete(2, -5);
    state.mark_page_complete(1, 80);
    state.mark_page_complete(0, 80);
    EXPECT_EQ(state.completed_pages, (std::vector<int>{2, 3}));
    EXPECT_EQ(state.deep_checked, 70);
    EXPECT_EQ(state.interrupted_page, 5);
    // Page 4 is marked incomplete and still counts as remaining, since only completion takes a
    // page out of 2 to 5.
    EXPECT_EQ(state.remaining_pages(), (std::vector<int>{4, 5}));
}

// The row numbers of the tasks in the order pop_priority_deep_state gives them.
std::vector<int> pop_order(std::deque<DeepSearchState> queue, std::optional<DeepBucket> last = std::nullopt,
                           std::optional<std::string> avoid = std::nullopt) {
    std::vector<int> order;
    // The queue is a by-value copy, so a caller can drain it here, change its own queue and drain
    // that again. The loop ends because a pop removes the task it returns.
    while (!queue.empty()) {
        order.push_back(pop_priority_deep_state(queue, last, avoid).row.row_number);
        // The last bucket and the avoided task influence the first pop only; from the second on,
        // the order follows from the tasks themselves.
        last.reset();
        avoid.reset();
    }
    return order;
}

TEST(DeepSearchState, NextDeepTaskByItsKey) {
    // Equal tasks but for their deferrals: the most deferred first.
    {
        std::deque<DeepSearchState> queue{state_of(2, 200), state_of(3, 200)};
        queue[1].deferrals = 2;
        EXPECT_EQ(pop_order(queue).front(), 3);
    }
    // After a light task: medium, then heavy, then light. Completed pages even out the clicks.
    {
        // Ranks 100, 400 and 200 expect pages 2, 5 and 3, which makes the tasks light, heavy and
        // medium at one click each, so the bucket alone decides.
        std::deque<DeepSearchState> queue{state_of(2, 100), state_of(3, 400), state_of(4, 200)};
        std::deque<DeepSearchState> copy = queue;
        EXPECT_EQ(pop_priority_deep_state(copy, DeepBucket::light, std::nullopt).row.row_number, 4);
        EXPECT_EQ(pop_priority_deep_state(copy, DeepBucket::light, std::nullopt).row.row_number, 3);
        EXPECT_EQ(pop_priority_deep_state(copy, DeepBucket::light, std::nullopt).row.row_number, 2);
        EXPECT_EQ(pop_order(queue), (std::vector<int>{2, 4, 3}));  // no last bucket: light first
    }
    // An interrupted task comes before a cheaper one; the interruption must be on a remaining page.
    {
        std::deque<DeepSearchState> queue{state_of(2, 100), state_of(3)};
        // Row 3 has no rank and would cost 4 clicks against 1 for row 2, so it can come first only
        // because of its interruption.
        queue[1].interrupted_page = 4;
        EXPECT_EQ(pop_order(queue).front(), 3);
        queue[1].mark_page_complete(4, 80);
        // mark_page_complete has just cleared this field. Setting it again by hand leaves an
        // interruption on a finished page, which must give no priority, so the cheaper row 2 wins.
        queue[1].interrupted_page = 4;
        EXPECT_EQ(pop_order(queue).front(), 2);
    }
    // Fewer clicks first; among equal clicks, fewer remaining pages, then a deep checkpoint.
    {
        // None of the three has a rank, so they share the medium bucket. The expected order is the
        // reverse of the queue order, which rules out a pass by the final tie break.
        std::deque<DeepSearchState> queue{state_of(2), state_of(3), state_of(4)};
        queue[1].mark_page_complete(2, 80);  // 3 remaining, 3 clicks
        queue[2].mark_page_complete(2, 80);
        queue[2].mark_page_complete(3, 80);  // 2 remaining, 2 clicks
        EXPECT_EQ(pop_order(queue), (std::vector<int>{4, 3, 2}));
    }
    // Queue order breaks the final tie.
    EXPECT_EQ(pop_order({state_of(5), state_of(2)}), (std::vector<int>{5, 2}));
}

TEST(DeepSearchState, TheAvoidedTaskComesLastUnlessItIsAlone) {
    std::deque<DeepSearchState> queue{state_of(2, 200), state_of(3, 100)};
    // The interruption would put row 2 first; being the avoided task has to outweigh it.
    queue[0].interrupted_page = 3;
    const std::string avoided = queue[0].row.task_id();
    EXPECT_EQ(pop_order(queue, std::nullopt, avoided), (std::vector<int>{3, 2}));

    std::deque<DeepSearchState> alone{state_of(2, 200)};
    // The avoided task is still returned when nothing else is queued, so avoiding a task can delay
    // it but never stall the queue.
    EXPECT_EQ(pop_priority_deep_state(alone, std::nullopt, avoided).row.row_number, 2);
    EXPECT_TRUE(alone.empty());

    // Popping from an empty queue is a caller's error and throws instead of returning a blank
    // state.
    std::deque<DeepSearchState> empty;
    EXPECT_THROW(pop_priority_deep_state(empty, std::nullopt, std::nullopt), std::logic_error);
}

TEST(DeepSearchState, ShallowDeepRatio) {
    struct Case {
        int shallow;
        int deep;
        double rate;
        int samples;
        HybridTargets targets;
    };
    // The miss rate counts from 8 samples on: 10 shallow and 2 deep at 0.7 give 1:1 with 8
    // samples, but 3:1 from the backlog alone with 7. A low rate such as 0.1 leaves the choice to
    // the backlog even with 20 samples. An empty side gets target 0, a negative count is treated
    // as empty, and a rate of 3.0 is held to 100%.
    const std::vector<Case> cases{
        {10, 0, 0.9, 20, {1, 0, "얕은전용"}},          {0, 4, 0.0, 0, {0, 1, "깊은전용"}},
        {-3, 4, 0.0, 0, {0, 1, "깊은전용"}},           {3, 3, 0.0, 0, {1, 2, "균형 1:2"}},
        {10, 4, 0.7, 8, {1, 2, "미발견률 70% · 1:2"}}, {10, 2, 0.7, 8, {1, 1, "미발견률 70% · 1:1"}},
        {10, 2, 0.7, 7, {3, 1, "균형 3:1"}},           {10, 5, 0.4, 8, {1, 1, "미발견률 40% · 1:1"}},
        {8, 4, 0.5, 9, {1, 1, "미발견률 50% · 1:1"}},  {10, 4, 0.5, 9, {2, 1, "미발견률 50% · 2:1"}},
        {30, 12, 0.1, 20, {1, 1, "균형 1:1"}},         {30, 5, 0.0, 0, {2, 1, "균형 2:1"}},
        {30, 4, 0.0, 0, {3, 1, "균형 3:1"}},           {30, 4, 3.0, 10, {1, 2, "미발견률 100% · 1:2"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::to_string(each.shallow) + "/" + std::to_string(each.deep));
        EXPECT_EQ(dynamic_hybrid_targets(each.shallow, each.deep, each.rate, each.samples), each.targets);
    }
}

TEST(DeepSearchState, RestrictionDispositionAndEfficiencyText) {
    EXPECT_EQ(restriction_retry_disposition(0), RestrictionDisposition::retry_later);
    EXPECT_EQ(restriction_retry_disposition(-1), RestrictionDisposition::retry_later);
    // A value of 1 is already enough to hold the task for the next run; 0 and below still allow
    // another try in this one.
    EXPECT_EQ(restriction_retry_disposition(1), RestrictionDisposition::hold_for_next_run);

    const std::map<std::string, long long> delta{{"document", 7}, {"search_api", 9}, {"active", 120}};
    // 90 seconds print as 1.5 minutes, and 7 documents over 4 deep pages as 1.75 per page.
    EXPECT_EQ(format_hybrid_efficiency(90.0, delta, 12, 4),
              "경과 1.5분 / 작업 12회 / 깊은페이지 4개 / document 7회 / 페이지API 9회 / 활성요청 120회 / "
              "깊은페이지당 document 1.75회");
    // Missing counters and negative ones print as 0, and zero deep pages give 0.00 instead of a
    // division by zero.
    EXPECT_EQ(format_hybrid_efficiency(0.0, {{"document", -2}}, 0, 0),
              "경과 0.0분 / 작업 0회 / 깊은페이지 0개 / document 0회 / 페이지API 0회 / 활성요청 0회 / "
              "깊은페이지당 document 0.00회");
    EXPECT_EQ(deep_bucket_from_text("heavy"), DeepBucket::heavy);
    // The match is case-sensitive, and unknown text gives no bucket instead of a default one.
    EXPECT_EQ(deep_bucket_from_text("Heavy"), std::nullopt);
}

}  // namespace
}  // namespace tallyo::engine

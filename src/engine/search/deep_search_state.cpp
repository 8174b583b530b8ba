/*
 * Keeps a row's progress through its deep pages and decides which row goes next and how deep work
 * is mixed with shallow work. Marking pages complete shrinks the remaining pages; these, with the
 * page expected from the previous rank, give the click estimate, and both feed the choice from the
 * queue. Priorities are computed afresh at each pick, so a state only has to be up to date by
 * then. The restriction, ratio and efficiency functions depend on their arguments alone.
 */
#include "engine/search/deep_search_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

namespace tallyo::engine {
namespace {

// Deep pages are counted in pages of this many results, whatever size a search reads them in.
constexpr int DEEP_PAGE_RESULTS = 80;

bool contains(const std::vector<int>& pages, int page) {
    return std::find(pages.begin(), pages.end(), page) != pages.end();
}

// Keeps the list ascending and free of duplicates, so marking the same page twice changes nothing.
void insert_sorted(std::vector<int>& pages, int page) {
    const auto place = std::lower_bound(pages.begin(), pages.end(), page);
    if (place == pages.end() || *place != page) {
        pages.insert(place, page);
    }
}

// The order in which buckets take turns after the previous deep task's bucket.
std::array<DeepBucket, 3> bucket_order(std::optional<DeepBucket> last) {
    using enum DeepBucket;
    if (!last) {
        return {light, medium, heavy};
    }
    // The bucket just served moves to the back and the cycle goes on from the next one: after
    // medium come heavy, light, then medium again.
    switch (*last) {
        case light:
            return {medium, heavy, light};
        case medium:
            return {heavy, light, medium};
        case heavy:
            return {light, medium, heavy};
    }
    return {light, medium, heavy};
}

// Position in the turn order, 0 for the bucket whose turn it is.
int bucket_rank(DeepBucket bucket, const std::array<DeepBucket, 3>& order) {
    return static_cast<int>(std::find(order.begin(), order.end(), bucket) - order.begin());
}

// A missing counter and a negative delta both read as 0.
long long counter(const std::map<std::string, long long>& counts, const char* key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : std::max(0LL, found->second);
}

std::string miss_rate_mode(double rate, const char* ratio) {
    return fmt::format("미발견률 {}% · {}", static_cast<int>(std::nearbyint(rate * 100.0)), ratio);
}

}  // namespace

const char* deep_bucket_text(DeepBucket bucket) {
    switch (bucket) {
        case DeepBucket::light:
            return "light";
        case DeepBucket::medium:
            return "medium";
        case DeepBucket::heavy:
            return "heavy";
    }
    return "medium";
}

// Compares with deep_bucket_text() so that both directions share one spelling; the match is exact
// and case-sensitive.
std::optional<DeepBucket> deep_bucket_from_text(const std::string& text) {
    for (const DeepBucket bucket : {DeepBucket::light, DeepBucket::medium, DeepBucket::heavy}) {
        if (text == deep_bucket_text(bucket)) {
            return bucket;
        }
    }
    return std::nullopt;
}

void DeepSearchState::mark_page_complete(int page, int checked) {
    if (page < FIRST_DEEP_PAGE) {
        return;
    }
    // `checked` is added only the first time a page completes, so a repeated call cannot inflate
    // deep_checked. The clean-up below runs either way, since a completed page must no longer
    // count as incomplete or interrupted.
    if (!contains(completed_pages, page)) {
        insert_sorted(completed_pages, page);
        deep_checked += std::max(0, checked);
    }
    incomplete_pages.erase(std::remove(incomplete_pages.begin(), incomplete_pages.end(), page),
                           incomplete_pages.end());
    if (interrupted_page == page) {
        interrupted_page.reset();
    }
}

void DeepSearchState::mark_page_incomplete(int page) {
    if (page >= FIRST_DEEP_PAGE) {
        insert_sorted(incomplete_pages, page);
    }
}

std::optional<int> DeepSearchState::expected_page() const {
    if (!previous_rank) {
        return std::nullopt;
    }
    // Floor division, so that a nonsensical rank of 0 or below still lands on the first deep page.
    const int zero_based = *previous_rank - 1;
    // Ranks are 1-based: rank 160 gives 159 / 80 + 1 = 2, and rank 161 gives 160 / 80 + 1 = 3.
    // Rank 50 gives page 1, which the clamp lifts to the first deep page.
    const int page = (zero_based >= 0 ? zero_based / DEEP_PAGE_RESULTS : -1) + 1;
    return std::clamp(page, FIRST_DEEP_PAGE, LAST_DEEP_PAGE);
}

// A row without a previous rank is treated as medium, like one expected on page 3.
DeepBucket DeepSearchState::bucket() const {
    const std::optional<int> page = expected_page();
    if (!page || *page == 3) {
        return DeepBucket::medium;
    }
    return *page == 2 ? DeepBucket::light : DeepBucket::heavy;
}

std::vector<int> DeepSearchState::remaining_pages() const {
    std::vector<int> pages;
    for (int page = FIRST_DEEP_PAGE; page <= LAST_DEEP_PAGE; ++page) {
        if (!contains(completed_pages, page)) {
            pages.push_back(page);
        }
    }
    return pages;
}

// One click when the expected page is still open, otherwise one per remaining page up to 4. The
// result is at least 1, even with nothing left to read.
int DeepSearchState::estimated_api_clicks() const {
    const std::vector<int> remaining = remaining_pages();
    if (remaining.empty()) {
        return 1;
    }
    const std::optional<int> expected = expected_page();
    if (expected && contains(remaining, *expected)) {
        return 1;
    }
    return std::clamp(static_cast<int>(remaining.size()), 1, 4);
}

// Removes and returns the state with the smallest key; the others keep their order. Throws
// std::logic_error on an empty queue, so callers must check first.
DeepSearchState pop_priority_deep_state(std::deque<DeepSearchState>& queue,
                                        std::optional<DeepBucket> last_bucket,
                                        const std::optional<std::string>& avoid_task_id) {
    if (queue.empty()) {
        throw std::logic_error("deep queue is empty");
    }
    const std::array<DeepBucket, 3> order = bucket_order(last_bucket);
    // The avoided task is put back only when the queue holds a different one; otherwise it would
    // be penalised for nothing, and a lone task is still returned.
    const bool alternative_exists =
        avoid_task_id && std::any_of(queue.begin(), queue.end(), [&](const DeepSearchState& state) {
            return state.row.task_id() != *avoid_task_id;
        });
    using Key = std::tuple<int, int, int, int, int, int, int, std::size_t>;
    // Tuples compare field by field, so a later field matters only when all earlier ones tie. A
    // state with 1 estimated click beats one with 3, however often the second was deferred.
    auto key_of = [&](const DeepSearchState& state, std::size_t position) {
        const std::vector<int> remaining = state.remaining_pages();
        const int avoided = alternative_exists && state.row.task_id() == *avoid_task_id ? 1 : 0;
        // An interrupted page gives priority only while it is still unread.
        const int interrupted_first =
            state.interrupted_page && contains(remaining, *state.interrupted_page) ? 0 : 1;
        const int clicks = std::max(1, state.estimated_api_clicks());
        const int pages = std::max(1, static_cast<int>(remaining.size()));
        const int checkpoint_first = state.completed_pages.empty() ? 1 : 0;
        // Deferrals are negated so that the row passed over more often sorts first. The queue
        // position comes last and makes each key unique, so full ties go to the earlier entry.
        return Key{avoided,
                   interrupted_first,
                   clicks,
                   pages,
                   checkpoint_first,
                   -state.deferrals,
                   bucket_rank(state.bucket(), order),
                   position};
    };
    std::size_t best = 0;
    Key best_key = key_of(queue.front(), 0);
    for (std::size_t position = 1; position < queue.size(); ++position) {
        const Key key = key_of(queue[position], position);
        if (key < best_key) {
            best_key = key;
            best = position;
        }
    }
    // Moved out before the erase, which destroys or overwrites that slot.
    DeepSearchState chosen = std::move(queue[best]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(best));
    return chosen;
}

// A row with no earlier restriction is retried later; from a previous count of 1 it is held.
RestrictionDisposition restriction_retry_disposition(int previous_count) {
    return previous_count <= 0 ? RestrictionDisposition::retry_later
                               : RestrictionDisposition::hold_for_next_run;
}

// The first number is the shallow share, the second the deep share. The order of the checks
// matters: an empty side settles it at once, and a deep backlog at least as long as the shallow
// one gives 1:2 before the miss rate is looked at.
HybridTargets dynamic_hybrid_targets(int shallow_count, int deep_count, double recent_miss_rate,
                                     int sample_count) {
    const int shallow = std::max(0, shallow_count);
    const int deep = std::max(0, deep_count);
    // NaN is caught first because std::clamp would pass it through.
    const double rate = std::isnan(recent_miss_rate) ? 0.0 : std::clamp(recent_miss_rate, 0.0, 1.0);
    // With fewer than 8 samples the miss rate is ignored and the backlog size alone decides.
    const bool sampled = sample_count >= 8;
    if (deep == 0) {
        return {1, 0, "얕은전용"};
    }
    if (shallow == 0) {
        return {0, 1, "깊은전용"};
    }
    if (deep >= shallow) {
        return {1, 2, "균형 1:2"};
    }
    if (sampled && rate >= 0.65) {
        return deep >= 3 ? HybridTargets{1, 2, miss_rate_mode(rate, "1:2")}
                         : HybridTargets{1, 1, miss_rate_mode(rate, "1:1")};
    }
    // A middling miss rate gives equal turns once deep work has piled up: 4 deep against 8 shallow
    // passes, as 2 * 4 >= 8, while 3 against 10 stays at 2:1.
    if (sampled && rate >= 0.4) {
        return deep >= 5 || 2 * deep >= shallow ? HybridTargets{1, 1, miss_rate_mode(rate, "1:1")}
                                                : HybridTargets{2, 1, miss_rate_mode(rate, "2:1")};
    }
    // Without a telling miss rate, 10 or more deep tasks give 1:1, 5 to 9 give 2:1 and 1 to 4 give
    // 3:1.
    if (deep >= 10) {
        return {1, 1, "균형 1:1"};
    }
    if (deep >= 5) {
        return {2, 1, "균형 2:1"};
    }
    return {3, 1, "균형 3:1"};
}

std::string format_hybrid_efficiency(double elapsed_seconds,
                                     const std::map<std::string, long long>& traffic_delta, int attempts,
                                     int deep_pages_checked) {
    const long long documents = counter(traffic_delta, "document");
    const long long apis = counter(traffic_delta, "search_api");
    const long long active = counter(traffic_delta, "active");
    // Stays 0 when no deep page was checked, which avoids dividing by zero; 6 documents over 4
    // pages print as 1.50.
    const double per_page = deep_pages_checked > 0
                                ? static_cast<double>(documents) / static_cast<double>(deep_pages_checked)
                                : 0.0;
    return fmt::format(
        "경과 {:.1f}분 / 작업 {}회 / 깊은페이지 {}개 / document {}회 / 페이지API {}회 / 활성요청 {}회 / "
        "깊은페이지당 document {:.2f}회",
        std::max(0.0, elapsed_seconds) / 60.0, attempts, deep_pages_checked, documents, apis, active,
        per_page);
}

}  // namespace tallyo::engine

// The record of a waiting or interrupted deep search of one row, and the choices the hybrid
// scheduler makes from such records: which deep task next, the shallow/deep ratio, what a
// restriction does to a row.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

// How costly a deep task is expected to be, from the page its earlier rank points to.
enum class DeepBucket { light, medium, heavy };

// "light", "medium" or "heavy", as the log and the runtime state file write it.
const char* deep_bucket_text(DeepBucket bucket);
// The bucket a text names; nullopt for anything else.
std::optional<DeepBucket> deep_bucket_from_text(const std::string& text);

// The deep pages considered, in pages of 80 results.
inline constexpr int FIRST_DEEP_PAGE = 2;
inline constexpr int LAST_DEEP_PAGE = 5;

struct DeepSearchState {
    InputRow row;
    int shallow_checked = 0;                       // organic products checked in the shallow pass
    bool shallow_incomplete = false;               // the first page was read only in part
    std::string shallow_incomplete_detail;         // the shallow pass's incomplete-page notes, ", "-joined
    std::vector<std::string> shallow_fingerprint;  // proves that the tab still shows page 1
    std::optional<int> previous_rank;              // the row's remembered earlier rank
    int api_418_retries = 0;                       // HTTP 418 answers met by this task's deep attempts
    int restriction_retries = 0;                   // general restrictions met by its deep attempts
    int deferrals = 0;                             // times the task was put back into a queue
    std::vector<int> completed_pages;              // ascending, each at least 2
    int deep_checked = 0;                          // organic products on the completed deep pages
    std::vector<int> incomplete_pages;             // ascending, each at least 2
    std::optional<int> interrupted_page;           // the page being read when the last attempt stopped
    int ad_slot_page = 0;                          // the shallow pass saw the target as an advertisement
    int ad_slot_position = 0;                      //   there, at this place among the page's ads

    // Records a deep page read completely; its products count once however often it is marked.
    void mark_page_complete(int page, int checked);
    // Records a deep page read only in part.
    void mark_page_incomplete(int page);

    // The page the earlier rank points to, 2 to 5; nullopt without an earlier rank.
    std::optional<int> expected_page() const;
    DeepBucket bucket() const;
    // Pages 2 to 5 not yet completed, ascending.
    std::vector<int> remaining_pages() const;
    // Page clicks the task is expected to need, 1 to 4.
    int estimated_api_clicks() const;

    bool operator==(const DeepSearchState&) const = default;
};

// Removes and gives the deep task to run next: an interrupted task first, then the cheapest in
// clicks and pages, tasks with a deep checkpoint, the most deferred; the bucket rotation after
// `last_bucket` breaks ties, then queue order. The avoided task is taken only when it is alone.
// The queue must not be empty (std::logic_error "deep queue is empty").
DeepSearchState pop_priority_deep_state(std::deque<DeepSearchState>& queue,
                                        std::optional<DeepBucket> last_bucket,
                                        const std::optional<std::string>& avoid_task_id);

// What a restriction does to a row, from the restrictions it met earlier in this run.
enum class RestrictionDisposition { retry_later, hold_for_next_run };
RestrictionDisposition restriction_retry_disposition(int previous_count);

// After `shallow` shallow tasks, `deep` deep tasks; `mode_text` says why, for the log.
struct HybridTargets {
    int shallow = 0;
    int deep = 0;
    std::string mode_text;

    bool operator==(const HybridTargets&) const = default;
};

// The shallow/deep ratio for the queue sizes and the recent miss rate of shallow tasks.
HybridTargets dynamic_hybrid_targets(int shallow_count, int deep_count, double recent_miss_rate = 0.0,
                                     int sample_count = 0);

// "경과 {m}분 / 작업 {n}회 / …": the traffic a run spent per deep page. `traffic_delta` holds the
// request meter's counters since the run began ("document", "search_api", "active").
std::string format_hybrid_efficiency(double elapsed_seconds,
                                     const std::map<std::string, long long>& traffic_delta, int attempts,
                                     int deep_pages_checked);

}  // namespace tallyo::engine

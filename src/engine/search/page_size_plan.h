// The geometry of result pages, the pass mark that decides when a page was read completely
// enough, and the plans for wide pages that came back short or with another structure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

struct CapturedSearchApiPage;

// The ranks one result page covers within a search to `max_rank`.
struct PageRange {
    int page = 1;        // 1-based page number
    int first_rank = 1;  // (page - 1) * size + 1
    int last_rank = 1;   // min(page * size, max_rank)

    // How many ranks of the page still count (at least 1).
    int required() const;
    bool operator==(const PageRange&) const = default;
};

// Pages of `page_size` needed to reach `max_rank` (both at least 1).
int pages_in_search(int max_rank, int page_size);
// The ranks page `page` covers.
PageRange page_range(int page, int page_size, int max_rank);
// The rank of the organic card at 1-based `position` on page `page`.
int rank_on_page(int page, int page_size, int position);

// The organic cards a page must show to count as complete. A required count below 1 counts as
// 1; a missing size is the required count.
int acceptable_page_count(int required_count, std::optional<int> page_size = std::nullopt);

// True when a captured search-API answer held enough organic products for its page size. A null,
// non-object or unreadable record is not acceptable.
bool api_record_acceptable(const nlohmann::json& record);
bool api_record_acceptable(const CapturedSearchApiPage* record);

// What to do when a wide page's answer has another page size than the one asked for.
struct WideFailurePlan {
    std::string verdict;    // the log text of the decision
    int fallback_size = 0;  // the page size the product is searched again with
};
WideFailurePlan wide_failure_plan(int runtime_page_size);

// Rests 3 to 5 s (FALLBACK_40_PREWAIT_RANGE) before a product is searched again with pages of 40,
// after saying so in the log. A stop request ends the rest.
QCoro::Task<> wait_before_40_fallback(InputRow row, std::string stage);

// The pages of 40 that cover the given 80-size pages, each once, within `max_rank`.
std::vector<int> partial_40_pages_for_wide_pages(std::vector<int> wide_pages, int max_rank);

}  // namespace tallyo::engine

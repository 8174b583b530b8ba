// The working values of one extended row search, shared by its page-1 and later-page steps.
// Internal to the extended search's sources.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/page/page_fingerprint.h"
#include "engine/rank_engine/records.h"
#include "engine/search/extended_row_search.h"
#include "engine/search/row_results.h"

namespace tallyo::engine::detail {

struct ExtendedSearchCall {
    std::shared_ptr<cdp::Page> page;
    SearchContext* run = nullptr;
    InputRow row;
    ExtendedSearchOptions options;
    DeepSearchState* state = nullptr;  // the deep phase's task; null otherwise
    ExtendedSearchStats* stats = nullptr;

    int max_rank = 400;  // R
    int page_size = 80;  // s
    int page_count = 5;  // n
    std::optional<int> previous_rank;
    std::vector<int> order;
    std::optional<int> hint_page;
    bool hint_executed = false;
    std::string phase;  // "얕은검색", "깊은검색재개" or "순위검색"

    int checked_total = 0;
    std::vector<std::string> incomplete_details;
    std::vector<int> incomplete_pages;
    PageFingerprint previous_fingerprint;
    std::vector<std::string> previous_page_keys;  // accumulation keys of the last page read
    int current_page = 1;
    int pages_processed = 0;
    AdSlot* ad_slot = nullptr;  // where the target also showed as an advertisement

    bool deep_phase() const { return state != nullptr; }
    // Counts one more page read and judged.
    void count_page(int count);
    // Adds the page and its detail to the incomplete lists (the page once).
    void note_incomplete(int page_number, std::string detail);
    // Drops the page from the incomplete lists with every detail that starts with "{p}p:".
    void forget_incomplete(int page_number);
    void note_hint_outcome(std::optional<int> found_page, bool found);
};

// How a page step ended.
struct PageStepEnd {
    enum class Kind { judged, finished, sync_failed, structure_mismatch } kind = Kind::judged;
    std::optional<Result> result;  // finished: found, or "브라우저종료"
    std::string detail;            // sync_failed: what failed
    bool click_failed = false;     // sync_failed: the click itself, not the confirmation
    int api_paging_size = 0;       // structure_mismatch: the answer's page size
    int api_organic = 0;           // structure_mismatch: its organic count
};

// Judges a read page: the target among its first `required` records, else by the exact lookup,
// else complete (tolerant or full) or incomplete. A find gives the found Result.
QCoro::Task<std::optional<Result>> judge_page(ExtendedSearchCall* call, int page_number,
                                              std::vector<CandidateRecord> records, int required, int pass,
                                              std::string method, double step_started);

// The step of page p > 1: click, readiness, confirmed change, the wide-page API check, read and
// judge. `next_in_order` tells whether the order holds pages after this one (for the burst rest).
QCoro::Task<PageStepEnd> later_page_step(ExtendedSearchCall* call, int page_number, bool more_after);

// "a→b→…" of the last eight counts, "-" when there are none.
std::string growth_path(const std::vector<int>& counts);
// The "브라우저종료" Result with the checked total.
Result closed_result(const ExtendedSearchCall& call);

}  // namespace tallyo::engine::detail

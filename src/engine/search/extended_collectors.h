// The collectors of the extended search: they turn a live results page, which renders its cards
// lazily and on wide pages drops the ones scrolled far out of view, into the ordered list of the
// page's organic records. Every read goes through the fast card reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "engine/page/page_fingerprint.h"
#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"
#include "engine/search/deep_search_state.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// How a collector came to its list.
enum class CollectMethod {
    dom_mid_first,
    dom_fast,
    dom_fast_tolerant,
    dom_mid_first_step_hit,
    dom_adaptive_scroll,
    dom_adaptive_tolerant,
    dom_mid_first_full_scroll,
    dom_full_scroll_fallback,
    dom_full_scroll_tolerant,
    dom_stable_incomplete,
    wide_dom,        // collect_wide_dom_page
    deep_bootstrap,  // collect_deep_button_bootstrap
};

// The method's log text ("dom-fast", …; "wide-dom" and "deep-bootstrap" for the two others).
std::string_view collect_method_text(CollectMethod method);

// What a collection found besides its list. The fields are those callers act on; `details`
// holds every diagnostic value under its log key (scroll position, step histories, …).
struct CollectInfo {
    std::vector<int> counts;         // list length after each pass, then the final length
    double elapsed = 0.0;            // seconds the collection took
    bool mid_early_hit = false;      // the target is in the list
    int mid_early_position = 0;      // its 1-based position; 0 when none
    int minimum_count = 0;           // the pass mark the list was judged against
    bool tolerant_accepted = false;  // the list reaches the pass mark
    bool pagination_ready = false;   // the next page's number button is on screen (bootstrap)
    bool fallback_used = false;      // always false: no collector falls back to the full reader
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

// A collector's answer: organic records in page order (position = organic position on the page).
struct PageCollection {
    std::vector<CandidateRecord> organic;
    CollectMethod method = CollectMethod::dom_stable_incomplete;
    CollectInfo info;
};

// What a collection starts from besides the page itself.
struct CollectScope {
    // Records already accumulated for this page, in page order: a second reading continues the
    // list, so a card it adds takes its place next to its neighbours.
    std::vector<CandidateRecord> seed;
    // The accumulation keys of the page the tab showed before this one: a card that carries one
    // is the previous page's, never a card of this page.
    std::vector<std::string> previous_page_keys;
    // The accumulation key of a card already found on this page: the wide collector then walks
    // from the top only until that card is on screen again (every slot above it drawn meanwhile)
    // and gives its place in the list as `mid_early_position`.
    std::string confirm_key;
};

// The accumulation keys of `records`, in their order (records without a key left out).
std::vector<std::string> accumulation_keys(const std::vector<CandidateRecord>& records);

// The page-of-40 collector: one read, then at most 8 adaptive wheel steps, then the full bottom
// scroll, then a settle read. `required_count` is clamped to 1..120. With `match_first` it returns
// at the first read whose organic records hold the target. A read that passes the mark short of
// the required count is taken only after the page's bottom has been read and has stopped growing.
// Errors of the first read and of the full-scroll phase reach the caller; a closed tab always
// does. Only `scope.previous_page_keys` is used.
QCoro::Task<PageCollection> hybrid_collect_extended_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int required_count, bool match_first,
                                                         CollectScope scope);
// The same with an empty scope. (An overload, not a default argument: g++ 12 frees a defaulted
// class argument of an awaited coroutine call twice.)
QCoro::Task<PageCollection> hybrid_collect_extended_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int required_count = 40, bool match_first = false);

// The page-of-80/120 collector: accumulates organic records pass by pass (one wheel step each)
// by their accumulation key, within `max_seconds` and 28 (40 above 80 wanted) passes that found
// nothing new, then adds what a last read at the very bottom shows that is new. At the bottom it
// stops once nothing new came for 0.6 s. Only a closed tab raises.
QCoro::Task<PageCollection> collect_wide_dom_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                  int target_count, double max_seconds, CollectScope scope);
// The same with an empty scope.
QCoro::Task<PageCollection> collect_wide_dom_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                  int target_count = 120, double max_seconds = 6.0);

// The quick read of page 1 before a deep search clicks `target_page` (at least 2): never scrolls,
// gathers a fingerprint's worth of records, notices the target and the next page's button. Only a
// closed tab raises.
QCoro::Task<PageCollection> collect_deep_button_bootstrap(std::shared_ptr<cdp::Page> page, InputRow row,
                                                          int target_page, double max_seconds = 1.35,
                                                          int fingerprint_target = 10);

// True when the tab still shows page 1 of the row's keyword at the runtime page size, without a
// restriction notice, and (when a page-1 fingerprint was stored) much the same products. Never
// raises.
QCoro::Task<bool> can_reuse_current_shallow_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                 PageFingerprint shallow_fingerprint, int runtime_page_size);
// The same for a waiting deep search: only its stored page-1 fingerprint is read.
QCoro::Task<bool> can_reuse_current_shallow_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                 DeepSearchState state, int runtime_page_size);

namespace detail {

// The adaptive step sizes for a viewport height: the first step and the largest one.
struct AdaptiveSteps {
    int base = 0;
    int largest = 0;
};
AdaptiveSteps adaptive_steps(int viewport_height);
// The step after two stagnant steps: min(largest, max(step * 1.6, vh * 0.62)).
int grown_step(int step, int largest, int viewport_height);
// The wide collector's wheel step: max(420, vh * 0.82); 1000 stands for an unreadable height.
int wide_step(int viewport_height);

// Adds the records of one read whose accumulation key is new (and not empty) until `wanted` are
// held, each next to its neighbour in the read. `keys` holds the keys of `list`, in its order.
void accumulate_by_key(std::vector<CandidateRecord>& list, std::vector<std::string>& keys,
                       const std::vector<CandidateRecord>& organic, int wanted);

// The keyword form both sides are compared in: NFKC, zero-width space and byte-order mark
// removed, white space collapsed, trimmed, case-folded.
std::string normalized_keyword(std::string_view keyword);

// The URL tests of the shallow-page reuse (tests 2 to 5): host, path, keyword, page and size.
bool shallow_page_url_matches(std::string_view url, std::string_view keyword, int runtime_page_size);

// True when the stored and the current fingerprint share enough identities: at least
// min(2, stored length, current length). An empty current fingerprint never matches; an empty
// stored one always does.
bool shallow_fingerprint_matches(const PageFingerprint& stored, const PageFingerprint& current);

}  // namespace detail

}  // namespace tallyo::engine

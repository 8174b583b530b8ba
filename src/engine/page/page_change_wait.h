// Proving that a page-number click really replaced the product list before the new page is
// read: the bar, the list's fingerprint, the page's mutation counter, the site's responses and
// its captured search-API answer, and the way back when only the bar moved.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

#include "engine/page/page_fingerprint.h"
#include "engine/page/page_transition_signals.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// How a wait for a page change ended.
enum class PageChangeOutcome {
    changed,        // the list was replaced by the target page's list
    api_ready,      // the site's complete answer for the target page is in hand
    ui_stalled,     // the bar shows the target but the list stayed
    timeout,        // nothing confirmed within the budget
    restricted,     // the temporary restriction notice is shown
    api_418,        // the search API answered HTTP 418 for the target page
    security_done,  // a security challenge came and the user cleared it
    closed,         // the tab closed, or a challenge was not cleared
};

// "changed", "api_ready", "ui_stalled", "timeout", "restricted", "api_418", "security_done", "closed".
std::string_view page_change_outcome_name(PageChangeOutcome outcome);

// The end of a change wait or a recovery.
struct PageChangeResult {
    PageChangeOutcome outcome = PageChangeOutcome::timeout;
    PageFingerprint fingerprint;  // the latest fingerprint read; empty when nothing was read
    double seconds = 0.0;         // elapsed
};

// The end of a wait for a page to be back.
struct PageRestoreResult {
    bool restored = false;
    PageFingerprint fingerprint;  // the latest fingerprint read
    double seconds = 0.0;
};

// Default budgets in seconds, and the floors they never go below.
inline constexpr double PAGE_CHANGE_BUDGET_SECONDS = 5.6;
inline constexpr double PAGE_CHANGE_MIN_BUDGET_SECONDS = 4.4;
inline constexpr double PAGE_RESTORE_BUDGET_SECONDS = 4.2;
inline constexpr double PAGE_RESTORE_MIN_BUDGET_SECONDS = 1.5;
// How long the bar may show the target over an unchanged list before the change counts as
// stalled, and how far a response of the site stretches that.
inline constexpr double UI_STALL_SECONDS = 3.8;
inline constexpr double UI_STALL_WITH_RESPONSE_SECONDS = 7.0;

// Polls until the list is the target page's (bar or address at the target, fingerprint
// changed, a mutation or a response seen, at least 4 organic cards), the captured answer
// settles it, or the budget (at least 4.4 s) ends. `click_signals` must be those taken before the
// click; without them they are taken now, blind to what already happened. Only the row's
// keyword and MID are used. Never raises for what the page shows; a stop request during a
// security pause passes through. `run` must outlive the call.
QCoro::Task<PageChangeResult> wait_for_actual_page_change(
    std::shared_ptr<cdp::Page> page, PaceContext& run, InputRow row, PageFingerprint previous, int from_page,
    int target_page, double budget_seconds = PAGE_CHANGE_BUDGET_SECONDS,
    std::optional<TransitionSignals> click_signals = std::nullopt);

// Polls every 70 ms until `page_number` is back, bar and list both (same-page test against
// `reference`, at least 4 organic cards), or the budget (at least 1.5 s) ends.
QCoro::Task<PageRestoreResult> wait_for_reference_page_restore(
    std::shared_ptr<cdp::Page> page, InputRow row, PageFingerprint reference, int page_number,
    double budget_seconds = PAGE_RESTORE_BUDGET_SECONDS);

// After a stalled change: back to `from_page`, proven back, then the target clicked again and
// its change confirmed. The target is never clicked twice in a row.
QCoro::Task<PageChangeResult> recover_stalled_page_transition(std::shared_ptr<cdp::Page> page,
                                                              PaceContext& run, InputRow row,
                                                              PageFingerprint previous, int from_page,
                                                              int target_page);

namespace detail {

// The organic cards a complete page of `page_size` must show: the size less 5 % of it.
int passing_organic_count(int page_size);

// "지문", "DOM변경", "검색응답" for the signals seen, joined by "+"; "없음" when none.
std::string page_change_signal_text(bool fingerprint_changed, bool mutation_seen, bool response_seen);

}  // namespace detail

}  // namespace tallyo::engine

/*
 * Connects the hybrid scheduler's two interfaces to the real row search and browser session. A
 * shallow pass ends in a result or in a deep state, and a later deep pass goes on from such a
 * state. Both classes borrow a session pointer; the keeper overwrites that session in place, so a
 * search sharing it takes its page from the session stored last. Each search clears the statistics
 * first, so they describe the latest pass only.
 */
#include "engine/scheduler/extended_run.h"

#include <stdexcept>

#include "engine/pacing/restriction_rest.h"
#include "engine/scheduler/session_hooks.h"
#include "engine/search/extended_row_search.h"

namespace tallyo::engine {

QCoro::Task<ShallowOutcome> ExtendedHybridSearch::shallow(InputRow row) {
    ExtendedSearchOptions options;
    options.shallow_only = true;
    statistics_ = {};
    ExtendedSearchOutcome outcome =
        co_await search_row_400(session_->page, run_, row, options, nullptr, &statistics_);
    if (std::holds_alternative<DeepSearchState>(outcome)) {
        ShallowOutcome miss = std::get<DeepSearchState>(std::move(outcome));
        co_return miss;
    }
    ShallowOutcome result = std::get<Result>(std::move(outcome));
    co_return result;
}

QCoro::Task<Result> ExtendedHybridSearch::deep(DeepSearchState* state, bool reuse_current_page) {
    ExtendedSearchOptions options;
    options.reuse_current_page = reuse_current_page;
    statistics_ = {};
    ExtendedSearchOutcome outcome =
        co_await search_row_400(session_->page, run_, state->row, options, state, &statistics_);
    // Only a finished result is accepted from a deep pass; a deep state coming back here would
    // mean unfinished work, so it raises a logic_error.
    if (!std::holds_alternative<Result>(outcome)) {
        throw std::logic_error("예상하지 못한 검색 결과 형식: DeepSearchState");
    }
    Result result = std::get<Result>(std::move(outcome));
    co_return result;
}

QCoro::Task<> BrowserSessionKeeper::ensure_healthy() {
    // If the await throws, the assignment below is skipped and the stored session is not replaced.
    BrowserSession healthy = co_await ensure_browser_session(*session_, false, meter_attach_hook(run_));
    *session_ = std::move(healthy);
}

QCoro::Task<> BrowserSessionKeeper::reconnect() {
    BrowserSession rebuilt = co_await ensure_browser_session(*session_, true, meter_attach_hook(run_));
    *session_ = std::move(rebuilt);
}

QCoro::Task<> BrowserSessionKeeper::rest_after_restriction(std::string reason) {
    BrowserSession rested = co_await wait_after_restriction(*session_, std::move(reason), *run_);
    *session_ = std::move(rested);
}

}  // namespace tallyo::engine

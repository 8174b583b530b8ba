// The extended row search: a product's organic rank anywhere up to the maximum rank, read from
// pages of 80 reached by clicking page numbers after one document load of page 1. The scheduler
// calls it twice per row at most: a shallow task (page 1 only) and, when the product is not there,
// a deep task resumed from the shallow task's state.
#pragma once

#include <memory>
#include <variant>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/records.h"
#include "engine/search/deep_search_state.h"
#include "engine/search/partial_recheck.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct SearchContext;

// How a call searches; the scheduler sets only `shallow_only` and `reuse_current_page`, the others
// are for the search's own inner calls (the restart after a lost page sync, the 40 fallback).
struct ExtendedSearchOptions {
    int sync_restart_count = 0;       // restarts already made after a lost page sync
    bool force_page_size_40 = false;  // read pages of 40 (the fallback)
    bool force_page_size_80 = false;  // read pages of 80 (the default anyway); no probe
    bool disable_history = false;     // no earlier-rank lookup (the restart)
    bool shallow_only = false;        // page 1 only; a miss gives the deep task
    bool reuse_current_page = false;  // deep: the tab may still show the row's page 1
};

// A Result, or (shallow only) the deep task of a product not on page 1.
using ExtendedSearchOutcome = std::variant<Result, DeepSearchState>;

// Searches `row`. With `resume_state` it is the deep phase from that state, which it updates in
// place (interrupted page, completed and incomplete pages) also when a restriction escapes.
// `stats` is reset and filled for the scheduler's wait after the row. Raises
// TemporaryRestrictionError and SearchApi418Error; DevTools errors pass through. `run`,
// `resume_state` and `stats` must outlive the call.
QCoro::Task<ExtendedSearchOutcome> search_row_400(std::shared_ptr<cdp::Page> page, SearchContext* run,
                                                  InputRow row, ExtendedSearchOptions options = {},
                                                  DeepSearchState* resume_state = nullptr,
                                                  ExtendedSearchStats* stats = nullptr);

namespace detail {

// The deep phase's page order: the history order without page 1 and the completed pages, the
// interrupted page first; [1] when nothing is left.
std::vector<int> deep_page_order(const std::vector<int>& history_order, const DeepSearchState& state);
// The first four details joined by ", " and " 외 {k}페이지" for the rest.
std::string incomplete_detail_text(const std::vector<std::string>& details);

}  // namespace detail

}  // namespace tallyo::engine

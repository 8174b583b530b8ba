// The partial recheck: when wide pages stayed short of their pass mark and the product was not
// found, only their rank ranges are read again as pages of 40, each loaded as a document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/page/exact_target_lookup.h"
#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// What one extended search used, reset when the next one starts.
struct ExtendedSearchStats {
    bool fallback_used = false;         // the search read pages of 40 after its wide pages
    bool partial_recheck_used = false;  // the search rechecked short wide pages as pages of 40
    int pages_used = 0;                 // result pages the search read
};

// The exact lookup the recheck runs on a page without a visible match: the tab, the row, the page
// number, the page's required count and its organic records; nothing when the target is absent.
using HiddenTargetLookup = std::function<QCoro::Task<std::optional<HiddenHit>>(
    std::shared_ptr<cdp::Page>, InputRow, int, int, std::vector<CandidateRecord>)>;

// The recheck's answer: a Result when the product was found (or the tab closed), the organic cards
// read, and "40개 {p}p:{count}개" for each page of 40 that stayed below its pass mark.
struct PartialRecheckOutcome {
    std::optional<Result> result;
    int checked_items = 0;
    std::vector<std::string> incomplete;
};

// Rechecks the 80-size pages `wide_pages` within `max_rank`. Throws TemporaryRestrictionError when
// the restriction notice shows; a closed tab gives the "브라우저종료" Result. `run` is required and
// must outlive the call; `stats` and `lookup` may be empty.
QCoro::Task<PartialRecheckOutcome> search_partial_40_pages(std::shared_ptr<cdp::Page> page, InputRow row,
                                                           std::vector<int> wide_pages, int max_rank,
                                                           PaceContext* run,
                                                           ExtendedSearchStats* stats = nullptr,
                                                           HiddenTargetLookup lookup = {});

}  // namespace tallyo::engine

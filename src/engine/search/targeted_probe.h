// The targeted 120 first-page probe: a product last seen at ranks 81 to 120 lies just past the
// shallow page of 80, so for a few such products per run a single page 1 of 120 results is tried
// first; a hit decides the row with one document load.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct SearchContext;

// A Result that ends the row's search, or nullopt to go on with the normal search of 80. Raises
// TemporaryRestrictionError or SearchApi418Error after switching the probe off for the run.
// `run` must outlive the call.
QCoro::Task<std::optional<Result>> run_targeted_120_first_page_probe(std::shared_ptr<cdp::Page> page,
                                                                     SearchContext* run, InputRow row,
                                                                     std::optional<int> previous_rank,
                                                                     int max_rank);

}  // namespace tallyo::engine

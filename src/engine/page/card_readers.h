// The three readers of the results page's product cards. Each evaluates one page script in
// the tab's current document. Only a page without cards reads as an empty list or 0; a failed
// evaluation (a missing or closed tab, a script error, a time-out, a document replaced under
// the reader) raises the browser client's error, so that the caller can recover and retry
// instead of taking the failure for an empty page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/candidate_record.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// The full reader: visible cards top to bottom, without page identities; the target id is
// found also inside escaped, encoded or base64 tracking links. `product_url` plays no part in
// matching.
QCoro::Task<std::vector<CandidateRecord>> collect_candidates(std::shared_ptr<cdp::Page> page,
                                                             std::string target_mid,
                                                             std::string product_url = {});

// The fast reader: the same cards with a page identity each and a light target test.
QCoro::Task<std::vector<CandidateRecord>> collect_candidates_fast_dom(std::shared_ptr<cdp::Page> page,
                                                                      std::string target_mid,
                                                                      std::string product_url = {});

// The number of visible product cards that are not advertisements.
QCoro::Task<int> count_visible_product_cards(std::shared_ptr<cdp::Page> page);

}  // namespace tallyo::engine

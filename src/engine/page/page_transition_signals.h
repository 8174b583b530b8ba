// The evidence captured right before a page-number click, against which the wait after it
// measures what the click caused: the page's product mutation counter and the request meter's
// response count and event sequence.
#pragma once

#include <memory>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// The three counters taken before a click; every signal after it is a difference from them.
struct TransitionSignals {
    long long mutation_epoch = 0;          // the probe's epoch; 0 when it cannot be read
    long long search_response_active = 0;  // search-host responses (xhr, fetch, document) so far
    long long event_seq = 0;               // the meter's event sequence: the floor for what followed

    bool operator==(const TransitionSignals&) const = default;
};

// Installs the mutation probe in the tab's document (once per document) and takes the three
// counters. Never raises: an unreadable probe gives 0, a run without a meter zeros.
QCoro::Task<TransitionSignals> prepare_page_transition_signals(std::shared_ptr<cdp::Page> page,
                                                               const PaceContext& run);

// The probe's epoch; 0 when the probe is missing (a new document) or cannot be read.
QCoro::Task<long long> read_product_mutation_epoch(std::shared_ptr<cdp::Page> page);

}  // namespace tallyo::engine

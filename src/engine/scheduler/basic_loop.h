// The basic mode's loop: each pending row searched once in the top 40, in input order.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/browser/browser_session.h"
#include "engine/rank_engine/records.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::engine {

// What the basic loop works on; it adds each finished row's result and task id.
struct BasicRunState {
    std::vector<InputRow> pending;
    std::set<std::string> completed;
    std::vector<Result> results;
    BrowserSession session;  // the newest session triple
};

// The basic loop gave up on a row after MAX_RESTRICTION_RETRIES restrictions: the rows after it
// are unsearched, so the run ended in failure (the checkpoint keeps the rows before it).
class RestrictionGiveUpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Searches every pending row, saving the checkpoint after each one. Returns normally at the end;
// throws RestrictionGiveUpError when one row met the restriction notice MAX_RESTRICTION_RETRIES
// times; a stop request, a non-session browser error and every other error escape.
QCoro::Task<> run_basic_loop(RunContext* run, BasicRunState* state);

}  // namespace tallyo::engine

/*
 * Defines RunContext's constructor and destructor, and returns zero for each wait total.
 */
#include "engine/rank_engine/run_context.h"

namespace tallyo::engine {

RunContext::RunContext() = default;
RunContext::~RunContext() = default;

RestWaitTotals RunContext::rest_wait_totals() const { return {}; }

}  // namespace tallyo::engine

#include "engine/scheduler/same_page_first.h"

#include "engine/scheduler/hybrid_scheduler_state.h"

namespace tallyo::engine::detail {

bool same_page_deep_due(HybridSchedulerState& state, bool same_page_candidate, bool cooldown) {
    if (!same_page_candidate || cooldown || state.consecutive_deep >= 2) {
        return false;
    }
    // Asked as if shallow work waited, so that a wait the deep choice would defer for counts here
    // too: the row then waits its turn in the deep queue as before.
    return !state.controller.should_defer_deep_for_api(1, true).defer;
}

}  // namespace tallyo::engine::detail

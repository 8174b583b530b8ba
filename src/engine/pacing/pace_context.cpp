/*
 * Creates and destroys the run's pacing services and copies out the rest controller's wait totals.
 */
#include "engine/pacing/pace_context.h"

#include "engine/pacing/request_meter.h"
#include "engine/pacing/response_speed_sensor.h"
#include "engine/pacing/rest_controller.h"

namespace tallyo::engine {

// Defined here because deleting through unique_ptr needs the complete classes.
PaceContext::PaceContext() = default;
PaceContext::~PaceContext() = default;

RestWaitTotals PaceContext::rest_wait_totals() const {
    if (!rest_controller) {
        return {};
    }
    const PreventiveRestState& state = rest_controller->state();
    // Positional: keep the order of RestWaitTotals.
    return {state.document_guard_wait_total, state.deep_api_guard_wait_total, state.restriction_wait_total,
            state.api_cooldown_idle_wait_total};
}

}  // namespace tallyo::engine

// What session recovery must tell the run's collaborators about a new browser context.
#pragma once

#include "engine/browser/browser_session.h"
#include "engine/pacing/pace_context.h"

namespace tallyo::engine {

// Attaches the run's request meter (when it exists) to each new context recovery builds.
NewContextHook meter_attach_hook(PaceContext* pace);

}  // namespace tallyo::engine

// The services the row searches need of a run: the pacing services, the earlier ranks and the
// 120 probe's record. The scheduler's run context derives from this, so the searches receive only
// these.
#pragma once

#include "engine/pacing/pace_context.h"
#include "engine/search/rank_history.h"
#include "engine/search/targeted_probe_state.h"

namespace tallyo::engine {

struct SearchContext : PaceContext {
    // Counters of the targeted 120 first-page probe.
    TargetedProbeState targeted_probe;
    // Earlier ranks per keyword and MID, and this run's hint statistics; built at run start.
    RankHistory rank_history;
};

}  // namespace tallyo::engine

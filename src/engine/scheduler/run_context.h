// The run's composition root: every service of one engine run, created at run start by the
// scheduler and handed down piece by piece. A worker process serves exactly one run, so nothing
// here outlives it.
#pragma once

#include <optional>
#include <string>

#include "engine/pacing/pace_context.h"
#include "engine/scheduler/run_observer.h"
#include "engine/search/search_context.h"

namespace tallyo::engine {

// Where the run stands, for the summary printed when it ends early.
struct RunProgressSummary {
    std::optional<double> started_at;  // monotonic seconds when the run's timing started
    int completed = 0;                 // rows finished in this run
    int total = 0;                     // rows in this run
    int retry_wait = 0;                // rows waiting in the restriction-retry queues
    int held = 0;                      // rows held for the next run after a second restriction
    int shallow_remaining = 0;         // rows still waiting for their first-page search
    int deep_remaining = 0;            // rows waiting for their deep search
};

// The searches' services (the base) plus what only the scheduler and the entries look at.
struct RunContext : SearchContext {
    RunProgressSummary progress;
    // Told of the run's moments; none unless a caller sets one (it must outlive the run).
    RunObserver* observer = nullptr;

    // The observer, or one that ignores everything.
    RunObserver& observe() const;
};

// The three summary lines of a run that ends early.
void print_interrupted_summary(const RunContext& run, const std::string& reason = "사용자 중지");

}  // namespace tallyo::engine

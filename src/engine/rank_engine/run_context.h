// The collaborators of one engine run, created at run start and passed to what needs them.
// A worker process serves exactly one run, so nothing here outlives it.
#pragma once

#include <memory>
#include <optional>

#include "engine/search/rank_history.h"
#include "engine/search/targeted_probe_state.h"

namespace tallyo::engine {

class NaverRequestMeter;
class ResponseSpeedSensor;
class PreventiveRestController;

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

// The four wait totals of the rest controller, in seconds.
struct RestWaitTotals {
    double document_guard_wait_total = 0.0;
    double deep_api_guard_wait_total = 0.0;
    double restriction_wait_total = 0.0;
    double api_cooldown_idle_wait_total = 0.0;
};

struct RunContext {
    RunContext();
    ~RunContext();
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    RunProgressSummary progress;
    // Seconds spent waiting for the user to clear security challenges in this run.
    double security_wait_total_seconds = 0.0;
    // Counters of the targeted 120 first-page probe.
    TargetedProbeState targeted_probe;
    // Earlier ranks per keyword and MID, and this run's hint statistics; built at run start.
    RankHistory rank_history;

    // The portal traffic meter; attached to the tab at run start and to every replacement tab.
    std::unique_ptr<NaverRequestMeter> request_meter;
    // Readiness times of first pages (document navigations) and of later pages (clicks).
    std::unique_ptr<ResponseSpeedSensor> first_page_response_sensor;
    std::unique_ptr<ResponseSpeedSensor> pagination_response_sensor;
    // Sliding limits, cool-downs and the guarded state; created after the meter, reads its counts.
    std::unique_ptr<PreventiveRestController> rest_controller;

    // The rest controller's wait totals; zeros while the controller does not exist.
    RestWaitTotals rest_wait_totals() const;
};

}  // namespace tallyo::engine

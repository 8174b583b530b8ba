// The pacing services of one run: what the searches and the waits below the scheduler need of it.
// The scheduler's run context derives from this, so every lower piece receives only these.
#pragma once

#include <memory>

namespace tallyo::engine {

class NaverRequestMeter;
class ResponseSpeedSensor;
class PreventiveRestController;

// The four wait totals of the rest controller, in seconds.
struct RestWaitTotals {
    double document_guard_wait_total = 0.0;
    double deep_api_guard_wait_total = 0.0;
    double restriction_wait_total = 0.0;
    double api_cooldown_idle_wait_total = 0.0;
};

struct PaceContext {
    PaceContext();
    ~PaceContext();
    PaceContext(const PaceContext&) = delete;
    PaceContext& operator=(const PaceContext&) = delete;

    // Seconds spent waiting for the user to clear security challenges in this run.
    double security_wait_total_seconds = 0.0;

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

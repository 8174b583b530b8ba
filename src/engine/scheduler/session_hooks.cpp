/*
 * Builds a callback that looks the meter up through `pace` at each call, so `pace` must outlive
 * the callback.
 */
#include "engine/scheduler/session_hooks.h"

#include "cdp/browser_context.h"
#include "engine/pacing/request_meter.h"

namespace tallyo::engine {

NewContextHook meter_attach_hook(PaceContext* pace) {
    return [pace](const std::shared_ptr<cdp::BrowserContext>& context) {
        if (pace->request_meter && context) {
            pace->request_meter->attach(*context);
        }
    };
}

}  // namespace tallyo::engine

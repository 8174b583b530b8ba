#include "engine/scheduler/session_hooks.h"

#include "cdp/browser_context.h"
#include "engine/pacing/request_meter.h"

namespace tallyo::engine {

NewContextHook meter_attach_hook(RunContext* run) {
    return [run](const std::shared_ptr<cdp::BrowserContext>& context) {
        if (run->request_meter && context) {
            run->request_meter->attach(*context);
        }
    };
}

}  // namespace tallyo::engine

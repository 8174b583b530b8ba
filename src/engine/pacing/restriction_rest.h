// The standard rest after a confirmed temporary restriction: Chrome, its cookies and the tab
// stay as they are, nothing navigates, reloads or scrolls, and the run waits it out.
#pragma once

#include <memory>
#include <string>

#include <QCoro/QCoroTask>

#include "engine/browser/browser_session.h"

namespace tallyo::engine {

struct PaceContext;

// "2분" for 120 s: whole minutes without decimals, otherwise one decimal ("1.5분").
std::string restriction_rest_text(double seconds);

// Rests `seconds` in stop-aware slices and adds the time really rested (also when a stop cuts
// it short) to the rest controller's restriction wait total.
QCoro::Task<> rest_after_restriction(PaceContext& pace, double seconds);

// Rests settings().RESTRICTION_REST_SECONDS in stop-aware slices (GracefulStopRequested on a
// stop request) after telling the rest controller, then gives the same browser and context and
// a usable tab: the same one, or, when it closed meanwhile, the context's first open tab or a
// new one with the selective resource blocking applied again. `run` must outlive the call.
QCoro::Task<BrowserSession> wait_after_restriction(BrowserSession session, std::string reason,
                                                   PaceContext& run);

}  // namespace tallyo::engine

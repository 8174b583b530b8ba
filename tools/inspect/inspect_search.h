// tallyo-inspect --search: one whole row search as the scheduler runs it (the shallow task, then
// the deep task from its state until the row is decided), with a restriction rested and a 418
// cooled down as a run would, and one JSON line of what it cost.
#pragma once

#include <optional>

#include <QCoro/QCoroTask>

#include "engine/browser/browser_session.h"
#include "engine/scheduler/run_context.h"
#include "inspect_options.h"

namespace tallyo::inspect {

// Searches the options' keyword and MID up to their maximum rank and prints the result line; sets
// `status` to 0 when the search ended with a result, 1 (with an error line) when it could not.
// `page` is 1 while the shallow task runs and none once the deep task has begun (for the line of
// a failure that escapes). `run`, `session`, `status` and `page` must outlive the call.
QCoro::Task<> search_one_row(InspectOptions options, engine::RunContext* run, engine::BrowserSession* session,
                             int* status, std::optional<int>* page);

}  // namespace tallyo::inspect

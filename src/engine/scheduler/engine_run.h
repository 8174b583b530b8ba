// One run of the engine: the lock around it and the run itself.
#pragma once

#include <QCoro/QCoroTask>

#include "engine/scheduler/run_context.h"

namespace tallyo::engine {

// The engine's main: takes the single-instance lock, runs the run, releases the lock. When another
// engine holds the lock it prints the duplicate-run line and returns normally.
QCoro::Task<> engine_main(RunContext* run);

// One run, once the lock is held: start-up in its fixed order, then the run loop of the run mode.
// Throws GracefulStopRequested on a stop request; every other error escapes too.
namespace detail {
QCoro::Task<> main_unlocked(RunContext* run);
}  // namespace detail

}  // namespace tallyo::engine

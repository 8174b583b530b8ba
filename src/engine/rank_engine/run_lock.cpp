/*
 * Turns the configured debug port into a lock name and asks the platform layer for the lock of
 * that name.
 */
#include "engine/rank_engine/run_lock.h"

#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

std::string engine_lock_name(int debug_port) {
    constexpr int kUsualDebugPort = 9222;
    if (debug_port == kUsualDebugPort) {
        return ENGINE_MUTEX_NAME;
    }
    // Port 9333 gives the plain name followed by _9333.
    return std::string(ENGINE_MUTEX_NAME) + "_" + std::to_string(debug_port);
}

std::unique_ptr<EngineRunLock> acquire_engine_run_lock() {
    return platform::acquire_engine_lock(engine_lock_name(settings().DEBUG_PORT));
}

}  // namespace tallyo::engine

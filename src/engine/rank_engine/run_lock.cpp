#include "engine/rank_engine/run_lock.h"

#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

std::unique_ptr<EngineRunLock> acquire_engine_run_lock() {
    return platform::acquire_engine_lock(ENGINE_MUTEX_NAME, settings().ENGINE_LOCK_FILE);
}

}  // namespace tallyo::engine

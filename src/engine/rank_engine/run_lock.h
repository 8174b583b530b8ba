// The single-instance lock: one engine per user at a time, so two runs never share a Chrome,
// its debugging port or its profile.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace tallyo::engine {

inline constexpr const char* ENGINE_MUTEX_NAME = "Local\\PELK_Tallyo_Engine";

using EngineRunLock = platform::EngineLock;

// The lock, or nullptr when another engine holds it. Throws std::system_error
// ("엔진 실행 잠금을 만들 수 없습니다.") when it cannot be created.
std::unique_ptr<EngineRunLock> acquire_engine_run_lock();

}  // namespace tallyo::engine

// The single-instance lock: one engine per user and debug port at a time, so two runs never share a
// Chrome, its debugging port or its profile.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace tallyo::engine {

inline constexpr const char* ENGINE_MUTEX_NAME = "Local\\PELK_Tallyo_Engine";

using EngineRunLock = platform::EngineLock;

// The lock's name for `debug_port`. The usual port keeps the plain name that earlier versions take,
// so an older engine and this one still exclude each other there.
std::string engine_lock_name(int debug_port);

// The lock for the configured debug port, or nullptr when another engine of this user holds it,
// whatever data folder that one uses. Throws std::system_error ("엔진 실행 잠금을 만들 수 없습니다.")
// when it cannot be created.
std::unique_ptr<EngineRunLock> acquire_engine_run_lock();

}  // namespace tallyo::engine

// Running coroutine test bodies on the Qt event loop.
#pragma once

#include <chrono>
#include <functional>

#include <QCoro/QCoroTask>

namespace tallyo::test {

// Runs `body` on the application's event loop until it finishes. An exception escaping the body
// fails the test with its message; so does the watchdog expiring (the suspended body is then
// abandoned, never destroyed, since destroying a suspended task is unsafe).
// Use EXPECT_* inside coroutines: ASSERT_* expands to a plain return.
void run_coro(std::function<QCoro::Task<>()> body,
              std::chrono::milliseconds watchdog = std::chrono::seconds(60));

}  // namespace tallyo::test

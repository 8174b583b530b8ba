/*
 * Bridges a coroutine into a plain test function: run_coro starts the guarded body, spins a local
 * event loop until the body or the watchdog ends it, then reports the outcome as a test failure if
 * needed. Both sides share one RunState, held by shared_ptr so that an abandoned body can still
 * use it after run_coro returned.
 */
#include "support/coro_test.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QEventLoop>
#include <QTimer>

namespace tallyo::test {
namespace {

struct RunState {
    bool done = false;
    std::exception_ptr error;
    QEventLoop loop;
};

QCoro::Task<> run_guarded(std::function<QCoro::Task<>()> body, std::shared_ptr<RunState> state) {
    try {
        co_await body();
    } catch (...) {
        state->error = std::current_exception();
    }
    // Set before quit(), which does nothing on a loop that is not running yet: a body that never
    // suspends finishes before exec(), and this flag is what makes run_coro skip the loop.
    state->done = true;
    state->loop.quit();
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void run_coro(std::function<QCoro::Task<>()> body, std::chrono::milliseconds watchdog) {
    auto state = std::make_shared<RunState>();
    auto task = std::make_unique<QCoro::Task<>>(run_guarded(std::move(body), state));
    if (!state->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &state->loop, &QEventLoop::quit);
        timer.start(watchdog);
        state->loop.exec();
    }
    if (!state->done) {
        ADD_FAILURE() << "coroutine test did not finish within " << watchdog.count() << " ms";
        (void)task.release();  // still suspended: leaking it is the only safe choice
        return;
    }
    if (state->error) {
        ADD_FAILURE() << "coroutine test threw: " << describe(state->error);
    }
}

}  // namespace tallyo::test

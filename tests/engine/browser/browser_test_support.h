// Shared set-up of the tests that start a real headless Chromium: a private port, profile and
// per-user data folder for each test.
#pragma once

#include <filesystem>
#include <functional>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include "engine/rank_engine/clock.h"
#include "support/chrome_processes.h"

namespace tallyo::test {

// A loopback TCP port nothing listens on right now (the kernel's choice for port 0).
int free_port();

// Waits until the debug port answers or `seconds` pass; gives whether it answered.
QCoro::Task<bool> wait_until_debug_port_answers(double seconds = 15.0);

// Waits until the debug port stops answering or `seconds` pass; gives whether it stopped.
QCoro::Task<bool> wait_until_debug_port_closes(double seconds = 5.0);

// Waits until process `pid` has ended or `seconds` pass; gives whether it ended.
QCoro::Task<bool> wait_until_process_ends(long long pid, double seconds = 10.0);

// The real clock with every sleep multiplied by what `scale` says at that moment, for retry
// loops whose pauses are seconds long but whose work (a browser starting) is real.
class ScaledClock final : public engine::Clock {
  public:
    explicit ScaledClock(std::function<double()> scale) : scale_(std::move(scale)) {}
    double monotonic() override { return real_.monotonic(); }
    double wall_time() override { return real_.wall_time(); }
    QCoro::Task<> sleep(double seconds) override;

  private:
    std::function<double()> scale_;
    engine::SystemClock real_;
};

// Points the engine's settings into a temporary tree (LOCALAPPDATA, engine folder, profile),
// picks a free debug port and makes the browser headless. Ends the test's browser on exit.
class HeadlessChromeEnvironment {
  public:
    HeadlessChromeEnvironment();
    ~HeadlessChromeEnvironment();
    HeadlessChromeEnvironment(const HeadlessChromeEnvironment&) = delete;
    HeadlessChromeEnvironment& operator=(const HeadlessChromeEnvironment&) = delete;

    std::filesystem::path base() const;
    int port() const { return port_; }

  private:
    QTemporaryDir temp_;
    QByteArray saved_local_app_data_;
    int port_ = 0;
};

}  // namespace tallyo::test

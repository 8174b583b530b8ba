// The security pause: all automatic work stops while the user solves a security challenge in
// the visible Chrome window, and resumes once normal results are back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// Announces the pause (with the "__SECURITY_REQUIRED__" marker) and waits until normal
// results are visible: true then, false when the tab closed. GUI mode re-checks every 0.2 s
// without a time limit and ends with "__SECURITY_CLEARED__"; console mode checks after each
// Enter, the line being read on its own thread so the event loop keeps running; once the console
// input is closed it stops prompting, says so in one line and re-checks like GUI mode. A stop
// request raises GracefulStopRequested (in console mode it is seen before each prompt and
// while re-checking). The waiting time of a cleared or stopped pause is added to
// pace.security_wait_total_seconds; `pace` must outlive the call.
QCoro::Task<bool> manual_security_pause(std::shared_ptr<cdp::Page> page, PaceContext& pace);

// Reads one console line; nullopt at the end of input. Called on the console thread.
using ConsoleLineSource = std::function<std::optional<std::string>()>;

// Replaces the console (standard input) as the source of Enter presses while it lives; tests.
class ScopedConsoleLineSource {
  public:
    explicit ScopedConsoleLineSource(ConsoleLineSource source);
    ~ScopedConsoleLineSource();
    ScopedConsoleLineSource(const ScopedConsoleLineSource&) = delete;
    ScopedConsoleLineSource& operator=(const ScopedConsoleLineSource&) = delete;

  private:
    ConsoleLineSource previous_;
};

}  // namespace tallyo::engine

// Run control shared by the whole engine: the stop request, the stop-aware sleep and the summary
// printed when a run ends early.
#pragma once

#include <string>

#include <QCoro/QCoroTask>

namespace tallyo::engine {

// Deletes the stop file if present; every failure is ignored.
void reset_stop_request();
// True when the stop file exists; false when it does not or the test fails.
bool stop_requested();
// Throws GracefulStopRequested("사용자 작업 중지 요청") when a stop was requested, and
// KeyboardInterrupt after request_keyboard_interrupt().
void check_stop_requested();

// Marks a Ctrl+C of the standalone engine; async-signal-safe. The run notices it at its next
// stop check.
void request_keyboard_interrupt() noexcept;

// The engine's one wait: sleeps about `seconds` on the injected clock, checking the stop request
// before every slice (so a stop is seen within `slice`, at most 0.25 s by default). A zero or
// negative duration returns at once; slices are never shorter than 0.05 s. Returns the seconds
// actually waited by the clock.
QCoro::Task<double> interruptible_sleep(double seconds, double slice = 0.25);

// Adds the time a wait really took to `total`, also when the wait ends by a stop or an error:
// wait totals must count time waited, not time planned.
class WaitTotalBooking {
  public:
    explicit WaitTotalBooking(double& total);
    ~WaitTotalBooking();
    WaitTotalBooking(const WaitTotalBooking&) = delete;
    WaitTotalBooking& operator=(const WaitTotalBooking&) = delete;
    // Seconds since the booking began.
    double elapsed() const;

  private:
    double& total_;
    double started_at_;
};

namespace detail {

// "{h}시간 {m}분 {s}초", "{m}분 {s}초" or "{s}초"; rounded half to even, never below 0.
std::string format_elapsed_summary(double seconds);

}  // namespace detail

}  // namespace tallyo::engine

// Run control shared by the whole engine: the stop request, the stop-aware sleep and the summary
// printed when a run ends early.
#pragma once

#include <string>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/run_context.h"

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

// Sleeps about `seconds` on the event loop, checking the stop request before every slice.
// A zero or negative duration returns at once; slices are never shorter than 0.05 s.
QCoro::Task<> interruptible_sleep(double seconds, double slice = 0.25);

// "{h}시간 {m}분 {s}초", "{m}분 {s}초" or "{s}초"; rounded half to even, never below 0.
std::string _format_elapsed_summary(double seconds);

// The three summary lines of a run that ends early.
void print_interrupted_summary(const RunContext& run, const std::string& reason = "사용자 중지");

}  // namespace tallyo::engine

// The engine's failure vocabulary for the portal's expected answers and a user's stop.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tallyo::engine {

// The portal refused service for a while (its restriction page, or a page that could not be
// entered normally). The message names the keyword and the stage.
class TemporaryRestrictionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The portal's internal search API answered HTTP 418; a kind of restriction, so handlers of the
// general kind catch it too (test for this one first).
class SearchApi418Error : public TemporaryRestrictionError {
  public:
    using TemporaryRestrictionError::TemporaryRestrictionError;
};

// A request to end the run, carried from any wait or loop up to the entry. Deliberately not a
// std::exception: a handler that turns failures into neutral values must never take a stop for
// one of them by accident.
class RunInterruption {
  public:
    explicit RunInterruption(std::string message) : message_(std::move(message)) {}
    virtual ~RunInterruption() = default;
    const char* what() const noexcept { return message_.c_str(); }

  private:
    std::string message_;
};

// Carries a user's stop request (the stop file) up to the worker.
class GracefulStopRequested : public RunInterruption {
  public:
    using RunInterruption::RunInterruption;
};

}  // namespace tallyo::engine

namespace tallyo::engine {

// The input workbook does not exist; the message names the path.
class InputFileMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tallyo::engine

namespace tallyo::engine {

// The user pressed Ctrl+C in the console of the standalone engine.
class KeyboardInterrupt : public RunInterruption {
  public:
    KeyboardInterrupt() : RunInterruption("keyboard interrupt") {}
};

}  // namespace tallyo::engine

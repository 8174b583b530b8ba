// The failures of the DevTools client. Every error carries the protocol's message and the method
// (or operation) it belongs to; session losses carry the markers callers match on.
#pragma once

#include <stdexcept>
#include <string>

namespace tallyo::cdp {

// Base of every DevTools client failure: what() is "{method}: {message}" when a method is known.
class Error : public std::runtime_error {
  public:
    // `message` is the protocol's (or our) text, `method` the command or operation it concerns.
    Error(std::string message, std::string method = {});
    // The protocol's message without the method prefix.
    const std::string& message() const noexcept { return message_; }
    // The command or operation that failed, for example "Page.navigate"; may be empty.
    const std::string& method() const noexcept { return method_; }

  private:
    std::string message_;
    std::string method_;
};

// A call or wait ran out of time. Never carries a session-loss marker.
class TimeoutError : public Error {
  public:
    using Error::Error;
};

// A page script threw or its promise rejected; message() is the page's own description.
class EvaluationError : public Error {
  public:
    using Error::Error;
};

// The tab, the session or the whole connection is gone. For a closed tab or detached session
// what() contains "Target closed"; for a lost connection "Connection closed" and
// "Browser has been closed".
class ConnectionClosedError : public Error {
  public:
    using Error::Error;
    // The error for a call on a tab that was closed or a session that was detached.
    static ConnectionClosedError target_closed(std::string method, std::string detail = {});
    // The error for a call on a connection that closed (Chrome ended or the client disconnected).
    static ConnectionClosedError browser_closed(std::string method, std::string detail = {});
};

}  // namespace tallyo::cdp

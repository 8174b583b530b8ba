// The failures of the DevTools client. Every error carries the protocol's message and the method
// (or operation) it belongs to; session losses carry the markers callers match on.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tallyo::cdp {

// What kind of failure an Error is, so callers decide on a value rather than on a type ladder or text.
enum class ErrorKind {
    protocol,        // the browser refused the command, or its answer made no sense
    timeout,         // a call or wait ran out of time
    evaluation,      // a page script threw or its promise rejected
    target_closed,   // the tab was closed or its session detached
    browser_closed,  // the connection to the browser is gone
};

// Base of every DevTools client failure: what() is "{method}: {message}" when a method is known.
class Error : public std::runtime_error {
  public:
    // `message` is the protocol's (or our) text, `method` the command or operation it concerns.
    Error(std::string message, std::string method = {}, ErrorKind kind = ErrorKind::protocol);
    ErrorKind kind() const noexcept { return kind_; }
    // True for a closed tab or a lost connection: the session must be rebuilt.
    bool is_session_loss() const noexcept {
        return kind_ == ErrorKind::target_closed || kind_ == ErrorKind::browser_closed;
    }
    // The protocol's message without the method prefix.
    const std::string& message() const noexcept { return message_; }
    // The command or operation that failed, for example "Page.navigate"; may be empty.
    const std::string& method() const noexcept { return method_; }

  private:
    std::string message_;
    std::string method_;
    ErrorKind kind_;
};

// A call or wait ran out of time. Never carries a session-loss marker.
class TimeoutError : public Error {
  public:
    TimeoutError(std::string message, std::string method = {})
        : Error(std::move(message), std::move(method), ErrorKind::timeout) {}
};

// A page script threw or its promise rejected; message() is the page's own description.
class EvaluationError : public Error {
  public:
    EvaluationError(std::string message, std::string method = {})
        : Error(std::move(message), std::move(method), ErrorKind::evaluation) {}
};

// The tab, the session or the whole connection is gone. For a closed tab or detached session
// what() contains "Target closed"; for a lost connection "Connection closed" and
// "Browser has been closed".
class ConnectionClosedError : public Error {
  public:
    // The error for a call on a tab that was closed or a session that was detached.
    static ConnectionClosedError target_closed(std::string method, std::string detail = {});
    // The error for a call on a connection that closed (Chrome ended or the client disconnected).
    static ConnectionClosedError browser_closed(std::string method, std::string detail = {});

  private:
    ConnectionClosedError(std::string message, std::string method, ErrorKind kind)
        : Error(std::move(message), std::move(method), kind) {}
};

}  // namespace tallyo::cdp

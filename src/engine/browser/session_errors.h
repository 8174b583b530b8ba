// Telling a lost tab or a lost Chrome apart from the browser's other failures, by the browser
// client's error kind (never by the text of a message).
#pragma once

#include <exception>
#include <string_view>

namespace tallyo::cdp {
class Error;
}

namespace tallyo::engine {

// True for a browser client error whose kind is a closed tab or a lost connection. Any other
// failure is not a session loss; a BrowserConnectError never is: failing to reach Chrome again
// ends the run instead of asking for another recovery.
bool is_browser_session_error(const std::exception& error);

// The name a browser client error goes by in the log ("ConnectionClosedError", "TimeoutError",
// "EvaluationError" or "Error").
std::string_view browser_error_type(const cdp::Error& error);

}  // namespace tallyo::engine

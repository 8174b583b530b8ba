// Telling a lost tab or a lost Chrome apart from the browser's other failures.
#pragma once

#include <array>
#include <exception>
#include <string_view>

namespace tallyo::engine {

// Texts that mark a lost session, matched in the lower-cased error text.
inline constexpr std::array<std::string_view, 6> SESSION_LOSS_MARKERS{
    "target page, context or browser has been closed",
    "browser has been closed",
    "browser disconnected",
    "connection closed",
    "target closed",
    "page closed",
};

// True when `text`, lower-cased, contains a session-loss marker.
bool is_browser_session_error(std::string_view text);

// True when the error's text holds a session-loss marker. A BrowserConnectError never does:
// failing to reach Chrome again ends the run instead of asking for another recovery.
bool is_browser_session_error(const std::exception& error);

}  // namespace tallyo::engine

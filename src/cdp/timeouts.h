// The client's default time-outs. Every call takes its own; these are what callers get by default.
#pragma once

#include <chrono>

namespace tallyo::cdp {

// A protocol command or a page script.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// A navigation up to DOMContentLoaded.
inline constexpr std::chrono::milliseconds kNavigationTimeout{30000};
// Finding, scrolling to and clicking an element.
inline constexpr std::chrono::milliseconds kClickTimeout{3000};
// Connecting to the DevTools endpoint.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

}  // namespace tallyo::cdp

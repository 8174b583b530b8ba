// The client's default time-outs. Every call takes its own; these are what callers get by default.
#pragma once

#include <algorithm>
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

namespace detail {

// What is left of a time-out until `deadline`, at least 1 ms: a call never gets a time-out of 0.
inline std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace detail
}  // namespace tallyo::cdp

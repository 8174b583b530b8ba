/*
 * Forwards questions about the portal's traffic from the run to its request meter, and stands in
 * with zeros or nothing while there is none. The lookups answer at once; the waiting variant
 * repeats one of them until a page turns up or its time is over. The formatter turns rolling
 * counts into one log-style text.
 */
#include "engine/pacing/meter_access.h"

#include <fmt/format.h>

#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {

TrafficSnapshot traffic_snapshot(const PaceContext& run) {
    if (run.request_meter) {
        return run.request_meter->snapshot();
    }
    // Carries every counter at 0, so a caller can look up these keys whether or not a meter
    // exists.
    return {{"total", 0},
            {"active", 0},
            {"search", 0},
            {"search_active", 0},
            {"search_response_active", 0},
            {"search_api", 0},
            {"document", 0},
            {"search_document", 0},
            {"event_seq", 0}};
}

std::optional<SearchHostEvent> search_api_418_since(const PaceContext& run, long long floor,
                                                    std::optional<int> page_index) {
    if (!run.request_meter) {
        return std::nullopt;
    }
    return run.request_meter->search_api_418_since(floor, page_index);
}

std::optional<CapturedSearchApiPage> search_api_page_since(const PaceContext& run, long long floor,
                                                           int page_index, const std::string& keyword) {
    if (!run.request_meter) {
        return std::nullopt;
    }
    return run.request_meter->search_api_page_since(floor, page_index, keyword);
}

// The keyword is taken by value because the coroutine outlives the call expression; `run` is only
// pointed to and must stay alive until the wait ends.
QCoro::Task<std::optional<CapturedSearchApiPage>> wait_for_cached_search_api_page(
    PaceContext* run, long long floor, int page_index, std::string keyword, double timeout) {
    // A negative timeout counts as 0, which still allows one lookup.
    const double deadline = engine_clock().monotonic() + std::max(0.0, timeout);
    while (true) {
        std::optional<CapturedSearchApiPage> page = search_api_page_since(*run, floor, page_index, keyword);
        // The lookup comes before the clock check, so a page captured during the last sleep is
        // still returned. With a timeout of 0.1 the lookups fall at about 0, 0.04, 0.08 and 0.12
        // s, and the last one ends the wait.
        if (page || engine_clock().monotonic() >= deadline) {
            co_return page;
        }
        co_await interruptible_sleep(0.04);
    }
}

std::string format_rolling_counts(const RollingCounts& counts) {
    std::string text;
    for (int window : {60, 180, 300}) {
        const auto row = counts.find(window);
        // A missing window or metric reads as 0, so the text keeps its shape. With only total 12
        // and active 3 in the 60 s row it starts "1분 T12/A3/S0/P0/D0/SD0 · 3분 T0".
        const auto value = [&](const char* metric) -> long long {
            if (row == counts.end()) {
                return 0;
            }
            const auto found = row->second.find(metric);
            return found == row->second.end() ? 0 : found->second;
        };
        if (!text.empty()) {
            text += " · ";
        }
        text += fmt::format("{}분 T{}/A{}/S{}/P{}/D{}/SD{}", window / 60, value("total"), value("active"),
                            value("search_active"), value("search_api"), value("document"),
                            value("search_document"));
    }
    return text;
}

}  // namespace tallyo::engine

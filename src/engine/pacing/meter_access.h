// The request meter as the rest of the engine reaches it: through the run, answering with zeros
// or nothing while the run has no meter yet.
#pragma once

#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "engine/pacing/pace_context.h"
#include "engine/pacing/request_meter.h"

namespace tallyo::engine {

// The meter's nine counters, or all nine at 0 without a meter.
TrafficSnapshot traffic_snapshot(const PaceContext& run);
// The meter's answer, or none without a meter.
std::optional<SearchHostEvent> search_api_418_since(const PaceContext& run, long long floor,
                                                    std::optional<int> page_index = std::nullopt);
std::optional<CapturedSearchApiPage> search_api_page_since(const PaceContext& run, long long floor,
                                                           int page_index, const std::string& keyword = {});
// Asks search_api_page_since every 0.04 s until it answers or `timeout` has passed. It waits for
// the capture of an answer the browser already has; it sends nothing.
QCoro::Task<std::optional<CapturedSearchApiPage>> wait_for_cached_search_api_page(
    PaceContext* run, long long floor, int page_index, std::string keyword = {}, double timeout = 1.1);
// "1분 T…/A…/S…/P…/D…/SD… · 3분 … · 5분 …" for the 60, 180 and 300 s windows.
std::string format_rolling_counts(const RollingCounts& counts);

}  // namespace tallyo::engine

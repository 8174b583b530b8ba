// The short readiness poll of the extended search after a page-number click, and the viewport
// height that scroll steps are sized from.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "engine/pacing/page_readiness.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// Floor and fallback of the viewport height, in CSS pixels.
inline constexpr int VIEWPORT_HEIGHT_FLOOR = 320;
inline constexpr int VIEWPORT_HEIGHT_FALLBACK = 720;

// Polls every 90 ms for at most `budget_seconds` (EXTENDED_PAGE_READY_SECONDS when not given):
// ready at the first visible organic card, restricted for a confirmed restriction notice,
// security_done or closed after a security pause, closed for a closed or missing tab, or
// timeout. Never raises for what the page shows; a stop request passes through. `pace` must
// outlive the call.
QCoro::Task<ClickReadiness> wait_extended_page_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                                     std::optional<double> budget_seconds = std::nullopt);

// The viewport's height in pixels, at least 320; 720 when it cannot be read.
QCoro::Task<int> get_viewport_height(std::shared_ptr<cdp::Page> page);

}  // namespace tallyo::engine

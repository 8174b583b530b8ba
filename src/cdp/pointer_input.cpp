/*
 * Turns clicks and wheel movements into Input.dispatchMouseEvent commands on the tab's session.
 * Both operations start from the same event builder and add the fields their kind of event needs;
 * a click needs only its point, while a wheel turn first asks the browser for the viewport size.
 */
#include "cdp/pointer_input.h"

#include <nlohmann/json.hpp>

#include "cdp/session.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;

json mouse_event(const char* type, double x, double y) {
    json event = json::object();
    event["type"] = type;
    event["x"] = x;
    event["y"] = y;
    return event;
}

}  // namespace

QCoro::Task<> PointerInput::click(double x, double y, std::chrono::milliseconds timeout) {
    json moved = mouse_event("mouseMoved", x, y);
    json pressed = mouse_event("mousePressed", x, y);
    pressed["button"] = "left";
    // The buttons field is the set of buttons held down after the event: 1 for the left one while
    // pressed, 0 once it is released.
    pressed["buttons"] = 1;
    pressed["clickCount"] = 1;
    json released = mouse_event("mouseReleased", x, y);
    released["button"] = "left";
    released["buttons"] = 0;
    released["clickCount"] = 1;
    // Chrome handles input in order; all three go out at once and are awaited in order.
    auto move = session_->call("Input.dispatchMouseEvent", std::move(moved), timeout);
    auto press = session_->call("Input.dispatchMouseEvent", std::move(pressed), timeout);
    auto release = session_->call("Input.dispatchMouseEvent", std::move(released), timeout);
    // If an await throws, the later events have already been sent, so a failed move does not hold
    // back the press or the release.
    co_await move;
    co_await press;
    co_await release;
}

QCoro::Task<> PointerInput::wheel(double dx, double dy, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const json metrics =
        co_await session_->send("Page.getLayoutMetrics", json::object(), remaining(deadline));
    // The size in CSS pixels is preferred, then layoutViewport. A 1280 by 720 viewport puts the
    // wheel at (640, 360); with no size at all the defaults give (400, 300).
    const json viewport = metrics.value("cssLayoutViewport", metrics.value("layoutViewport", json::object()));
    json wheel = mouse_event("mouseWheel", viewport.value("clientWidth", 800.0) / 2,
                             viewport.value("clientHeight", 600.0) / 2);
    wheel["deltaX"] = dx;
    wheel["deltaY"] = dy;
    co_await session_->send("Input.dispatchMouseEvent", std::move(wheel), remaining(deadline));
}

}  // namespace tallyo::cdp::detail

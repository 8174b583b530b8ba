// Page: elements by CSS selector, clicks and the mouse wheel.
#include <algorithm>

#include "cdp/alarm.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/page_scripts.h"
#include "cdp/session.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

// How often a click looks again for an element that is not clickable yet.
constexpr milliseconds kClickRetry{50};

std::string quoted(const std::string& selector, int index) {
    return "\"" + selector + "\"[" + std::to_string(index) + "]";
}

// Packs both values into one object because evaluate() passes a page script a single argument.
json selector_arg(const std::string& selector, int index) {
    json arg = json::object();
    arg["selector"] = selector;
    arg["index"] = index;
    return arg;
}

// Holds only the fields that moves, presses, releases and wheel turns share; callers add the
// button or the deltas.
json mouse_event(const char* type, double x, double y) {
    json event = json::object();
    event["type"] = type;
    event["x"] = x;
    event["y"] = y;
    return event;
}

}  // namespace

QCoro::Task<int> Page::count(std::string selector, milliseconds timeout) {
    const json value = co_await evaluate(detail::page_script("count_elements.js"), json(selector), timeout);
    // A result that is no number counts as no match.
    co_return value.is_number() ? value.get<int>() : 0;
}

QCoro::Task<std::optional<std::string>> Page::text(std::string selector, int index, milliseconds timeout) {
    const json value =
        co_await evaluate(detail::page_script("element_text.js"), selector_arg(selector, index), timeout);
    // Keeps a missing element (nullopt) apart from an element whose text is empty, which gives an
    // empty string.
    if (!value.is_string()) {
        co_return std::nullopt;
    }
    co_return value.get<std::string>();
}

QCoro::Task<json> Page::evaluate_on(std::string selector, int index, std::string function_source, json arg,
                                    milliseconds timeout) {
    // fn is passed as an expression, not as data: it is the caller's own script.
    const std::string arguments = detail::argument_source(json(selector)) + ", " + std::to_string(index) +
                                  ", (" + function_source + "\n), " + detail::argument_source(arg);
    // Goes past evaluate(), which would turn the whole list into one data argument and the
    // function into a string.
    const json outcome = co_await evaluate_expression(
        detail::call_expression(detail::page_script("call_on_element.js"), arguments), timeout);
    if (!outcome.is_object() || !outcome.value("found", false)) {
        throw Error("no element matches " + quoted(selector, index), "Page.evaluate_on");
    }
    // A function that returns undefined leaves no value in the outcome, so null stands in for it.
    co_return outcome.value("value", json(nullptr));
}

// Polls the element's state until it is ready, then clicks the point the script gave. last_state
// remembers the latest finding, so that the final error can say why no click happened.
QCoro::Task<> Page::click(std::string selector, int index, milliseconds timeout) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timeout;
    const auto& script = detail::page_script("click_point.js");
    const json arg = selector_arg(selector, index);
    std::string last_state = "missing";
    while (true) {
        json point;
        try {
            point = co_await evaluate(script, arg, detail::remaining(deadline));
        } catch (const TimeoutError&) {
            // Running out of time while looking ends in the same error as running out between
            // looks. A time-out of the click itself is not caught here and reaches the caller as
            // it is.
            break;
        }
        last_state = point.value("state", std::string("missing"));
        if (last_state == "covered") {
            last_state += " by <" + point.value("by", std::string("?")) + ">";
        }
        // Reads the state afresh, as last_state may have been extended for the message, for
        // example to "covered by <div>".
        if (point.value("state", std::string()) == "ready") {
            co_await dispatch_click(point.value("x", 0.0), point.value("y", 0.0),
                                    detail::remaining(deadline));
            co_return;
        }
        // Gives up at once when the pause would reach the deadline. With a timeout of 200 ms and
        // instant answers, it looks at 0, 50, 100 and 150 ms, then stops, since 150 + 50 is not
        // below 200.
        if (Clock::now() + kClickRetry >= deadline) {
            break;
        }
        detail::Pending<detail::Done> elapsed;
        detail::Alarm alarm(kClickRetry, [elapsed] { elapsed.resolve({}); });
        // The alarm resolves after 50 ms, well before the 100 ms limit; wait_bounded() is used so
        // that a closing tab or an interrupt breaks the pause.
        co_await wait_bounded(elapsed, kClickRetry + kClickRetry, "Page.click", "click pause overran");
    }
    throw TimeoutError("click on " + quoted(selector, index) + " timed out after " +
                           std::to_string(timeout.count()) + " ms; the element is " + last_state,
                       "Page.click");
}

QCoro::Task<> Page::click_at(double x, double y, milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Input.dispatchMouseEvent");
    co_await dispatch_click(x, y, timeout);
}

// Takes no reference to the page itself: click() and click_at() hold one while they await it.
QCoro::Task<> Page::dispatch_click(double x, double y, milliseconds timeout) {
    json moved = mouse_event("mouseMoved", x, y);
    json pressed = mouse_event("mousePressed", x, y);
    pressed["button"] = "left";
    // A bit mask of the buttons held down during the event: 1 is the left one at the press, and 0
    // at the release, when none is held any more.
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
    // An error in an earlier reply is thrown at once, although the later events have already been
    // sent.
    co_await move;
    co_await press;
    co_await release;
}

QCoro::Task<> Page::mouse_wheel(double dx, double dy, milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Input.dispatchMouseEvent");
    const auto deadline = Clock::now() + timeout;
    const json metrics =
        co_await session_->send("Page.getLayoutMetrics", json::object(), detail::remaining(deadline));
    // Prefers the viewport in CSS pixels, the unit mouse events use, over the older field.
    const json viewport = metrics.value("cssLayoutViewport", metrics.value("layoutViewport", json::object()));
    // The wheel event needs a position, and the centre is half of each side: 1280 by 720 gives
    // (640, 360). Without sizes in the reply, 800 by 600 is assumed, giving (400, 300).
    json wheel = mouse_event("mouseWheel", viewport.value("clientWidth", 800.0) / 2,
                             viewport.value("clientHeight", 600.0) / 2);
    wheel["deltaX"] = dx;
    wheel["deltaY"] = dy;
    co_await session_->send("Input.dispatchMouseEvent", std::move(wheel), detail::remaining(deadline));
}

}  // namespace tallyo::cdp

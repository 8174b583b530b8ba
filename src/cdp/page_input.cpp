// Page: elements by CSS selector, and clicks on them through the tab's pointer input.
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

json selector_arg(const std::string& selector, int index) {
    json arg = json::object();
    arg["selector"] = selector;
    arg["index"] = index;
    return arg;
}

}  // namespace

QCoro::Task<int> Page::count(std::string selector, milliseconds timeout) {
    const json value = co_await evaluate(detail::page_script("count_elements.js"), json(selector), timeout);
    co_return value.is_number() ? value.get<int>() : 0;
}

QCoro::Task<std::optional<std::string>> Page::text(std::string selector, int index, milliseconds timeout) {
    const json value =
        co_await evaluate(detail::page_script("element_text.js"), selector_arg(selector, index), timeout);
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
    const json outcome = co_await evaluate_expression(
        detail::call_expression(detail::page_script("call_on_element.js"), arguments), timeout);
    if (!outcome.is_object() || !outcome.value("found", false)) {
        throw Error("no element matches " + quoted(selector, index), "Page.evaluate_on");
    }
    co_return outcome.value("value", json(nullptr));
}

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
            break;
        }
        last_state = point.value("state", std::string("missing"));
        if (last_state == "covered") {
            last_state += " by <" + point.value("by", std::string("?")) + ">";
        }
        if (point.value("state", std::string()) == "ready") {
            co_await input_.click(point.value("x", 0.0), point.value("y", 0.0), detail::remaining(deadline));
            co_return;
        }
        if (Clock::now() + kClickRetry >= deadline) {
            break;
        }
        detail::Pending<detail::Done> elapsed;
        detail::Alarm alarm(kClickRetry, [elapsed] { elapsed.resolve({}); });
        co_await wait_bounded(elapsed, kClickRetry + kClickRetry, "Page.click", "click pause overran");
    }
    throw TimeoutError("click on " + quoted(selector, index) + " timed out after " +
                           std::to_string(timeout.count()) + " ms; the element is " + last_state,
                       "Page.click");
}

QCoro::Task<> Page::click_at(double x, double y, milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Input.dispatchMouseEvent");
    co_await input_.click(x, y, timeout);
}

QCoro::Task<> Page::mouse_wheel(double dx, double dy, milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Input.dispatchMouseEvent");
    co_await input_.wheel(dx, dy, timeout);
}

}  // namespace tallyo::cdp

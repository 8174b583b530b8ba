// Page: its network events and response bodies, over the tab's network tracking.
#include <algorithm>

#include "cdp/errors.h"
#include "cdp/json_text.h"
#include "cdp/page.h"
#include "cdp/session.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

// Moves the callback into the network tracking and hands the caller the Subscription made there;
// Page keeps nothing of its own. The three registrations below work the same way.
Subscription Page::on_request(std::function<void(const RequestEvent&)> callback) {
    return network_->on_request(std::move(callback));
}
Subscription Page::on_response(std::function<void(const ResponseEvent&)> callback) {
    return network_->on_response(std::move(callback));
}
Subscription Page::on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback) {
    return network_->on_loading_finished(std::move(callback));
}
Subscription Page::on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback) {
    return network_->on_loading_failed(std::move(callback));
}

// Both arguments are taken by value, so the coroutine owns them while it is suspended, and self
// keeps the Page alive until it ends.
QCoro::Task<> Page::wait_for_loading_finished(std::string request_id, milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Page.wait_for_loading_finished";
    check_open(operation);
    detail::Pending<detail::Done> finished = network_->wait_for(request_id);
    // A settled Pending never suspends, so an outcome already known is delivered without a
    // time-out. Awaiting it still matters: a stored error is rethrown here.
    if (finished.settled()) {
        co_await finished;  // at once: the request ended earlier
        co_return;
    }
    co_await wait_bounded(finished, timeout, operation,
                          "request " + request_id + " did not finish loading within " +
                              std::to_string(timeout.count()) + " ms");
}

QCoro::Task<QByteArray> Page::response_body(std::string request_id, milliseconds timeout) {
    auto self = shared_from_this();
    // One deadline spans both steps. With a timeout of 5000 ms and 3000 ms spent on the loading,
    // the body call gets about 2000 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    co_await wait_for_loading_finished(request_id, timeout);
    // If the wait used up the whole time, the difference is zero or negative; the lower bound of 1
    // ms keeps the time-out handed on positive.
    const auto left =
        std::max(milliseconds(1),
                 std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    json params = json::object();
    params["requestId"] = request_id;
    // A frame of another site keeps its bodies in its own session.
    const std::shared_ptr<Session> frame = network_->frame_session_of(request_id);
    json result;
    if (frame != nullptr) {
        result = co_await frame->send("Network.getResponseBody", std::move(params), left);
    } else {
        result = co_await send("Network.getResponseBody", std::move(params), left);
    }
    const QByteArray body = QByteArray::fromStdString(result.value("body", std::string()));
    // Binary bodies arrive as base64 text, so with the flag set "aGk=" becomes "hi". Without it,
    // the UTF-8 bytes of the text are the body.
    co_return result.value("base64Encoded", false) ? QByteArray::fromBase64(body) : body;
}

QCoro::Task<json> Page::response_body_json(std::string request_id, milliseconds timeout) {
    const QByteArray body = co_await response_body(request_id, timeout);
    // The view borrows the bytes of body, which must outlive the parse.
    json parsed = parse_browser_json(std::string_view(body.constData(), static_cast<size_t>(body.size())));
    if (parsed.is_discarded()) {
        throw Error("the response body of request " + request_id + " is not JSON", "Network.getResponseBody");
    }
    co_return parsed;
}

}  // namespace tallyo::cdp

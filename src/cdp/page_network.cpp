// Page: network events, loading outcomes and response bodies.
#include <QtGlobal>

#include "cdp/browser_context.h"
#include "cdp/errors.h"
#include "cdp/json_text.h"
#include "cdp/page.h"
#include "cdp/session.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// How many finished or failed requests a tab remembers for late body readers.
constexpr std::size_t kRememberedOutcomes = 4000;

std::string lower(std::string text) {
    for (auto& character : text) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return text;
}

std::string resource_type_of(const json& params) {
    const std::string type = lower(params.value("type", std::string()));
    return type.empty() ? "other" : type;
}

}  // namespace

Subscription Page::on_request(std::function<void(const RequestEvent&)> callback) {
    return request_listeners_.add(std::move(callback));
}
Subscription Page::on_response(std::function<void(const ResponseEvent&)> callback) {
    return response_listeners_.add(std::move(callback));
}
Subscription Page::on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback) {
    return finished_listeners_.add(std::move(callback));
}
Subscription Page::on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback) {
    return failed_listeners_.add(std::move(callback));
}

void Page::report_first_document() {
    auto self = shared_from_this();
    RequestEvent event;
    event.request_id = "first-document:" + target_id_;
    event.url = unseen_first_document_;
    event.method = "GET";
    event.resource_type = "document";
    event.frame_id = target_id_;
    event.is_navigation_request = true;
    event.is_main_frame = true;
    event.target_id = target_id_;
    event.page = self;
    request_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_request(event);
    }
}

void Page::handle_request(const json& params) {
    auto self = shared_from_this();
    const auto context = context_.lock();
    RequestEvent event;
    event.request_id = params.value("requestId", std::string());
    const json request = params.value("request", json::object());
    event.url = request.value("url", std::string());
    event.method = request.value("method", std::string());
    event.resource_type = resource_type_of(params);
    event.frame_id = params.value("frameId", std::string());
    // A document request's id is its loader's id; sub-resources have ids of their own.
    event.is_navigation_request =
        event.resource_type == "document" && event.request_id == params.value("loaderId", std::string());
    // The main frame of a tab carries the tab's target id.
    event.is_main_frame = event.frame_id == target_id_;
    event.target_id = target_id_;
    event.page = self;
    if (!unseen_first_document_.empty() && event.is_navigation_request && event.is_main_frame) {
        const bool reported = event.url == unseen_first_document_;
        unseen_first_document_.clear();
        if (reported) {
            return;  // told already when the tab was attached
        }
    }

    const auto redirect = params.find("redirectResponse");
    if (redirect != params.end() && redirect->is_object()) {
        ResponseEvent response;
        response.request_id = event.request_id;
        response.url = redirect->value("url", std::string());
        response.status = redirect->value("status", 0);
        response.status_text = redirect->value("statusText", std::string());
        response.resource_type = event.resource_type;
        response.mime_type = redirect->value("mimeType", std::string());
        response.frame_id = event.frame_id;
        response.target_id = target_id_;
        response.page = self;
        response_listeners_.notify(response);
        if (context != nullptr) {
            context->emit_response(response);
        }
    }
    request_listeners_.notify(event);
    if (context != nullptr) {
        context->emit_request(event);
    }
}

void Page::handle_response(const json& params) {
    auto self = shared_from_this();
    ResponseEvent event;
    event.request_id = params.value("requestId", std::string());
    const json response = params.value("response", json::object());
    event.url = response.value("url", std::string());
    event.status = response.value("status", 0);
    event.status_text = response.value("statusText", std::string());
    event.resource_type = resource_type_of(params);
    event.mime_type = response.value("mimeType", std::string());
    event.frame_id = params.value("frameId", std::string());
    event.target_id = target_id_;
    event.page = self;
    response_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_response(event);
    }
}

void Page::handle_loading_finished(const json& params) {
    auto self = shared_from_this();
    LoadingFinishedEvent event;
    event.request_id = params.value("requestId", std::string());
    event.encoded_data_length = params.value("encodedDataLength", 0.0);
    event.target_id = target_id_;
    event.page = self;
    remember_outcome(event.request_id, LoadOutcome{});
    finished_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_loading_finished(event);
    }
}

void Page::handle_loading_failed(const json& params) {
    auto self = shared_from_this();
    LoadingFailedEvent event;
    event.request_id = params.value("requestId", std::string());
    event.error_text = params.value("errorText", std::string());
    event.resource_type = resource_type_of(params);
    event.blocked_reason = lower(params.value("blockedReason", std::string()));
    event.canceled = params.value("canceled", false);
    event.target_id = target_id_;
    event.page = self;
    remember_outcome(event.request_id, LoadOutcome{true, event.error_text});
    failed_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_loading_failed(event);
    }
}

void Page::remember_outcome(const std::string& request_id, LoadOutcome outcome) {
    if (outcomes_.insert_or_assign(request_id, outcome).second) {
        outcome_order_.push_back(request_id);
    }
    while (outcome_order_.size() > kRememberedOutcomes) {
        outcomes_.erase(outcome_order_.front());
        outcome_order_.pop_front();
    }
    // Waiters are taken out before any is resumed: a resumed body reader may wait again.
    auto [first, last] = loading_waiters_.equal_range(request_id);
    std::vector<detail::Pending<detail::Done>> waiters;
    for (auto it = first; it != last; ++it) {
        waiters.push_back(it->second);
    }
    loading_waiters_.erase(first, last);
    for (const auto& waiter : waiters) {
        if (outcome.failed) {
            waiter.fail(
                Error("request " + request_id + " failed: " + outcome.error_text, "Network.loadingFailed"));
        } else {
            waiter.resolve({});
        }
    }
}

QCoro::Task<> Page::wait_for_loading_finished(std::string request_id, milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Page.wait_for_loading_finished";
    check_open(operation);
    const auto known = outcomes_.find(request_id);
    if (known != outcomes_.end()) {
        if (known->second.failed) {
            throw Error("request " + request_id + " failed: " + known->second.error_text,
                        "Network.loadingFailed");
        }
        co_return;
    }
    // Waiters that timed out stay behind until their request ends; sweep them now and then.
    if (loading_waiters_.size() > 64) {
        std::erase_if(loading_waiters_, [](const auto& entry) { return entry.second.settled(); });
    }
    detail::Pending<detail::Done> finished;
    loading_waiters_.emplace(request_id, finished);
    co_await wait_bounded(finished, timeout, operation,
                          "request " + request_id + " did not finish loading within " +
                              std::to_string(timeout.count()) + " ms");
}

QCoro::Task<QByteArray> Page::response_body(std::string request_id, milliseconds timeout) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    co_await wait_for_loading_finished(request_id, timeout);
    const auto left =
        std::max(milliseconds(1),
                 std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    json params = json::object();
    params["requestId"] = request_id;
    const json result = co_await send("Network.getResponseBody", std::move(params), left);
    const QByteArray body = QByteArray::fromStdString(result.value("body", std::string()));
    co_return result.value("base64Encoded", false) ? QByteArray::fromBase64(body) : body;
}

QCoro::Task<json> Page::response_body_json(std::string request_id, milliseconds timeout) {
    const QByteArray body = co_await response_body(request_id, timeout);
    json parsed = parse_browser_json(std::string_view(body.constData(), static_cast<size_t>(body.size())));
    if (parsed.is_discarded()) {
        throw Error("the response body of request " + request_id + " is not JSON", "Network.getResponseBody");
    }
    co_return parsed;
}

}  // namespace tallyo::cdp

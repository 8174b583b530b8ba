/*
 * Carries the commands and events of one attached target over a connection that it does not keep
 * alive. A command gets an id from the connection and an entry in calls_, and its outcome comes
 * back through a Pending. Events reach the listeners registered under their method name. finish()
 * ends the session once: it records the reason, tells the detach listeners and fails the calls
 * still open, and from then on new calls are refused.
 */
#include "cdp/session.h"

#include <utility>

#include "cdp/connection.h"
#include "cdp/errors.h"

namespace tallyo::cdp {

using nlohmann::json;

Session::Session(std::weak_ptr<Connection> connection, std::string id, std::string target_id)
    : connection_(std::move(connection)), id_(std::move(id)), target_id_(std::move(target_id)) {}

QCoro::Task<json> Session::send(std::string method, json params, std::chrono::milliseconds timeout) {
    auto completion = call(std::move(method), std::move(params), timeout);
    auto awaited = co_await completion;
    co_return awaited;
}

detail::Pending<json> Session::call(std::string method, json params, std::chrono::milliseconds timeout) {
    // A refusal is returned as an already rejected Pending, not thrown, so callers of call() meet
    // this failure where they await, like that of a command that was sent.
    if (is_detached()) {
        detail::Pending<json> refused;
        refused.reject(ended_error(method));
        return refused;
    }
    const auto connection = connection_.lock();
    if (connection == nullptr || connection->is_closed()) {
        detail::Pending<json> refused;
        refused.reject(std::make_exception_ptr(ConnectionClosedError::browser_closed(
            method, connection != nullptr ? connection->close_reason() : std::string())));
        return refused;
    }
    const std::int64_t id = connection->next_call_id();
    // The entry is made before the command goes out, so an answer cannot arrive ahead of it.
    auto completion = calls_.add(id, method, timeout);
    connection->send_command(id, method, std::move(params), id_);
    return completion;
}

Subscription Session::on(const std::string& method, std::function<void(const json&)> callback) {
    auto& listeners = listeners_[method];
    if (listeners == nullptr) {
        listeners = std::make_unique<detail::Listeners<json>>();
    }
    return listeners->add(std::move(callback));
}

Subscription Session::on_detached(std::function<void(const std::string&)> callback) {
    return detached_listeners_.add(std::move(callback));
}

QCoro::Task<> Session::detach(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    const auto connection = connection_.lock();
    if (is_detached() || connection == nullptr) {
        co_return;
    }
    json params = json::object();
    params["sessionId"] = id_;
    auto completion = connection->call("Target.detachFromTarget", std::move(params), std::string(), timeout);
    // A failure or time-out is rethrown here, and the session is then not marked as detached by
    // the lines below.
    co_await completion;
    if (const auto still = connection_.lock()) {
        still->detach_session(id_, "the session was detached by the client");
    }
}

bool Session::is_detached() const {
    return end_ != End::none || connection_.expired();
}

Session::End Session::end() const {
    // The connection can disappear without finish() having run; end_ is then still none, and the
    // end is derived here instead.
    if (end_ == End::none && connection_.expired()) {
        return End::connection_closed;
    }
    return end_;
}

std::exception_ptr Session::ended_error(const std::string& method) const {
    if (end() == End::connection_closed) {
        return std::make_exception_ptr(ConnectionClosedError::browser_closed(method, end_reason_));
    }
    return std::make_exception_ptr(ConnectionClosedError::target_closed(method, end_reason_));
}

void Session::dispatch(const std::string& method, const json& params) {
    // find() rather than operator[] keeps events nobody listens to from adding empty entries.
    const auto it = listeners_.find(method);
    if (it != listeners_.end()) {
        it->second->notify(params);
    }
}

void Session::finish(End end, const std::string& reason) {
    // The first end wins, so a later one cannot change the reason or notify the listeners twice.
    if (end_ != End::none) {
        return;
    }
    // Storing none would leave the session looking attached, so it is recorded as a closed target.
    end_ = end == End::none ? End::target_closed : end;
    end_reason_ = reason;
    // A listener may drop the last outside reference to the session, while fail_all below still
    // uses its members.
    auto self = shared_from_this();
    // Listeners first (the page marks itself closed), then the callers: whoever a failure resumes
    // finds the tab already closed.
    detached_listeners_.notify(reason);
    calls_.fail_all([this](const std::string& method) { return ended_error(method); });
}

}  // namespace tallyo::cdp

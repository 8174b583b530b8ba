#include "cdp/connection.h"

#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#include "cdp/errors.h"
#include "cdp/session.h"

namespace tallyo::cdp {
namespace {

using nlohmann::json;

// Chrome's answer to a command on a session or target it no longer knows: the tab went away.
bool means_target_gone(const std::string& message) {
    return message.find("Session with given id not found") != std::string::npos ||
           message.find("No session with given id") != std::string::npos ||
           message.find("No target with given id") != std::string::npos;
}

std::exception_ptr protocol_error(const std::string& method, const json& error) {
    std::string message = error.value("message", std::string("unknown protocol error"));
    if (error.contains("data") && error["data"].is_string()) {
        message += " (" + error["data"].get<std::string>() + ")";
    }
    if (means_target_gone(message)) {
        return std::make_exception_ptr(ConnectionClosedError::target_closed(method, message));
    }
    return std::make_exception_ptr(Error(std::move(message), method));
}

}  // namespace

std::shared_ptr<Connection> Connection::create(std::unique_ptr<Transport> transport) {
    return std::shared_ptr<Connection>(new Connection(std::move(transport)));
}

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
    transport_->set_sink(this);
    if (!transport_->is_open()) {
        closed_ = true;
        close_reason_ = "the transport was closed before use";
    }
}

Connection::~Connection() {
    transport_->set_sink(nullptr);
    transport_->close();
    closed_ = true;
    // Waiters and detach listeners are told from the event loop, not from inside a destructor
    // whose caller may be in the middle of something.
    auto sessions = std::make_shared<std::vector<std::shared_ptr<Session>>>();
    for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) {
            session->end_ = Session::End::connection_closed;
            session->end_reason_ = "the client was destroyed";
            sessions->push_back(std::move(session));
        }
    }
    auto orphans = std::make_shared<std::vector<std::pair<std::string, detail::Pending<json>>>>();
    for (auto& [id, call] : pending_) {
        orphans->emplace_back(call.method, call.completion);
    }
    pending_.clear();
    if (sessions->empty() && orphans->empty()) {
        return;
    }
    QTimer::singleShot(0, QCoreApplication::instance(), [orphans, sessions] {
        for (auto& [method, completion] : *orphans) {
            completion.reject(std::make_exception_ptr(
                ConnectionClosedError::browser_closed(method, "the client was destroyed")));
        }
        for (const auto& session : *sessions) {
            session->mark_ended(Session::End::connection_closed, "the client was destroyed");
        }
    });
}

detail::Pending<json> Connection::call(std::string method, json params, std::string session_id,
                                       std::chrono::milliseconds timeout) {
    detail::Pending<json> completion;
    if (closed_) {
        completion.reject(
            std::make_exception_ptr(ConnectionClosedError::browser_closed(method, close_reason_)));
        return completion;
    }
    if (!session_id.empty()) {
        const auto session = this->session(session_id);
        if (session == nullptr) {
            completion.reject(std::make_exception_ptr(ConnectionClosedError::target_closed(method)));
            return completion;
        }
        if (session->is_detached()) {
            completion.reject(session->ended_error(method));
            return completion;
        }
    }
    const std::int64_t id = next_id_++;
    json message = json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_null() ? json::object() : std::move(params);
    if (!session_id.empty()) {
        message["sessionId"] = session_id;
    }
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    detail::Alarm deadline(timeout, [this, id] { expire(id); });
    pending_.emplace(
        id, PendingCall{std::move(method), std::move(session_id), timeout, completion, std::move(deadline)});
    transport_->send(text);
    return completion;
}

Subscription Connection::on_event(const std::string& method, std::function<void(const json&)> callback) {
    auto& listeners = event_listeners_[method];
    if (listeners == nullptr) {
        listeners = std::make_unique<detail::Listeners<json>>();
    }
    return listeners->add(std::move(callback));
}

Subscription Connection::on_closed(std::function<void(const std::string&)> callback) {
    return closed_listeners_.add(std::move(callback));
}

std::shared_ptr<Session> Connection::add_session(std::string session_id, std::string target_id) {
    auto session = std::make_shared<Session>(weak_from_this(), session_id, std::move(target_id));
    if (closed_) {
        session->mark_ended(Session::End::connection_closed, close_reason_);
    }
    sessions_[std::move(session_id)] = session;
    return session;
}

std::shared_ptr<Session> Connection::session(const std::string& session_id) const {
    const auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second.lock();
}

void Connection::detach_session(const std::string& session_id, const std::string& reason) {
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        return;
    }
    auto session = it->second.lock();
    sessions_.erase(it);
    std::vector<PendingCall> orphans;
    for (auto call = pending_.begin(); call != pending_.end();) {
        if (call->second.session_id == session_id) {
            orphans.push_back(std::move(call->second));
            call = pending_.erase(call);
        } else {
            ++call;
        }
    }
    // Mark first and tell the session's listeners (its page) next, so that a caller resumed by the
    // failure below already sees the tab as closed. From here on `this` may die with any callback
    // or resumption: only locals are used.
    if (session != nullptr) {
        session->end_ = Session::End::target_closed;
        session->end_reason_ = reason;
        session->mark_ended(Session::End::target_closed, reason);
    }
    for (auto& call : orphans) {
        call.deadline.cancel();
        call.completion.reject(
            std::make_exception_ptr(ConnectionClosedError::target_closed(call.method, reason)));
    }
}

void Connection::close() {
    if (closed_) {
        return;
    }
    transport_->close();
    shut_down("the client disconnected");
}

void Connection::on_transport_message(std::string_view text) {
    json message = json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        qWarning("cdp: ignoring a message that is no JSON object");
        return;
    }
    // This runs inside a Qt signal: nothing may escape into the event loop. Listeners guard
    // themselves; this guards the routing against fields of unexpected types.
    try {
        const auto id = message.find("id");
        if (id != message.end() && id->is_number_integer()) {
            handle_reply(id->get<std::int64_t>(), message);
        } else {
            handle_event(message);
        }
    } catch (const std::exception& error) {
        qWarning("cdp: could not route a message: %s", error.what());
    }
}

void Connection::on_transport_closed(std::string reason) {
    shut_down(std::move(reason));
}

void Connection::handle_reply(std::int64_t id, const json& message) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
        return;  // the call timed out earlier; its late reply has nobody to go to
    }
    // Out of the map before completing: the resumed caller may send, close or destroy us.
    PendingCall call = std::move(it->second);
    pending_.erase(it);
    call.deadline.cancel();
    const auto error = message.find("error");
    if (error != message.end()) {
        call.completion.reject(protocol_error(call.method, *error));
        return;
    }
    const auto result = message.find("result");
    call.completion.resolve(result != message.end() ? *result : json::object());
}

void Connection::handle_event(const json& message) {
    const auto method_it = message.find("method");
    if (method_it == message.end() || !method_it->is_string()) {
        return;
    }
    const std::string method = method_it->get<std::string>();
    static const json empty = json::object();
    const auto params_it = message.find("params");
    const json& params = params_it != message.end() ? *params_it : empty;
    const auto session_it = message.find("sessionId");
    if (session_it != message.end() && session_it->is_string()) {
        const auto session = this->session(session_it->get<std::string>());
        if (session == nullptr) {
            return;
        }
        if (method == "Inspector.detached") {
            detach_session(session->id(), params.value("reason", std::string("the inspector detached")));
            return;
        }
        session->dispatch(method, params);
        return;
    }
    handle_browser_event(method, params);
}

void Connection::handle_browser_event(const std::string& method, const json& params) {
    if (method == "Target.detachedFromTarget") {
        detach_session(params.value("sessionId", std::string()), "the tab was closed or detached");
    } else if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
        const auto target_id = params.value("targetId", std::string());
        const std::string reason =
            method == "Target.targetCrashed" ? "the tab crashed" : "the tab was closed";
        std::vector<std::string> ids;
        for (const auto& [session_id, weak] : sessions_) {
            const auto session = weak.lock();
            if (session != nullptr && session->target_id() == target_id) {
                ids.push_back(session_id);
            }
        }
        const auto alive = weak_from_this();
        for (const auto& session_id : ids) {
            if (alive.expired()) {
                return;
            }
            detach_session(session_id, reason);
        }
        if (alive.expired()) {
            return;
        }
    }
    const auto it = event_listeners_.find(method);
    if (it != event_listeners_.end()) {
        it->second->notify(params);
    }
}

void Connection::expire(std::int64_t id) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
        return;
    }
    PendingCall call = std::move(it->second);
    pending_.erase(it);
    // The alarm that runs this is already out of the queue; destroying it is a no-op.
    call.completion.reject(std::make_exception_ptr(
        TimeoutError("no reply within " + std::to_string(call.timeout.count()) + " ms", call.method)));
}

void Connection::shut_down(std::string reason) {
    if (closed_) {
        return;
    }
    closed_ = true;
    close_reason_ = reason;
    auto self = shared_from_this();  // listeners and resumed callers may drop their references
    std::vector<PendingCall> orphans;
    orphans.reserve(pending_.size());
    for (auto& [id, call] : pending_) {
        orphans.push_back(std::move(call));
    }
    pending_.clear();
    std::vector<std::shared_ptr<Session>> sessions;
    for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) {
            session->end_ = Session::End::connection_closed;
            session->end_reason_ = reason;
            sessions.push_back(std::move(session));
        }
    }
    sessions_.clear();
    // Listeners first (pages mark themselves closed, the owner learns of the loss), then the
    // callers: whoever is resumed by a failure finds every state already updated.
    for (const auto& session : sessions) {
        session->mark_ended(Session::End::connection_closed, reason);
    }
    closed_listeners_.notify(reason);
    for (auto& call : orphans) {
        call.deadline.cancel();
        call.completion.reject(
            std::make_exception_ptr(ConnectionClosedError::browser_closed(call.method, reason)));
    }
}

}  // namespace tallyo::cdp

/*
 * Sends commands as JSON through the transport and sorts what comes back: messages with an integer
 * id settle a waiting call, the others are events for a session or for browser-level listeners.
 * Sessions are held weakly, so their users keep them alive. Settling a call or ending a session
 * can resume code that drops the connection, which is why state is updated first and several
 * methods hold a reference to themselves. One repeating alarm asks the interrupt check while
 * something waits, and shut_down() ends everything once, whichever side closed first.
 */
#include "cdp/connection.h"

#include <iterator>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#include "cdp/errors.h"
#include "cdp/json_text.h"
#include "cdp/session.h"

namespace tallyo::cdp {

using nlohmann::json;

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, since other methods call shared_from_this().
std::shared_ptr<Connection> Connection::create(std::unique_ptr<Transport> transport) {
    return std::shared_ptr<Connection>(new Connection(std::move(transport)));
}

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
    transport_->set_sink(this);
    // A transport that is already closed makes the connection start out closed, so calls are
    // refused with this reason instead of waiting for their time-outs.
    if (!transport_->is_open()) {
        closed_ = true;
        close_reason_ = "the transport was closed before use";
    }
}

Connection::~Connection() {
    // The sink is removed before closing, so that the close cannot call back into shut_down(),
    // where shared_from_this() would throw during destruction.
    transport_->set_sink(nullptr);
    transport_->close();
    closed_ = true;
    // Waiters and detach listeners are told from the event loop, not from inside a destructor
    // whose caller may be in the middle of something. A session whose connection is gone already
    // counts as detached meanwhile.
    auto sessions = std::make_shared<std::vector<std::shared_ptr<Session>>>();
    for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) {
            sessions->push_back(std::move(session));
        }
    }
    auto orphans =
        std::make_shared<std::vector<std::pair<std::string, detail::Pending<json>>>>(calls_.release());
    if (sessions->empty() && orphans->empty()) {
        return;
    }
    // The lambda owns both lists and does not capture `this`, which is gone by the time it runs.
    // The strong references keep the sessions alive until then.
    QTimer::singleShot(0, QCoreApplication::instance(), [orphans, sessions] {
        for (auto& [method, completion] : *orphans) {
            completion.reject(std::make_exception_ptr(
                ConnectionClosedError::browser_closed(method, "the client was destroyed")));
        }
        for (const auto& session : *sessions) {
            session->finish(Session::End::connection_closed, "the client was destroyed");
        }
    });
}

detail::Pending<json> Connection::call(std::string method, json params, std::string session_id,
                                       std::chrono::milliseconds timeout) {
    if (!session_id.empty()) {
        const auto session = this->session(session_id);
        // A missing session has two causes: shut_down() cleared the map, or this one session
        // ended. closed_ tells them apart and so picks the error the caller sees.
        if (session == nullptr) {
            detail::Pending<json> refused;
            refused.reject(closed_ ? std::make_exception_ptr(
                                         ConnectionClosedError::browser_closed(method, close_reason_))
                                   : std::make_exception_ptr(ConnectionClosedError::target_closed(method)));
            return refused;
        }
        return session->call(std::move(method), std::move(params), timeout);
    }
    if (closed_) {
        detail::Pending<json> refused;
        refused.reject(std::make_exception_ptr(ConnectionClosedError::browser_closed(method, close_reason_)));
        return refused;
    }
    // The call is registered before it is sent, so a reply or a close that arrives during the send
    // finds it in the table.
    const std::int64_t id = next_call_id();
    auto completion = calls_.add(id, method, timeout);
    send_command(id, method, std::move(params), std::string());
    return completion;
}

// Null params are sent as an empty object. For example, id 7 with method "Page.enable", null
// params and no session gives {"id":7,"method":"Page.enable","params":{}}.
void Connection::send_command(std::int64_t id, const std::string& method, json params,
                              const std::string& session_id) {
    json message = json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_null() ? json::object() : std::move(params);
    if (!session_id.empty()) {
        message["sessionId"] = session_id;
    }
    arm_interrupt();
    // With the `replace` handler, invalid UTF-8 in a parameter becomes the replacement character;
    // the default handler would throw from dump().
    transport_->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

Subscription Connection::on_event(const std::string& method, std::function<void(const json&)> callback) {
    // The entry is made on first use and stays in the map after its subscribers have gone.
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
    // On a closed connection the session is ended at once and never registered, so the caller gets
    // an object that has already finished rather than nullptr.
    if (closed_) {
        session->finish(Session::End::connection_closed, close_reason_);
        return session;
    }
    sessions_[std::move(session_id)] = session;
    return session;
}

// Gives nullptr both for an unknown id and for an entry whose session object has been destroyed,
// as the map does not own sessions.
std::shared_ptr<Session> Connection::session(const std::string& session_id) const {
    const auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second.lock();
}

void Connection::detach_session(const std::string& session_id, const std::string& reason) {
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        return;
    }
    // The local reference keeps the session alive through finish(), and erasing the entry first
    // makes lookups during finish() miss it. A second detach for the same id finds no entry and
    // does nothing.
    auto session = it->second.lock();
    sessions_.erase(it);
    // From here on `this` may die with any callback or resumption: only locals are used.
    if (session != nullptr) {
        session->finish(Session::End::target_closed, reason);
    }
}

void Connection::set_interrupt_check(InterruptCheck check) {
    interrupt_check_ = std::move(check);
    arm_interrupt();
}

Subscription Connection::on_interrupt(std::function<void(const std::exception_ptr&)> abort) {
    auto subscription = interrupt_listeners_.add(std::move(abort));
    arm_interrupt();
    return subscription;
}

bool Connection::has_waits() const {
    // Interrupt listeners count as waits too: a navigation or pause may have no call pending and
    // still needs the check to be asked.
    if (!calls_.empty() || !interrupt_listeners_.empty()) {
        return true;
    }
    for (const auto& [id, weak] : sessions_) {
        const auto session = weak.lock();
        if (session != nullptr && session->has_calls()) {
            return true;
        }
    }
    return false;
}

void Connection::arm_interrupt() {
    // At most one poll is scheduled at a time, so this can be called freely, as send_command()
    // does for every command.
    if (!interrupt_check_ || interrupt_armed_ || closed_) {
        return;
    }
    interrupt_armed_ = true;
    // The alarm dies with this connection, so `this` is alive whenever it fires.
    interrupt_alarm_ = detail::Alarm(kInterruptPoll, [this] { poll_interrupt(); });
}

void Connection::poll_interrupt() {
    // Cleared first because this alarm has fired; left set, it would make arm_interrupt() return
    // early and the polling would stop for good.
    interrupt_armed_ = false;
    // Asked only while something waits; the next call or wait arms the poll again.
    if (closed_ || !has_waits()) {
        return;
    }
    const std::exception_ptr error = detail::run_interrupt_check(interrupt_check_);
    if (error == nullptr) {
        arm_interrupt();
        return;
    }
    // Keeps the connection alive while callers resume, since one of them may drop the last outside
    // reference and the code below still uses members.
    auto self = shared_from_this();
    // Everything is taken out before anyone is resumed: a resumed caller finds every wait ended.
    auto interrupted = calls_.release();
    for (const auto& [id, weak] : sessions_) {
        if (const auto session = weak.lock()) {
            auto calls = session->release_calls();
            std::move(calls.begin(), calls.end(), std::back_inserter(interrupted));
        }
    }
    for (auto& [method, completion] : interrupted) {
        completion.reject(error);
    }
    interrupt_listeners_.notify(error);
    // Whatever waits from now on is asked again at the next poll.
    arm_interrupt();
}

void Connection::close() {
    if (closed_) {
        return;
    }
    // If the transport reports its end from inside close(), that reason is the one kept and the
    // shut_down() below returns at once.
    transport_->close();
    shut_down("the client disconnected");
}

void Connection::on_transport_message(std::string_view text) {
    json message = parse_browser_json(text);
    if (message.is_discarded() || !message.is_object()) {
        route_unreadable(text);
        return;
    }
    // This runs inside a Qt signal: nothing may escape into the event loop. Listeners guard
    // themselves; this guards the routing against fields of unexpected types.
    try {
        const auto id = message.find("id");
        // An integer id marks a reply. Anything else is treated as an event, which handle_event()
        // ignores unless it has a string `method`.
        if (id != message.end() && id->is_number_integer()) {
            route_reply(id->get<std::int64_t>(), message);
        } else {
            handle_event(message);
        }
    } catch (const std::exception& error) {
        qWarning("cdp: could not route a message: %s", error.what());
    }
}

void Connection::route_reply(std::int64_t id, const json& message) {
    const auto session_id = message.find("sessionId");
    if (session_id != message.end() && session_id->is_string()) {
        // A reply that names a session is offered to that session alone; if it is gone, the reply
        // is dropped and not tried on the browser's calls.
        if (const auto session = this->session(session_id->get<std::string>())) {
            session->settle_reply(id, message);
        }
        return;  // a session that ended failed its calls already
    }
    if (calls_.settle(id, message)) {
        return;
    }
    // A reply that does not name its session: whichever session waits for that id.
    for (const auto& [name, weak] : sessions_) {
        const auto session = weak.lock();
        // Ids come from the connection's one counter, so at most one session can match. Returning
        // right after a match matters: the resumed caller may have changed sessions_, and the loop
        // must not go on.
        if (session != nullptr && session->settle_reply(id, message)) {
            return;
        }
    }
    // Otherwise the call timed out earlier; its late reply has nobody to go to.
}

void Connection::route_unreadable(std::string_view text) {
    // The call a broken reply belongs to fails now rather than at its time-out.
    const std::optional<std::int64_t> id = detail::find_message_id(text);
    if (!id) {
        qWarning("cdp: dropping a message that is no JSON object and names no call (%zu bytes)", text.size());
        return;
    }
    auto self = shared_from_this();
    const std::size_t size = text.size();
    const auto error_for = [size](const std::string& method) {
        return std::make_exception_ptr(
            Error("the reply could not be read as JSON (" + std::to_string(size) + " bytes)", method));
    };
    // The browser's own calls are tried first, then each session, in the same order as for a
    // readable reply without a session id.
    if (calls_.fail(*id, error_for)) {
        return;
    }
    for (const auto& [name, weak] : sessions_) {
        const auto session = weak.lock();
        if (session != nullptr && session->fail_call(*id, error_for)) {
            return;
        }
    }
    qWarning("cdp: dropping an unreadable reply to call %lld, which no longer waits",
             static_cast<long long>(*id));
}

void Connection::on_transport_closed(std::string reason) {
    shut_down(std::move(reason));
}

void Connection::handle_event(const json& message) {
    const auto method_it = message.find("method");
    if (method_it == message.end() || !method_it->is_string()) {
        return;
    }
    const std::string method = method_it->get<std::string>();
    static const json empty = json::object();
    const auto params_it = message.find("params");
    // A reference into `message`, which on_transport_message() holds until routing is over, so it
    // stays valid even if a callback drops the connection.
    const json& params = params_it != message.end() ? *params_it : empty;
    const auto session_it = message.find("sessionId");
    if (session_it != message.end() && session_it->is_string()) {
        const auto session = this->session(session_it->get<std::string>());
        // Events for a session that has ended are dropped here and do not reach the browser-level
        // listeners.
        if (session == nullptr) {
            return;
        }
        if (method == "Inspector.detached") {
            detach_session(session->id(), params.value("reason", std::string("the inspector detached")));
            return;
        }
        if (method == "Target.detachedFromTarget") {
            // A child session (an out-of-process frame) went away.
            detach_session(params.value("sessionId", std::string()), "the frame was closed or detached");
        }
        // The parent session also hears that its child went away. Only locals are used at this
        // point, because the detach above may have released the connection.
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
        // The ids are collected first because detach_session() erases from sessions_, which would
        // break a loop over it. Several sessions can share one target, and each of them is ended.
        std::vector<std::string> ids;
        for (const auto& [session_id, weak] : sessions_) {
            const auto session = weak.lock();
            if (session != nullptr && session->target_id() == target_id) {
                ids.push_back(session_id);
            }
        }
        // A weak reference notices when a resumed caller has released the connection, after which
        // no member may be touched.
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
    // Listeners hear of a closed or crashed tab only after its sessions have ended, so a lookup
    // from the callback no longer finds them.
    const auto it = event_listeners_.find(method);
    if (it != event_listeners_.end()) {
        it->second->notify(params);
    }
}

void Connection::shut_down(std::string reason) {
    if (closed_) {
        return;
    }
    // Set before anyone is told, so a call made from a callback below is refused at once instead
    // of being sent on a dead transport. It also makes a second shutdown return early.
    closed_ = true;
    close_reason_ = reason;
    interrupt_alarm_.cancel();
    interrupt_armed_ = false;
    auto self = shared_from_this();  // listeners and resumed callers may drop their references
    std::vector<std::shared_ptr<Session>> sessions;
    for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) {
            sessions.push_back(std::move(session));
        }
    }
    // The strong references above keep the sessions alive for finish(). With the map empty, calls
    // that still name a session id fail as browser_closed.
    sessions_.clear();
    auto orphans = calls_.release();
    // Sessions first (pages mark themselves closed), then the owner learns of the loss, then the
    // browser-level callers: whoever a failure resumes finds every state already updated.
    for (const auto& session : sessions) {
        session->finish(Session::End::connection_closed, reason);
    }
    closed_listeners_.notify(reason);
    for (auto& [method, completion] : orphans) {
        completion.reject(std::make_exception_ptr(ConnectionClosedError::browser_closed(method, reason)));
    }
}

}  // namespace tallyo::cdp

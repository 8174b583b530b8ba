// A flat DevTools session on one target (a tab): commands and events that carry its session id.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "cdp/call_table.h"
#include "cdp/pending.h"
#include "cdp/subscription.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

class Connection;

// One attached session. It owns its waiting calls; when it ends (its tab closed, it was detached,
// or the connection closed) they all fail at once and new sends are refused with
// ConnectionClosedError.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // How a session ended.
    enum class End { none, target_closed, connection_closed };

    Session(std::weak_ptr<Connection> connection, std::string id, std::string target_id);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends a raw protocol command on this session and gives its result object.
    QCoro::Task<nlohmann::json> send(std::string method, nlohmann::json params = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = kDefaultTimeout);
    // The same without a coroutine frame: the command is on the wire when this returns.
    detail::Pending<nlohmann::json> call(std::string method, nlohmann::json params,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);

    // Listens to one event of this session, by protocol method name ("Network.responseReceived").
    Subscription on(const std::string& method, std::function<void(const nlohmann::json&)> callback);
    // Listens for the end of this session; the callback gets the reason.
    Subscription on_detached(std::function<void(const std::string&)> callback);

    // Detaches from the target (Target.detachFromTarget); the tab stays open.
    QCoro::Task<> detach(std::chrono::milliseconds timeout = kDefaultTimeout);

    // The protocol's session id.
    const std::string& id() const { return id_; }
    // The id of the target (tab) this session is attached to.
    const std::string& target_id() const { return target_id_; }
    // True once the session ended for any reason.
    bool is_detached() const;
    // How the session ended (none while attached).
    End end() const;
    // The error a call on this ended session gets.
    std::exception_ptr ended_error(const std::string& method) const;
    // The connection underneath (nullptr once it is gone).
    std::shared_ptr<Connection> connection() const { return connection_.lock(); }

    // Called by the connection's routing.
    // Hands an event of this session to its listeners.
    void dispatch(const std::string& method, const nlohmann::json& params);
    // Settles the waiting call `id` with its reply; false when no such call waits here.
    bool settle_reply(std::int64_t id, const nlohmann::json& message) { return calls_.settle(id, message); }
    // Fails the waiting call `id` with the error `error_for(method)` makes; false when no such
    // call waits here.
    bool fail_call(std::int64_t id, const std::function<std::exception_ptr(const std::string&)>& error_for) {
        return calls_.fail(id, error_for);
    }
    // Takes every waiting call out unsettled (an interrupt fails them); the session stays attached.
    std::vector<std::pair<std::string, detail::Pending<nlohmann::json>>> release_calls() {
        return calls_.release();
    }
    // True while calls wait for replies.
    bool has_calls() const { return !calls_.empty(); }
    // Ends the session: from here on it is detached, its listeners hear `reason` and then every
    // waiting call fails. Only the first end counts.
    void finish(End end, const std::string& reason);

  private:
    std::weak_ptr<Connection> connection_;
    std::string id_;
    std::string target_id_;
    End end_ = End::none;
    std::string end_reason_;
    detail::CallTable calls_;
    std::unordered_map<std::string, std::unique_ptr<detail::Listeners<nlohmann::json>>> listeners_;
    detail::Listeners<std::string> detached_listeners_;
};

}  // namespace tallyo::cdp

// A flat DevTools session on one target (a tab): commands and events that carry its session id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "cdp/pending.h"
#include "cdp/subscription.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

class Connection;

// One attached session. A detached session (its tab closed, it was detached, or the connection
// closed) refuses new sends with ConnectionClosedError.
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

  private:
    friend class Connection;
    void dispatch(const std::string& method, const nlohmann::json& params);
    void mark_ended(End end, const std::string& reason);

    std::weak_ptr<Connection> connection_;
    std::string id_;
    std::string target_id_;
    End end_ = End::none;
    bool end_notified_ = false;
    std::string end_reason_;
    std::unordered_map<std::string, std::unique_ptr<detail::Listeners<nlohmann::json>>> listeners_;
    detail::Listeners<std::string> detached_listeners_;
};

}  // namespace tallyo::cdp

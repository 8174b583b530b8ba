// The DevTools connection: command ids, pending calls with their labels and deadlines, and the
// routing of replies by id and of events by session id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "cdp/alarm.h"
#include "cdp/pending.h"
#include "cdp/subscription.h"
#include "cdp/transport.h"

namespace tallyo::cdp {

class Session;

// Owns the transport and everything in flight on it. When the transport closes, every pending
// call of the connection and of its sessions fails at once with ConnectionClosedError, and later
// calls fail immediately.
class Connection : public TransportSink, public std::enable_shared_from_this<Connection> {
  public:
    // Takes over an open transport.
    static std::shared_ptr<Connection> create(std::unique_ptr<Transport> transport);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `method` with `params` (on the flat session `session_id`, or the browser when empty)
    // and gives the awaitable result object. Fails with cdp::Error for a protocol error,
    // TimeoutError after `timeout`, ConnectionClosedError when the connection or session is gone.
    detail::Pending<nlohmann::json> call(std::string method, nlohmann::json params, std::string session_id,
                                         std::chrono::milliseconds timeout);

    // Listens to one browser-level event (a message without a session id).
    Subscription on_event(const std::string& method, std::function<void(const nlohmann::json&)> callback);
    // Listens for the end of the connection; the callback gets the reason.
    Subscription on_closed(std::function<void(const std::string&)> callback);

    // Registers a flat session that Chrome attached (Target.attachToTarget with flatten).
    std::shared_ptr<Session> add_session(std::string session_id, std::string target_id);
    // The live session with that id, or nullptr.
    std::shared_ptr<Session> session(const std::string& session_id) const;
    // Marks a session detached: its pending calls fail with "Target closed" and it refuses sends.
    void detach_session(const std::string& session_id, const std::string& reason);

    // Closes the transport and fails everything pending. Chrome itself keeps running.
    void close();
    // True once the transport closed or close() was called.
    bool is_closed() const { return closed_; }
    // Why the connection closed; empty while it is open.
    const std::string& close_reason() const { return close_reason_; }

    void on_transport_message(std::string_view text) override;
    void on_transport_closed(std::string reason) override;

  private:
    struct PendingCall {
        std::string method;
        std::string session_id;
        std::chrono::milliseconds timeout;
        detail::Pending<nlohmann::json> completion;
        detail::Alarm deadline;
    };

    explicit Connection(std::unique_ptr<Transport> transport);
    void handle_reply(std::int64_t id, const nlohmann::json& message);
    void handle_event(const nlohmann::json& message);
    void handle_browser_event(const std::string& method, const nlohmann::json& params);
    void expire(std::int64_t id);
    void shut_down(std::string reason);

    std::unique_ptr<Transport> transport_;
    std::int64_t next_id_ = 1;
    std::unordered_map<std::int64_t, PendingCall> pending_;
    std::unordered_map<std::string, std::weak_ptr<Session>> sessions_;
    std::unordered_map<std::string, std::unique_ptr<detail::Listeners<nlohmann::json>>> event_listeners_;
    detail::Listeners<std::string> closed_listeners_;
    bool closed_ = false;
    std::string close_reason_;
};

}  // namespace tallyo::cdp

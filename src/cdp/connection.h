// The DevTools connection: command ids, the browser's own pending calls, the routing of replies
// and events to the sessions they name, and the interrupt check every wait asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "cdp/alarm.h"
#include "cdp/call_table.h"
#include "cdp/interrupt.h"
#include "cdp/pending.h"
#include "cdp/subscription.h"
#include "cdp/transport.h"

namespace tallyo::cdp {

class Session;

// Owns the transport. Browser-level calls wait here, session calls in their sessions. When the
// transport closes, every session ends and every pending call fails at once with
// ConnectionClosedError; later calls fail immediately.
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
    // Ends a session: its pending calls fail with "Target closed" and it refuses sends.
    void detach_session(const std::string& session_id, const std::string& reason);

    // The check every wait on this connection asks at least every kInterruptPoll (none: waits
    // run to their time-outs). What it throws ends every waiting call, unchanged.
    void set_interrupt_check(InterruptCheck check);
    // Listens for an interrupt while the returned handle lives: a wait of the client's own (a
    // navigation, a pause) is aborted with the exception the check threw.
    Subscription on_interrupt(std::function<void(const std::exception_ptr&)> abort);

    // Closes the transport and fails everything pending. Chrome itself keeps running.
    void close();
    // True once the transport closed or close() was called.
    bool is_closed() const { return closed_; }
    // Why the connection closed; empty while it is open.
    const std::string& close_reason() const { return close_reason_; }

    // Used by sessions: a fresh command id, and sending a command under it.
    std::int64_t next_call_id() { return next_id_++; }
    void send_command(std::int64_t id, const std::string& method, nlohmann::json params,
                      const std::string& session_id);

    void on_transport_message(std::string_view text) override;
    void on_transport_closed(std::string reason) override;

  private:
    explicit Connection(std::unique_ptr<Transport> transport);
    void route_reply(std::int64_t id, const nlohmann::json& message);
    void route_unreadable(std::string_view text);
    void handle_event(const nlohmann::json& message);
    void handle_browser_event(const std::string& method, const nlohmann::json& params);
    void shut_down(std::string reason);
    bool has_waits() const;
    void arm_interrupt();
    void poll_interrupt();

    std::unique_ptr<Transport> transport_;
    std::int64_t next_id_ = 1;
    detail::CallTable calls_;
    std::unordered_map<std::string, std::weak_ptr<Session>> sessions_;
    std::unordered_map<std::string, std::unique_ptr<detail::Listeners<nlohmann::json>>> event_listeners_;
    detail::Listeners<std::string> closed_listeners_;
    InterruptCheck interrupt_check_;
    detail::Listeners<std::exception_ptr> interrupt_listeners_;
    detail::Alarm interrupt_alarm_;
    bool interrupt_armed_ = false;
    bool closed_ = false;
    std::string close_reason_;
};

}  // namespace tallyo::cdp

// A connection to a running Chrome: its contexts and tabs, and whether it is still there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include "cdp/interrupt.h"
#include "cdp/pending.h"
#include "cdp/subscription.h"
#include "cdp/timeouts.h"
#include "cdp/transport.h"

namespace tallyo::cdp {

class BrowserContext;
class Connection;
class Page;

// The browser side of one DevTools connection. Closing it closes the WebSocket only: Chrome keeps
// running. Hold it by shared_ptr; contexts and tabs refer back to it weakly.
class Browser : public std::enable_shared_from_this<Browser> {
  public:
    // Connects by the DevTools HTTP endpoint ("http://127.0.0.1:9222": asks /json/version for the
    // WebSocket address) or directly by a "ws://" address. Throws cdp::Error when Chrome is not
    // there and TimeoutError when it does not answer in time. `check` is asked while connecting
    // and stays the connection's interrupt check (see set_interrupt_check()).
    static QCoro::Task<std::shared_ptr<Browser>> connect(QString endpoint,
                                                         std::chrono::milliseconds timeout = kConnectTimeout,
                                                         InterruptCheck check = {});
    // Connects over an already open transport.
    static QCoro::Task<std::shared_ptr<Browser>> connect_over(
        std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout = kConnectTimeout,
        InterruptCheck check = {});
    explicit Browser(std::shared_ptr<Connection> connection);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // True while the connection is open.
    bool is_connected() const;
    // Closes the WebSocket; pending and later calls fail with "Browser has been closed".
    void disconnect();
    // Every wait on this connection (each call's reply, navigations, clicks, loading waits) asks
    // `check` at least every kInterruptPoll and ends with whatever it throws, unchanged.
    void set_interrupt_check(InterruptCheck check);
    // Listens for the loss of the connection (either side); the callback gets the reason.
    Subscription on_disconnected(std::function<void(const std::string&)> callback);

    // Chrome's default context (the profile's own).
    std::shared_ptr<BrowserContext> default_context() const { return default_context_; }
    // The default context first, then every context made with new_context().
    QCoro::Task<std::vector<std::shared_ptr<BrowserContext>>> contexts(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // Makes a fresh, isolated context (Target.createBrowserContext).
    QCoro::Task<std::shared_ptr<BrowserContext>> new_context(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // Browser.getVersion: product, protocol and user-agent.
    QCoro::Task<nlohmann::json> version(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Sends a raw browser-level protocol command.
    QCoro::Task<nlohmann::json> send(std::string method, nlohmann::json params = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = kDefaultTimeout);

    // The targets Chrome lists (Target.getTargets), as the protocol's targetInfo records.
    QCoro::Task<std::vector<nlohmann::json>> targets(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The attached tab for a target. Every tab of the browser is attached as it appears (popups,
    // tabs opened by the browser or the user included); this waits for that when it has not
    // happened yet.
    QCoro::Task<std::shared_ptr<Page>> page_for_target(nlohmann::json target_info,
                                                       std::shared_ptr<BrowserContext> context,
                                                       std::chrono::milliseconds timeout = kDefaultTimeout);
    // Whether a target's context is `context` (the default context owns every context id that
    // was not made explicitly).
    bool belongs_to(const nlohmann::json& target_info, const BrowserContext& context) const;
    // True for a tab this client saw closing; Chrome may still list it for a moment.
    bool is_closing(const std::string& target_id) const;
    // Forgets a context after it was disposed.
    void forget_context(const std::string& id);
    // The connection underneath (for raw use and tests).
    std::shared_ptr<Connection> connection() const { return connection_; }

  private:
    QCoro::Task<> initialize(std::chrono::milliseconds timeout);
    void handle_target_info_changed(const nlohmann::json& params);
    void handle_attached(const nlohmann::json& params);
    void forget_closed_pages();
    // The context a target belongs to, by its browserContextId.
    std::shared_ptr<BrowserContext> context_for(const nlohmann::json& target_info);

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<BrowserContext> default_context_;
    std::unordered_map<std::string, std::shared_ptr<BrowserContext>> contexts_;
    // Every attached tab while it lives: the client holds them so that their traffic is seen
    // whether or not a caller holds one.
    std::unordered_map<std::string, std::shared_ptr<Page>> pages_;
    // Callers waiting for a target's tab to be attached.
    std::unordered_multimap<std::string, detail::Pending<detail::Done>> attach_waiters_;
    // Tabs seen closing, which Chrome may list for a moment longer.
    std::unordered_set<std::string> closed_targets_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace tallyo::cdp

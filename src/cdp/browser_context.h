// A browser context: Chrome's default one (the profile's cookies) or one made by this client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "cdp/network_events.h"
#include "cdp/subscription.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

class Browser;
class Page;

// The tabs of one context, and the network events of every tab of it (the client attaches each
// tab as it appears: its own, popups, tabs the browser or the user opened).
class BrowserContext : public std::enable_shared_from_this<BrowserContext> {
  public:
    // Made by Browser; `id` is empty for the default context until Chrome names it.
    BrowserContext(std::weak_ptr<Browser> browser, std::string id, bool is_default);
    BrowserContext(const BrowserContext&) = delete;
    BrowserContext& operator=(const BrowserContext&) = delete;

    // Chrome's id of the context (may be empty for the default context).
    const std::string& id() const { return id_; }
    // True for Chrome's default context.
    bool is_default() const { return default_; }

    // The context's open tabs (targets of type "page"), attached; tabs already attached are reused.
    QCoro::Task<std::vector<std::shared_ptr<Page>>> pages(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // Opens a new tab on about:blank and attaches to it.
    QCoro::Task<std::shared_ptr<Page>> new_page(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Disposes a context this client made, with its tabs; the default context cannot be closed.
    QCoro::Task<> close(std::chrono::milliseconds timeout = kDefaultTimeout);

    // Network events of every tab of this context, out-of-process frames included.
    Subscription on_request(std::function<void(const RequestEvent&)> callback);
    Subscription on_response(std::function<void(const ResponseEvent&)> callback);
    Subscription on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback);
    Subscription on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback);

    // Passes a tab's event on to the context's listeners (called by Page).
    void emit_request(const RequestEvent& event) const { request_listeners_.notify(event); }
    void emit_response(const ResponseEvent& event) const { response_listeners_.notify(event); }
    void emit_loading_finished(const LoadingFinishedEvent& event) const { finished_listeners_.notify(event); }
    void emit_loading_failed(const LoadingFailedEvent& event) const { failed_listeners_.notify(event); }
    // Learns the default context's id from a target's info.
    void set_id(std::string id) { id_ = std::move(id); }

  private:
    std::weak_ptr<Browser> browser_;
    std::string id_;
    bool default_ = false;
    detail::Listeners<RequestEvent> request_listeners_;
    detail::Listeners<ResponseEvent> response_listeners_;
    detail::Listeners<LoadingFinishedEvent> finished_listeners_;
    detail::Listeners<LoadingFailedEvent> failed_listeners_;
};

}  // namespace tallyo::cdp

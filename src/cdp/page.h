// One tab: the façade over its roles (the navigation watch, the resident isolated world, network
// tracking, input) with the operations the engine uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "cdp/held_functions.h"
#include "cdp/network_events.h"
#include "cdp/network_tracker.h"
#include "cdp/pending.h"
#include "cdp/pointer_input.h"
#include "cdp/resident_world.h"
#include "cdp/subscription.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

class Browser;
class BrowserContext;
class Session;

// A tab attached through a flat session. Every operation is a coroutine with a time-out; on a
// closed tab every operation fails with ConnectionClosedError ("Target closed", or "Browser has
// been closed" when the connection is gone). Hold it by shared_ptr; operations keep it alive.
class Page : public std::enable_shared_from_this<Page> {
  public:
    // Made by Browser and BrowserContext; use BrowserContext::new_page() or pages().
    Page(std::weak_ptr<Browser> browser, std::weak_ptr<BrowserContext> context,
         std::shared_ptr<Session> session, std::string target_id, std::string url);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Navigates and waits for DOMContentLoaded of that very navigation. A navigation the browser
    // refuses (Page.navigate's errorText) is a cdp::Error; running out of time a TimeoutError.
    QCoro::Task<> goto_url(std::string url, std::chrono::milliseconds timeout = kNavigationTimeout);

    // Calls a page script, `function_source` being a function of one argument, with `arg` and
    // gives its JSON value (awaiting a returned promise; undefined gives null). A throw or a
    // rejection is an EvaluationError with the page's message.
    QCoro::Task<nlohmann::json> evaluate(std::string function_source, nlohmann::json arg = nullptr,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);
    // Like evaluate(), but in an isolated world of the tab's document where the function stays
    // defined under `name` until the document goes: later calls skip compiling it and run on
    // warm code, and the page's own scripts can neither see it nor alter what it relies on
    // (built-ins, globals). Once called, the function is made as each later document of the tab
    // begins, so that a document's first call sends no source. `function_source` must stay the
    // same for one `name`.
    QCoro::Task<nlohmann::json> call_resident(std::string name, std::string function_source,
                                              nlohmann::json arg = nullptr,
                                              std::chrono::milliseconds timeout = kDefaultTimeout);
    // Like evaluate(), in the main world, but the function is made once per document and held
    // by the protocol, not by any global of the page: later calls in the document send only the
    // argument. State the function keeps lasts as long as the document. `function_source` must
    // stay the same for one `name`.
    QCoro::Task<nlohmann::json> call_held(std::string name, std::string function_source,
                                          nlohmann::json arg = nullptr,
                                          std::chrono::milliseconds timeout = kDefaultTimeout);
    // Calls `function_source` as fn(element, arg) on the index-th match of `selector`; a missing
    // element is a cdp::Error.
    QCoro::Task<nlohmann::json> evaluate_on(std::string selector, int index, std::string function_source,
                                            nlohmann::json arg = nullptr,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);

    // The number of elements matching a CSS selector.
    QCoro::Task<int> count(std::string selector, std::chrono::milliseconds timeout = kDefaultTimeout);
    // The inner text of the index-th match of `selector`; nullopt when there is no such element.
    QCoro::Task<std::optional<std::string>> text(std::string selector, int index = 0,
                                                 std::chrono::milliseconds timeout = kDefaultTimeout);
    // Brings the index-th match of `selector` into view and clicks its visible centre with the
    // mouse. Waits for it to exist, be visible and not be covered; TimeoutError when it does not
    // within `timeout`.
    QCoro::Task<> click(std::string selector, int index = 0,
                        std::chrono::milliseconds timeout = kClickTimeout);
    // Clicks at a point of the viewport (CSS pixels).
    QCoro::Task<> click_at(double x, double y, std::chrono::milliseconds timeout = kDefaultTimeout);
    // Turns the mouse wheel at the viewport's centre by (dx, dy) pixels (positive dy scrolls down).
    QCoro::Task<> mouse_wheel(double dx, double dy, std::chrono::milliseconds timeout = kDefaultTimeout);
    // Waits `duration`; fails early with ConnectionClosedError when the tab closes meanwhile.
    QCoro::Task<> wait_for_timeout(std::chrono::milliseconds duration);

    // The tab's current address, as the browser knows it.
    QCoro::Task<std::string> url(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The last address seen in the browser's target notices, without asking.
    const std::string& last_known_url() const { return url_; }
    // A PNG of the whole document, beyond the viewport.
    QCoro::Task<QByteArray> screenshot_full_page(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The document's HTML (doctype and document element).
    QCoro::Task<std::string> content(std::chrono::milliseconds timeout = kDefaultTimeout);

    // True once the tab closed, its session ended or the connection was lost.
    bool is_closed() const;
    // Closes the tab (Target.closeTarget). Closing a closed tab does nothing.
    QCoro::Task<> close(std::chrono::milliseconds timeout = kDefaultTimeout);

    // Sends a raw protocol command on the tab's own session ("Network.setBlockedURLs", ...).
    QCoro::Task<nlohmann::json> send(std::string method, nlohmann::json params = nlohmann::json::object(),
                                     std::chrono::milliseconds timeout = kDefaultTimeout);
    // Opens a further raw protocol session on this tab; detach it or let the tab close.
    QCoro::Task<std::shared_ptr<Session>> new_session(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The tab's own session.
    std::shared_ptr<Session> session() const { return session_; }
    // The tab's target id.
    const std::string& target_id() const { return target_id_; }
    // The context the tab belongs to (nullptr once that is gone).
    std::shared_ptr<BrowserContext> context() const { return context_.lock(); }

    // Network events of this tab and of its out-of-process frames (Network is enabled for every
    // tab and frame as it attaches, before it runs).
    Subscription on_request(std::function<void(const RequestEvent&)> callback);
    Subscription on_response(std::function<void(const ResponseEvent&)> callback);
    Subscription on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback);
    Subscription on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback);
    // Called once when the tab closes or the connection is lost, with the reason.
    Subscription on_closed(std::function<void(const std::string&)> callback);

    // Waits until the request's body has fully arrived (Network.loadingFinished); a failed
    // request is a cdp::Error. Remembers the outcome of the last few thousand requests.
    QCoro::Task<> wait_for_loading_finished(std::string request_id,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);
    // The response body's bytes (base64 bodies decoded), once loading finished.
    QCoro::Task<QByteArray> response_body(std::string request_id,
                                          std::chrono::milliseconds timeout = kDefaultTimeout);
    // The response body parsed as JSON; a body that is no JSON is a cdp::Error.
    QCoro::Task<nlohmann::json> response_body_json(std::string request_id,
                                                   std::chrono::milliseconds timeout = kDefaultTimeout);

    // Enables the domains the page operations rely on, attaches the tab's out-of-process frames
    // and lets a tab held at its start run; Browser calls it right after attaching.
    void start(bool waiting_for_debugger);
    // Settles once the domains start() enabled answered (or the tab ended meanwhile).
    detail::Pending<detail::Done> started();
    // Updates the last known address from a browser notice.
    void set_last_known_url(std::string url) { url_ = std::move(url); }

  private:
    void subscribe_events();
    QCoro::Task<> finish_start(detail::Pending<nlohmann::json> page,
                               detail::Pending<nlohmann::json> lifecycle,
                               detail::Pending<nlohmann::json> network);
    void handle_closed(const std::string& reason);
    void check_open(const std::string& operation) const;
    // The browser this tab belongs to, for a browser-level `operation` on an open tab; throws
    // when the tab is closed or the connection is gone.
    std::shared_ptr<Browser> open_browser(const std::string& operation) const;
    std::exception_ptr closed_error(const std::string& operation) const;
    // Awaits `pending` for at most `timeout`, failing early when the tab closes or the
    // connection's interrupt check throws.
    QCoro::Task<> wait_bounded(detail::Pending<detail::Done> pending, std::chrono::milliseconds timeout,
                               std::string operation, std::string timeout_message);
    // Runs `expression` in the main world of an open tab.
    QCoro::Task<nlohmann::json> evaluate_expression(std::string expression,
                                                    std::chrono::milliseconds timeout);

    std::weak_ptr<Browser> browser_;
    std::weak_ptr<BrowserContext> context_;
    std::shared_ptr<Session> session_;
    std::string target_id_;
    std::string url_;
    bool closed_ = false;
    std::string closed_reason_;

    std::optional<QCoro::Task<>> startup_;
    bool started_ = false;
    std::vector<detail::Pending<detail::Done>> start_waiters_;
    std::shared_ptr<detail::NetworkTracker> network_;  // made in start(), when the page is shared
    detail::ResidentWorld resident_;
    detail::HeldFunctions held_;
    detail::PointerInput input_;
    std::vector<Subscription> session_subscriptions_;
    detail::Listeners<std::string> closed_listeners_;
    detail::Listeners<std::string, std::string, std::string> lifecycle_listeners_;  // (name, loader, frame)
};

}  // namespace tallyo::cdp

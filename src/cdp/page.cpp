/*
 * Drives one browser tab over its own protocol session: it loads addresses, runs scripts, takes
 * screenshots and closes the tab. start() subscribes to the session's events, sends the enabling
 * commands and leaves finish_start() to release whoever waits on started(). An operation such as
 * goto_url() checks that the tab is open, sends its command and, where the outcome comes as an
 * event, hands a pending result to wait_bounded(), which races it against a deadline, the tab's
 * closing and an interrupt. A detached session and close() both lead to handle_closed(), which
 * records the closed state once and tells the listeners.
 */
#include "cdp/page.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cdp/alarm.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/navigation_watch.h"
#include "cdp/page_scripts.h"
#include "cdp/runtime_eval.h"
#include "cdp/session.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

std::string ms_text(milliseconds value) {
    return std::to_string(value.count()) + " ms";
}

}  // namespace

// Browser and context are held weakly, so the tab does not by itself keep either alive. The
// helpers are given session_ and target_id_, not the parameters, which are moved from by then;
// this relies on both members being declared ahead of resident_, held_ and input_.
Page::Page(std::weak_ptr<Browser> browser, std::weak_ptr<BrowserContext> context,
           std::shared_ptr<Session> session, std::string target_id, std::string url)
    : browser_(std::move(browser)),
      context_(std::move(context)),
      session_(std::move(session)),
      target_id_(std::move(target_id)),
      url_(std::move(url)),
      resident_(session_, target_id_),
      held_(session_),
      input_(session_) {}

Page::~Page() {
    // Leave the tab open but stop its events from coming to a dead listener.
    if (session_ != nullptr && !session_->is_detached()) {
        // With the browser object gone there is no connection to send through, so the detach is
        // skipped.
        if (const auto browser = browser_.lock()) {
            json params = json::object();
            params["sessionId"] = session_->id();
            // Fire and forget: nobody awaits the reply.
            (void)browser->connection()->call("Target.detachFromTarget", std::move(params), std::string(),
                                              kDefaultTimeout);
        }
    }
}

// Needs a page already owned by a shared_ptr: in the constructor weak_from_this() would still be
// empty, and shared_from_this() in finish_start() would throw.
void Page::start(bool waiting_for_debugger) {
    network_ = std::make_shared<detail::NetworkTracker>(target_id_, context_, weak_from_this());
    subscribe_events();
    // Sent at once and handled by Chrome in order: the tab, held at its start, runs only once its
    // network events are on, so that not even its first document goes unseen. Nobody awaits the
    // replies; a tab that closes meanwhile ends the session anyway.
    json lifecycle = json::object();
    lifecycle["enabled"] = true;
    // These three replies are kept for finish_start() to await; start() is a plain function and
    // returns without waiting for them.
    auto page = session_->call("Page.enable", json::object(), kDefaultTimeout);
    auto events = session_->call("Page.setLifecycleEventsEnabled", std::move(lifecycle), kDefaultTimeout);
    auto network = session_->call("Network.enable", json::object(), kDefaultTimeout);
    network_->listen_to(session_);
    if (waiting_for_debugger) {
        (void)session_->call("Runtime.runIfWaitingForDebugger", json::object(), kDefaultTimeout);
        // A tab opened with an address (Target.createTarget, the browser's own new tab) asked for
        // its first document before anyone could listen.
        if (url_.rfind("http://", 0) == 0 || url_.rfind("https://", 0) == 0) {
            network_->report_unseen_first_document(url_);
        }
    }
    // Callers get the tab once its domains are on: Chrome enables some of them asynchronously.
    startup_.emplace(finish_start(std::move(page), std::move(events), std::move(network)));
}

QCoro::Task<> Page::finish_start(detail::Pending<json> page, detail::Pending<json> lifecycle,
                                 detail::Pending<json> network) {
    // The task is stored in startup_, a member of the page it serves, so this reference keeps the
    // page from being destroyed under the suspended coroutine.
    auto self = shared_from_this();
    try {
        // The first failure skips the remaining awaits, yet the code below still runs: started()
        // settles without an error, and a caller meets the closed tab in its next operation.
        co_await page;
        co_await lifecycle;
        co_await network;
    } catch (const Error&) {
        // A tab that ended meanwhile is reported closed to whoever uses it.
    }
    started_ = true;
    // The list is taken out before anyone is resolved, so that a resumed waiter cannot change the
    // vector while it is being walked. started_ is already true by then, so a new call to
    // started() settles at once and adds nothing to the list.
    auto waiters = std::move(start_waiters_);
    start_waiters_.clear();
    for (const auto& waiter : waiters) {
        waiter.resolve({});
    }
}

detail::Pending<detail::Done> Page::started() {
    detail::Pending<detail::Done> done;
    if (started_ || is_closed()) {
        done.resolve({});
    } else {
        // The stored copy and the returned one share their state, so resolving the copy in
        // finish_start() wakes the caller.
        start_waiters_.push_back(done);
    }
    return done;
}

void Page::subscribe_events() {
    // The page owns the session and the session holds these callbacks; a strong pointer in them
    // would form a cycle and keep the page alive for good. Each callback therefore locks the weak
    // pointer and does nothing once the page is gone.
    std::weak_ptr<Page> weak = weak_from_this();
    session_subscriptions_.push_back(session_->on("Page.lifecycleEvent", [weak](const json& params) {
        if (auto page = weak.lock()) {
            const std::string name = params.value("name", std::string());
            const std::string frame = params.value("frameId", std::string());
            // The main frame's id equals the tab's target id, so a child frame's DOMContentLoaded
            // is not taken for the first document. The listeners below get the events of every
            // frame, with the frame id to tell them apart.
            if (name == "DOMContentLoaded" && frame == page->target_id_) {
                page->network_->first_document_loaded();
            }
            page->lifecycle_listeners_.notify(name, params.value("loaderId", std::string()), frame);
        }
    }));
    session_subscriptions_.push_back(session_->on("Page.frameNavigated", [weak](const json& params) {
        const auto page = weak.lock();
        const json frame = params.value("frame", json::object());
        // Only a frame without a parent is the tab's main frame. Its navigation replaces the
        // document in which the resident and held functions were made, so both helpers must hear
        // of it; a child frame's navigation leaves them valid.
        if (page && frame.is_object() && !frame.contains("parentId")) {
            page->resident_.document_replaced();
            page->held_.document_replaced();
        }
    }));
    session_subscriptions_.push_back(session_->on_detached([weak](const std::string& reason) {
        if (auto page = weak.lock()) {
            page->handle_closed(reason);
        }
    }));
}

bool Page::is_closed() const {
    // Either sign is enough: closed_ is set by handle_closed(), while the session may be detached
    // before that callback has run.
    return closed_ || session_->is_detached();
}

std::exception_ptr Page::closed_error(const std::string& operation) const {
    // The session's own error comes first, as it knows how the session ended; closed_reason_
    // serves a tab marked closed whose session is not detached.
    if (session_->is_detached()) {
        return session_->ended_error(operation);
    }
    return std::make_exception_ptr(ConnectionClosedError::target_closed(operation, closed_reason_));
}

void Page::check_open(const std::string& operation) const {
    if (is_closed()) {
        std::rethrow_exception(closed_error(operation));
    }
}

std::shared_ptr<Browser> Page::open_browser(const std::string& operation) const {
    // Checked before the browser is locked, so that a closed tab is reported as such even when the
    // browser is gone too.
    check_open(operation);
    auto browser = browser_.lock();
    if (browser == nullptr) {
        throw ConnectionClosedError::browser_closed(operation);
    }
    return browser;
}

void Page::handle_closed(const std::string& reason) {
    // Both the detach callback and close() come here, in either order; the first reason stays and
    // listeners are notified only once.
    if (closed_) {
        return;
    }
    closed_ = true;
    closed_reason_ = reason;
    // A listener may drop the last outside reference to the page, so this one holds it until the
    // notification is over. The state above is set first, so that listeners already see a closed
    // tab and closed_error() has its reason.
    auto self = shared_from_this();
    if (network_ != nullptr) {
        network_->fail_waits(closed_error("Page.wait_for_loading_finished"));
    }
    closed_listeners_.notify(reason);
}

Subscription Page::on_closed(std::function<void(const std::string&)> callback) {
    return closed_listeners_.add(std::move(callback));
}

// Four outcomes compete for the same pending result: its normal completion, the deadline, the
// tab's closing and the connection's interrupt. The alarm and both subscriptions are locals of the
// coroutine, so they last exactly as long as the wait.
QCoro::Task<> Page::wait_bounded(detail::Pending<detail::Done> pending, milliseconds timeout,
                                 std::string operation, std::string timeout_message) {
    auto self = shared_from_this();
    detail::Alarm deadline(timeout, [pending, operation, timeout_message] {
        pending.fail(TimeoutError(timeout_message, operation));
    });
    std::weak_ptr<Page> weak = self;
    auto closed = on_closed([pending, weak, operation](const std::string&) {
        if (auto page = weak.lock()) {
            pending.reject(page->closed_error(operation));
        }
    });
    Subscription interrupted;
    if (const auto connection = session_->connection()) {
        interrupted =
            connection->on_interrupt([pending](const std::exception_ptr& error) { pending.reject(error); });
    }
    // Tested after subscribing: handle_closed() notifies once, so a tab that closed before
    // on_closed() was called would otherwise leave the wait hanging until its deadline.
    if (is_closed()) {
        pending.reject(closed_error(operation));
    }
    co_await pending;
}

QCoro::Task<> Page::goto_url(std::string url, milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Page.navigate";
    check_open(operation);
    // One deadline covers both the command and the wait for the event. With a timeout of 30000 ms
    // and a reply after 400 ms, the wait gets about 29600 ms, while the message still names the
    // full 30000 ms.
    const auto deadline = Clock::now() + timeout;
    const std::string timeout_message = "navigation to \"" + url + "\" timed out after " + ms_text(timeout);
    // Listening before sending: DOMContentLoaded of a quick document may beat the command's reply.
    auto watch = std::make_shared<detail::NavigationWatch>(target_id_);  // a tab's main frame has its id
    auto lifecycle = lifecycle_listeners_.add(
        [watch](const std::string& name, const std::string& loader_id, const std::string& frame_id) {
            watch->on_lifecycle(name, loader_id, frame_id);
        });

    json params = json::object();
    params["url"] = url;
    json result;
    try {
        result = co_await session_->send(operation, std::move(params), detail::remaining(deadline));
    } catch (const TimeoutError&) {
        // Replaces the command's own time-out error, so the caller reads the address and the whole
        // time allowed, whichever step ran out of time.
        throw TimeoutError(timeout_message, operation);
    }
    const std::string error_text = result.value("errorText", std::string());
    if (!error_text.empty()) {
        throw Error("navigation to \"" + url + "\" failed: " + error_text, operation);
    }
    const std::string loader_id = result.value("loaderId", std::string());
    if (loader_id.empty()) {
        co_return;  // a same-document navigation has no loader and no new DOMContentLoaded
    }
    // Until the reply names the loader, the watch can only collect events. A true result means
    // that this loader's DOMContentLoaded has already arrived, so there is nothing left to wait
    // for.
    if (watch->expect(loader_id)) {
        co_return;
    }
    co_await wait_bounded(watch->done(), detail::remaining(deadline), operation, timeout_message);
}

QCoro::Task<json> Page::evaluate_expression(std::string expression, milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Runtime.evaluate");
    auto awaited = co_await detail::evaluate_expression(session_, std::move(expression), timeout);
    co_return awaited;
}

QCoro::Task<json> Page::evaluate(std::string function_source, json arg, milliseconds timeout) {
    // The argument becomes source text inside the call expression. No reference to the page is
    // taken here, because evaluate_expression() holds one and this method touches no member after
    // its await.
    const std::string argument = detail::argument_source(arg);
    auto awaited = co_await evaluate_expression(detail::call_expression(function_source, argument), timeout);
    co_return awaited;
}

QCoro::Task<json> Page::call_held(std::string name, std::string function_source, json arg,
                                  milliseconds timeout) {
    // held_ is a member, so the page has to outlive the suspended call; call_resident() does the
    // same for resident_.
    auto self = shared_from_this();
    check_open("Page.call_held");
    auto awaited = co_await held_.call(std::move(name), std::move(function_source), std::move(arg), timeout);
    co_return awaited;
}

QCoro::Task<json> Page::call_resident(std::string name, std::string function_source, json arg,
                                      milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Page.call_resident");
    auto awaited =
        co_await resident_.call(std::move(name), std::move(function_source), std::move(arg), timeout);
    co_return awaited;
}

// Waits through wait_bounded() rather than on the alarm alone, so that a closing tab or an
// interrupt ends the pause early. For 500 ms the alarm resolves at 500 and the safety deadline
// would come at 60500.
QCoro::Task<> Page::wait_for_timeout(milliseconds duration) {
    auto self = shared_from_this();
    check_open("Page.wait_for_timeout");
    detail::Pending<detail::Done> elapsed;
    detail::Alarm alarm(duration, [elapsed] { elapsed.resolve({}); });
    // The elapsed alarm wins over the (longer) safety deadline of wait_bounded.
    co_await wait_bounded(elapsed, duration + milliseconds(60000), "Page.wait_for_timeout", "wait overran");
}

QCoro::Task<std::string> Page::url(milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Target.getTargetInfo";
    const auto browser = open_browser(operation);
    json params = json::object();
    params["targetId"] = target_id_;
    json result;
    try {
        result = co_await browser->send(operation, std::move(params), timeout);
    } catch (const Error& error) {
        // Only a protocol error, the browser's own refusal, is read as a vanished tab; time-outs
        // and connection errors pass through unchanged.
        if (error.kind() != ErrorKind::protocol) {
            throw;
        }
        // Chrome no longer knows the target: the tab is gone.
        throw ConnectionClosedError::target_closed(operation, error.message());
    }
    // If the reply carries no address, the last known one is kept. The result also refreshes url_,
    // which last_known_url() gives without asking.
    std::string current = result.value("targetInfo", json::object()).value("url", url_);
    url_ = current;
    // Never co_return a member: QCoro 0.8 moves from an lvalue given to co_return.
    co_return current;
}

QCoro::Task<QByteArray> Page::screenshot_full_page(milliseconds timeout) {
    auto self = shared_from_this();
    check_open("Page.captureScreenshot");
    const auto deadline = Clock::now() + timeout;
    const json metrics =
        co_await session_->send("Page.getLayoutMetrics", json::object(), detail::remaining(deadline));
    // Prefers the size in CSS pixels and falls back to the older field when the browser does not
    // send it.
    json size = metrics.value("cssContentSize", metrics.value("contentSize", json::object()));
    json clip = json::object();
    clip["x"] = 0;
    clip["y"] = 0;
    // Rounded up so that a fractional edge is not cut off, and kept at 1 or more so that an empty
    // document still gives a valid clip: 1200.4 becomes 1201, and 0 becomes 1.
    clip["width"] = std::max(1.0, std::ceil(size.value("width", 1.0)));
    clip["height"] = std::max(1.0, std::ceil(size.value("height", 1.0)));
    clip["scale"] = 1;
    json params = json::object();
    params["format"] = "png";
    params["captureBeyondViewport"] = true;
    params["clip"] = std::move(clip);
    const json shot =
        co_await session_->send("Page.captureScreenshot", std::move(params), detail::remaining(deadline));
    const std::string data = shot.value("data", std::string());
    co_return QByteArray::fromBase64(QByteArray::fromStdString(data));
}

QCoro::Task<std::string> Page::content(milliseconds timeout) {
    const json html = co_await evaluate(detail::page_script("document_html.js"), nullptr, timeout);
    // A result that is no string gives an empty string, not an error.
    co_return html.is_string() ? html.get<std::string>() : std::string();
}

QCoro::Task<> Page::close(milliseconds timeout) {
    auto self = shared_from_this();
    // Returns quietly where other operations throw, which makes a repeated close harmless to the
    // caller.
    if (is_closed()) {
        co_return;
    }
    const auto browser = browser_.lock();
    if (browser == nullptr) {
        co_return;
    }
    json params = json::object();
    params["targetId"] = target_id_;
    co_await browser->send("Target.closeTarget", std::move(params), timeout);
    if (const auto connection = browser->connection()) {
        // Ends the session locally without waiting for the browser's detach notice. If that
        // already runs the detach callback, the handle_closed() below finds closed_ set and
        // returns.
        connection->detach_session(session_->id(), "the tab was closed by the client");
    }
    handle_closed("the tab was closed by the client");
}

QCoro::Task<json> Page::send(std::string method, json params, milliseconds timeout) {
    auto self = shared_from_this();
    check_open(method);
    auto awaited = co_await session_->send(std::move(method), std::move(params), timeout);
    co_return awaited;
}

QCoro::Task<std::shared_ptr<Session>> Page::new_session(milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Target.attachToTarget";
    const auto browser = open_browser(operation);
    json params = json::object();
    params["targetId"] = target_id_;
    // A flat session shares the browser's connection, its messages being told apart by session id;
    // add_session() registers that id there.
    params["flatten"] = true;
    const json result = co_await browser->send(operation, std::move(params), timeout);
    co_return browser->connection()->add_session(result.value("sessionId", std::string()), target_id_);
}

}  // namespace tallyo::cdp

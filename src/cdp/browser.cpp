/*
 * Connects to a running Chrome over DevTools and keeps a table of its open tabs up to date from
 * the events Chrome sends. An HTTP endpoint is first turned into a WebSocket address; the socket
 * then becomes a Connection, and the Browser built on it subscribes to target events before it
 * turns on discovery and auto-attach. Each attach event turns a tab into a Page in pages_ and
 * wakes the callers waiting for it in page_for_target(). Handlers and coroutines use
 * shared_from_this() or weak_from_this(), so a Browser must be owned by a shared_ptr before it is
 * initialized.
 */
#include "cdp/browser.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "cdp/alarm.h"
#include "cdp/browser_context.h"
#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "cdp/timeouts.h"
#include "cdp/websocket_transport.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kConnectLabel = "Browser.connect";

// Qt objects that may be inside one of their own signals when the coroutine ends.
struct DeleteLater {
    // The wait below can resume from inside the reply's finished signal; deleting the reply there
    // directly would destroy an object that is still emitting.
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Asks the HTTP endpoint for the browser's WebSocket address.
QCoro::Task<QUrl> websocket_address(QString endpoint, milliseconds timeout, InterruptCheck check) {
    // Slashes go one at a time, so an endpoint ending in "//" still gets exactly one slash before
    // json/version.
    while (endpoint.endsWith('/')) {
        endpoint.chop(1);
    }
    const std::string shown = endpoint.toStdString();
    // Declared before the reply, so on scope exit the reply is scheduled for deletion first and
    // its manager after it.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager());
    manager->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(endpoint + QStringLiteral("/json/version")));
    // This limit is about inactivity: a reply that trickles in can outlast it. The alarm below
    // bounds the whole wait.
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    // One wait on the reply's own signal: the deadline and the interrupt check end it early.
    detail::Pending<detail::Done> finished;
    // Copies of `finished` share one state, so the signal, the alarm and the interrupt poll can
    // each end the same wait.
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(),
                     [finished] { finished.resolve({}); });
    detail::Alarm deadline(timeout, [finished, shown, timeout] {
        finished.fail(TimeoutError("the DevTools endpoint \"" + shown + "\" did not answer within " +
                                       std::to_string(timeout.count()) + " ms",
                                   kConnectLabel));
    });
    detail::InterruptPoll interrupt(std::move(check),
                                    [finished](std::exception_ptr error) { finished.reject(error); });
    // A reply that finished before the signal was connected will not emit again, so the wait is
    // settled by hand.
    if (reply->isFinished()) {
        finished.resolve({});
    }
    try {
        co_await finished;
    } catch (...) {
        // Whatever ended the wait goes on to the caller unchanged; the request is dropped.
        QObject::disconnect(reply.get(), nullptr, reply.get(), nullptr);
        // abort() emits finished itself, which is why the handler is disconnected first.
        reply->abort();
        throw;
    }
    // An HTTP error status such as 404 ends up here too, not just a failed connection.
    if (reply->error() != QNetworkReply::NoError) {
        throw Error(
            "could not reach the DevTools endpoint \"" + shown + "\": " + reply->errorString().toStdString(),
            kConnectLabel);
    }
    const QByteArray body = reply->readAll();
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object. It
    // leaves the address empty and ends in the same error as an answer without the key.
    const json version = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    const std::string address =
        version.is_object() ? version.value("webSocketDebuggerUrl", std::string()) : std::string();
    if (address.empty()) {
        throw Error("the DevTools endpoint \"" + shown + "\" gave no webSocketDebuggerUrl", kConnectLabel);
    }
    co_return QUrl(QString::fromStdString(address));
}

}  // namespace

QCoro::Task<std::shared_ptr<Browser>> Browser::connect(QString endpoint, milliseconds timeout,
                                                       InterruptCheck check) {
    // One budget covers all steps: with a timeout of 10000 ms and 3000 ms spent on the HTTP
    // lookup, opening the socket gets about 7000 ms and the set-up commands get what is left after
    // that.
    const auto deadline = Clock::now() + timeout;
    QUrl address(endpoint);
    // Any scheme other than ws or wss is treated as an HTTP endpoint to ask.
    if (address.scheme() != QStringLiteral("ws") && address.scheme() != QStringLiteral("wss")) {
        address = co_await websocket_address(endpoint, timeout, check);
    }
    auto transport = co_await WebSocketTransport::open(address, detail::remaining(deadline), check);
    auto awaited = co_await connect_over(std::move(transport), detail::remaining(deadline), std::move(check));
    co_return awaited;
}

QCoro::Task<std::shared_ptr<Browser>> Browser::connect_over(std::unique_ptr<Transport> transport,
                                                            milliseconds timeout, InterruptCheck check) {
    auto browser = std::make_shared<Browser>(Connection::create(std::move(transport)));
    // Set before initialize(), so the set-up commands can be interrupted as well.
    browser->set_interrupt_check(std::move(check));
    co_await browser->initialize(timeout);
    co_return browser;
}

Browser::Browser(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Browser::~Browser() = default;

QCoro::Task<> Browser::initialize(milliseconds timeout) {
    // Keeps the browser alive while the coroutine is suspended, even if the caller lets go of it.
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timeout;
    // The default context starts without an id; context_for() or contexts() fills it in once
    // Chrome has named one.
    default_context_ = std::make_shared<BrowserContext>(weak_from_this(), std::string(), true);
    // The browser owns the connection, which holds these callbacks; a strong pointer in them would
    // form a cycle and neither would be freed.
    std::weak_ptr<Browser> weak = self;
    // All subscriptions come before the two commands, because Chrome may report existing targets
    // ahead of the command's reply.
    subscriptions_.push_back(connection_->on_event("Target.targetInfoChanged", [weak](const json& params) {
        if (auto browser = weak.lock()) {
            browser->handle_target_info_changed(params);
        }
    }));
    subscriptions_.push_back(connection_->on_event("Target.attachedToTarget", [weak](const json& params) {
        if (auto browser = weak.lock()) {
            browser->handle_attached(params);
        }
    }));
    // The event's target id is not read: both events just trigger a sweep for pages that report
    // themselves closed.
    const auto forget = [weak](const json&) {
        if (auto browser = weak.lock()) {
            browser->forget_closed_pages();
        }
    };
    subscriptions_.push_back(connection_->on_event("Target.detachedFromTarget", forget));
    subscriptions_.push_back(connection_->on_event("Target.targetDestroyed", forget));
    json discover = json::object();
    discover["discover"] = true;
    co_await connection_->call("Target.setDiscoverTargets", std::move(discover), std::string(), timeout);
    // Every tab, the ones opened by page scripts, the browser or the user included, is attached as
    // it appears and held before it runs, so that none of its traffic goes unseen.
    json tabs_only = json::array();
    // Chrome applies the first filter entry that matches. A "page" target matches this one and is
    // attached; an "iframe" falls through to the next, which names no type and so excludes
    // everything else.
    tabs_only.push_back(json{{"type", "page"}});
    tabs_only.push_back(json{{"exclude", true}});
    json auto_attach = json::object();
    auto_attach["autoAttach"] = true;
    auto_attach["waitForDebuggerOnStart"] = true;
    // Flat mode carries every session over this one WebSocket, told apart by the sessionId that
    // handle_attached() registers.
    auto_attach["flatten"] = true;
    auto_attach["filter"] = std::move(tabs_only);
    co_await connection_->call("Target.setAutoAttach", std::move(auto_attach), std::string(),
                               detail::remaining(deadline));
}

void Browser::handle_attached(const json& params) {
    const json info = params.value("targetInfo", json::object());
    const std::string session_id = params.value("sessionId", std::string());
    const std::string target_id = info.value("targetId", std::string());
    // Registered even for targets that are not tabs, since resuming and detaching them also goes
    // through a session.
    auto session = connection_->add_session(session_id, target_id);
    if (info.value("type", std::string()) != "page") {
        // Not a tab: let it run and leave it alone.
        if (params.value("waitingForDebugger", false)) {
            (void)session->call("Runtime.runIfWaitingForDebugger", json::object(), kDefaultTimeout);
        }
        (void)session->call("Target.detachFromTarget", json::object(), kDefaultTimeout);
        return;
    }
    forget_closed_pages();
    auto page = std::make_shared<Page>(weak_from_this(), context_for(info), std::move(session), target_id,
                                       info.value("url", std::string()));
    page->start(params.value("waitingForDebugger", false));
    // Must be stored before the waiters are resolved: page_for_target() looks the page up here as
    // soon as it resumes.
    pages_[target_id] = page;
    auto [first, last] = attach_waiters_.equal_range(target_id);
    // Resolving may resume a caller at once, and that caller may change attach_waiters_ and
    // invalidate the iterators. The waiters are therefore copied out and erased first. Two callers
    // waiting for one tab have two entries, and both are woken.
    std::vector<detail::Pending<detail::Done>> waiters;
    for (auto it = first; it != last; ++it) {
        waiters.push_back(it->second);
    }
    attach_waiters_.erase(first, last);
    for (const auto& waiter : waiters) {
        waiter.resolve({});
    }
}

void Browser::forget_closed_pages() {
    // The size is tested before this sweep adds its ids: 512 remembered ids are kept, 513 are all
    // dropped.
    if (closed_targets_.size() > 512) {
        closed_targets_.clear();  // Chrome stops listing a closed tab within moments
    }
    // The predicate also records each id it removes, so is_closing() still knows the tab. A Page
    // that a caller holds outlives its entry here.
    std::erase_if(pages_, [this](const auto& entry) {
        if (!entry.second->is_closed()) {
            return false;
        }
        closed_targets_.insert(entry.first);
        return true;
    });
}

std::shared_ptr<BrowserContext> Browser::context_for(const json& target_info) {
    const std::string id = target_info.value("browserContextId", std::string());
    const auto made = contexts_.find(id);
    if (!id.empty() && made != contexts_.end()) {
        return made->second;
    }
    // The first id that matches no known context is taken as the default's own. If "A" is adopted
    // this way, a later unknown "B" still maps to the default context, whose id stays "A" until
    // contexts() sets the one Chrome reports.
    if (default_context_->id().empty() && !id.empty()) {
        default_context_->set_id(id);
    }
    return default_context_;
}

bool Browser::is_connected() const {
    return !connection_->is_closed();
}

void Browser::disconnect() {
    connection_->close();
}

void Browser::set_interrupt_check(InterruptCheck check) {
    connection_->set_interrupt_check(std::move(check));
}

Subscription Browser::on_disconnected(std::function<void(const std::string&)> callback) {
    return connection_->on_closed(std::move(callback));
}

QCoro::Task<std::vector<std::shared_ptr<BrowserContext>>> Browser::contexts(milliseconds timeout) {
    auto self = shared_from_this();
    const json result = co_await send("Target.getBrowserContexts", json::object(), timeout);
    const std::string default_id = result.value("defaultBrowserContextId", std::string());
    if (!default_id.empty()) {
        default_context_->set_id(default_id);
    }
    std::vector<std::shared_ptr<BrowserContext>> contexts{default_context_};
    for (const auto& id_value : result.value("browserContextIds", json::array())) {
        const std::string id = id_value.get<std::string>();
        if (id == default_id) {
            continue;
        }
        // An unseen id inserts a null entry that is filled just below, so repeated calls return
        // the same object for a context, including one this client did not create.
        auto& context = contexts_[id];
        if (context == nullptr) {
            context = std::make_shared<BrowserContext>(weak_from_this(), id, false);
        }
        contexts.push_back(context);
    }
    co_return contexts;
}

QCoro::Task<std::shared_ptr<BrowserContext>> Browser::new_context(milliseconds timeout) {
    auto self = shared_from_this();
    const json result = co_await send("Target.createBrowserContext", json::object(), timeout);
    const std::string id = result.value("browserContextId", std::string());
    auto context = std::make_shared<BrowserContext>(weak_from_this(), id, false);
    // Registering the id lets context_for() and belongs_to() tell this context's tabs from the
    // default's.
    contexts_[id] = context;
    co_return context;
}

bool Browser::is_closing(const std::string& target_id) const {
    if (closed_targets_.contains(target_id)) {
        return true;
    }
    // Covers a page that has closed but has not been swept yet; an unknown target counts as not
    // closing.
    const auto it = pages_.find(target_id);
    return it != pages_.end() && it->second->is_closed();
}

void Browser::forget_context(const std::string& id) {
    contexts_.erase(id);
}

QCoro::Task<json> Browser::version(milliseconds timeout) {
    auto awaited = co_await send("Browser.getVersion", json::object(), timeout);
    co_return awaited;
}

QCoro::Task<json> Browser::send(std::string method, json params, milliseconds timeout) {
    auto completion = connection_->call(std::move(method), std::move(params), std::string(), timeout);
    auto awaited = co_await completion;
    co_return awaited;
}

QCoro::Task<std::vector<json>> Browser::targets(milliseconds timeout) {
    const json result = co_await send("Target.getTargets", json::object(), timeout);
    std::vector<json> infos;
    for (const auto& info : result.value("targetInfos", json::array())) {
        infos.push_back(info);
    }
    co_return infos;
}

bool Browser::belongs_to(const json& target_info, const BrowserContext& context) const {
    const std::string id = target_info.value("browserContextId", std::string());
    if (!context.is_default()) {
        return id == context.id();
    }
    // Once the default id is known, a target must carry it or carry none. Until then, any id not
    // registered in contexts_ counts as the default's.
    if (!context.id().empty()) {
        return id == context.id() || id.empty();
    }
    return !contexts_.contains(id);
}

QCoro::Task<std::shared_ptr<Page>> Browser::page_for_target(json target_info,
                                                            std::shared_ptr<BrowserContext> context,
                                                            milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Target.attachedToTarget";
    const std::string target_id = target_info.value("targetId", std::string());
    (void)context;  // the tab's context comes from its own target info
    // A wait that timed out or was interrupted leaves its settled entry behind; such leftovers are
    // cleared here.
    std::erase_if(attach_waiters_, [](const auto& entry) { return entry.second.settled(); });
    const auto known = pages_.find(target_id);
    if (known == pages_.end()) {
        // A new tab's notice may come after the answer that named it.
        detail::Pending<detail::Done> attached;
        attach_waiters_.emplace(target_id, attached);
        detail::Alarm deadline(timeout, [attached, target_id, timeout] {
            attached.fail(TimeoutError("the tab " + target_id + " was not attached within " +
                                           std::to_string(timeout.count()) + " ms",
                                       "Target.attachedToTarget"));
        });
        auto interrupted = connection_->on_interrupt(
            [attached](const std::exception_ptr& error) { attached.reject(error); });
        auto lost = connection_->on_closed([attached, operation](const std::string& reason) {
            attached.fail(ConnectionClosedError::browser_closed(operation, reason));
        });
        // Covers a connection that closed before the listener above was added and would otherwise
        // leave the caller waiting for the alarm.
        if (connection_->is_closed()) {
            attached.fail(ConnectionClosedError::browser_closed(operation, connection_->close_reason()));
        }
        co_await attached;
    }
    // Looked up again because pages_ may have changed during the wait, and the tab may have closed
    // since it was attached.
    const auto found = pages_.find(target_id);
    if (found == pages_.end() || found->second->is_closed()) {
        throw ConnectionClosedError::target_closed(operation, "the tab " + target_id + " is gone");
    }
    std::shared_ptr<Page> page = found->second;
    co_return page;
}

void Browser::handle_target_info_changed(const json& params) {
    const json info = params.value("targetInfo", json::object());
    // Discovery also reports targets that are not attached tabs; those are ignored.
    const auto it = pages_.find(info.value("targetId", std::string()));
    if (it == pages_.end()) {
        return;
    }
    it->second->set_last_known_url(info.value("url", it->second->last_known_url()));
}

}  // namespace tallyo::cdp

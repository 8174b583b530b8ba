#include "cdp/page.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "cdp/alarm.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/page_scripts.h"
#include "cdp/session.h"

namespace tallyo::cdp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(1));
}

std::string ms_text(milliseconds value) {
    return std::to_string(value.count()) + " ms";
}

// The page's own words for an exception: the first line of its description ("Error: boom"),
// else the protocol's text with the thrown value.
std::string describe_exception(const json& details) {
    const json exception = details.value("exception", json::object());
    const std::string description = exception.value("description", std::string());
    if (!description.empty()) {
        return description.substr(0, description.find('\n'));
    }
    std::string text = details.value("text", std::string("script failed"));
    if (exception.contains("value")) {
        text += ": " + exception["value"].dump();
    }
    return text;
}

// Out-of-process frames of a tab are attached as they appear, held before they run.
json frame_auto_attach() {
    json frames_only = json::array();
    frames_only.push_back(json{{"type", "iframe"}});
    frames_only.push_back(json{{"exclude", true}});
    json params = json::object();
    params["autoAttach"] = true;
    params["waitForDebuggerOnStart"] = true;
    params["flatten"] = true;
    params["filter"] = std::move(frames_only);
    return params;
}

}  // namespace

Page::Page(std::weak_ptr<Browser> browser, std::weak_ptr<BrowserContext> context,
           std::shared_ptr<Session> session, std::string target_id, std::string url)
    : browser_(std::move(browser)),
      context_(std::move(context)),
      session_(std::move(session)),
      target_id_(std::move(target_id)),
      url_(std::move(url)) {}

Page::~Page() {
    // Leave the tab open but stop its events from coming to a dead listener.
    if (session_ != nullptr && !session_->is_detached()) {
        if (const auto browser = browser_.lock()) {
            json params = json::object();
            params["sessionId"] = session_->id();
            // Fire and forget: nobody awaits the reply.
            (void)browser->connection()->call("Target.detachFromTarget", std::move(params), std::string(),
                                              kDefaultTimeout);
        }
    }
}

void Page::start(bool waiting_for_debugger) {
    subscribe_events();
    // Sent at once and handled by Chrome in order: the tab, held at its start, runs only once its
    // network events are on, so that not even its first document goes unseen. Nobody awaits the
    // replies; a tab that closes meanwhile ends the session anyway.
    json lifecycle = json::object();
    lifecycle["enabled"] = true;
    (void)session_->call("Page.enable", json::object(), kDefaultTimeout);
    (void)session_->call("Page.setLifecycleEventsEnabled", std::move(lifecycle), kDefaultTimeout);
    (void)session_->call("Network.enable", json::object(), kDefaultTimeout);
    (void)session_->call("Target.setAutoAttach", frame_auto_attach(), kDefaultTimeout);
    if (waiting_for_debugger) {
        (void)session_->call("Runtime.runIfWaitingForDebugger", json::object(), kDefaultTimeout);
        // A tab opened with an address (Target.createTarget, the browser's own new tab) asked for
        // its first document before anyone could listen: that request is reported here, and the
        // real one, should it come after all, only once.
        if (!url_.empty() && url_.rfind("about:", 0) != 0) {
            unseen_first_document_ = url_;
            report_first_document();
        }
    }
}

void Page::subscribe_network(const std::shared_ptr<Session>& session) {
    std::weak_ptr<Page> weak = weak_from_this();
    auto bind = [weak](void (Page::*handler)(const json&)) {
        return [weak, handler](const json& params) {
            if (auto page = weak.lock()) {
                ((*page).*handler)(params);
            }
        };
    };
    session_subscriptions_.push_back(session->on("Network.requestWillBeSent", bind(&Page::handle_request)));
    session_subscriptions_.push_back(session->on("Network.responseReceived", bind(&Page::handle_response)));
    session_subscriptions_.push_back(
        session->on("Network.loadingFinished", bind(&Page::handle_loading_finished)));
    session_subscriptions_.push_back(
        session->on("Network.loadingFailed", bind(&Page::handle_loading_failed)));
    session_subscriptions_.push_back(
        session->on("Target.attachedToTarget", bind(&Page::handle_attached_frame)));
}

void Page::handle_attached_frame(const json& params) {
    const auto connection = session_->connection();
    if (connection == nullptr) {
        return;
    }
    const json info = params.value("targetInfo", json::object());
    auto frame = connection->add_session(params.value("sessionId", std::string()),
                                         info.value("targetId", std::string()));
    if (info.value("type", std::string()) == "iframe") {
        // The frame's traffic is the tab's traffic.
        subscribe_network(frame);
        (void)frame->call("Network.enable", json::object(), kDefaultTimeout);
        (void)frame->call("Target.setAutoAttach", frame_auto_attach(), kDefaultTimeout);
        frame_sessions_.push_back(frame);
        std::erase_if(frame_sessions_, [](const auto& session) { return session->is_detached(); });
    }
    if (params.value("waitingForDebugger", false)) {
        (void)frame->call("Runtime.runIfWaitingForDebugger", json::object(), kDefaultTimeout);
    }
}

void Page::subscribe_events() {
    std::weak_ptr<Page> weak = weak_from_this();
    subscribe_network(session_);
    session_subscriptions_.push_back(session_->on("Page.lifecycleEvent", [weak](const json& params) {
        if (auto page = weak.lock()) {
            if (params.value("name", std::string()) == "DOMContentLoaded" &&
                params.value("frameId", std::string()) == page->target_id_) {
                page->unseen_first_document_.clear();
            }
            page->lifecycle_listeners_.notify(params.value("name", std::string()),
                                              params.value("loaderId", std::string()),
                                              params.value("frameId", std::string()));
        }
    }));
    // A new document in the main frame: call_resident()'s world belonged to the old one, which
    // may live on in the back-forward cache and would still answer.
    session_subscriptions_.push_back(session_->on("Page.frameNavigated", [weak](const json& params) {
        const auto page = weak.lock();
        const json frame = params.value("frame", json::object());
        if (page && frame.is_object() && !frame.contains("parentId")) {
            ++page->document_generation_;
            page->resident_world_.reset();
        }
    }));
    session_subscriptions_.push_back(session_->on_detached([weak](const std::string& reason) {
        if (auto page = weak.lock()) {
            page->handle_closed(reason);
        }
    }));
}

bool Page::is_closed() const {
    return closed_ || session_->is_detached();
}

std::exception_ptr Page::closed_error(const std::string& operation) const {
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
    check_open(operation);
    auto browser = browser_.lock();
    if (browser == nullptr) {
        throw ConnectionClosedError::browser_closed(operation);
    }
    return browser;
}

void Page::handle_closed(const std::string& reason) {
    if (closed_) {
        return;
    }
    closed_ = true;
    closed_reason_ = reason;
    auto self = shared_from_this();
    auto waiters = std::move(loading_waiters_);
    loading_waiters_.clear();
    for (auto& [request_id, waiter] : waiters) {
        waiter.reject(closed_error("Page.wait_for_loading_finished"));
    }
    closed_listeners_.notify(reason);
}

Subscription Page::on_closed(std::function<void(const std::string&)> callback) {
    return closed_listeners_.add(std::move(callback));
}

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
    if (is_closed()) {
        pending.reject(closed_error(operation));
    }
    co_await pending;
}

QCoro::Task<> Page::goto_url(std::string url, milliseconds timeout) {
    auto self = shared_from_this();
    const std::string operation = "Page.navigate";
    check_open(operation);
    const auto deadline = Clock::now() + timeout;
    const std::string timeout_message = "navigation to \"" + url + "\" timed out after " + ms_text(timeout);

    // Listen before sending: DOMContentLoaded of a quick document may beat the command's reply.
    // A navigation replaced before its DOMContentLoaded (a script redirect, a challenge page) is
    // followed: the main frame's newest document is the one waited for.
    struct Watch {
        std::vector<std::string> main_documents;  // loaders of the main frame's new documents, in order
        std::unordered_set<std::string> loaded;   // loaders that reached DOMContentLoaded
        std::string wanted;
        detail::Pending<detail::Done> done;
    };
    auto watch = std::make_shared<Watch>();
    const std::string main_frame = target_id_;  // a tab's main frame carries the target's id
    auto lifecycle =
        lifecycle_listeners_.add([watch, main_frame](const std::string& name, const std::string& loader_id,
                                                     const std::string& frame_id) {
            if (name == "init" && frame_id == main_frame) {
                watch->main_documents.push_back(loader_id);
                if (!watch->wanted.empty()) {
                    watch->wanted = loader_id;
                }
            } else if (name == "DOMContentLoaded") {
                watch->loaded.insert(loader_id);
                if (!watch->wanted.empty() && loader_id == watch->wanted) {
                    watch->done.resolve({});
                }
            }
        });

    json params = json::object();
    params["url"] = url;
    json result;
    try {
        result = co_await session_->send(operation, std::move(params), remaining(deadline));
    } catch (const TimeoutError&) {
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
    watch->wanted = loader_id;
    const auto& documents = watch->main_documents;
    const auto ours = std::find(documents.begin(), documents.end(), loader_id);
    if (ours != documents.end() && ours + 1 != documents.end()) {
        watch->wanted = documents.back();  // already replaced by a later document
    }
    if (watch->loaded.contains(watch->wanted)) {
        co_return;
    }
    co_await wait_bounded(watch->done, remaining(deadline), operation, timeout_message);
}

QCoro::Task<json> Page::evaluate_expression(std::string expression, milliseconds timeout,
                                            std::optional<int> context_id) {
    auto self = shared_from_this();
    const std::string operation = "Runtime.evaluate";
    check_open(operation);
    json params = json::object();
    params["expression"] = std::move(expression);
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    if (context_id) {
        params["contextId"] = *context_id;
    }
    const json result = co_await session_->send(operation, std::move(params), timeout);
    const auto details = result.find("exceptionDetails");
    if (details != result.end()) {
        throw EvaluationError(describe_exception(*details), operation);
    }
    const json remote = result.value("result", json::object());
    const auto value = remote.find("value");
    if (value != remote.end()) {
        co_return *value;
    }
    if (remote.value("unserializableValue", std::string()) == "-0") {
        co_return json(-0.0);
    }
    co_return json(nullptr);  // undefined, NaN, infinities, symbols, functions
}

QCoro::Task<json> Page::evaluate(std::string function_source, json arg, milliseconds timeout) {
    const std::string argument = detail::argument_source(arg);
    auto awaited = co_await evaluate_expression(detail::call_expression(function_source, argument), timeout);
    co_return awaited;
}

namespace {

// The resident functions live in this registry of the isolated world. A context id the browser
// hands out again for another world (it may, across renderer processes) has no registry, so a
// call never runs in, or installs into, a world that is not ours.
constexpr const char* kResidentRegistry = "globalThis.__tallyoResident";

// A navigation took the world away: before the call ("Cannot find context with specified id")
// or during it ("Execution context was destroyed.").
bool is_lost_context(const Error& error) {
    const std::string& message = error.message();
    return message.find("Cannot find context") != std::string::npos ||
           message.find("context was destroyed") != std::string::npos;
}

}  // namespace

QCoro::Task<std::optional<int>> Page::create_resident_world(milliseconds timeout) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timeout;
    json params = json::object();
    params["frameId"] = target_id_;  // a tab's main frame has the tab's target id
    params["worldName"] = "tallyo";
    const json world = co_await session_->send("Page.createIsolatedWorld", std::move(params), timeout);
    const auto context = world.find("executionContextId");
    if (context == world.end() || !context->is_number_integer()) {
        throw Error("no execution context in the answer", "Page.createIsolatedWorld");
    }
    const int context_id = context->get<int>();
    const std::string registry = std::string(kResidentRegistry) + " = Object.create(null), true";
    const std::optional<json> made = co_await evaluate_in_world(registry, remaining(deadline), context_id);
    if (!made) {
        co_return std::nullopt;
    }
    co_return context_id;
}

QCoro::Task<std::optional<json>> Page::evaluate_in_world(std::string expression, milliseconds timeout,
                                                         int world) {
    auto self = shared_from_this();
    bool lost = false;
    json value;
    try {
        value = co_await evaluate_expression(std::move(expression), timeout, world);
    } catch (const EvaluationError&) {
        throw;  // the script's own failure, however it is worded
    } catch (const Error& error) {
        if (!is_lost_context(error)) {
            throw;
        }
        lost = true;
    }
    if (lost) {
        if (resident_world_ == world) {
            resident_world_.reset();
        }
        co_return std::nullopt;
    }
    co_return value;
}

QCoro::Task<json> Page::call_resident(std::string name, std::string function_source, json arg,
                                      milliseconds timeout) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timeout;
    const std::string key = json(name).dump();
    const std::string argument = detail::argument_source(arg);
    const std::string call =
        "(async (registry, arg) => registry === undefined ? ['no-world'] : typeof registry[" + key +
        "] !== 'function' ? ['missing'] : ['ok', await registry[" + key + "](arg)])(" + kResidentRegistry +
        ", " + argument + ")";
    const std::string install =
        "((registry) => { if (registry === undefined) return false; const made = (" +
        detail::function_expression(function_source) +
        "\n); if (typeof made !== 'function') throw new TypeError('the resident source gives no function'); "
        "registry[" +
        key + "] = made; return true; })(" + kResidentRegistry + ")";
    // Usually one call; in a new document a new world, the installation and the call again. An
    // answer counts only when no new document came between the question and the answer; such a
    // navigation costs another round.
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::uint64_t generation = document_generation_;
        if (!resident_world_) {
            const std::optional<int> created = co_await create_resident_world(remaining(deadline));
            if (!created || generation != document_generation_) {
                continue;
            }
            resident_world_ = created;
        }
        const int world = *resident_world_;
        const std::optional<json> outcome = co_await evaluate_in_world(call, remaining(deadline), world);
        if (generation != document_generation_) {
            continue;
        }
        const std::string state =
            outcome && outcome->is_array() && !outcome->empty() && (*outcome)[0].is_string()
                ? (*outcome)[0].get<std::string>()
                : std::string("no-world");
        if (state == "ok") {
            co_return outcome->size() > 1 ? (*outcome)[1] : json(nullptr);
        }
        if (state == "no-world") {
            if (resident_world_ == world) {
                resident_world_.reset();
            }
            continue;
        }
        const std::optional<json> installed = co_await evaluate_in_world(install, remaining(deadline), world);
        if (installed != json(true) && resident_world_ == world) {
            resident_world_.reset();
        }
    }
    throw Error("the tab kept replacing its document", "Page.call_resident");
}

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
    } catch (const ConnectionClosedError&) {
        throw;
    } catch (const TimeoutError&) {
        throw;
    } catch (const Error& error) {
        // Chrome no longer knows the target: the tab is gone.
        throw ConnectionClosedError::target_closed(operation, error.message());
    }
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
        co_await session_->send("Page.getLayoutMetrics", json::object(), remaining(deadline));
    json size = metrics.value("cssContentSize", metrics.value("contentSize", json::object()));
    json clip = json::object();
    clip["x"] = 0;
    clip["y"] = 0;
    clip["width"] = std::max(1.0, std::ceil(size.value("width", 1.0)));
    clip["height"] = std::max(1.0, std::ceil(size.value("height", 1.0)));
    clip["scale"] = 1;
    json params = json::object();
    params["format"] = "png";
    params["captureBeyondViewport"] = true;
    params["clip"] = std::move(clip);
    const json shot =
        co_await session_->send("Page.captureScreenshot", std::move(params), remaining(deadline));
    const std::string data = shot.value("data", std::string());
    co_return QByteArray::fromBase64(QByteArray::fromStdString(data));
}

QCoro::Task<std::string> Page::content(milliseconds timeout) {
    const json html = co_await evaluate(detail::page_script("document_html.js"), nullptr, timeout);
    co_return html.is_string() ? html.get<std::string>() : std::string();
}

QCoro::Task<> Page::close(milliseconds timeout) {
    auto self = shared_from_this();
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
    params["flatten"] = true;
    const json result = co_await browser->send(operation, std::move(params), timeout);
    co_return browser->connection()->add_session(result.value("sessionId", std::string()), target_id_);
}

}  // namespace tallyo::cdp

/*
 * Turns the protocol's network events of a tab and its out-of-process frames into event records,
 * given to the tab's own listeners first and then to the browser context. Each attached frame gets
 * a session whose events run through the same handlers. The end of a request is remembered before
 * listeners hear of it, which also settles the waits on it; later waits are answered from that
 * bounded memory. The tracker must be owned by a shared_ptr before it listens to a session.
 */
#include "cdp/network_tracker.h"

#include "cdp/browser_context.h"
#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "cdp/timeouts.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;

// How many finished or failed requests a tab remembers for late body readers.
constexpr std::size_t kRememberedOutcomes = 4000;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (auto& character : text) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return text;
}

std::string resource_type_of(const json& params) {
    const std::string type = lower(params.value("type", std::string()));
    return type.empty() ? "other" : type;
}

// Out-of-process frames are attached as they appear, held before they run.
json frame_auto_attach() {
    json frames_only = json::array();
    // The order matters: an iframe matches this entry first, and the entry after it, which names
    // no type, excludes the remaining targets.
    frames_only.push_back(json{{"type", "iframe"}});
    frames_only.push_back(json{{"exclude", true}});
    json params = json::object();
    params["autoAttach"] = true;
    params["waitForDebuggerOnStart"] = true;
    params["flatten"] = true;
    params["filter"] = std::move(frames_only);
    return params;
}

Error failed_request(const std::string& request_id, const std::string& error_text) {
    return Error("request " + request_id + " failed: " + error_text, "Network.loadingFailed");
}

}  // namespace

// Subscribes to nothing yet: weak_from_this() is of use only once a shared_ptr owns the tracker,
// so listen_to is a separate step after construction.
NetworkTracker::NetworkTracker(std::string target_id, std::weak_ptr<BrowserContext> context,
                               std::weak_ptr<Page> page)
    : target_id_(std::move(target_id)), context_(std::move(context)), page_(std::move(page)) {}

void NetworkTracker::listen_to(const std::shared_ptr<Session>& session) {
    // The handlers hold the tracker weakly. The tracker owns frame sessions and its subscriptions,
    // so a strong capture could tie them into a cycle that is never freed.
    std::weak_ptr<NetworkTracker> weak = weak_from_this();
    auto bind = [weak](void (NetworkTracker::*handler)(const json&)) {
        return [weak, handler](const json& params) {
            if (auto tracker = weak.lock()) {
                ((*tracker).*handler)(params);
            }
        };
    };
    subscriptions_.push_back(session->on("Network.requestWillBeSent", bind(&NetworkTracker::handle_request)));
    subscriptions_.push_back(session->on("Network.responseReceived", bind(&NetworkTracker::handle_response)));
    subscriptions_.push_back(
        session->on("Network.loadingFinished", bind(&NetworkTracker::handle_loading_finished)));
    subscriptions_.push_back(
        session->on("Network.loadingFailed", bind(&NetworkTracker::handle_loading_failed)));
    // This handler is registered on the session itself, so it must not hold that session strongly.
    std::weak_ptr<Session> parent = session;
    // Subscribed before auto-attach is switched on below, so that frames which exist already and
    // are announced in response are not missed.
    subscriptions_.push_back(session->on("Target.attachedToTarget", [weak, parent](const json& params) {
        const auto tracker = weak.lock();
        const auto session = parent.lock();
        if (tracker != nullptr && session != nullptr) {
            tracker->handle_attached_frame(session, params);
        }
    }));
    (void)session->call("Target.setAutoAttach", frame_auto_attach(), kDefaultTimeout);
}

void NetworkTracker::handle_attached_frame(const std::shared_ptr<Session>& parent, const json& params) {
    const auto connection = parent->connection();
    if (connection == nullptr) {
        return;
    }
    const json info = params.value("targetInfo", json::object());
    // The session is added whatever the target's type, because the release at the end of this
    // method is sent through it.
    auto frame = connection->add_session(params.value("sessionId", std::string()),
                                         info.value("targetId", std::string()));
    if (info.value("type", std::string()) == "iframe") {
        // The frame's traffic is the tab's traffic. Its commands go out before it may run.
        std::erase_if(frame_sessions_, [](const auto& session) { return session->is_detached(); });
        // This is the tracker's owning reference to the frame's session; frame_requests_ refers to
        // it only weakly.
        frame_sessions_.push_back(frame);
        (void)frame->call("Network.enable", json::object(), kDefaultTimeout);
        // Applies to the frame all that was set up for the tab, auto-attach included, so frames
        // nested inside it come through this method as well.
        listen_to(frame);
        std::weak_ptr<NetworkTracker> weak = weak_from_this();
        std::weak_ptr<Session> seen_by = frame;
        // A second handler for the same event, beside the one from listen_to: it notes which
        // session saw the request, for frame_session_of to look up.
        subscriptions_.push_back(frame->on("Network.requestWillBeSent", [weak, seen_by](const json& request) {
            if (const auto tracker = weak.lock()) {
                const std::string id = request.value("requestId", std::string());
                // A redirect repeats the request id. The newest session is stored, but the id is
                // queued only once, or dropping its older place in the queue would erase an entry
                // still in use.
                if (tracker->frame_requests_.insert_or_assign(id, seen_by).second) {
                    tracker->frame_request_order_.push_back(id);
                }
                while (tracker->frame_request_order_.size() > kRememberedOutcomes) {
                    tracker->frame_requests_.erase(tracker->frame_request_order_.front());
                    tracker->frame_request_order_.pop_front();
                }
            }
        }));
    }
    // Stands outside the iframe branch so that any target attached in a paused state is let go,
    // and comes last so that the network commands and subscriptions precede the frame's first
    // request.
    if (params.value("waitingForDebugger", false)) {
        (void)frame->call("Runtime.runIfWaitingForDebugger", json::object(), kDefaultTimeout);
    }
}

// Builds the request event by hand, with a made-up id because the browser's own is not known here.
// The stored address lets handle_request recognise the real request and keep it from being told
// twice.
void NetworkTracker::report_unseen_first_document(std::string url) {
    unseen_first_document_ = std::move(url);
    RequestEvent event;
    event.request_id = "first-document:" + target_id_;
    event.url = unseen_first_document_;
    event.method = "GET";
    event.resource_type = "document";
    event.frame_id = target_id_;
    event.is_navigation_request = true;
    event.is_main_frame = true;
    event.target_id = target_id_;
    event.page = page_;
    emit_request(event);
}

Subscription NetworkTracker::on_request(std::function<void(const RequestEvent&)> callback) {
    return request_listeners_.add(std::move(callback));
}
Subscription NetworkTracker::on_response(std::function<void(const ResponseEvent&)> callback) {
    return response_listeners_.add(std::move(callback));
}
Subscription NetworkTracker::on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback) {
    return finished_listeners_.add(std::move(callback));
}
Subscription NetworkTracker::on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback) {
    return failed_listeners_.add(std::move(callback));
}

void NetworkTracker::emit_request(const RequestEvent& event) {
    // A listener may drop the last outside reference to the tracker; this one keeps its members
    // valid until the context has been told too.
    auto self = shared_from_this();
    request_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_request(event);
    }
}

void NetworkTracker::emit_response(const ResponseEvent& event) {
    auto self = shared_from_this();
    response_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_response(event);
    }
}

void NetworkTracker::handle_request(const json& params) {
    RequestEvent event;
    // Here and in the other handlers, a field the browser leaves out takes the default given.
    event.request_id = params.value("requestId", std::string());
    const json request = params.value("request", json::object());
    event.url = request.value("url", std::string());
    event.method = request.value("method", std::string());
    event.resource_type = resource_type_of(params);
    event.frame_id = params.value("frameId", std::string());
    // A document request's id is its loader's id; sub-resources have ids of their own.
    event.is_navigation_request =
        event.resource_type == "document" && event.request_id == params.value("loaderId", std::string());
    // The main frame of a tab carries the tab's target id.
    event.is_main_frame = event.frame_id == target_id_;
    event.target_id = target_id_;
    event.page = page_;
    if (!unseen_first_document_.empty() && event.is_navigation_request && event.is_main_frame) {
        const bool reported = event.url == unseen_first_document_;
        // Cleared whether or not the address matches, so at most one request is held back. If the
        // tab was reported at /a and its first navigation asks for /b, that request is passed on,
        // and a later one for /a counts as new.
        unseen_first_document_.clear();
        if (reported) {
            return;  // told already when the tab was attached
        }
    }

    // A redirect arrives as a new request under the same id, carrying the answer to the previous
    // one. When /a answers 302 to /b, listeners get the response for /a with status 302 first,
    // then the request for /b.
    const auto redirect = params.find("redirectResponse");
    if (redirect != params.end() && redirect->is_object()) {
        ResponseEvent response;
        response.request_id = event.request_id;
        response.url = redirect->value("url", std::string());
        response.status = redirect->value("status", 0);
        response.status_text = redirect->value("statusText", std::string());
        response.resource_type = event.resource_type;
        response.mime_type = redirect->value("mimeType", std::string());
        response.frame_id = event.frame_id;
        response.target_id = target_id_;
        response.page = page_;
        emit_response(response);
    }
    emit_request(event);
}

void NetworkTracker::handle_response(const json& params) {
    ResponseEvent event;
    event.request_id = params.value("requestId", std::string());
    const json response = params.value("response", json::object());
    event.url = response.value("url", std::string());
    event.status = response.value("status", 0);
    event.status_text = response.value("statusText", std::string());
    event.resource_type = resource_type_of(params);
    event.mime_type = response.value("mimeType", std::string());
    event.frame_id = params.value("frameId", std::string());
    event.target_id = target_id_;
    event.page = page_;
    emit_response(event);
}

void NetworkTracker::handle_loading_finished(const json& params) {
    // remember() and the listeners can run code that lets go of the tracker, which is still used
    // after them.
    auto self = shared_from_this();
    LoadingFinishedEvent event;
    event.request_id = params.value("requestId", std::string());
    event.encoded_data_length = params.value("encodedDataLength", 0.0);
    event.target_id = target_id_;
    event.page = page_;
    // Done before the listeners are told, so one that calls outcome() or wait_for() for this
    // request finds it ended.
    remember(event.request_id, Outcome{});
    finished_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_loading_finished(event);
    }
}

void NetworkTracker::handle_loading_failed(const json& params) {
    auto self = shared_from_this();
    LoadingFailedEvent event;
    event.request_id = params.value("requestId", std::string());
    event.error_text = params.value("errorText", std::string());
    event.resource_type = resource_type_of(params);
    event.blocked_reason = lower(params.value("blockedReason", std::string()));
    event.canceled = params.value("canceled", false);
    event.target_id = target_id_;
    event.page = page_;
    // As with a finished request, the outcome is stored first; the error text kept here is what
    // later waiters are failed with.
    remember(event.request_id, Outcome{true, event.error_text});
    failed_listeners_.notify(event);
    if (const auto context = context_.lock()) {
        context->emit_loading_failed(event);
    }
}

void NetworkTracker::remember(const std::string& request_id, Outcome outcome) {
    // The outcome is copied, not moved, because the loop at the end still reads it. An id that
    // ends again replaces its outcome but keeps its single place in the queue.
    if (outcomes_.insert_or_assign(request_id, outcome).second) {
        outcome_order_.push_back(request_id);
    }
    // Map and queue hold the same ids, so trimming the queue bounds both: the 4001st id pushes out
    // the oldest. A request dropped this way reads as one that has not ended.
    while (outcome_order_.size() > kRememberedOutcomes) {
        outcomes_.erase(outcome_order_.front());
        outcome_order_.pop_front();
    }
    // Waiters are taken out before any is resumed: a resumed body reader may wait again.
    auto [first, last] = waiters_.equal_range(request_id);
    // Copies of a Pending share one state, so settling these settles the ones wait_for handed out.
    std::vector<Pending<Done>> waiters;
    for (auto it = first; it != last; ++it) {
        waiters.push_back(it->second);
    }
    waiters_.erase(first, last);
    for (const auto& waiter : waiters) {
        if (outcome.failed) {
            waiter.fail(failed_request(request_id, outcome.error_text));
        } else {
            waiter.resolve({});
        }
    }
}

// An empty result covers three cases: the request is still running, was never seen, or has been
// forgotten.
std::optional<NetworkTracker::Outcome> NetworkTracker::outcome(const std::string& request_id) const {
    const auto known = outcomes_.find(request_id);
    if (known == outcomes_.end()) {
        return std::nullopt;
    }
    return known->second;
}

Pending<Done> NetworkTracker::wait_for(const std::string& request_id) {
    // Waiters that timed out stay behind until their request ends; sweep them now and then.
    if (waiters_.size() > 64) {
        std::erase_if(waiters_, [](const auto& entry) { return entry.second.settled(); });
    }
    Pending<Done> finished;
    const auto known = outcome(request_id);
    // A request that has ended already gives a settled Pending, which is not stored among the
    // waiters.
    if (known) {
        if (known->failed) {
            finished.fail(failed_request(request_id, known->error_text));
        } else {
            finished.resolve({});
        }
        return finished;
    }
    // Several callers may wait for the same request; each gets an entry of its own, and remember()
    // settles them together.
    waiters_.emplace(request_id, finished);
    return finished;
}

std::shared_ptr<Session> NetworkTracker::frame_session_of(const std::string& request_id) const {
    const auto it = frame_requests_.find(request_id);
    // Also nullptr when the request has been pushed out of memory or its frame's session no longer
    // exists.
    return it == frame_requests_.end() ? nullptr : it->second.lock();
}

void NetworkTracker::fail_waits(const std::exception_ptr& error) {
    auto self = shared_from_this();
    // The waits are moved out before any is rejected, since a resumed caller may call wait_for and
    // add to waiters_ during the loop. The clear() after it puts the moved-from map into a known
    // empty state. Remembered outcomes stay readable.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [request_id, waiter] : waiters) {
        waiter.reject(error);
    }
}

}  // namespace tallyo::cdp::detail

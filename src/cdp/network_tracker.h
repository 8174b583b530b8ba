// A tab's network tracking: its requests and responses as events (those of its out-of-process
// frames included), the outcome of its last few thousand requests, and waits for a request's end.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/network_events.h"
#include "cdp/pending.h"
#include "cdp/subscription.h"

namespace tallyo::cdp {
class BrowserContext;
class Page;
class Session;
}  // namespace tallyo::cdp

namespace tallyo::cdp::detail {

class NetworkTracker : public std::enable_shared_from_this<NetworkTracker> {
  public:
    // How a request ended.
    struct Outcome {
        bool failed = false;
        std::string error_text;
    };

    // For the tab `target_id` of `context`; events name `page` as their tab.
    NetworkTracker(std::string target_id, std::weak_ptr<BrowserContext> context, std::weak_ptr<Page> page);
    NetworkTracker(const NetworkTracker&) = delete;
    NetworkTracker& operator=(const NetworkTracker&) = delete;

    // Listens to the network events of `session`: the tab's own, then each out-of-process frame's
    // as it attaches (Target.attachedToTarget on the tab's session).
    void listen_to(const std::shared_ptr<Session>& session);
    // A tab held at its start asked for its first document at `url` before anyone listened: that
    // request is reported now, and the real one, should it come after all, only once.
    void report_unseen_first_document(std::string url);
    // The main frame's first document loaded: any request for its address from now on is new.
    void first_document_loaded() { unseen_first_document_.clear(); }

    Subscription on_request(std::function<void(const RequestEvent&)> callback);
    Subscription on_response(std::function<void(const ResponseEvent&)> callback);
    Subscription on_loading_finished(std::function<void(const LoadingFinishedEvent&)> callback);
    Subscription on_loading_failed(std::function<void(const LoadingFailedEvent&)> callback);

    // How request `request_id` ended, when it did and is still remembered.
    std::optional<Outcome> outcome(const std::string& request_id) const;
    // Settles when request `request_id` ends: resolved when it finished, failed when it failed.
    Pending<Done> wait_for(const std::string& request_id);
    // Fails every wait (the tab closed).
    void fail_waits(const std::exception_ptr& error);
    // The session that saw request `request_id`, when that was an out-of-process frame's (its
    // body is read there); nullptr for the tab's own requests.
    std::shared_ptr<Session> frame_session_of(const std::string& request_id) const;

  private:
    void handle_request(const nlohmann::json& params);
    void handle_response(const nlohmann::json& params);
    void handle_loading_finished(const nlohmann::json& params);
    void handle_loading_failed(const nlohmann::json& params);
    void handle_attached_frame(const std::shared_ptr<Session>& parent, const nlohmann::json& params);
    void emit_request(const RequestEvent& event);
    void emit_response(const ResponseEvent& event);
    void remember(const std::string& request_id, Outcome outcome);

    std::string target_id_;
    std::weak_ptr<BrowserContext> context_;
    std::weak_ptr<Page> page_;
    std::vector<Subscription> subscriptions_;
    std::vector<std::shared_ptr<Session>> frame_sessions_;  // out-of-process frames
    std::string unseen_first_document_;
    std::unordered_map<std::string, std::weak_ptr<Session>> frame_requests_;
    std::deque<std::string> frame_request_order_;

    Listeners<RequestEvent> request_listeners_;
    Listeners<ResponseEvent> response_listeners_;
    Listeners<LoadingFinishedEvent> finished_listeners_;
    Listeners<LoadingFailedEvent> failed_listeners_;

    std::unordered_map<std::string, Outcome> outcomes_;
    std::deque<std::string> outcome_order_;
    std::unordered_multimap<std::string, Pending<Done>> waiters_;
};

}  // namespace tallyo::cdp::detail

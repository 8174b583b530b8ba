// Counts the portal's traffic in the worker's Chrome by kind, keeps time stamps for sliding-window
// counts, a short log of search-host events, and the parsed answers of the search API. It only
// listens; it never sends a request of its own.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "cdp/subscription.h"
#include "engine/pacing/search_api_capture.h"

namespace tallyo::cdp {
class BrowserContext;
class Page;
}  // namespace tallyo::cdp

namespace tallyo::engine {

// One request as the browser reported it.
struct MeterRequest {
    std::string url;
    std::string resource_type;   // as reported; lower-cased by the meter
    std::string tab;             // names the tab the request belongs to
    bool is_navigation = false;  // the browser marks it as a navigation request
    bool main_frame = false;     // its frame has no parent frame
    std::string request_id{};    // the browser's id of the request (empty: unknown)
};

// One response as the browser reported it.
struct MeterResponse {
    std::string url;
    std::string resource_type;  // of the request it answers
    int status = 0;
    std::string request_id{};  // as in MeterRequest
    std::string tab{};         // as in MeterRequest
};

// Reads the body of the response being handled as JSON; throws when it cannot.
using ResponseBodyReader = std::function<QCoro::Task<nlohmann::json>()>;

// One request or response on the search host.
struct SearchHostEvent {
    long long seq = 0;          // the value of "event_seq" after it was counted
    std::string kind;           // "REQ" or "RES"
    std::string type;           // resource type, lower-cased
    std::string url;            // full URL
    std::optional<int> status;  // HTTP status of a response (0 when absent); none for a request
};

// The nine counters by their snapshot keys.
using TrafficSnapshot = std::map<std::string, long long>;
// Window seconds to the six sliding-window counts.
using RollingCounts = std::map<int, TrafficSnapshot>;

// One per run; every tab of the worker's Chrome reports to it.
class NaverRequestMeter {
  public:
    static constexpr size_t RECENT_EVENT_LIMIT = 40;
    static constexpr size_t CAPTURED_PAGE_LIMIT = 40;
    static constexpr double TIME_LIST_SECONDS = 620.0;
    static constexpr double SEARCH_API_LIST_SECONDS = 600.0;
    static constexpr double SEARCH_DOCUMENT_REPEAT_SECONDS = 0.6;

    // A meter for the given search host and portal domains (both compared lower-cased).
    NaverRequestMeter(std::string search_host, std::vector<std::string> portal_domains);
    // A meter for the search origin and portal domains of the engine settings.
    NaverRequestMeter();
    ~NaverRequestMeter();
    NaverRequestMeter(const NaverRequestMeter&) = delete;
    NaverRequestMeter& operator=(const NaverRequestMeter&) = delete;

    // Listens to the request and response events of every tab of `context`, or of one tab,
    // instead of what it listened to before; the counts carry on.
    void attach(cdp::BrowserContext& context);
    void attach(cdp::Page& page);
    // Stops listening.
    void detach();

    // Counts one request; never throws.
    void on_request(const MeterRequest& request);
    // Counts one response; a 200 of the search API has its body read through `read_body` by a
    // background task that the meter owns. Never throws.
    void on_response(const MeterResponse& response, ResponseBodyReader read_body = {});

    // The nine counters.
    TrafficSnapshot snapshot() const;
    // After minus before for the seven traffic counters (missing values count as 0).
    static TrafficSnapshot delta(const TrafficSnapshot& before, const TrafficSnapshot& after);
    // The six time-listed metrics counted over each window (stamps no older than the window).
    RollingCounts rolling_request_counts(const std::vector<int>& windows = {60, 180, 300},
                                         std::optional<double> now = std::nullopt);
    // Stamps of `metric` no older than `window` seconds; 0 for an unknown metric.
    long long count_in_window(std::string_view metric, double window,
                              std::optional<double> now = std::nullopt);
    // Seconds until `metric` leaves room for `predicted` more requests under `limit` in `window`.
    double rolling_capacity_wait_seconds(double window, std::string_view metric, int limit, int predicted = 0,
                                         std::optional<double> now = std::nullopt);
    // The stamps (monotonic seconds) of `metric` no older than `window`, oldest first.
    std::vector<double> stamps_within(std::string_view metric, double window,
                                      std::optional<double> now = std::nullopt);
    // Adds stamps of an earlier worker (monotonic seconds of this process), so that the sliding
    // limits count what it sent; the counters are not touched.
    void restore_stamps(std::string_view metric, const std::vector<double>& stamps);
    // Called after each new or moved stamp of a search document or a search-API request (the rest
    // controller keeps them for the next worker). Replaces the previous listener.
    void set_stamp_listener(std::function<void()> listener) { stamp_listener_ = std::move(listener); }

    // Search-API requests of the last 30, 60 and 90 seconds.
    std::map<int, long long> search_api_recent_counts(std::optional<double> now = std::nullopt);
    // Search-host events above `floor`, the newest `limit` (at least 1), oldest first.
    std::vector<SearchHostEvent> recent_events_since(long long floor, int limit = 12) const;
    // The newest HTTP 418 answer of the search API after `floor` (for `page_index` when given).
    std::optional<SearchHostEvent> search_api_418_since(long long floor,
                                                        std::optional<int> page_index = std::nullopt) const;
    // The newest captured search-API page after `floor` for the page and keyword (an empty
    // keyword, or a page captured without a query, matches any).
    std::optional<CapturedSearchApiPage> search_api_page_since(long long floor, int page_index,
                                                               std::string_view keyword = {}) const;

    // "{query key}|p{index}|s{size}" when the request is a real search-results navigation.
    std::optional<std::string> search_document_identity(const MeterRequest& request) const;
    // True when `host` (lower-case) is the search host or one of the portal domains or below one.
    bool is_portal_host(std::string_view host) const;
    // The search host, lower-cased.
    const std::string& search_host() const { return search_host_; }
    // The captured search-API pages, oldest first.
    const std::deque<CapturedSearchApiPage>& captured_pages() const { return captured_pages_; }
    // Body captures still running.
    size_t captures_in_flight();

  private:
    enum Metric { TOTAL, ACTIVE, SEARCH_ACTIVE, SEARCH_API, DOCUMENT, SEARCH_DOCUMENT, METRIC_COUNT };
    static std::optional<Metric> metric_named(std::string_view name);

    void handle_request(const MeterRequest& request);
    void handle_response(const MeterResponse& response, ResponseBodyReader& read_body);
    void count_search_document(const std::string& tab, const std::string& identity,
                               const std::string& request_id, double now);
    void restamp_answered_document(const MeterResponse& response, double now);
    void notify_stamp();
    void append_event(SearchHostEvent event);
    void prune(double now);
    static void cut(std::deque<double>& stamps, double oldest);
    QCoro::Task<> capture_body(std::weak_ptr<bool> alive, long long seq, int paging_index, int paging_size,
                               std::string query, ResponseBodyReader read_body);

    std::string search_host_;
    std::vector<std::string> portal_domains_;

    long long total_ = 0;
    long long active_ = 0;
    long long search_ = 0;
    long long search_active_ = 0;
    long long search_response_active_ = 0;
    long long search_api_ = 0;
    long long document_ = 0;
    long long search_document_ = 0;
    long long event_seq_ = 0;

    std::array<std::deque<double>, METRIC_COUNT> stamps_;
    std::deque<SearchHostEvent> recent_events_;
    std::deque<CapturedSearchApiPage> captured_pages_;
    std::unordered_map<std::string, double> search_document_seen_;  // tab + identity -> last counted
    // Search documents not answered yet: tab + request id -> their stamp, moved to the answer.
    std::unordered_map<std::string, double> unanswered_documents_;
    std::function<void()> stamp_listener_;

    // Lets a capture that resumes after the meter is gone see that it must not touch it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::list<QCoro::Task<>> captures_;
    // Last, so that the listeners go before anything they touch.
    std::vector<cdp::Subscription> subscriptions_;
};

}  // namespace tallyo::engine

// The simulated results site as request-in, answer-out logic: results documents, the search API,
// the security challenge, static noise and the control endpoints tests drive it with. The HTTP
// plumbing (and holding answers back) is SiteServer's.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>

#include "catalogue.h"
#include "request_log.h"
#include "scenario.h"

namespace tallyo::site {

// One request as the site sees it.
struct SiteRequest {
    std::string method;  // "GET", "POST", …
    std::string path;
    std::string query;  // raw query text without "?"
    QByteArray body;
};

// One answer, and how the transport should deliver it.
struct SiteReply {
    int status = 200;
    QByteArray content_type = "text/html; charset=utf-8";
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int delay_ms = 0;   // send after this long
    bool hold = false;  // send only when the next search-API call of `hold_key` arrives
    std::string hold_key;
    long long log_seq = 0;  // the log entry of this request (0: not logged)
};

// The site's state and rules.
class SearchSite {
  public:
    SearchSite();

    // Answers one request (logging it unless it is a control request).
    SiteReply handle(const SiteRequest& request);

    // Replaces the scenario; request numbers, fault counts and the scenario clock start afresh,
    // a pending security challenge is dropped.
    void set_scenario(Scenario scenario);
    // The current scenario.
    const Scenario& scenario() const { return scenario_; }
    // The request log.
    RequestLog& log() { return log_; }
    const RequestLog& log() const { return log_; }

    // Ground truth: `keyword`'s catalogue as its `request_number`-th results request (document
    // or API call) sees it; 0 means as its latest request saw it (the first when none came yet).
    Catalogue catalogue(const std::string& keyword, int request_number = 0) const;
    // The number of results requests (documents and API calls) of `keyword` so far.
    int keyword_requests(const std::string& keyword) const;

    // True while the security challenge replaces results.
    bool security_pending() const { return security_pending_; }
    // Solves the challenge, as a user answering it would.
    void clear_security();
    // Request counts per keyword, the security state and the clocks, as JSON.
    nlohmann::ordered_json state_json() const;

  private:
    struct Counters {
        int documents = 0;
        int api_calls = 0;
        int requests = 0;  // documents and API calls
    };

    SiteReply document_reply(const SiteRequest& request, LogEntry& entry);
    SiteReply api_reply(const SiteRequest& request, LogEntry& entry);
    SiteReply security_reply(const SiteRequest& request, LogEntry& entry);
    SiteReply static_reply(const SiteRequest& request, LogEntry& entry);
    const Catalogue& cached_catalogue(const std::string& keyword, int request_number);

    Scenario scenario_;
    RequestLog log_;
    QElapsedTimer scenario_clock_;
    std::map<std::string, Counters> per_keyword_;
    Counters overall_;
    std::deque<long long> document_arrivals_ms_;  // for the scenario's document limit
    bool security_pending_ = false;
    bool security_solved_ = false;
    std::map<std::string, std::pair<std::string, std::unique_ptr<Catalogue>>> catalogue_cache_;
};

// A JSON reply.
SiteReply json_reply(int status, const std::string& body);

}  // namespace tallyo::site

// Every request the simulated site received, for tests that count documents and API calls per
// keyword and per time window.
#pragma once

#include <string>
#include <vector>

#include <QElapsedTimer>
#include <nlohmann/json.hpp>

namespace tallyo::site {

// One received request.
struct LogEntry {
    long long seq = 0;   // 1-based, over the server's life (clearing keeps counting)
    long long t_ms = 0;  // milliseconds since the server started
    std::string method;  // "GET", "POST", …
    std::string path;
    std::string url;         // path and query as received
    std::string kind;        // "document", "api" or "other"
    std::string query;       // the decoded query parameter (results documents and API calls)
    int page = 0;            // pagingIndex (0 when absent)
    int size = 0;            // pagingSize (0 when absent)
    int status = 0;          // HTTP status of the answer (0 while an answer is held back)
    std::string fault;       // the fault that shaped the answer, else empty
    int delay_ms = 0;        // how long the answer was held back on purpose
    bool canonical = false;  // results URL with exactly the site's query keys in the site's order
};

// The log. Single-threaded: the server and its readers share the event loop.
class RequestLog {
  public:
    RequestLog();

    // Adds an entry (its seq and t_ms are filled in) and returns its seq.
    long long add(LogEntry entry);
    // Sets the status of an entry whose answer is sent later.
    void set_status(long long seq, int status);
    // Forgets all entries.
    void clear();
    // The entries, oldest first.
    const std::vector<LogEntry>& entries() const { return entries_; }
    // The number of entries of `kind` ("document", "api", "other"), for `query` when not empty.
    int count(const std::string& kind, const std::string& query = {}) const;
    // Milliseconds since the server started.
    long long now_ms() const { return clock_.elapsed(); }
    // The entries with seq above `after_seq`, of `kind` and `query` when given, as JSON.
    nlohmann::ordered_json to_json(long long after_seq = 0, const std::string& kind = {},
                                   const std::string& query = {}) const;

  private:
    QElapsedTimer clock_;
    std::vector<LogEntry> entries_;
    long long next_seq_ = 1;
};

}  // namespace tallyo::site

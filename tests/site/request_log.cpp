/*
 * Keeps received requests in memory in order of arrival. An entry gets its number and time when
 * added, its status can follow later under that number, and the readers filter the list without
 * changing it. Entries stay until the log is cleared.
 */
#include "request_log.h"

#include <algorithm>

namespace tallyo::site {

// The timer must run before the first entry, as elapsed() is undefined on one never started.
RequestLog::RequestLog() {
    clock_.start();
}

long long RequestLog::add(LogEntry entry) {
    // Overwrites whatever number and time the caller had set.
    entry.seq = next_seq_++;
    entry.t_ms = clock_.elapsed();
    entries_.push_back(std::move(entry));
    return entries_.back().seq;
}

void RequestLog::set_status(long long seq, int status) {
    // Searches by number because positions shift: after five entries are cleared, number 6 sits at
    // index 0. An entry cleared meanwhile is silently ignored.
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [seq](const LogEntry& entry) { return entry.seq == seq; });
    if (found != entries_.end()) {
        found->status = status;
    }
}

void RequestLog::clear() {
    // The numbering and the clock go on, so an "after" value held by a reader stays usable.
    entries_.clear();
}

int RequestLog::count(const std::string& kind, const std::string& query) const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& entry) {
        // The kind must match exactly; unlike in to_json, an empty one does not mean all kinds.
        return entry.kind == kind && (query.empty() || entry.query == query);
    }));
}

nlohmann::ordered_json RequestLog::to_json(long long after_seq, const std::string& kind,
                                           const std::string& query) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const LogEntry& entry : entries_) {
        // The bound is exclusive: passing the last seq seen returns just newer entries.
        if (entry.seq <= after_seq || (!kind.empty() && entry.kind != kind) ||
            (!query.empty() && entry.query != query)) {
            continue;
        }
        list.push_back({{"seq", entry.seq},
                        {"t_ms", entry.t_ms},
                        {"method", entry.method},
                        {"path", entry.path},
                        {"url", entry.url},
                        {"kind", entry.kind},
                        {"query", entry.query},
                        {"page", entry.page},
                        {"size", entry.size},
                        {"status", entry.status},
                        {"fault", entry.fault},
                        {"delay_ms", entry.delay_ms},
                        {"canonical", entry.canonical}});
    }
    nlohmann::ordered_json result;
    // Same clock as t_ms, so the difference is an entry's age.
    result["now_ms"] = clock_.elapsed();
    result["entries"] = std::move(list);
    return result;
}

}  // namespace tallyo::site

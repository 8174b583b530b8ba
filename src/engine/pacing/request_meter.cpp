/*
 * Counts a browser's requests to portal hosts and to one search host, keeps time stamps for
 * questions about sliding windows, and stores search API answers for later lookup. Request and
 * response events feed the same state: time-ordered stamp lists, one per metric, and one sequence
 * number shared by both kinds of search-host event. A caller can note that number from a snapshot
 * before an action and pass it as the floor of a later lookup to see only what came after.
 * Response bodies are read by background coroutines, which check a shared flag before they touch
 * the meter.
 */
#include "engine/pacing/request_meter.h"

#include <algorithm>

#include <QString>
#include <QUrl>

#include "engine/pacing/meter_url.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// The position of a name is cast straight to Metric, which also indexes stamps_. The order here
// must therefore match the enum, or counts would be read from the wrong list.
constexpr std::array<std::string_view, 6> METRIC_NAMES = {"total",      "active",   "search_active",
                                                          "search_api", "document", "search_document"};

bool is_active_type(const std::string& type) {
    return type == "xhr" || type == "fetch" || type == "document";
}

// An event without a type becomes "other": it still counts in the total but is not active.
std::string lower_type(const std::string& type) {
    const std::string lowered = QString::fromStdString(type).toLower().toStdString();
    return lowered.empty() ? "other" : lowered;
}

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// above 127 can be in a plain char.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return text;
}

// Removes every slash at the end, so "/search/all//" equals "/search/all" and "/" becomes empty.
std::string path_without_trailing_slash(std::string path) {
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// NFKC, blank runs to one blank, trimmed, case-folded: one key for every spelling of a query.
std::string query_key(const std::string& query) {
    return QString::fromStdString(query)
        .normalized(QString::NormalizationForm_KC)
        .simplified()
        .toCaseFolded()
        .toStdString();
}

}  // namespace

// Hosts are compared exactly later on, so both settings are lower-cased here. Domains are also
// trimmed, and those left blank are dropped.
NaverRequestMeter::NaverRequestMeter(std::string search_host, std::vector<std::string> portal_domains)
    : search_host_(lower_ascii(std::move(search_host))) {
    for (std::string& domain : portal_domains) {
        std::string cleaned = lower_ascii(QString::fromStdString(domain).trimmed().toStdString());
        if (!cleaned.empty()) {
            portal_domains_.push_back(std::move(cleaned));
        }
    }
}

// QUrl reduces the configured origin to its bare host, without scheme or port, the form in which
// request hosts are compared.
NaverRequestMeter::NaverRequestMeter()
    : NaverRequestMeter(QUrl(QString::fromStdString(settings().SEARCH_ORIGIN)).host().toStdString(),
                        settings().PORTAL_DOMAINS) {}

// A capture may still be waiting for its body when the meter goes. Clearing the shared flag tells
// it not to use the members any more.
NaverRequestMeter::~NaverRequestMeter() {
    *alive_ = false;
}

std::optional<NaverRequestMeter::Metric> NaverRequestMeter::metric_named(std::string_view name) {
    for (size_t index = 0; index < METRIC_NAMES.size(); ++index) {
        if (METRIC_NAMES[index] == name) {
            return static_cast<Metric>(index);
        }
    }
    return std::nullopt;
}

// A domain matches itself and its subdomains. The dot before the suffix is required: for
// "example.com", "shop.example.com" matches but "myexample.com" does not. The host is compared as
// given, so it has to be lower-case.
bool NaverRequestMeter::is_portal_host(std::string_view host) const {
    if (host.empty()) {
        return false;
    }
    if (host == search_host_) {
        return true;
    }
    for (const std::string& domain : portal_domains_) {
        if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

void NaverRequestMeter::on_request(const MeterRequest& request) {
    try {
        handle_request(request);
    } catch (const std::exception&) {
        // A malformed event must never disturb the browser client's dispatch (no stop is
        // checked in here, and a stop is no std::exception).
    }
}

// The counters narrow step by step: any portal request adds to the total, xhr, fetch and document
// to active, and only the exact search host to the search counters. An image on the search host
// raises total and search but leaves no event.
void NaverRequestMeter::handle_request(const MeterRequest& request) {
    const MeterUrl url = parse_meter_url(request.url);
    const std::string type = lower_type(request.resource_type);
    if (!is_portal_host(url.host)) {
        return;
    }
    // The clock is read once, so one request carries the same stamp in every list it enters.
    const double now = engine_clock().monotonic();
    ++total_;
    stamps_[TOTAL].push_back(now);
    const bool active = is_active_type(type);
    if (active) {
        ++active_;
        stamps_[ACTIVE].push_back(now);
    }
    if (type == "document") {
        ++document_;
        stamps_[DOCUMENT].push_back(now);
        if (const auto identity = search_document_identity(request)) {
            count_search_document(request.tab, *identity, request.request_id, now);
        }
    }
    if (url.host == search_host_) {
        ++search_;
        if (active) {
            ++search_active_;
            stamps_[SEARCH_ACTIVE].push_back(now);
            if (url.path == SEARCH_API_PATH) {
                ++search_api_;
                stamps_[SEARCH_API].push_back(now);
                // The search API list has its own age limit and is cut at each addition. The stamp
                // is already in place when the listener runs, so a listener that asks for counts
                // sees this request.
                cut(stamps_[SEARCH_API], now - SEARCH_API_LIST_SECONDS);
                notify_stamp();
            }
            ++event_seq_;
            append_event({event_seq_, "REQ", type, request.url, std::nullopt});
        }
    }
    // Pruning on every 64th portal request keeps the lists bounded even when nobody asks for
    // counts, without scanning them all on each event.
    if (total_ % 64 == 0) {
        prune(now);
    }
}

// Only a main-frame navigation to the result page with a non-blank query has an identity. A query
// " Shoe  RED " with index 2 and size 40 gives "shoe red|p2|s40"; a missing index counts as 1 and
// a missing size as 0.
std::optional<std::string> NaverRequestMeter::search_document_identity(const MeterRequest& request) const {
    try {
        if (lower_type(request.resource_type) != "document" || !request.is_navigation ||
            !request.main_frame) {
            return std::nullopt;
        }
        const MeterUrl url = parse_meter_url(request.url);
        if (url.host != search_host_ || path_without_trailing_slash(url.path) != "/search/all") {
            return std::nullopt;
        }
        const std::string query = QString::fromStdString(url.search_query()).trimmed().toStdString();
        if (query.empty()) {
            return std::nullopt;
        }
        return query_key(query) + "|p" + std::to_string(url.number("pagingIndex").value_or(1)) + "|s" +
               std::to_string(url.number("pagingSize").value_or(0));
    } catch (const std::exception&) {
        return std::nullopt;  // an address that does not parse is no search document
    }
}

void NaverRequestMeter::count_search_document(const std::string& tab, const std::string& identity,
                                              const std::string& request_id, double now) {
    // The tab is part of the key, so the same search opened in two tabs counts twice.
    const std::string key = tab + '\n' + identity;
    const auto seen = search_document_seen_.find(key);
    // A repeat inside the interval is not counted and does not renew the stored time, so the
    // interval runs from the last counted request. Its request id is not recorded either, so its
    // answer moves no stamp.
    if (seen != search_document_seen_.end() && now - seen->second < SEARCH_DOCUMENT_REPEAT_SECONDS) {
        return;
    }
    search_document_seen_[key] = now;
    // Above 160 entries, those older than 10 s go. Younger ones stay, so the map can exceed 160
    // for a while.
    if (search_document_seen_.size() > 160) {
        std::erase_if(search_document_seen_, [now](const auto& entry) { return now - entry.second > 10.0; });
    }
    ++search_document_;
    stamps_[SEARCH_DOCUMENT].push_back(now);
    if (!request_id.empty()) {
        // Requests that never get an answer would pile up here, so once there are more than 64,
        // entries older than 120 s are dropped before the new one is added.
        if (unanswered_documents_.size() > 64) {
            std::erase_if(unanswered_documents_,
                          [now](const auto& entry) { return now - entry.second > 120.0; });
        }
        // This is the very value just added to the stamp list. The answer later finds that stamp
        // by exact comparison, so both must come from the same clock reading.
        unanswered_documents_[tab + '\n' + request_id] = now;
    }
    notify_stamp();
}

// The browser announces a request before it is sent, and a busy machine may send it a good while
// later; the site counts it when it arrives. The answer proves it has arrived, so the document's
// stamp moves to the answer: the sliding limit then errs on the safe side of any site's clock.
void NaverRequestMeter::restamp_answered_document(const MeterResponse& response, double now) {
    if (response.request_id.empty()) {
        return;
    }
    const auto pending = unanswered_documents_.find(response.tab + '\n' + response.request_id);
    if (pending == unanswered_documents_.end()) {
        return;
    }
    const double sent = pending->second;
    // The entry is used up by the first answer, so another response with the same id moves
    // nothing.
    unanswered_documents_.erase(pending);
    std::deque<double>& stamps = stamps_[SEARCH_DOCUMENT];
    // The search runs from the back, where recent stamps are.
    const auto old = std::find(stamps.rbegin(), stamps.rend(), sent);
    if (old == stamps.rend()) {
        return;  // already pruned
    }
    // The base of a reverse iterator lies one element further on, so stepping once more makes it
    // point at the found stamp itself.
    stamps.erase(std::next(old).base());
    // Stamps [10, 12, 15] with 12 answered at 16 become [10, 15, 16]. Inserting at the upper bound
    // keeps the list in time order, which cutting and the capacity wait rely on.
    stamps.insert(std::upper_bound(stamps.begin(), stamps.end(), now), now);
    notify_stamp();
}

void NaverRequestMeter::notify_stamp() {
    if (stamp_listener_) {
        stamp_listener_();
    }
}

// Gives the stamps no older than the window, oldest first, without removing any. An unknown metric
// gives an empty list.
std::vector<double> NaverRequestMeter::stamps_within(std::string_view metric, double window,
                                                     std::optional<double> now) {
    const double at = now.value_or(engine_clock().monotonic());
    const auto which = metric_named(metric);
    std::vector<double> inside;
    if (!which) {
        return inside;
    }
    for (const double stamp : stamps_[*which]) {
        if (stamp >= at - window) {
            inside.push_back(stamp);
        }
    }
    return inside;
}

// Puts stamps back into a list without touching the counters or calling the listener. Duplicates
// are kept, so restoring the same stamps twice counts them twice.
void NaverRequestMeter::restore_stamps(std::string_view metric, const std::vector<double>& stamps) {
    const auto which = metric_named(metric);
    if (!which) {
        return;
    }
    std::deque<double>& kept = stamps_[*which];
    kept.insert(kept.end(), stamps.begin(), stamps.end());
    // Sorting is needed because cut stops at the first stamp that is young enough; an old one
    // behind it would stay.
    std::sort(kept.begin(), kept.end());
}

void NaverRequestMeter::on_response(const MeterResponse& response, ResponseBodyReader read_body) {
    try {
        handle_response(response, read_body);
    } catch (const std::exception&) {
        // As for requests: counting never fails the event dispatch.
    }
}

void NaverRequestMeter::handle_response(const MeterResponse& response, ResponseBodyReader& read_body) {
    const MeterUrl url = parse_meter_url(response.url);
    const std::string type = lower_type(response.resource_type);
    // This comes before the host check because the waiting document is found by tab and request
    // id, not by the address of the answer.
    if (type == "document") {
        restamp_answered_document(response, engine_clock().monotonic());
    }
    if (url.host != search_host_ || !is_active_type(type)) {
        return;
    }
    ++search_response_active_;
    ++event_seq_;
    const long long seq = event_seq_;
    append_event({seq, "RES", type, response.url, response.status});
    // Only a 200 answer from the search API with a body reader is captured. Other active answers
    // from the search host end here, already counted and recorded as events.
    if (url.path != SEARCH_API_PATH || response.status != 200 || !read_body) {
        return;
    }
    // Finished captures are dropped before a new one is added, so the list does not grow with each
    // response.
    std::erase_if(captures_, [](const QCoro::Task<>& task) { return task.isReady(); });
    // The coroutine outlives this call, so it receives its values by copy or move. It carries the
    // number of its response event, which places the page correctly however late the body arrives.
    captures_.push_back(capture_body(alive_, seq, url.number("pagingIndex").value_or(0),
                                     url.number("pagingSize").value_or(0), url.search_query(),
                                     std::move(read_body)));
}

QCoro::Task<> NaverRequestMeter::capture_body(std::weak_ptr<bool> alive, long long seq, int paging_index,
                                              int paging_size, std::string query,
                                              ResponseBodyReader read_body) {
    try {
        const nlohmann::json body = co_await read_body();
        // Nothing of the meter may be touched between the await and this check. The flag may be
        // gone or false, and either means that the members can no longer be used.
        const std::shared_ptr<bool> still_alive = alive.lock();
        if (!still_alive || !*still_alive) {
            co_return;  // the meter ended while the body was on its way
        }
        std::optional<SearchApiProducts> products = detail::search_api_product_candidates(body);
        if (!products) {
            co_return;
        }
        CapturedSearchApiPage page;
        page.seq = seq;
        page.paging_index = paging_index;
        page.paging_size = paging_size;
        page.query = std::move(query);
        page.raw_count = products->raw_count;
        // Advertisements stay in the candidates but are left out of organic_count. The count is
        // taken before the candidates are moved into the page.
        page.organic_count =
            static_cast<int>(std::count_if(products->candidates.begin(), products->candidates.end(),
                                           [](const CandidateRecord& record) { return !record.is_ad; }));
        page.candidates = std::move(products->candidates);
        page.captured_at = engine_clock().monotonic();
        captured_pages_.push_back(std::move(page));
        // The oldest captures go first once the limit is exceeded.
        while (captured_pages_.size() > CAPTURED_PAGE_LIMIT) {
            captured_pages_.pop_front();
        }
    } catch (const std::exception&) {
        // A body that is gone or not JSON simply leaves nothing captured. A stop during the
        // read is no std::exception: it ends this background capture and nothing else.
    }
}

// Finished tasks are removed first, so the result counts only captures still waiting or working.
size_t NaverRequestMeter::captures_in_flight() {
    std::erase_if(captures_, [](const QCoro::Task<>& task) { return task.isReady(); });
    return captures_.size();
}

void NaverRequestMeter::append_event(SearchHostEvent event) {
    recent_events_.push_back(std::move(event));
    while (recent_events_.size() > RECENT_EVENT_LIMIT) {
        recent_events_.pop_front();
    }
}

// Stops at the first stamp that is young enough, which is correct only for a list in time order. A
// stamp exactly at the limit stays.
void NaverRequestMeter::cut(std::deque<double>& stamps, double oldest) {
    while (!stamps.empty() && stamps.front() < oldest) {
        stamps.pop_front();
    }
}

// Removal is final: a time later than the present, passed in through a counting method, discards
// stamps that a later question would still need.
void NaverRequestMeter::prune(double now) {
    for (std::deque<double>& stamps : stamps_) {
        cut(stamps, now - TIME_LIST_SECONDS);
    }
}

TrafficSnapshot NaverRequestMeter::snapshot() const {
    return {{"total", total_},
            {"active", active_},
            {"search", search_},
            {"search_active", search_active_},
            {"search_response_active", search_response_active_},
            {"search_api", search_api_},
            {"document", document_},
            {"search_document", search_document_},
            {"event_seq", event_seq_}};
}

// A key missing from either snapshot counts as 0. The event number and the count of active search
// responses are not part of the difference.
TrafficSnapshot NaverRequestMeter::delta(const TrafficSnapshot& before, const TrafficSnapshot& after) {
    const auto value = [](const TrafficSnapshot& snapshot, const std::string& key) -> long long {
        const auto found = snapshot.find(key);
        return found == snapshot.end() ? 0 : found->second;
    };
    TrafficSnapshot difference;
    for (const char* key :
         {"total", "active", "search", "search_active", "search_api", "document", "search_document"}) {
        difference[key] = value(after, key) - value(before, key);
    }
    return difference;
}

// A stamp exactly at the edge of the window still counts. Stamps older than TIME_LIST_SECONDS are
// pruned first, so a longer window counts no further back than that.
long long NaverRequestMeter::count_in_window(std::string_view metric, double window,
                                             std::optional<double> now) {
    const double at = now.value_or(engine_clock().monotonic());
    prune(at);
    const auto which = metric_named(metric);
    if (!which) {
        return 0;
    }
    const std::deque<double>& stamps = stamps_[*which];
    return std::count_if(stamps.begin(), stamps.end(), [&](double stamp) { return stamp >= at - window; });
}

RollingCounts NaverRequestMeter::rolling_request_counts(const std::vector<int>& windows,
                                                        std::optional<double> now) {
    // The time is fixed once for the whole table, so its rows and columns describe the same moment
    // and can be compared.
    const double at = now.value_or(engine_clock().monotonic());
    RollingCounts counts;
    for (int window : windows) {
        TrafficSnapshot& row = counts[window];
        for (std::string_view name : METRIC_NAMES) {
            row[std::string(name)] = count_in_window(name, window, at);
        }
    }
    return counts;
}

// Tells how long to wait until the predicted requests fit under the limit within the window. An
// unknown metric gives 0.
double NaverRequestMeter::rolling_capacity_wait_seconds(double window, std::string_view metric, int limit,
                                                        int predicted, std::optional<double> now) {
    const double at = now.value_or(engine_clock().monotonic());
    prune(at);
    const auto which = metric_named(metric);
    if (!which) {
        return 0.0;
    }
    std::vector<double> inside;
    for (double stamp : stamps_[*which]) {
        if (stamp >= at - window) {
            inside.push_back(stamp);
        }
    }
    const long long room = std::max(0, std::max(0, limit) - std::max(0, predicted));
    const long long excess = static_cast<long long>(inside.size()) - room;
    if (excess <= 0) {
        return 0.0;
    }
    // Enough of the oldest stamps must leave the window. With stamps at 0, 10, 20, 30 and 40, time
    // 50, window 60, limit 5 and 1 predicted, there is room for 4, so one is in excess: the stamp
    // at 0 leaves at 60 and the wait is 10 s.
    return std::max(0.0, inside[static_cast<size_t>(excess - 1)] + window - at);
}

// The windows overlap: kept stamps aged 10, 45 and 80 s give 1 for 30, 2 for 60 and 3 for 90.
std::map<int, long long> NaverRequestMeter::search_api_recent_counts(std::optional<double> now) {
    const double at = now.value_or(engine_clock().monotonic());
    cut(stamps_[SEARCH_API], at - SEARCH_API_LIST_SECONDS);
    std::map<int, long long> counts;
    for (int window : {30, 60, 90}) {
        counts[window] = std::count_if(stamps_[SEARCH_API].begin(), stamps_[SEARCH_API].end(),
                                       [&](double stamp) { return stamp >= at - window; });
    }
    return counts;
}

// When more events are newer than the floor than the limit allows, the latest are kept, in order.
// Events 11 to 15 with limit 3 give 13, 14 and 15. A limit of 0 or less is treated as 1.
std::vector<SearchHostEvent> NaverRequestMeter::recent_events_since(long long floor, int limit) const {
    std::vector<SearchHostEvent> newer;
    for (const SearchHostEvent& event : recent_events_) {
        if (event.seq > floor) {
            newer.push_back(event);
        }
    }
    const size_t keep = static_cast<size_t>(std::max(1, limit));
    if (newer.size() > keep) {
        newer.erase(newer.begin(), newer.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return newer;
}

// Finds the latest search API response with status 418 after the floor. With a page index given,
// an address that carries no index does not match.
std::optional<SearchHostEvent> NaverRequestMeter::search_api_418_since(long long floor,
                                                                       std::optional<int> page_index) const {
    for (auto event = recent_events_.rbegin(); event != recent_events_.rend(); ++event) {
        // Events are stored in the order of their numbers, so the first one at or below the floor
        // ends the search.
        if (event->seq <= floor) {
            break;
        }
        if (event->kind != "RES" || event->status != 418) {
            continue;
        }
        const MeterUrl url = parse_meter_url(event->url);
        if (url.host != search_host_ || url.path != SEARCH_API_PATH) {
            continue;
        }
        if (page_index && url.number("pagingIndex") != page_index) {
            continue;
        }
        return *event;
    }
    return std::nullopt;
}

std::optional<CapturedSearchApiPage> NaverRequestMeter::search_api_page_since(
    long long floor, int page_index, std::string_view keyword) const {
    const std::string wanted =
        QString::fromUtf8(keyword.data(), static_cast<qsizetype>(keyword.size())).trimmed().toStdString();
    for (auto page = captured_pages_.rbegin(); page != captured_pages_.rend(); ++page) {
        // Captures are stored as their bodies arrive, which need not follow the response numbers.
        // An old number is therefore skipped instead of ending the search.
        if (page->seq <= floor || page->paging_index != page_index) {
            continue;
        }
        const std::string query = QString::fromStdString(page->query).trimmed().toStdString();
        // Queries are compared only when both are known. A blank keyword or a capture without a
        // query matches on page index and floor alone; otherwise the trimmed texts must be equal,
        // including case.
        if (!wanted.empty() && !query.empty() && query != wanted) {
            continue;
        }
        return *page;
    }
    return std::nullopt;
}

}  // namespace tallyo::engine

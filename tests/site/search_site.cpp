/*
 * Answers the requests of a simulated shopping search site. handle sends each one to the document,
 * API, security or static handler, which builds the reply and fills the log entry that handle then
 * stores. The document and API handlers share the request counters, the scenario with its faults
 * and the pending security challenge, so a challenge raised by one blocks both until the right
 * answer is posted or clear_security is called. In both, the request is checked first, then
 * counted, and only then offered to the scenario, whose faults select by those counts.
 */
#include "search_site.h"

#include <algorithm>

#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include "carrier.h"
#include "control_api.h"
#include "page_markup.h"

namespace tallyo::site {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The query parameters of a results request, decoded ("+" counts as a blank, as in forms).
struct ResultsQuery {
    std::string keyword;
    int page = 0;
    int size = 0;
    bool canonical = false;
    std::string error;  // why the request is not a valid results request
};

// Text that isn't a number, or is too large for an int, becomes 0, which parse_results_query
// refuses both as a page and as a size.
int to_number(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

ResultsQuery parse_results_query(const std::string& raw) {
    QString text = QString::fromStdString(raw);
    // QUrlQuery leaves a plus sign alone, so it has to be turned into an encoded blank before
    // parsing. "a+b" becomes "a b", while a real plus sent as %2B is untouched here and decoded
    // with the keyword.
    text.replace('+', QStringLiteral("%20"));
    const QUrlQuery query(text);
    ResultsQuery result;
    result.keyword = query.queryItemValue("query", QUrl::FullyDecoded).trimmed().toStdString();
    // The search form sends the keyword alone; the site then shows page 1 of 40.
    result.page = query.hasQueryItem("pagingIndex") ? to_number(query.queryItemValue("pagingIndex")) : 1;
    // The defaults apply only when the parameter is missing. One that is present without a value
    // is read as 0 and reported as an error below.
    result.size = query.hasQueryItem("pagingSize") ? to_number(query.queryItemValue("pagingSize")) : 40;
    QStringList keys;
    for (const auto& [key, value] : query.queryItems()) {
        keys << key;
    }
    // True only for exactly these six parameters in this order with these fixed values. List
    // comparison respects order, so an extra, missing or moved parameter makes it false. The
    // request is still answered; the result goes to the log.
    result.canonical =
        keys == QStringList{"query", "pagingIndex", "pagingSize", "productSet", "sort", "viewType"} &&
        query.queryItemValue("productSet") == "total" && query.queryItemValue("sort") == "rel" &&
        query.queryItemValue("viewType") == "list";
    // The keyword was trimmed, so one made of blanks counts as missing. Only the first problem
    // found is reported.
    if (result.keyword.empty()) {
        result.error = "query is missing";
    } else if (result.page < 1) {
        result.error = "pagingIndex must be a page number from 1";
    } else if (result.size != 40 && result.size != 80 && result.size != 120) {
        result.error = "pagingSize must be 40, 80 or 120";
    }
    return result;
}

// Gives an empty string for an absent key. Unlike parse_results_query, it leaves a plus sign as it
// is.
std::string query_value(const std::string& raw, const char* key) {
    return QUrlQuery(QString::fromStdString(raw)).queryItemValue(key, QUrl::FullyDecoded).toStdString();
}

SiteReply html_reply(int status, std::string body) {
    SiteReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(body);
    // Keeps the browser from reusing an earlier answer, so that a repeated visit reaches the site
    // and is counted.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

SiteReply redirect_reply(const std::string& location) {
    SiteReply reply = html_reply(302, "<!DOCTYPE html><html><body>이동 중…</body></html>");
    reply.headers.emplace_back("Location", QByteArray::fromStdString(location));
    return reply;
}

// Only same-site paths are followed after a challenge.
std::string safe_return(const std::string& target) {
    // Browsers read "//name" as an address on another host and treat a backslash like a slash, so
    // such targets are replaced by the start page. "/search/all?query=a" is kept, "//name/x"
    // becomes "/". The size is tested first because an empty target has no first character.
    if (target.size() < 1 || target[0] != '/' ||
        (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) ||
        target.find('\\') != std::string::npos) {
        return "/";
    }
    return target;
}

std::string challenge_location(const std::string& return_path) {
    // The return path has its own "?" and "&". Encoding it once keeps it a single parameter value,
    // and query_value takes that layer off again in security_reply.
    return "/security/check?rtnUrl=" + percent_encode_times(return_path, 1);
}

SiteReply resource_reply(const QString& name, QByteArray type) {
    // The leading ":/" reads from the Qt resources built into the program, not from the disk. A
    // name that isn't there gives a 404 page.
    QFile file(":/tallyo_site/" + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return html_reply(404, "<!DOCTYPE html><html><body>없는 파일</body></html>");
    }
    SiteReply reply;
    reply.content_type = std::move(type);
    reply.body = file.readAll();
    reply.headers.emplace_back("Cache-Control", "max-age=3600");
    return reply;
}

bool starts_with(const std::string& text, std::string_view prefix) {
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // text isn't scanned.
    return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

SiteReply json_reply(int status, const std::string& body) {
    SiteReply reply;
    reply.status = status;
    reply.content_type = "application/json; charset=utf-8";
    reply.body = QByteArray::fromStdString(body);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

SearchSite::SearchSite() {
    scenario_clock_.start();
}

// Fault numbers and times count from the loading of a scenario, so the clock, the counters and the
// document arrivals all start afresh with it. The cached catalogues must go as well: their key
// holds only MIDs and ranks, so a new scenario with the same plants but another total would get
// the old catalogue.
void SearchSite::set_scenario(Scenario scenario) {
    scenario_ = std::move(scenario);
    scenario_clock_.restart();
    per_keyword_.clear();
    overall_ = {};
    document_arrivals_ms_.clear();
    security_pending_ = false;
    catalogue_cache_.clear();
}

ordered_json SearchSite::state_json() const {
    ordered_json keywords = ordered_json::object();
    for (const auto& [keyword, counters] : per_keyword_) {
        keywords[keyword] = {{"documents", counters.documents}, {"api_calls", counters.api_calls}};
    }
    return ordered_json{{"security_pending", security_pending_},
                        {"scenario_ms", scenario_clock_.elapsed()},
                        {"log_ms", log_.now_ms()},
                        {"documents", overall_.documents},
                        {"api_calls", overall_.api_calls},
                        {"keywords", std::move(keywords)}};
}

// Notes a solved challenge only if one was pending; document_reply passes that mark on to later
// results pages as challenge_leftover.
void SearchSite::clear_security() {
    if (security_pending_) {
        security_solved_ = true;
    }
    security_pending_ = false;
}

int SearchSite::keyword_requests(const std::string& keyword) const {
    // Uses find because operator[] would add an entry for a keyword that was only asked about.
    const auto found = per_keyword_.find(keyword);
    return found == per_keyword_.end() ? 0 : found->second.requests;
}

Catalogue SearchSite::catalogue(const std::string& keyword, int request_number) const {
    // A request number of 0 or less means the keyword as of its latest request, or its first one
    // if none has come yet. The catalogue is built anew, and neither the counters nor the cache
    // change.
    const int number = request_number > 0 ? request_number : std::max(1, keyword_requests(keyword));
    return Catalogue(keyword, scenario_.setup_for(keyword, number));
}

// Keeps one catalogue per keyword and rebuilds it when the planted ranks change, the only part of
// a setup that varies between requests of one scenario. If a plant moves from rank 5 to 2 after 3
// requests, requests 1 to 3 share a catalogue and request 4 builds the next. The reference holds
// until that rebuild or a new scenario.
const Catalogue& SearchSite::cached_catalogue(const std::string& keyword, int request_number) {
    KeywordSetup setup = scenario_.setup_for(keyword, request_number);
    std::string state_key;
    for (const PlantedProduct& product : setup.products) {
        state_key += product.mid + ":" + std::to_string(product.rank) + ";";
    }
    auto& slot = catalogue_cache_[keyword];
    // A keyword without plants has an empty key, the same as a new slot, so the pointer test is
    // what gets its first catalogue built.
    if (!slot.second || slot.first != state_key) {
        slot.first = state_key;
        slot.second = std::make_unique<Catalogue>(keyword, std::move(setup));
    }
    return *slot.second;
}

SiteReply SearchSite::handle(const SiteRequest& request) {
    // Control requests leave before the log entry is made, so steering the site doesn't show up in
    // its log.
    if (starts_with(request.path, "/__control/")) {
        return control_reply(*this, request);
    }
    LogEntry entry;
    entry.method = request.method;
    entry.path = request.path;
    entry.url = request.query.empty() ? request.path : request.path + "?" + request.query;
    entry.kind = "other";
    SiteReply reply;
    if (request.path == "/search/all" && request.method == "GET") {
        entry.kind = "document";
        reply = document_reply(request, entry);
    } else if (request.path == "/api/search/all" && request.method == "GET") {
        entry.kind = "api";
        reply = api_reply(request, entry);
    } else if (starts_with(request.path, "/security/")) {
        reply = security_reply(request, entry);
    } else {
        reply = static_reply(request, entry);
    }
    // A held reply has no status to report, so it is logged as 0. The entry must be complete
    // before it is moved into the log.
    entry.status = reply.hold ? 0 : reply.status;
    entry.delay_ms = reply.delay_ms;
    reply.log_seq = log_.add(std::move(entry));
    return reply;
}

SiteReply SearchSite::document_reply(const SiteRequest& request, LogEntry& entry) {
    const ResultsQuery query = parse_results_query(request.query);
    entry.query = query.keyword;
    entry.page = query.page;
    entry.size = query.size;
    entry.canonical = query.canonical;
    // An invalid request leaves before the counters are raised, so it doesn't shift the numbers
    // that faults and rank moves go by.
    if (!query.error.empty()) {
        return html_reply(400, "<!DOCTYPE html><html><body><p>잘못된 요청입니다: " +
                                   html_escape(query.error) + "</p></body></html>");
    }
    // Counted before the challenge test, so requests turned away by a pending challenge still
    // advance the numbers. They don't reach decide, so no fault fires for them.
    Counters& counters = per_keyword_[query.keyword];
    ++counters.documents;
    ++counters.requests;
    ++overall_.documents;
    const std::string return_path = entry.url;
    if (security_pending_) {
        entry.fault = "security";
        return redirect_reply(challenge_location(return_path));
    }
    RequestFacts facts{false,      query.keyword, counters.documents,       overall_.documents,
                       query.page, query.size,    scenario_clock_.elapsed()};
    const FaultDecision decision = scenario_.decide(facts);
    SiteReply reply;
    bool over_limit = false;
    if (const auto& limit = scenario_.document_limit()) {
        const long long now = scenario_clock_.elapsed();
        // Arrivals older than the window are dropped first, and the current one is added only
        // after the comparison. With a limit of 10 in 60000 ms, the eleventh document finds 10
        // arrivals and is refused. Refused documents are recorded too, so reloading quickly
        // prolongs the restriction.
        while (!document_arrivals_ms_.empty() && now - document_arrivals_ms_.front() >= limit->window_ms) {
            document_arrivals_ms_.pop_front();
        }
        over_limit = static_cast<int>(document_arrivals_ms_.size()) >= limit->documents;
        document_arrivals_ms_.push_back(now);
    }
    // The document limit takes precedence over a scenario fault. decide has already run by then,
    // so a fault hidden by the limit has still used a firing.
    if (over_limit) {
        entry.fault = "document_limit";
        reply = html_reply(403, restriction_document({1}));
    } else if (decision.answer && decision.answer->kind == FaultKind::restriction) {
        entry.fault = "restriction";
        reply = html_reply(decision.answer->status, restriction_document(decision.answer->phrases));
    } else if (decision.answer && decision.answer->kind == FaultKind::security) {
        entry.fault = "security";
        // Stays set for later documents and API calls of every keyword until clear_security resets
        // it.
        security_pending_ = true;
        reply = redirect_reply(challenge_location(return_path));
    } else {
        // Passes the combined number of documents and API calls, because rank moves count both.
        const Catalogue& catalogue = cached_catalogue(query.keyword, counters.requests);
        const PageLayout layout = catalogue.page(query.page, query.size);
        PageOptions options;
        options.lazy = scenario_.lazy_for(query.keyword);
        options.bar_timing = scenario_.bar_timing_for(query.keyword);
        options.page_turn = scenario_.page_turn_for(query.keyword);
        options.challenge_leftover = security_solved_;
        options.framework = scenario_.framework_for(query.keyword);
        options.state_layout = scenario_.state_layout_for(query.keyword);
        reply = html_reply(200, results_document(catalogue, layout, options));
    }
    if (decision.delay_ms > 0) {
        reply.delay_ms = decision.delay_ms;
        // A delay can come together with another fault; the log then keeps the name of the other
        // fault.
        entry.fault = entry.fault.empty() ? "document_delay" : entry.fault;
    }
    return reply;
}

SiteReply SearchSite::api_reply(const SiteRequest& request, LogEntry& entry) {
    const ResultsQuery query = parse_results_query(request.query);
    entry.query = query.keyword;
    entry.page = query.page;
    entry.size = query.size;
    entry.canonical = query.canonical;
    if (!query.error.empty()) {
        return json_reply(400, ordered_json{{"errorCode", "BAD_REQUEST"}, {"message", query.error}}.dump());
    }
    Counters& counters = per_keyword_[query.keyword];
    ++counters.api_calls;
    ++counters.requests;
    ++overall_.api_calls;
    // Points to the results page with the same parameters and not to the API path, so that solving
    // the challenge leads back to a page.
    const std::string return_path = "/search/all?" + request.query;
    const auto [low, high] = scenario_.api_delay_range();
    SiteReply reply;
    // bounded leaves out its upper limit, hence the + 1. For a range of 60 to 220 it draws 0 to
    // 160, which gives 60 to 220 with both ends possible.
    reply.delay_ms = low + static_cast<int>(QRandomGenerator::global()->bounded(high - low + 1));
    if (security_pending_) {
        entry.fault = "security";
        SiteReply refused = json_reply(
            403,
            ordered_json{{"errorCode", "CAPTCHA"}, {"redirectUrl", challenge_location(return_path)}}.dump());
        refused.delay_ms = reply.delay_ms;
        return refused;
    }
    RequestFacts facts{true,       query.keyword, counters.api_calls,       overall_.api_calls,
                       query.page, query.size,    scenario_clock_.elapsed()};
    const FaultDecision decision = scenario_.decide(facts);
    // The fault's delay comes on top of the normal one: 100 drawn and 400 from a fault make 500.
    // The sum is kept apart because the branches below replace reply, and its delay with it.
    const int delay = reply.delay_ms + decision.delay_ms;
    if (decision.delay_ms > 0) {
        entry.fault = "api_delay";
    }
    if (decision.answer) {
        const Fault& fault = *decision.answer;
        entry.fault = fault_kind_name(fault.kind);
        if (fault.kind == FaultKind::restriction) {
            reply = json_reply(
                fault.status == 200 ? 403 : fault.status,
                ordered_json{{"errorCode", "RESTRICTED"}, {"message", restriction_message(fault.phrases)}}
                    .dump());
        } else if (fault.kind == FaultKind::security) {
            security_pending_ = true;
            reply = json_reply(
                403, ordered_json{{"errorCode", "CAPTCHA"}, {"redirectUrl", challenge_location(return_path)}}
                         .dump());
        } else if (fault.kind == FaultKind::api_418) {
            reply = json_reply(418, ordered_json{{"errorCode", "TEAPOT"}}.dump());
        }
        // A stall goes on to build the real answer, because two of its modes deliver it with a
        // header. The other faults are complete at this point.
        if (fault.kind != FaultKind::stall) {
            reply.delay_ms = delay;
            return reply;
        }
    }
    const Catalogue& catalogue = cached_catalogue(query.keyword, counters.requests);
    const PageLayout layout = catalogue.page(query.page, query.size);
    reply = json_reply(200, script_safe_json(search_api_answer(catalogue, layout)));
    reply.delay_ms = delay;
    if (decision.answer && decision.answer->kind == FaultKind::stall) {
        if (decision.answer->mode == "no_render") {
            reply.headers.emplace_back("x-list-hold", "1");
        } else if (decision.answer->mode == "rerender") {
            reply.headers.emplace_back("x-list-rerender", "1");
        } else {
            // Any other mode, "hang" by default, marks the reply as held under its keyword, and
            // handle logs it with status 0.
            reply.hold = true;
            reply.hold_key = query.keyword;
        }
    }
    return reply;
}

SiteReply SearchSite::security_reply(const SiteRequest& request, LogEntry& entry) {
    if (request.path == "/security/check") {
        const std::string target = safe_return(query_value(request.query, "rtnUrl"));
        // With nothing pending there is no challenge to show, so the browser goes straight to its
        // target.
        if (!security_pending_) {
            return redirect_reply(target);
        }
        entry.fault = "security";
        return html_reply(200, challenge_document(target));
    }
    if (request.path == "/security/status") {
        return json_reply(200, ordered_json{{"cleared", !security_pending_}}.dump());
    }
    if (request.path == "/security/verify" && request.method == "POST") {
        // Parsing without exceptions turns malformed input into a discarded value, which isn't an
        // object and so counts as a wrong answer.
        const json body = json::parse(request.body.toStdString(), nullptr, false);
        const bool right =
            body.is_object() && body.contains("answer") && body["answer"].is_string() &&
            QString::fromStdString(body["answer"].get<std::string>()).trimmed().toStdString() ==
                scenario_.security_answer();
        if (right) {
            clear_security();
        }
        // A wrong answer also gets status 200, with ok false, and the challenge stays pending.
        return json_reply(200, ordered_json{{"ok", right}}.dump());
    }
    return json_reply(404, ordered_json{{"errorCode", "NOT_FOUND"}}.dump());
}

SiteReply SearchSite::static_reply(const SiteRequest& request, LogEntry& entry) {
    const std::string& path = request.path;
    // Script and style names carry the build id, so a path with another id matches none of them
    // and ends in the 404 at the bottom. The resources themselves are stored without it.
    const std::string build(kBuildId);
    if (path == "/static/js/search-app." + build + ".js") {
        return resource_reply("search-app.js", "application/javascript; charset=utf-8");
    }
    if (path == "/static/js/vendor." + build + ".js") {
        return resource_reply("vendor.js", "application/javascript; charset=utf-8");
    }
    if (path == "/static/js/security." + build + ".js") {
        return resource_reply("security.js", "application/javascript; charset=utf-8");
    }
    if (path == "/static/css/search." + build + ".css") {
        return resource_reply("search.css", "text/css; charset=utf-8");
    }
    if (path == "/static/css/security." + build + ".css") {
        return resource_reply("security.css", "text/css; charset=utf-8");
    }
    // Every picture path under /img/ gets the same image, so no product needs a file of its own.
    if ((starts_with(path, "/img/") && ends_with(path, ".png")) || path == "/favicon.ico") {
        return resource_reply("product.png", "image/png");
    }
    if (starts_with(path, "/beacon/")) {
        SiteReply reply = html_reply(204, "");
        reply.content_type = "text/plain";
        return reply;
    }
    if (path == "/api/search/related") {
        const std::string keyword = query_value(request.query, "query");
        entry.query = keyword;
        return json_reply(200,
                          ordered_json{{"query", keyword},
                                       {"related", {keyword + " 추천", keyword + " 세트", keyword + " 가격"}}}
                              .dump());
    }
    if (starts_with(path, "/catalog/")) {
        // 9 is the length of "/catalog/", so "/catalog/123456" passes on "123456".
        return html_reply(200, catalog_document(path.substr(9)));
    }
    if (path == "/") {
        // The form sends only the keyword, which parse_results_query completes with its default
        // page and size.
        return html_reply(
            200,
            "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>쇼핑</title></head>"
            "<body><form action=\"/search/all\"><input type=\"text\" name=\"query\">"
            "<button type=\"submit\">검색</button></form></body></html>");
    }
    return html_reply(404, "<!DOCTYPE html><html><body><p>페이지를 찾을 수 없습니다.</p></body></html>");
}

}  // namespace tallyo::site

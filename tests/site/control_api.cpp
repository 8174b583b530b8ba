/*
 * Answers control requests with a chain of path and method tests: the first match returns, and a
 * request that matches none falls through to the 404 at the end, as does a known path sent with
 * the wrong method. The branches read or change the SearchSite passed in, and nothing is kept here
 * between calls. Replies are JSON, with failures carrying an "error" text and plain changes
 * answering with an "ok" flag.
 */
#include "control_api.h"

#include <stdexcept>

#include <QUrl>
#include <QUrlQuery>

namespace tallyo::site {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

SiteReply error_reply(int status, const std::string& message) {
    return json_reply(status, ordered_json{{"error", message}}.dump());
}

SiteReply ok_reply() {
    return json_reply(200, ordered_json{{"ok", true}}.dump());
}

}  // namespace

SiteReply control_reply(SearchSite& site, const SiteRequest& request) {
    QString raw = QString::fromStdString(request.query);
    // QUrlQuery keeps '+' as a plus sign, while form encoding uses it for a blank. Replacing it
    // before parsing makes "a+b" read as "a b"; a real plus has to arrive as %2B, which this
    // leaves alone.
    raw.replace('+', QStringLiteral("%20"));
    const QUrlQuery query(raw);
    auto text = [&query](const char* key) {
        return query.queryItemValue(key, QUrl::FullyDecoded).toStdString();
    };
    // An absent key gives an empty string, which toInt rejects, so absent and malformed values
    // both take the fallback.
    auto number = [&query](const char* key, int fallback) {
        bool ok = false;
        const int value = query.queryItemValue(key).toInt(&ok);
        return ok ? value : fallback;
    };
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";

    if (request.path == "/__control/truth" && get) {
        const std::string keyword = text("query");
        if (keyword.empty()) {
            return error_reply(400, "truth needs ?query=<keyword>");
        }
        const Catalogue catalogue = site.catalogue(keyword, number("request", 0));
        // Either paging key selects the page view, the other then taking 1 or 40, and max_rank is
        // ignored.
        if (query.hasQueryItem("pagingIndex") || query.hasQueryItem("pagingSize")) {
            return json_reply(
                200, catalogue.page_truth_json(number("pagingIndex", 1), number("pagingSize", 40)).dump());
        }
        return json_reply(200, catalogue.truth_json(number("max_rank", catalogue.total())).dump());
    }
    if (request.path == "/__control/log" && get) {
        // An absent or malformed number reads as 0, which lies below the first seq and so returns
        // the log from its start.
        const long long after = query.queryItemValue("after").toLongLong();
        return json_reply(200, site.log().to_json(after, text("kind"), text("query")).dump());
    }
    if (request.path == "/__control/log/clear" && post) {
        site.log().clear();
        return ok_reply();
    }
    if (request.path == "/__control/scenario" && get) {
        return json_reply(200, site.scenario().source().dump());
    }
    if (request.path == "/__control/scenario" && post) {
        // With exceptions switched off, bad JSON comes back as a discarded value.
        const json document = json::parse(request.body.toStdString(), nullptr, false);
        if (document.is_discarded()) {
            return error_reply(400, "scenario: the body is not JSON");
        }
        try {
            // from_json runs before set_scenario is entered, so a document it throws on leaves the
            // current scenario in place.
            site.set_scenario(Scenario::from_json(document));
        } catch (const std::exception& error) {
            return error_reply(400, error.what());
        }
        return ok_reply();
    }
    if (request.path == "/__control/security/clear" && post) {
        site.clear_security();
        return ok_reply();
    }
    if (request.path == "/__control/state" && get) {
        return json_reply(200, site.state_json().dump());
    }
    return error_reply(404, "unknown control request " + request.method + " " + request.path);
}

}  // namespace tallyo::site

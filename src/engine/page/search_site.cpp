/*
 * Builds the addresses the engine opens and classifies addresses it meets, with settings() as the
 * source for the origin and the portal domains. The settings are read on each call, so nothing is
 * cached here. Classification goes through the same strict parser, and an address without a usable
 * host belongs to neither group.
 */
#include "engine/page/search_site.h"

#include <fmt/format.h>
#include <QByteArray>
#include <QString>
#include <QUrl>

#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// Strict mode makes a malformed address invalid with an empty host, where the tolerant mode would
// try to repair it.
QUrl parse(std::string_view url) {
    return QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
}

std::string origin_without_trailing_slash() {
    std::string origin = settings().SEARCH_ORIGIN;
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin;
}

}  // namespace

std::string percent_encode_keyword(std::string_view keyword) {
    const QByteArray bytes(keyword.data(), static_cast<qsizetype>(keyword.size()));
    // Qt leaves exactly the unreserved set (letters, digits, "-._~") alone; "/" is kept on top.
    return QUrl::toPercentEncoding(QString::fromUtf8(bytes), "/").toStdString();
}

std::string build_search_url(std::string_view keyword, int paging_index, int paging_size) {
    // The keyword alone needs encoding: "a b&c" becomes "a%20b%26c", so its "&" cannot start a new
    // parameter.
    return fmt::format(
        "{}/search/all?query={}&pagingIndex={}&pagingSize={}&productSet=total&sort=rel&viewType=list",
        origin_without_trailing_slash(), percent_encode_keyword(keyword), paging_index, paging_size);
}

std::string search_host() {
    return parse(settings().SEARCH_ORIGIN).host().toStdString();
}

bool is_search_host_url(std::string_view url) {
    const QUrl origin = parse(settings().SEARCH_ORIGIN);
    const QUrl candidate = parse(url);
    if (!candidate.isValid() || candidate.host().isEmpty()) {
        return false;
    }
    // Filling in the default port makes an https address without a port equal to one that spells
    // out 443. The schemes themselves are not compared.
    const int default_port = origin.scheme() == QLatin1String("http") ? 80 : 443;
    const int candidate_default = candidate.scheme() == QLatin1String("http") ? 80 : 443;
    return candidate.host().compare(origin.host(), Qt::CaseInsensitive) == 0 &&
           candidate.port(candidate_default) == origin.port(default_port);
}

bool is_portal_url(std::string_view url) {
    const QUrl candidate = parse(url);
    const std::string host = candidate.host().toLower().toStdString();
    if (host.empty()) {
        return false;
    }
    for (const std::string& listed : settings().PORTAL_DOMAINS) {
        const std::string domain = QString::fromStdString(listed).trimmed().toLower().toStdString();
        if (domain.empty()) {
            continue;
        }
        // The dot test keeps whole labels: for "example.com", "shop.example.com" matches and
        // "myexample.com" does not. The size test comes first so that the index cannot wrap below
        // zero.
        if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace tallyo::engine

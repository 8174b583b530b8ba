/*
 * Splits a request URL into host, path and decoded query values, and offers typed lookups on the
 * result. The parser fills the map once, and every lookup goes through value(), so absent keys are
 * treated alike.
 */
#include "engine/pacing/meter_url.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace tallyo::engine {

std::optional<std::string> MeterUrl::value(const std::string& key) const {
    const auto found = query.find(key);
    if (found == query.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<int> MeterUrl::number(const std::string& key) const {
    const auto text = value(key);
    if (!text) {
        return std::nullopt;
    }
    bool ok = false;
    // The whole trimmed text must be a number that fits an int: " 12 " gives 12, while "12a" or an
    // overflowing number gives none.
    const int parsed = QString::fromStdString(*text).trimmed().toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return parsed;
}

std::string MeterUrl::search_query() const {
    if (auto query_text = value("query")) {
        return *query_text;
    }
    return value("origQuery").value_or(std::string{});
}

MeterUrl parse_meter_url(std::string_view url) {
    MeterUrl parts;
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    if (!parsed.isValid()) {
        return parts;
    }
    parts.host = parsed.host().toLower().toStdString();
    parts.path = parsed.path(QUrl::FullyEncoded).toStdString();
    // Splitting happens on the still encoded text, so an escaped separator stays inside its value:
    // "query=a%26b" yields "a&b", not two pairs.
    const QByteArray encoded = parsed.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& pair : encoded.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals <= 0) {
            continue;  // a key without "=" has a blank value, which counts as absent
        }
        QByteArray key = pair.left(equals);
        QByteArray value = pair.mid(equals + 1);
        // Must precede the percent decoding, or a real plus would be lost: "1%2B1+2" becomes
        // "1%2B1 2" and then "1+1 2".
        key.replace('+', ' ');
        value.replace('+', ' ');
        const std::string decoded_key = QUrl::fromPercentEncoding(key).toStdString();
        const std::string decoded_value = QUrl::fromPercentEncoding(value).toStdString();
        // An empty value does not claim its key: "page=&page=2" stores 2, while "page=1&page=2"
        // keeps 1.
        if (decoded_value.empty() || parts.query.count(decoded_key) > 0) {
            continue;
        }
        parts.query.emplace(decoded_key, decoded_value);
    }
    return parts;
}

}  // namespace tallyo::engine

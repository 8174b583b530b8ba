// May a deep search start from the tab as the shallow search left it?
#include <algorithm>

#include <QString>
#include <QUrl>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/page_readiness.h"
#include "engine/page/search_site.h"
#include "engine/search/collector_reads.h"
#include "engine/search/extended_collectors.h"

namespace tallyo::engine {
namespace {

// The decoded value of a query parameter, "+" read as a blank; nullopt when absent.
std::optional<std::string> query_value(const QUrl& url, const QString& name) {
    // The query is split while still encoded, so an encoded "&" inside a value cannot cut the
    // pair: query=a%26b stays whole and decodes to "a&b".
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& pair : query.split('&', Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf('=');
        const QString key = equals < 0 ? pair : pair.left(equals);
        if (QUrl::fromPercentEncoding(key.toUtf8()) != name) {
            continue;
        }
        QString value = equals < 0 ? QString() : pair.mid(equals + 1);
        // The plus signs are replaced before decoding, so a real plus sent as %2B survives:
        // "a+b%2Bc" becomes "a b+c".
        value.replace('+', QStringLiteral("%20"));
        return QUrl::fromPercentEncoding(value.toUtf8()).toStdString();
    }
    return std::nullopt;
}

// A whole number, or `fallback` when absent or unreadable.
int number_or(const std::optional<std::string>& text, int fallback) {
    if (!text) {
        return fallback;
    }
    bool ok = false;
    // An empty value fails the conversion too, so "pagingIndex=" gives the fallback just as an
    // absent parameter does.
    const int value = QString::fromStdString(*text).trimmed().toInt(&ok);
    return ok ? value : fallback;
}

}  // namespace

namespace detail {

// Both sides of the keyword comparison pass through here, so full-width letters, case and extra
// blanks do not count as a difference: "ＡＢＣ  Shoes " becomes "abc shoes".
std::string normalized_keyword(std::string_view keyword) {
    QString text = QString::fromUtf8(keyword.data(), static_cast<qsizetype>(keyword.size()))
                       .normalized(QString::NormalizationForm_KC);
    text.remove(QChar(0x200B));
    text.remove(QChar(0xFEFF));
    return text.simplified().toCaseFolded().toStdString();
}

bool shallow_page_url_matches(std::string_view url, std::string_view keyword, int runtime_page_size) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    if (!parsed.isValid() || parsed.host().toLower().toStdString() !=
                                 QString::fromStdString(search_host()).toLower().toStdString()) {
        return false;
    }
    QString path = parsed.path();
    while (path.size() > 1 && path.endsWith('/')) {
        path.chop(1);
    }
    if (path != QStringLiteral("/search/all")) {
        return false;
    }
    std::optional<std::string> query = query_value(parsed, QStringLiteral("query"));
    if (!query) {
        // origQuery is read only when query is absent; a query that is present but different
        // rejects the page whatever origQuery says.
        query = query_value(parsed, QStringLiteral("origQuery"));
    }
    if (!query || normalized_keyword(*query) != normalized_keyword(keyword)) {
        return false;
    }
    if (number_or(query_value(parsed, QStringLiteral("pagingIndex")), 1) != 1) {
        return false;
    }
    // A missing or unreadable size becomes 0 and is accepted, while a stated size must equal the
    // running one: 40 in the address with 80 at run time is a mismatch.
    const int size = number_or(query_value(parsed, QStringLiteral("pagingSize")), 0);
    return size == 0 || size == runtime_page_size;
}

bool shallow_fingerprint_matches(const PageFingerprint& stored, const PageFingerprint& current) {
    // These two checks keep `needed` at 1 or more. Without them an empty list would make it 0 and
    // any page would pass. Nothing stored means nothing to contradict, but a stored list against
    // an empty page is a mismatch.
    if (stored.empty()) {
        return true;
    }
    if (current.empty()) {
        return false;
    }
    // Two shared identities are enough, or one when either list holds just one, so a page that
    // swapped most of its cards still matches. Order is not compared.
    const int needed = std::min({2, static_cast<int>(stored.size()), static_cast<int>(current.size())});
    const int shared =
        static_cast<int>(std::count_if(stored.begin(), stored.end(), [&](const std::string& identity) {
            return std::find(current.begin(), current.end(), identity) != current.end();
        }));
    return shared >= needed;
}

}  // namespace detail

QCoro::Task<bool> can_reuse_current_shallow_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                 PageFingerprint shallow_fingerprint, int runtime_page_size) {
    try {
        // The checks run from cheap to costly: tab state, address, restriction, then the card
        // read, and the first refusal ends the work.
        if (!page || page->is_closed()) {
            co_return false;
        }
        const std::string url = co_await page->url();
        if (!detail::shallow_page_url_matches(url, row.keyword, runtime_page_size)) {
            co_return false;
        }
        const bool restricted = co_await detect_temporary_restriction(page);
        if (restricted) {
            co_return false;
        }
        // An empty fingerprint would match whatever the page shows, so the card read is skipped.
        if (shallow_fingerprint.empty()) {
            co_return true;
        }
        const detail::OrganicRead read = co_await detail::read_organic(page, row, 1 << 20);
        const PageFingerprint current = page_fingerprint_from_candidates(read.organic);
        co_return detail::shallow_fingerprint_matches(shallow_fingerprint, current);
    } catch (const cdp::Error&) {
        // Any doubt means reloading page 1, which is always safe.
    }
    co_return false;
}

QCoro::Task<bool> can_reuse_current_shallow_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                 DeepSearchState state, int runtime_page_size) {
    // Passing the fingerprint instead of the state selects the overload above, so this does not
    // call itself.
    const bool reusable =
        co_await can_reuse_current_shallow_page(page, row, state.shallow_fingerprint, runtime_page_size);
    co_return reusable;
}

}  // namespace tallyo::engine

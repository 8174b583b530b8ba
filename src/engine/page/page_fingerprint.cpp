/*
 * Turns product records into identity strings and compares lists of them, so that a replaced
 * results list can be told from a re-rendered one. Each record gets an identity from its own
 * field, its link or its text, in that order, and the first distinct organic identities form a
 * fingerprint. Two fingerprints are reduced to shared entries and same-placed entries, and the
 * change and same-page tests apply their own thresholds to those figures. The accumulation key
 * starts from the same identity but drops the parts that render late. Nothing is kept between
 * calls except the compiled link patterns.
 */
#include "engine/page/page_fingerprint.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <QRegularExpression>
#include <QString>

namespace tallyo::engine {
namespace {

std::string trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The stable id a product link carries, tried in this order: catalogue page, product page, a query key.
std::string stable_id_from_href(const std::string& href) {
    // Compiled once and reused. The closing group makes the digit run end at a delimiter or the
    // end of the link, so an overlong number is rejected, not cut to a shorter id.
    static const std::array<QRegularExpression, 3> patterns{
        QRegularExpression(QStringLiteral(R"(/catalog/(\d{8,15})(?:[/?#]|$))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral(R"(/products/(\d{6,15})(?:[/?#]|$))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(
            QStringLiteral(
                R"((?:^|[?&#])(?:nvMid|productId|productNo|catalogId|itemId|mid)=([0-9]{6,15})(?:[&#]|$))"),
            QRegularExpression::CaseInsensitiveOption),
    };
    const QString link = QString::fromStdString(href);
    for (const QRegularExpression& pattern : patterns) {
        const QRegularExpressionMatch match = pattern.match(link);
        if (match.hasMatch()) {
            return match.captured(1).toStdString();
        }
    }
    return {};
}

int at_least(int floor, int value) {
    return std::max(floor, value);
}

// `percent` of `base`, rounded down, in whole numbers so that 35 % of 10 is 3, not 3.4999….
int percent_of(int base, int percent) {
    return base * percent / 100;
}

}  // namespace

namespace detail {

std::string normalized_identity_text(const std::string& text, int limit) {
    QString normalised = QString::fromStdString(text).simplified().toLower();
    if (limit >= 0 && normalised.size() > limit) {
        qsizetype cut = limit;
        // A cut through a pair would leave half a character that has no valid UTF-8 form. The size
        // test above keeps the read at `cut` in range, and `cut > 0` guards the read before it
        // when the limit is 0.
        if (cut > 0 && normalised.at(cut - 1).isHighSurrogate() && normalised.at(cut).isLowSurrogate()) {
            --cut;
        }
        normalised.truncate(cut);
    }
    return normalised.toStdString();
}

std::string candidate_page_identity(const CandidateRecord& record) {
    std::string identity = trimmed(record.page_identity);
    if (!identity.empty()) {
        return identity;
    }
    const std::string id = stable_id_from_href(record.href);
    if (!id.empty()) {
        return "id:" + id;
    }
    // Never empty because of the fixed parts: records with no id, title or text all become "txt:|"
    // and count as one product.
    return "txt:" + normalized_identity_text(record.title, 90) + "|" +
           normalized_identity_text(record.text, 120);
}

FingerprintStats fingerprint_debug_stats(const PageFingerprint& previous, const PageFingerprint& latest) {
    if (previous.empty() || latest.empty()) {
        return {};
    }
    // Example: A B C D against B A C E F gives base 4, overlap 3 (A, B, C) and one same position
    // (C).
    FingerprintStats stats;
    const std::size_t shorter = std::min(previous.size(), latest.size());
    stats.base = std::max(1, static_cast<int>(shorter));
    const std::unordered_set<std::string> earlier(previous.begin(), previous.end());
    std::unordered_set<std::string> counted;
    for (const std::string& identity : latest) {
        if (earlier.count(identity) != 0 && counted.insert(identity).second) {
            ++stats.overlap;
        }
    }
    for (std::size_t index = 0; index < shorter; ++index) {
        if (previous[index] == latest[index]) {
            ++stats.same_positions;
        }
    }
    return stats;
}

bool fingerprint_confirms_page_change(const PageFingerprint& previous, const PageFingerprint& latest) {
    if (latest.empty()) {
        return false;  // nothing readable yet
    }
    if (previous.empty()) {
        return true;  // no reference to compare with
    }
    // Needed before the thresholds: a one-entry list compared with itself has one overlap and one
    // same position, which the floors below would accept as a change.
    if (previous == latest) {
        return false;
    }
    const FingerprintStats stats = fingerprint_debug_stats(previous, latest);
    // With base 10 this allows up to 5 shared and 3 same-placed entries; the second rule allows 7
    // shared if at most 1 kept its place.
    if (stats.overlap <= at_least(2, stats.base / 2) &&
        stats.same_positions <= at_least(1, percent_of(stats.base, 35))) {
        return true;
    }
    // A wide list may keep several products across pages, but never in the same places.
    return stats.base >= 6 && stats.same_positions <= 1 &&
           stats.overlap <= at_least(4, percent_of(stats.base, 70));
}

bool fingerprint_confirms_same_page(const PageFingerprint& reference, const PageFingerprint& latest) {
    if (reference.empty() || latest.empty()) {
        return false;
    }
    const FingerprintStats stats = fingerprint_debug_stats(reference, latest);
    // With base 10, 6 shared or 4 same-placed entries suffice. This is not the negation of the
    // change test: 7 shared with 1 in place satisfies both. The floors mean a one-entry list never
    // confirms.
    return stats.overlap >= at_least(3, percent_of(stats.base, 60)) ||
           stats.same_positions >= at_least(2, percent_of(stats.base, 45));
}

}  // namespace detail

PageFingerprint page_fingerprint_from_candidates(const std::vector<CandidateRecord>& records, int limit) {
    PageFingerprint fingerprint;
    std::unordered_set<std::string> taken;
    for (const CandidateRecord& record : records) {
        // Counts accepted identities, not records read, so advertisements and repeats use up no
        // places.
        if (static_cast<int>(fingerprint.size()) >= limit) {
            break;
        }
        if (record.is_ad) {
            continue;
        }
        std::string identity = detail::candidate_page_identity(record);
        if (identity.empty() || !taken.insert(identity).second) {
            continue;
        }
        fingerprint.push_back(std::move(identity));
    }
    return fingerprint;
}

std::string wide_candidate_accumulation_key(const CandidateRecord& record) {
    const std::string identity = detail::candidate_page_identity(record);
    if (starts_with(identity, "id:")) {
        return identity;
    }
    if (starts_with(identity, "ids:")) {
        // The title renders late; the stable ids alone name the product.
        return identity.substr(0, identity.find("|t:"));
    }
    const std::string href = trimmed(record.href);
    if (!href.empty() || !record.title.empty()) {
        // Prices and texts render late; title and link name the product.
        return "title:" + detail::normalized_identity_text(record.title) + "|href:" + href;
    }
    return identity;
}

}  // namespace tallyo::engine

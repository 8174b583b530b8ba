/*
 * Asks a resident page script about one target page and turns its JSON record into a
 * PaginationState. The record passes through type checks field by field, so a bad field costs that
 * field and not the whole state. The detail helpers work on plain text without a tab: one finds a
 * page number in an address, the other shortens text for display.
 */
#include "engine/page/pagination_state.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <regex>

#include <QString>
#include <QUrl>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/page_scripts.h"

namespace tallyo::engine {
namespace {

// Polled many times a second after a click; a slower answer counts as no answer.
constexpr std::chrono::milliseconds kStateTimeout{4000};

// A JSON 3 is accepted, while 3.0, "3" and null all count as no page.
std::optional<int> optional_page(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<int>();
}

// The type is checked before get<bool>(), which throws on other types; 1 or "true" therefore reads
// as false.
bool flag(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

PaginationState pagination_state_from_json(const nlohmann::json& record) {
    PaginationState state;
    if (!record.is_object()) {
        return state;
    }
    state.current_page = optional_page(record, "currentPage");
    state.current_marker_page = optional_page(record, "currentMarkerPage");
    const auto text = record.find("markerText");
    if (text != record.end() && text->is_string()) {
        state.marker_text = text->get<std::string>();
    }
    state.link_selected_page = optional_page(record, "linkSelectedPage");
    state.url_page = optional_page(record, "urlPage");
    state.target_selected = flag(record, "targetSelected");
    state.target_visible = flag(record, "targetVisible");
    state.target_count = optional_page(record, "targetCount").value_or(0);
    return state;
}

QCoro::Task<PaginationState> get_current_pagination_state(std::shared_ptr<cdp::Page> page, int target_page) {
    if (!page) {
        co_return PaginationState{};
    }
    nlohmann::json record;
    try {
        const nlohmann::json argument = {{"target", target_page}};
        record = co_await page->call_resident(
            "pagination_state", script_resource(":/scripts/pagination_state.js"), argument, kStateTimeout);
    } catch (const cdp::Error&) {
        co_return PaginationState{};  // a busy, navigating or closed tab shows no marker
    }
    co_return pagination_state_from_json(record);
}

namespace detail {

std::optional<int> url_page_hint(std::string_view address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
    if (!url.isValid()) {
        return std::nullopt;
    }
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    // The keys form the outer loop, so preference beats position: "page=2&pagingIndex=5" gives 5.
    for (const char* key : {"pagingIndex", "pageIndex", "page"}) {
        // The anchors demand a whole parameter: "mypage=3" and "page=3a" do not match "page", and
        // the search moves on to the next key.
        const std::regex pattern(std::string("(?:^|&)") + key + "=([0-9]+)(?:&|$)", std::regex::icase);
        std::smatch match;
        if (std::regex_search(query, match, pattern)) {
            const std::string digits = match[1].str();
            // A number too long for an int is no page of this site.
            if (digits.size() > 9) {
                return std::nullopt;
            }
            // At most nine digits arrive here, and 999999999 fits a 32-bit int, so stoi cannot
            // overflow.
            return std::stoi(digits);
        }
    }
    return std::nullopt;
}

std::string short_transition_identity(std::string_view text, int limit) {
    const QString collapsed =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).simplified();
    // Length is counted in code points, so the cut cannot split a surrogate pair.
    const QList<uint> characters = collapsed.toUcs4();
    const qsizetype bound = std::max(1, limit);
    if (characters.size() <= bound) {
        return collapsed.toStdString();
    }
    // One place is kept for the ellipsis: "abcdefgh" with limit 5 gives "abcd…", and a limit of 1
    // or less gives the ellipsis alone.
    const QList<uint> kept = characters.mid(0, bound - 1);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size()).toStdString() + "…";
}

}  // namespace detail

}  // namespace tallyo::engine

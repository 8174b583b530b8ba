// Which page the results page's pagination bar shows as current, read from the bar itself, the
// links marked selected and the page's own address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// What the page shows as its current page, for one target page.
struct PaginationState {
    std::optional<int> current_page;         // the marker, else the selected link, else the address
    std::optional<int> current_marker_page;  // read from the bar's current-page marker (1 to 10)
    std::string marker_text;                 // the short text the marker was read in
    std::optional<int> link_selected_page;   // page of the first visible page link marked selected
    std::optional<int> url_page;             // pagingIndex (else pageIndex) of the page's address
    bool target_selected = false;            // the marker or a visible target link marks the target
    bool target_visible = false;             // some visible link leads to the target
    int target_count = 0;                    // visible links to the target

    bool operator==(const PaginationState&) const = default;
};

// The state from the page script's record (page-script keys); missing or mistyped keys stay
// neutral.
PaginationState pagination_state_from_json(const nlohmann::json& record);

// Reads the pagination state for `target_page`; the neutral state when the page cannot be read.
QCoro::Task<PaginationState> get_current_pagination_state(std::shared_ptr<cdp::Page> page, int target_page);

namespace detail {

// The page number in an address's query: pagingIndex, pageIndex or page (keys in any case, in
// that order of preference); none without such a key or for an address that cannot be parsed.
std::optional<int> url_page_hint(std::string_view address);

// White space collapsed and trimmed; longer than `limit` characters: the first limit - 1 and "…".
std::string short_transition_identity(std::string_view text, int limit = 86);

}  // namespace detail

}  // namespace tallyo::engine

// Reaching a later results page the way a person does: by clicking its number in the page's
// pagination bar, never by loading its address.
#pragma once

#include <memory>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// Time-out of one click on a page-number button.
inline constexpr int PAGE_BUTTON_CLICK_TIMEOUT_MS = 3000;

// Waits for a page-API slot, then finds the real button for `target_page` (1 to 10 of the bar
// shown) and clicks it: the site's own bar first, a structural search of every link and button
// second, and once more after a scroll to the bottom. A number counts as a page button only
// inside a run of at least four consecutive page numbers, which keeps the click off numbers of
// product cards. False, after the pagination dump, when no button could be clicked. `run` must
// outlive the call; a stop request during the slot wait passes through.
QCoro::Task<bool> click_search_page_number(std::shared_ptr<cdp::Page> page, PaceContext& run,
                                           int target_page);

}  // namespace tallyo::engine

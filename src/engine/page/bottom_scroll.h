// The full scroll of a results page: down to its bottom in viewport-sized wheel steps, so that
// every lazily rendered card has been in view once.
#pragma once

#include <memory>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// Most wheel steps of one bottom scroll.
inline constexpr int BOTTOM_SCROLL_MAX_STEPS = 30;
// A page whose scroll offset plus viewport reaches its height less this is at the bottom.
inline constexpr int BOTTOM_TOLERANCE_PX = 12;

// The wheel step for a viewport height: 82 % of it, at least 260 px.
int bottom_scroll_step(int viewport_height);

// Scrolls to the bottom, stopping early once `early_stop_count` organic cards are visible (the
// collector passes the number of cards it wants from the page), and jumps to the bottom by
// script when fewer are visible at the end. Failed counts, position reads and the jump are
// absorbed; a failed wheel turn or page wait (a closed tab) reaches the caller.
QCoro::Task<> scroll_to_bottom_snapshot(std::shared_ptr<cdp::Page> page, int early_stop_count = 40);

}  // namespace tallyo::engine

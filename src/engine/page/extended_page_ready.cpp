/*
 * Hands the shared readiness poll a card test and a time budget, and reads the viewport height
 * through a page script. DevTools errors from the card count and the height read are turned into
 * plain answers here, so the poll gets false and the height's caller gets the fallback.
 */
#include "engine/page/extended_page_ready.h"

#include <algorithm>
#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/card_readers.h"
#include "engine/page/page_scripts.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

constexpr double READINESS_POLL_SECONDS = 0.09;

QCoro::Task<bool> has_organic_card(std::shared_ptr<cdp::Page> page) {
    try {
        const int cards = co_await count_visible_product_cards(page);
        co_return cards >= 1;
    } catch (const cdp::Error&) {
        co_return false;  // while the poll lasts, a failing count is no card yet
    }
}

}  // namespace

QCoro::Task<ClickReadiness> wait_extended_page_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                                     std::optional<double> budget_seconds) {
    if (tab_closed(page)) {
        co_return ClickReadiness::closed;
    }
    const double budget = budget_seconds.value_or(settings().EXTENDED_PAGE_READY_SECONDS);
    const ClickReadiness readiness =
        co_await wait_click_ready(page, pace, budget, READINESS_POLL_SECONDS, has_organic_card);
    co_return readiness;
}

QCoro::Task<int> get_viewport_height(std::shared_ptr<cdp::Page> page) {
    try {
        const nlohmann::json height = co_await page->evaluate(script_resource(":/scripts/viewport_height.js"),
                                                              nullptr, PAGE_READ_TIMEOUT);
        // A null or text answer counts as unreadable; get<int>() would throw a JSON error on it,
        // which the catch for cdp::Error does not take.
        if (!height.is_number()) {
            co_return VIEWPORT_HEIGHT_FALLBACK;
        }
        // A reported 200 comes back as 320, while 900 stays 900.
        co_return std::max(VIEWPORT_HEIGHT_FLOOR, height.get<int>());
    } catch (const cdp::Error&) {
        co_return VIEWPORT_HEIGHT_FALLBACK;
    }
}

}  // namespace tallyo::engine

#include "engine/page/bottom_scroll.h"

#include <algorithm>
#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/card_readers.h"
#include "engine/page/extended_page_ready.h"
#include "engine/page/page_scripts.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// The scroll's pauses are tens of milliseconds in which the page must render what the wheel
// revealed: they run on the tab's own timer, so a fast test clock cannot skip the rendering, and
// each is far shorter than the stop check's 0.25 s. Whole milliseconds, truncated.
std::chrono::milliseconds page_wait(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

QCoro::Task<bool> at_bottom(std::shared_ptr<cdp::Page> page) {
    try {
        const nlohmann::json position = co_await page->evaluate(
            script_resource(":/scripts/scroll_position.js"), nullptr, PAGE_READ_TIMEOUT);
        const double scroll_y = position.at("scrollY").get<double>();
        const double inner_h = position.at("innerH").get<double>();
        const double doc_h = position.at("docH").get<double>();
        co_return scroll_y + inner_h >= doc_h - BOTTOM_TOLERANCE_PX;
    } catch (const cdp::Error&) {
        co_return false;  // an unreadable position is not the bottom
    } catch (const nlohmann::json::exception&) {
        co_return false;
    }
}

QCoro::Task<int> organic_cards(std::shared_ptr<cdp::Page> page) {
    try {
        const int cards = co_await count_visible_product_cards(page);
        co_return cards;
    } catch (const cdp::Error&) {
        co_return 0;  // the scroll goes on; the reading after it reports a lasting failure
    }
}

}  // namespace

int bottom_scroll_step(int viewport_height) {
    // Whole-number arithmetic: 600 px must give 492, which 600 * 0.82 in doubles does not.
    return std::max(260, viewport_height * 82 / 100);
}

QCoro::Task<> scroll_to_bottom_snapshot(std::shared_ptr<cdp::Page> page, int early_stop_count) {
    // Every await goes to a named value first: g++ 12 miscompiles some awaits inside conditions.
    const EngineSettings& values = settings();
    const double final_wait = std::max(0.02, values.EXTENDED_FINAL_WAIT_SECONDS);
    co_await page->wait_for_timeout(page_wait(values.EXTENDED_MIN_PAGE_SETTLE_SECONDS));

    try {
        const int shown = co_await organic_cards(page);
        if (shown >= early_stop_count) {
            co_await page->wait_for_timeout(page_wait(final_wait));
            const int still_shown = co_await organic_cards(page);
            if (still_shown >= early_stop_count) {
                co_return;  // already rendered: nothing to scroll for
            }
        }
    } catch (const cdp::Error&) {
        // The early stop is only a shortcut; the scroll below does the real work.
    }

    const int viewport_height = co_await get_viewport_height(page);
    const int step = bottom_scroll_step(viewport_height);
    for (int index = 0; index < BOTTOM_SCROLL_MAX_STEPS; ++index) {
        const bool bottom = co_await at_bottom(page);
        if (bottom) {
            break;
        }
        co_await page->mouse_wheel(0, step);
        co_await page->wait_for_timeout(page_wait(
            draw_seconds(values.EXTENDED_SCROLL_WAIT_RANGE.low, values.EXTENDED_SCROLL_WAIT_RANGE.high)));
        if (index % 2 == 1) {
            const int cards = co_await organic_cards(page);
            if (cards >= early_stop_count) {
                break;
            }
        }
    }

    const int rendered = co_await organic_cards(page);
    if (rendered < early_stop_count) {
        try {
            co_await page->evaluate(script_resource(":/scripts/scroll_to_document_bottom.js"), nullptr,
                                    PAGE_READ_TIMEOUT);
        } catch (const cdp::Error&) {
            // The cards the wheel revealed are still there to read.
        }
    }
    co_await page->wait_for_timeout(page_wait(final_wait));
}

}  // namespace tallyo::engine

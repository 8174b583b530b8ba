#include "engine/page/extended_page_ready.h"

#include <algorithm>
#include <chrono>

#include "cdp/page.h"
#include "engine/pacing/page_readiness.h"
#include "engine/pacing/security_pause.h"
#include "engine/page/card_readers.h"
#include "engine/page/page_scripts.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// A page read that takes longer than this is treated like a failed one.
constexpr std::chrono::milliseconds PAGE_READ_TIMEOUT{5000};

constexpr std::chrono::milliseconds READINESS_POLL{90};

QCoro::Task<bool> has_organic_card(std::shared_ptr<cdp::Page> page) {
    try {
        const int cards = co_await count_visible_product_cards(page);
        co_return cards >= 1;
    } catch (...) {
        co_return false;  // a failing count is no card
    }
}

}  // namespace

QCoro::Task<std::string> wait_extended_page_ready(std::shared_ptr<cdp::Page> page, RunContext& run,
                                                  std::optional<double> budget_seconds) {
    // Every await goes to a named value first: g++ 12 miscompiles some awaits inside conditions.
    const double budget = budget_seconds.value_or(settings().EXTENDED_PAGE_READY_SECONDS);
    const double deadline = engine_clock().monotonic() + budget;
    while (engine_clock().monotonic() < deadline) {
        if (page->is_closed()) {
            co_return "closed";
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const bool cleared = co_await manual_security_pause(page, run);
            co_return cleared ? "security_done" : "closed";
        }
        const bool restricted = co_await detect_temporary_restriction(page);
        if (restricted) {
            co_return "restricted";
        }
        const bool card = co_await has_organic_card(page);
        if (card) {
            co_return "ready";
        }
        try {
            co_await page->wait_for_timeout(READINESS_POLL);
        } catch (...) {
            if (page->is_closed()) {
                co_return "closed";
            }
        }
    }
    const bool restricted = co_await detect_temporary_restriction(page);
    if (restricted) {
        co_return "restricted";
    }
    const bool card = co_await has_organic_card(page);
    if (card) {
        co_return "ready";
    }
    co_return "timeout";
}

QCoro::Task<int> get_viewport_height(std::shared_ptr<cdp::Page> page) {
    try {
        const nlohmann::json height = co_await page->evaluate(script_resource(":/scripts/viewport_height.js"),
                                                              nullptr, PAGE_READ_TIMEOUT);
        if (!height.is_number()) {
            co_return VIEWPORT_HEIGHT_FALLBACK;
        }
        co_return std::max(VIEWPORT_HEIGHT_FLOOR, height.get<int>());
    } catch (...) {
        co_return VIEWPORT_HEIGHT_FALLBACK;
    }
}

}  // namespace tallyo::engine

#include "engine/page/page_number_click.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/pace_guards.h"
#include "engine/page/page_scripts.h"
#include "engine/page/transition_diagnostics.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {
namespace {

constexpr std::chrono::milliseconds kSearchTimeout{5000};

// One element that proved to be the target's page button.
struct ButtonCandidate {
    std::string selector;  // it is the index-th match of this selector
    int index = 0;
    std::vector<int> numbers;  // the page numbers of the block that proved it
    bool structural = false;   // found by the structural search, not in the site's own bar
};

QCoro::Task<std::vector<ButtonCandidate>> find_candidates(std::shared_ptr<cdp::Page> page, int target,
                                                          bool structural) {
    std::vector<ButtonCandidate> candidates;
    nlohmann::json found;
    try {
        const nlohmann::json argument = {{"target", target}, {"mode", structural ? "structural" : "known"}};
        found = co_await page->call_resident(
            "find_page_buttons", script_resource(":/scripts/find_page_buttons.js"), argument, kSearchTimeout);
    } catch (const cdp::Error&) {
        co_return candidates;  // an unreadable page has no button this time
    }
    if (!found.is_array()) {
        co_return candidates;
    }
    for (const nlohmann::json& entry : found) {
        if (!entry.is_object() || !entry.value("selector", nlohmann::json()).is_string() ||
            !entry.value("index", nlohmann::json()).is_number_integer()) {
            continue;
        }
        ButtonCandidate candidate;
        candidate.selector = entry["selector"].get<std::string>();
        candidate.index = entry["index"].get<int>();
        candidate.structural = structural;
        for (const nlohmann::json& number : entry.value("numbers", nlohmann::json::array())) {
            if (number.is_number_integer()) {
                candidate.numbers.push_back(number.get<int>());
            }
        }
        candidates.push_back(std::move(candidate));
    }
    co_return candidates;
}

// Writes the last click record and clicks; false when the click failed or timed out.
QCoro::Task<bool> click_candidate(std::shared_ptr<cdp::Page> page, ButtonCandidate candidate, int target) {
    try {
        const nlohmann::json argument = {{"target", target}};
        co_await page->evaluate_on(candidate.selector, candidate.index,
                                   script_resource(":/scripts/record_pagination_click.js"), argument);
    } catch (const cdp::Error&) {
        // The record only feeds a diagnostic; the click goes ahead without it.
    }
    try {
        co_await page->click(candidate.selector, candidate.index,
                             std::chrono::milliseconds(PAGE_BUTTON_CLICK_TIMEOUT_MS));
    } catch (const cdp::Error&) {
        co_return false;
    }
    co_return true;
}

// One attempt: the site's own bar, then the structural search; true at the first click made.
QCoro::Task<bool> attempt_click(std::shared_ptr<cdp::Page> page, int target, std::string stage) {
    for (const bool structural : {false, true}) {
        const std::vector<ButtonCandidate> candidates = co_await find_candidates(page, target, structural);
        for (const ButtonCandidate& candidate : candidates) {
            const bool clicked = co_await click_candidate(page, candidate, target);
            if (!clicked) {
                continue;
            }
            log_fmt("  [페이지링크] {}p {} 페이지버튼 직접 클릭 / {} / 묶음 {}", target,
                    structural ? "구조기반" : "네이버", stage, fmt::join(candidate.numbers, ","));
            co_return true;
        }
    }
    co_return false;
}

QCoro::Task<> scroll_to_bottom_for_bar(std::shared_ptr<cdp::Page> page) {
    try {
        co_await page->evaluate(script_resource(":/scripts/scroll_to_document_bottom.js"), nullptr,
                                kSearchTimeout);
        co_return;
    } catch (const cdp::Error&) {
        // the wheel below is the second way down
    }
    try {
        co_await page->mouse_wheel(0, 20000);
    } catch (const cdp::Error&) {
        // neither way worked; the search runs on the page as it is
    }
}

}  // namespace

QCoro::Task<bool> click_search_page_number(std::shared_ptr<cdp::Page> page, PaceContext& run,
                                           int target_page) {
    const std::string label = fmt::format("페이지버튼 {}p", target_page);
    co_await wait_before_page_api_click(&run, label, 1);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool clicked = co_await attempt_click(page, target_page, "DOM선탐색");
        if (clicked) {
            co_return true;
        }
        if (attempt == 0) {
            co_await interruptible_sleep(0.08);
        }
    }

    log_fmt("  [페이지링크] {}p 페이지버튼 DOM 미발견 → 하단 스크롤 후 1회 재탐색", target_page);
    co_await scroll_to_bottom_for_bar(page);
    co_await interruptible_sleep(0.18);

    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool clicked = co_await attempt_click(page, target_page, "스크롤후탐색");
        if (clicked) {
            co_return true;
        }
        if (attempt < 2) {
            co_await interruptible_sleep(0.1);
        }
    }

    log_fmt("  [페이지링크] 스크롤 후에도 {}p 페이지버튼을 찾지 못함", target_page);
    co_await dump_pagination_dom_diagnostics(page, "v1.83실패", target_page);
    co_return false;
}

}  // namespace tallyo::engine

#include "engine/search/basic_row_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/page_readiness.h"
#include "engine/page/card_readers.h"
#include "engine/page/debug_capture.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"
#include "engine/search/row_results.h"

namespace tallyo::engine {
namespace {

constexpr int COMPLETE_COUNT = 38;  // enough organic cards to say "not within 40"
constexpr int WHEEL_MIN = 650;
constexpr int WHEEL_MAX = 950;
constexpr double READY_SECONDS = 15.0;

std::string or_not_entered(const std::string& text) {
    return text.empty() ? std::string("미입력") : text;
}

int wheel_distance() {
    const double draw = engine_random().uniform(WHEEL_MIN, WHEEL_MAX + 1);
    return std::clamp(static_cast<int>(std::floor(draw)), WHEEL_MIN, WHEEL_MAX);
}

// Waits at most `limit` seconds after a wheel turn for more organic cards than `before`. The
// polls run on the tab's own timer: they give the page time to render what the wheel revealed,
// which a fast test clock must not cut short; each is far below the stop check's 0.25 s.
QCoro::Task<> wait_for_growth(std::shared_ptr<cdp::Page> page, int before, double limit) {
    const EngineSettings& config = settings();
    double waited = 0.0;
    while (waited < limit) {
        const double poll = std::min(
            draw_seconds(config.DYNAMIC_SCROLL_POLL_RANGE.low, config.DYNAMIC_SCROLL_POLL_RANGE.high),
            limit - waited);
        if (poll <= 0.0) {
            break;
        }
        const auto milliseconds = std::max<long long>(1, std::llround(poll * 1000.0));
        co_await page->wait_for_timeout(std::chrono::milliseconds(milliseconds));
        waited += poll;
        int now_visible = 0;
        try {
            now_visible = co_await count_visible_product_cards(page);
        } catch (const cdp::Error&) {
            break;  // a failing recount only ends this wait; the next reading reports a lasting one
        }
        if (now_visible > before) {
            break;
        }
    }
}

}  // namespace

std::string basic_card_key(const std::string& title, const std::string& href, const std::string& text) {
    return title + "|" + href + "|" + cut_text(text, 80);
}

QCoro::Task<Result> search_row(std::shared_ptr<cdp::Page> page, InputRow row, PaceContext* run) {
    const EngineSettings& config = settings();
    log_line("");
    log_fmt("[{}] 검색: {} / MID {} / 몰 {} / 링크 {}", now_text(), row.keyword, row.mid,
            or_not_entered(row.shop_name), or_not_entered(row.product_url));

    const std::string url = build_search_url(row.keyword, 1, config.PAGE_SIZE);
    co_await wait_before_document_request(run, row.keyword + " 기본 1페이지 document");
    co_await prepare_exact_target_lookup(page);
    co_await page->goto_url(url, RESULTS_NAVIGATION_TIMEOUT);

    PageReadiness readiness = co_await wait_until_page_ready(page, *run, READY_SECONDS);
    if (readiness == PageReadiness::closed) {
        co_return row_result(row, std::string(STATUS_BROWSER_CLOSED), 0);
    }
    if (readiness == PageReadiness::security_done) {
        readiness = co_await wait_until_page_ready(page, *run, READY_SECONDS);
    }
    if (readiness == PageReadiness::restricted) {
        co_await save_debug(page, row.keyword, "restricted_p1");
        throw TemporaryRestrictionError(row.keyword);
    }

    Clock& clock = engine_clock();
    const double deadline = clock.monotonic() + config.MAX_SEARCH_SECONDS;
    int organic = 0;
    int wheel_turns = 0;
    std::set<std::string> seen;
    std::vector<CandidateRecord> organic_records;  // for the exact lookup's title check
    do {
        const bool usable = co_await guard_security(page, *run);
        if (!usable) {
            co_return row_result(row, std::string(STATUS_BROWSER_CLOSED), organic);
        }
        const std::vector<CandidateRecord> cards =
            co_await collect_candidates(page, row.mid, row.product_url);
        for (const CandidateRecord& card : cards) {
            if (!seen.insert(basic_card_key(card.title, card.href, card.text)).second || card.is_ad) {
                continue;
            }
            ++organic;
            organic_records.push_back(card);
            if (card.matched) {
                log_fmt("  발견: {}위 (매칭: {})", organic,
                        card.match_source.empty() ? "unknown" : card.match_source);
                Result found = row_result(row, std::string(STATUS_FOUND), organic);
                found.rank = std::to_string(organic);
                found.found_url = card.href;
                found.found_text = cut_text(card.title + " | " + card.text, 300);
                co_return found;
            }
            if (organic >= config.PAGE_SIZE) {
                break;
            }
        }
        if (organic >= config.PAGE_SIZE || wheel_turns >= config.MAX_SCROLLS) {
            break;
        }
        const double left = deadline - clock.monotonic();
        if (left <= 0.0) {
            break;
        }
        const int before = co_await count_visible_product_cards(page);
        co_await page->mouse_wheel(0, wheel_distance());
        ++wheel_turns;
        co_await wait_for_growth(page, before,
                                 std::max(0.0, std::min(config.DYNAMIC_SCROLL_MAX_WAIT_SECONDS, left)));
    } while (clock.monotonic() < deadline);

    const double seconds = std::min(config.MAX_SEARCH_SECONDS,
                                    config.MAX_SEARCH_SECONDS - std::max(0.0, deadline - clock.monotonic()));
    if (organic < COMPLETE_COUNT) {
        log_fmt("  조회 불완전: 일반상품 {}개 확인 / {:.1f}초 — 다음 작업으로 이동", organic, seconds);
        co_return row_result(row, status_incomplete_basic(organic), organic);
    }
    // A complete page may still hold the target with its MID hidden from the readers (in other
    // markup, framework properties or page state): look before calling it not found.
    const std::optional<HiddenHit> hidden =
        co_await resolve_hidden_mid_on_current_page(page, row, 1, config.PAGE_SIZE, organic_records);
    if (hidden && !hidden->placed()) {
        // The target is on the page, but not at a place the read list proves.
        log_fmt("  조회 불완전: 목표 카드 위치 미확정 / 일반상품 {}개 확인 / {:.1f}초", organic, seconds);
        co_return row_result(row, status_incomplete_basic(organic), organic);
    }
    if (hidden) {
        log_fmt("  발견: {}위 (매칭: {})", hidden->local_rank, hidden->source);
        Result found = row_result(row, std::string(STATUS_FOUND), hidden->local_rank);
        found.rank = std::to_string(hidden->local_rank);
        found.found_url = hidden->href;
        found.found_text = cut_text(hidden->title + " | " + hidden->text, 300);
        co_return found;
    }
    if (page->is_closed()) {
        // The lookup could not look: not a final answer for the row.
        co_return row_result(row, std::string(STATUS_BROWSER_CLOSED), organic);
    }
    log_fmt("  미발견: 일반상품 {}개 확인 / {:.1f}초 — 다음 작업으로 이동", organic, seconds);
    co_return row_result(row, std::string(STATUS_NOT_IN_40), organic);
}

}  // namespace tallyo::engine

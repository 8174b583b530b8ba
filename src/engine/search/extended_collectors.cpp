// The page-of-40 collector.
#include "engine/search/extended_collectors.h"

#include "engine/browser/session_errors.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/bottom_scroll.h"
#include "engine/page/extended_page_ready.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/search/collector_reads.h"
#include "engine/search/page_size_plan.h"

namespace tallyo::engine {
namespace {

using detail::OrganicRead;

// Bounds the stepping phase: eight steps wait 8 × 0.110 = 0.88 s in all, on top of the time their
// reads take.
constexpr int MAX_ADAPTIVE_STEPS = 8;
constexpr double ADAPTIVE_STEP_WAIT = 0.110;
constexpr double SETTLE_WAIT = 0.160;
// Reads in a row without a longer list before the wheel step is enlarged; one flat read may just
// be a lazy batch that is still drawing.
constexpr int STAGNANT_STEPS_BEFORE_GROWTH = 2;
// A page short of its required count, read at its bottom, counts as done drawing only after this
// long without a new card (late slots and the last lazy batch), and is watched no longer than that.
constexpr double TAIL_QUIET_SECONDS = 0.5;
// Read time aside, a tail that stays still is polled five times: the check at 0.48 s is still
// under the 0.5 s quiet limit, and the one at 0.60 s ends the wait.
constexpr double TAIL_POLL_WAIT = 0.12;
constexpr double TAIL_MAX_SECONDS = 2.4;

// Joins counts or step sizes for the log: {12, 20, 31} gives "12→20→31", and an empty history
// gives an empty text.
std::string arrows(const std::vector<int>& values) {
    return fmt::format("{}", fmt::join(values, "→"));
}

// What every answer of this collector carries, whatever its method.
PageCollection answer(const OrganicRead& read, CollectMethod method, int pass, double started) {
    // The count and the target's position are filled in separately, so an answer can have
    // `mid_early_hit` set while `tolerant_accepted` is false: a match-first exit may come long
    // before the list is full. Callers must not take one flag for the other.
    PageCollection collection;
    collection.organic = read.organic;
    collection.method = method;
    CollectInfo& info = collection.info;
    info.elapsed = detail::now_seconds() - started;
    info.minimum_count = pass;
    const int count = static_cast<int>(read.organic.size());
    // One entry, not a history: the lengths seen while stepping go to the log and, on a step hit,
    // into `details`.
    info.counts = {count};
    info.tolerant_accepted = count >= pass;
    info.mid_early_position = read.matched_position();
    info.mid_early_hit = info.mid_early_position > 0;
    info.details["candidate_total"] = read.total;
    info.details["ads_seen"] = read.ads;
    info.details["candidate_non_ads"] = count;
    info.details["snapshot_count"] = count;
    info.details["fallback_used"] = false;
    info.details["fallback_probe_used"] = false;
    return collection;
}

int organic_count(const OrganicRead& read) {
    return static_cast<int>(read.organic.size());
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out a new
// method without a text. The return after it serves values outside the enum.
std::string_view collect_method_text(CollectMethod method) {
    switch (method) {
        case CollectMethod::dom_mid_first:
            return "dom-mid-first";
        case CollectMethod::dom_fast:
            return "dom-fast";
        case CollectMethod::dom_fast_tolerant:
            return "dom-fast-tolerant";
        case CollectMethod::dom_mid_first_step_hit:
            return "dom-mid-first-step-hit";
        case CollectMethod::dom_adaptive_scroll:
            return "dom-adaptive-scroll";
        case CollectMethod::dom_adaptive_tolerant:
            return "dom-adaptive-tolerant";
        case CollectMethod::dom_mid_first_full_scroll:
            return "dom-mid-first-full-scroll";
        case CollectMethod::dom_full_scroll_fallback:
            return "dom-full-scroll-fallback";
        case CollectMethod::dom_full_scroll_tolerant:
            return "dom-full-scroll-tolerant";
        case CollectMethod::dom_stable_incomplete:
            return "dom-stable-incomplete";
        case CollectMethod::wide_dom:
            return "wide-dom";
        case CollectMethod::deep_bootstrap:
            return "deep-bootstrap";
    }
    return "unknown";
}

namespace detail {

// The base step is 38 % of the viewport within 220 to 520 px, the largest 95 % up to 1180 px but
// never below the base. A height of 900 gives 342 and 855; a height of 200 gives 220 and 220,
// which leaves no room to grow.
AdaptiveSteps adaptive_steps(int viewport_height) {
    AdaptiveSteps steps;
    steps.base = std::clamp(viewport_height * 38 / 100, 220, 520);
    steps.largest = std::max(steps.base, std::min(1180, viewport_height * 95 / 100));
    return steps;
}

// Integer arithmetic, so fractions are cut off. For a height of 900 the first growth takes 342 to
// max(547, 558) = 558, and the next would be 892 but is held at the largest step, 855.
int grown_step(int step, int largest, int viewport_height) {
    return std::min(largest, std::max(step * 16 / 10, viewport_height * 62 / 100));
}

}  // namespace detail

// Four phases, each run when the one before gave no answer: read, step, bottom scroll, settle. The
// longest list so far is carried forward, because a later read can show fewer cards than an
// earlier one. Where `match_first` is set, a phase tests for the target before it tests the count.
QCoro::Task<PageCollection> hybrid_collect_extended_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int required_count, bool match_first,
                                                         CollectScope scope) {
    const StageScope reading(Stage::collectors);
    const int wanted = std::clamp(required_count, 1, 120);
    // Two counts steer everything below: `wanted` ends a phase at once, while `pass` is good
    // enough only after the bottom has been looked at. Up to 40 cards the mark is worked out
    // against a page of 40, above that against the wanted count itself.
    const int pass = wanted <= 40 ? acceptable_page_count(wanted, 40) : acceptable_page_count(wanted, wanted);
    const double started = detail::now_seconds();
    const auto seconds = [started] { return detail::now_seconds() - started; };

    // 1. What the page already shows.
    const std::vector<std::string> stale = std::move(scope.previous_page_keys);
    // The keys of the previous page go into every read here, so that cards left over from it do
    // not enter this page's list. This read stands outside the try block below, so its errors are
    // not swallowed.
    const OrganicRead precheck = co_await detail::read_organic(page, row, wanted, stale);
    const int precheck_position = precheck.matched_position();
    // The target ends the search whatever the count, so this list may be far below `pass`. Its
    // position is still usable, since it is counted within the organic records read so far.
    if (match_first && precheck_position > 0) {
        const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
        PageCollection collection = answer(precheck, CollectMethod::dom_mid_first, pass, started);
        collection.info.details["dom_precheck"] = true;
        collection.info.details["mid_first_hit"] = true;
        collection.info.details["adaptive_scroll_steps"] = 0;
        detail::add_scroll_position(collection.info.details, position);
        log_fmt(
            "  [MID선검색] 현재 DOM 일반상품 {}개 중 {}번째에서 목표 MID 발견 / 추가 스크롤·정밀수집 생략 / "
            "{:.2f}초",
            organic_count(precheck), precheck_position, seconds());
        co_return collection;
    }
    // Needs the full count, not just the pass mark. A read between the two goes on to the bottom
    // phase, where late cards can still join.
    if (organic_count(precheck) >= wanted) {
        const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
        PageCollection collection = answer(precheck, CollectMethod::dom_fast, pass, started);
        collection.info.details["dom_precheck"] = true;
        detail::add_scroll_position(collection.info.details, position);
        log_fmt(
            "  [DOM선확인] 일반상품 {}개 확보(통과기준 {}) / 스크롤·정밀수집 생략 / {:.2f}초 / 위치 {}+{}/{}",
            organic_count(precheck), pass, seconds(), position.scroll_y, position.inner_h, position.doc_h);
        co_return collection;
    }

    // 2. Small wheel steps, growing when the list stops growing. A read that already passes the
    // mark short of the required count goes straight to the bottom: its tail may still be drawing.
    OrganicRead best = precheck;
    // Declared outside the try block so that the steps made and the counts seen survive an error
    // in the middle of the stepping and still reach the logs and the answer.
    int steps_made = 0;
    std::vector<int> step_history;
    // Starts with the count before any scrolling, so it holds one entry more than `step_history`:
    // three steps give three sizes and four counts.
    std::vector<int> count_history = {organic_count(precheck)};
    const bool passed_short = organic_count(precheck) >= pass;
    const int step_limit = passed_short ? 0 : MAX_ADAPTIVE_STEPS;
    try {
        const int viewport_height = co_await get_viewport_height(page);
        const detail::AdaptiveSteps sizes = detail::adaptive_steps(viewport_height);
        int step = sizes.base;
        int previous = organic_count(precheck);
        int stagnant = 0;
        for (int index = 1; index <= step_limit; ++index) {
            {
                // The inner block ends the scrolling stage before the read, so the read's time is
                // not booked as scrolling.
                const StageScope scrolling(Stage::scrolling);
                co_await page->mouse_wheel(0, step);
                co_await interruptible_sleep(ADAPTIVE_STEP_WAIT);
            }
            const OrganicRead read = co_await detail::read_organic(page, row, wanted, stale);
            steps_made = index;
            step_history.push_back(step);
            count_history.push_back(organic_count(read));
            const int position_hit = read.matched_position();
            if (match_first && position_hit > 0) {
                const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
                PageCollection collection =
                    answer(read, CollectMethod::dom_mid_first_step_hit, pass, started);
                nlohmann::ordered_json& details = collection.info.details;
                details["dom_precheck"] = false;
                details["mid_first_hit"] = true;
                details["adaptive_scroll_steps"] = index;
                details["adaptive_step_px"] = step;
                details["adaptive_step_history"] = step_history;
                details["adaptive_counts"] = count_history;
                detail::add_scroll_position(details, position);
                log_fmt(
                    "  [MID선검색-단계즉시] {}번째 스크롤 직후 목표 MID 발견 / 일반상품 {}개 중 {}번째 / "
                    "상품수 {} / "
                    "step {}px / 위치 {}+{}/{} / 전체스크롤 생략 / {:.2f}초",
                    index, organic_count(read), position_hit, arrows(count_history), arrows(step_history),
                    position.scroll_y, position.inner_h, position.doc_h, seconds());
                co_return collection;
            }
            // A page may drop cards that have left the view, so a later read can be shorter. Only
            // a strictly longer one replaces the best list.
            if (organic_count(read) > organic_count(best)) {
                best = read;
            }
            // Stops at the pass mark, not at the wanted count. A list that is complete is answered
            // right after the loop, a merely passing one is checked at the bottom first.
            if (organic_count(best) >= pass) {
                break;
            }
            // Compared with the read just before, not with the best one, so a read that shrank
            // counts as stagnant too.
            stagnant = organic_count(read) > previous ? 0 : stagnant + 1;
            previous = organic_count(read);
            // At a height of 900 and the base step of 342, two flat reads raise the step to 558.
            // The counter then starts again, so the larger step gets two reads of its own before
            // it grows once more.
            if (stagnant >= STAGNANT_STEPS_BEFORE_GROWTH && step < sizes.largest) {
                const int grown = detail::grown_step(step, sizes.largest, viewport_height);
                stagnant = 0;
                if (grown > step) {
                    log_fmt("  [적응스크롤가속] 상품수 {}개 2회 정체 → step {}→{}px", organic_count(read),
                            step, grown);
                }
                step = grown;
            }
        }
    } catch (const cdp::Error& error) {
        // A lost session cannot be read any further and goes to the caller. Any other browser
        // error just ends the stepping: the best list so far is kept and the bottom scroll still
        // gets its turn.
        if (error.is_session_loss()) {
            throw;
        }
        if (match_first) {
            log_fmt("  [적응스크롤진단] 단계검사 예외: {}", browser_error_type(error));
        }
    }
    if (match_first && !passed_short) {
        log_fmt("  [적응스크롤진단] MID 미발견 / {}회 최소 스크롤 / 상품수 {} / step {}px", steps_made,
                arrows(count_history), arrows(step_history));
    }
    // Reached when a single step jumped from below the pass mark to the full count. Such a list
    // needs no tail check, because nothing more is wanted.
    if (organic_count(best) >= wanted) {
        const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
        PageCollection collection = answer(best, CollectMethod::dom_adaptive_scroll, pass, started);
        collection.info.details["dom_precheck"] = false;
        collection.info.details["adaptive_scroll_steps"] = steps_made;
        detail::add_scroll_position(collection.info.details, position);
        log_fmt(
            "  [적응스크롤] {}회 만에 일반상품 {}개 확보(통과기준 {}) / 즉시 중단 / {:.2f}초 / 위치 {}+{}/{}",
            steps_made, organic_count(best), pass, seconds(), position.scroll_y, position.inner_h,
            position.doc_h);
        co_return collection;
    }

    // 3. The whole page scrolled through once.
    if (organic_count(best) >= pass) {
        log_fmt("  [하단꼬리확인] 일반상품 {}/{}개(통과기준 {}) / 마지막 카드까지 하단 확인",
                organic_count(best), wanted, pass);
    }
    {
        const StageScope scrolling(Stage::scrolling);
        co_await scroll_to_bottom_snapshot(page, wanted);
    }
    OrganicRead full = co_await detail::read_organic(page, row, wanted, stale);
    // A list below the mark skips this wait and is dealt with by the settle phase; a full one has
    // nothing to wait for.
    if (organic_count(full) >= pass && organic_count(full) < wanted) {
        // Passing the mark short of the page is taken only once the bottom stopped growing.
        const double tail_started = detail::now_seconds();
        // Set to the start of the wait, so a page that never grows leaves after the quiet time
        // instead of the maximum.
        double last_growth = tail_started;
        // With `match_first` a target in the list ends the wait at once. Without it the wait goes
        // on regardless of the target, since the caller wants the whole page.
        while (full.matched_position() == 0 || !match_first) {
            const double moment = detail::now_seconds();
            if (moment - last_growth >= TAIL_QUIET_SECONDS || moment - tail_started >= TAIL_MAX_SECONDS) {
                break;
            }
            co_await interruptible_sleep(TAIL_POLL_WAIT);
            const std::optional<OrganicRead> again =
                co_await detail::try_read_organic(page, row, wanted, stale);
            // A read that gave nothing and a read of equal length both count as no growth, so
            // neither extends the quiet time.
            if (again && organic_count(*again) > organic_count(full)) {
                full = *again;
                last_growth = detail::now_seconds();
                if (organic_count(full) >= wanted) {
                    break;
                }
            }
        }
    }
    // The stepping may have seen more than the bottom shows, for example when upper cards were
    // dropped during the scroll. On a tie the bottom read stays, being the newer one.
    if (organic_count(best) > organic_count(full)) {
        full = best;
    }
    // The target's position is tested here without regard to `match_first`: once it is in a
    // passing list, the walk of up to six seconds is left out in either mode.
    if (organic_count(full) >= pass && organic_count(full) < wanted && full.matched_position() == 0) {
        // Still short: a slot the scroll passed before it was drawn stays empty until it is in
        // view again, so the page is walked once more into the same list.
        CollectScope walk;
        // With the list as its seed the walk can add missing cards between their neighbours.
        // Starting empty, it could come back with fewer cards than are already held.
        walk.seed = full.organic;
        walk.previous_page_keys = stale;
        const PageCollection walked = co_await collect_wide_dom_page(page, row, wanted, 6.0, walk);
        if (walked.organic.size() > full.organic.size()) {
            // Only the list is replaced. `total` and `ads` stay those of the read before, so the
            // totals in `details` describe that read and not the walk.
            full.organic = walked.organic;
            log_fmt("  [경량누적보강] 하단 확인 후 누적 재수집 / 일반상품 {}개", organic_count(full));
        }
    }
    const int full_position = full.matched_position();
    if (match_first && full_position > 0) {
        PageCollection collection = answer(full, CollectMethod::dom_mid_first_full_scroll, pass, started);
        collection.info.details["dom_precheck"] = false;
        collection.info.details["mid_first_hit"] = true;
        collection.info.details["adaptive_scroll_steps"] = steps_made;
        log_fmt("  [MID선검색-전체스크롤후] 일반상품 {}개 중 {}번째에서 목표 MID 발견 / 정밀수집 생략",
                organic_count(full), full_position);
        co_return collection;
    }
    if (organic_count(full) >= pass) {
        const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
        // The method records whether the page was filled or merely passed: 40 of 40 gives the
        // fallback method, a passing 38 of 40 the tolerant one.
        const CollectMethod method = organic_count(full) >= wanted ? CollectMethod::dom_full_scroll_fallback
                                                                   : CollectMethod::dom_full_scroll_tolerant;
        PageCollection collection = answer(full, method, pass, started);
        collection.info.details["dom_precheck"] = false;
        detail::add_scroll_position(collection.info.details, position);
        log_fmt(
            "  [진단-빠른] 일반상품 {}개(통과기준 {}) / 예외 전체스크롤 후 확보 / 정밀수집 생략 / 위치 "
            "{}+{}/{}",
            organic_count(full), pass, position.scroll_y, position.inner_h, position.doc_h);
        co_return collection;
    }

    // 4. One more look after a pause; the page stays short and the caller judges it.
    co_await interruptible_sleep(SETTLE_WAIT);
    OrganicRead settled = full;
    const std::optional<OrganicRead> again = co_await detail::try_read_organic(page, row, wanted, stale);
    // A tie goes to the newer read here, unlike in the tail loop. A shorter or failed read leaves
    // the list as it was.
    if (again && organic_count(*again) >= organic_count(full)) {
        settled = *again;
    }
    // Cards drawn late into slots that the scroll passed before they filled: the page is walked
    // once more, accumulating into the same list, before it is left short.
    if (organic_count(settled) < wanted) {
        CollectScope walk;
        walk.seed = settled.organic;
        walk.previous_page_keys = stale;
        const PageCollection walked = co_await collect_wide_dom_page(page, row, wanted, 6.0, walk);
        if (walked.organic.size() > settled.organic.size()) {
            settled.organic = walked.organic;
            log_fmt("  [경량누적보강] 하단 검증 후 누적 재수집 / 일반상품 {}개", organic_count(settled));
        }
    }
    // Comes before the pass test, so a target found on a page that stayed short is still reported
    // as a hit.
    if (match_first && settled.matched_position() > 0) {
        PageCollection collection = answer(settled, CollectMethod::dom_mid_first_full_scroll, pass, started);
        collection.info.details["dom_precheck"] = false;
        collection.info.details["mid_first_hit"] = true;
        co_return collection;
    }
    if (organic_count(settled) >= pass) {
        const CollectMethod method = organic_count(settled) >= wanted
                                         ? CollectMethod::dom_full_scroll_fallback
                                         : CollectMethod::dom_full_scroll_tolerant;
        PageCollection collection = answer(settled, method, pass, started);
        collection.info.details["dom_precheck"] = false;
        co_return collection;
    }
    // The short list is returned rather than raised as an error. `dom_stable_incomplete` together
    // with `tolerant_accepted` false tells the caller that the page was not fully seen.
    const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
    PageCollection collection = answer(settled, CollectMethod::dom_stable_incomplete, pass, started);
    collection.info.details["stable_incomplete_fast"] = true;
    detail::add_scroll_position(collection.info.details, position);
    log_fmt(
        "  [경량불완전판정] 하단 검증 후 일반상품 {}개 / 무거운 snapshot·재귀디코딩·12초 fallback 생략 / "
        "목표 MID exact 검사 "
        "후 불완전 상태 유지",
        organic_count(settled));
    co_return collection;
}

// Not a coroutine itself: it hands back the other overload's task, whose frame takes over the
// moved page and row. The empty scope has no previous-page keys, so no card can be turned away as
// stale.
QCoro::Task<PageCollection> hybrid_collect_extended_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int required_count, bool match_first) {
    return hybrid_collect_extended_page(std::move(page), std::move(row), required_count, match_first,
                                        CollectScope());
}

}  // namespace tallyo::engine

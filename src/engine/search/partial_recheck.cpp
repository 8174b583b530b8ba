/*
 * Reads the rank ranges of short wide pages again as pages of 40 and stops at the first page where
 * the product turns up. Each page goes through a paced document load, a readiness wait, the
 * collection of its organic cards, a scan for a visible match and then the optional exact lookup.
 * The findings gather in one PartialRecheckOutcome, while the caller's stats, when given, take the
 * usage counts. Pages are read strictly one after another because they share one tab. A page
 * without a match is either logged as complete or noted in the incomplete list.
 */
#include "engine/search/partial_recheck.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cdp/page.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/page_readiness.h"
#include "engine/page/debug_capture.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"
#include "engine/search/collector_reads.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/page_size_plan.h"
#include "engine/search/row_results.h"

namespace tallyo::engine {
namespace {

constexpr int RECHECK_PAGE_SIZE = 40;
constexpr double READY_SECONDS = 15.0;

}  // namespace

QCoro::Task<PartialRecheckOutcome> search_partial_40_pages(std::shared_ptr<cdp::Page> page, InputRow row,
                                                           std::vector<int> wide_pages, int max_rank,
                                                           PaceContext* run, ExtendedSearchStats* stats,
                                                           HiddenTargetLookup lookup) {
    PartialRecheckOutcome outcome;
    // Wide page 3 covers ranks 161 to 240, so it becomes pages 5 (161~200) and 6 (201~240) of 40.
    const std::vector<int> pages = partial_40_pages_for_wide_pages(wide_pages, max_rank);
    if (pages.empty()) {
        co_return outcome;
    }
    // Set only once there is a page to read, so a call with nothing to recheck leaves the stats
    // untouched.
    if (stats != nullptr) {
        stats->fallback_used = true;
        stats->partial_recheck_used = true;
    }

    // Serves the log line alone: the set sorts the wide page numbers and drops repeats and values
    // below 1. The pages to read come from the list built above.
    std::set<int> distinct_wide;
    for (const int wide : wide_pages) {
        if (wide >= 1) {
            distinct_wide.insert(wide);
        }
    }
    std::vector<std::string> ranges;
    for (const int number : pages) {
        const PageRange range = page_range(number, RECHECK_PAGE_SIZE, max_rank);
        ranges.push_back(fmt::format("{}~{}", range.first_rank, range.last_rank));
    }
    const WaitRange pause_range = settings().PARTIAL_40_PREWAIT_RANGE;
    // Drawn before the log line so that the text names the same pause that the sleep then takes.
    const double pause = draw_seconds(pause_range.low, pause_range.high);
    log_fmt(
        "  [40부분확인] 부족한 80개 페이지 {}p만 재검증 / 40개 페이지 {}p ({}위) / 전체 10페이지 재검색 없음 "
        "/ {:.1f}초 분리",
        fmt::join(distinct_wide, ","), fmt::join(pages, "→"), fmt::join(ranges, ","), pause);
    co_await interruptible_sleep(pause);

    const int total = static_cast<int>(pages.size());
    for (int index = 0; index < total; ++index) {
        const int number = pages[static_cast<size_t>(index)];
        const PageRange range = page_range(number, RECHECK_PAGE_SIZE, max_rank);
        const int required = range.required();
        const int pass = acceptable_page_count(required, RECHECK_PAGE_SIZE);
        log_fmt("    [부분확인 {}/{}] 40개 {}p ({}~{}위)", index + 1, total, number, range.first_rank,
                range.last_rank);
        // The clock starts before the pacing wait, so the logged seconds include that wait as well
        // as loading and reading.
        const double page_started = detail::now_seconds();

        co_await wait_before_document_request(
            run, fmt::format("{} 40개 부분확인 {}페이지 document", row.keyword, number));
        const std::string url = build_search_url(row.keyword, number, RECHECK_PAGE_SIZE);
        co_await page->goto_url(url, RESULTS_NAVIGATION_TIMEOUT);

        PageReadiness readiness = co_await wait_until_page_ready(page, *run, READY_SECONDS);
        // After a finished security step the readiness wait runs once more. Whatever the second
        // answer is, only closed and restricted end the recheck below; otherwise the page is
        // collected and judged by its card count.
        if (readiness == PageReadiness::security_done) {
            readiness = co_await wait_until_page_ready(page, *run, READY_SECONDS);
        }
        // A closed tab is reported as a Result, not an exception, and keeps the number of cards
        // read on earlier pages.
        if (readiness == PageReadiness::closed) {
            outcome.result = row_result(row, std::string(STATUS_BROWSER_CLOSED), outcome.checked_items);
            co_return outcome;
        }
        // The debug capture must come before the throw, while the restricted page is still in the
        // tab. The exception also discards the outcome gathered so far.
        if (readiness == PageReadiness::restricted) {
            co_await save_debug(page, row.keyword, fmt::format("restricted_partial40_p{}", number));
            throw TemporaryRestrictionError(
                fmt::format("{} / 40개 부분확인 {}페이지 진입", row.keyword, number));
        }

        const PageCollection collection = co_await hybrid_collect_extended_page(page, row, required, true);
        // Cards past the required count lie beyond `max_rank` and must not count. With `max_rank`
        // 300, page 8 starts at rank 281 and requires 20 cards; a match on card 21 would be rank
        // 301.
        const int count = std::min(static_cast<int>(collection.organic.size()), required);
        outcome.checked_items += count;
        if (stats != nullptr) {
            stats->pages_used += 1;
        }
        const std::vector<CandidateRecord> counted(collection.organic.begin(),
                                                   collection.organic.begin() + count);

        // Positions are 1-based and follow the collected order, so the first match is the best
        // rank on the page. Card 7 of page 5 is rank 167.
        for (int position = 1; position <= count; ++position) {
            const CandidateRecord& record = counted[static_cast<size_t>(position - 1)];
            if (!record.matched) {
                continue;
            }
            const int rank = rank_on_page(number, RECHECK_PAGE_SIZE, position);
            log_fmt("    [부분확인발견] {}위 / 40개 {}p {}번째 / {:.1f}초 / 매칭: {}", rank, number, position,
                    detail::now_seconds() - page_started, record.match_source);
            outcome.result = found_result(row, FoundCard::from_record(record, rank), outcome.checked_items);
            co_return outcome;
        }
        // An empty std::function means no lookup. It runs only after the visible cards gave no
        // match, and it receives the trimmed list so that both steps judge the same cards.
        if (lookup) {
            const std::optional<HiddenHit> hit = co_await lookup(page, row, number, required, counted);
            if (hit && !hit->placed()) {
                // On the page, but at no place the read list proves: the page stays unsettled.
                outcome.incomplete.push_back(fmt::format("40개 {}p:위치미확정", number));
                log_fmt("    [부분확인불완전] 목표 카드 위치 미확정 / {}/{}개 / 수집:{}", count, required,
                        collect_method_text(collection.method));
                // Skips the pass mark check on purpose: even a page with enough cards stays
                // incomplete while the target's place on it is unknown.
                continue;
            }
            // A placed hit beyond the required count lies outside the searched ranks. It is not
            // reported, and the page falls through to the ordinary count check.
            if (hit && hit->local_rank >= 1 && hit->local_rank <= required) {
                const int rank = rank_on_page(number, RECHECK_PAGE_SIZE, hit->local_rank);
                log_fmt("    [부분확인발견] {}위 / 40개 {}p {}번째 / {:.1f}초 / 2차매칭: {}", rank, number,
                        hit->local_rank, detail::now_seconds() - page_started, hit->source);
                outcome.result =
                    found_result(row, FoundCard{rank, hit->source, hit->href, hit->title, hit->text},
                                 outcome.checked_items);
                co_return outcome;
            }
        }
        const double seconds = detail::now_seconds() - page_started;
        const std::string_view method = collect_method_text(collection.method);
        // The pass mark decides how far a miss can be relied on: below it the target may sit among
        // cards that were not read, so the page is noted for the caller.
        if (count < pass) {
            outcome.incomplete.push_back(fmt::format("40개 {}p:{}개", number, count));
            log_fmt("    [부분확인불완전] {}/{}개 / 통과기준 {} / {:.1f}초 / 수집:{}", count, required, pass,
                    seconds, method);
        } else {
            log_fmt("    [부분확인완료] MID 미발견 / {}/{}개 / 통과기준 {} / {:.1f}초 / 수집:{}", count,
                    required, pass, seconds, method);
        }
    }

    if (!outcome.incomplete.empty()) {
        log_fmt("  [40부분확인결과] 일부 구간도 불완전: {}", fmt::join(outcome.incomplete, ", "));
    } else {
        log_line("  [40부분확인결과] 부족했던 순위구간 재검증 완료 / MID 미발견");
    }
    co_return outcome;
}

}  // namespace tallyo::engine

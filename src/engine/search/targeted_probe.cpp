/*
 * Makes one first-page attempt at the wide page size for a row whose earlier rank lies in the
 * configured range, and returns a result only when that attempt settles the row. The gates on
 * settings, rank, attempt cap and rest state come first; then it loads the page, collects the
 * organic cards and looks for the target among them, and after that through the exact lookup. An
 * empty optional sends the caller on to its normal search, while restrictions and HTTP 418 leave
 * as exceptions. Counters and attempted tasks live in the run, so earlier rows influence later
 * ones.
 */
#include "engine/search/targeted_probe.h"

#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/browser/session_errors.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/page_readiness.h"
#include "engine/pacing/rest_controller.h"
#include "engine/page/debug_capture.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/extended_search_call.h"
#include "engine/search/page_size_plan.h"
#include "engine/search/row_results.h"
#include "engine/search/search_context.h"

namespace tallyo::engine {
QCoro::Task<std::optional<Result>> run_targeted_120_first_page_probe(std::shared_ptr<cdp::Page> page,
                                                                     SearchContext* run, InputRow row,
                                                                     std::optional<int> previous_rank,
                                                                     int max_rank) {
    const EngineSettings& config = settings();
    // A reference into the run that is used across every suspension below, so `run` must be
    // non-null and outlive this coroutine.
    TargetedProbeState& probe = run->targeted_probe;
    std::optional<Result> none;
    if (!config.TARGETED_120_PROBE_ENABLED || probe.disabled_for_run ||
        max_rank < config.TARGETED_120_PROBE_MAX_PREVIOUS_RANK) {
        co_return none;
    }
    // A missing earlier rank becomes 0 and goes through the same range check as a real one.
    const int rank = previous_rank.value_or(0);
    if (rank < config.TARGETED_120_PROBE_MIN_PREVIOUS_RANK ||
        rank > config.TARGETED_120_PROBE_MAX_PREVIOUS_RANK) {
        co_return none;
    }
    const std::string task_id = row.task_id();
    // The insert succeeds once per task, so repeated calls do not raise the count. It comes before
    // the cap and rest checks, so tasks skipped there are counted as eligible too.
    if (probe.eligible_tasks.insert(task_id).second) {
        ++probe.stats.eligible;
    }
    if (probe.attempted_tasks.count(task_id) != 0) {
        co_return none;
    }
    const int max_attempts = config.TARGETED_120_PROBE_MAX_ATTEMPTS;
    if (probe.stats.attempts >= max_attempts) {
        // A skipped task is marked as attempted as well, so the skip is counted and logged once
        // and a later call for the same task ends at the check above.
        probe.attempted_tasks.insert(task_id);
        ++probe.stats.skipped_cap;
        log_fmt("  [120Probe상한] 최근 순위 {}위 대상이지만 실행당 {}회 시험을 모두 사용 → 80개 정상검색",
                rank, max_attempts);
        co_return none;
    }
    // A run without a rest controller is treated as unstable.
    if (!run->rest_controller || !run->rest_controller->stable_for_targeted_120_probe()) {
        probe.attempted_tasks.insert(task_id);
        ++probe.stats.skipped_unstable;
        log_fmt("  [120Probe보류] 최근 순위 {}위 대상 / 제한 회복·418 냉각 상태이므로 검증된 80개 정상검색",
                rank);
        co_return none;
    }
    // Marked and counted before the first suspension, so an attempt whose navigation fails still
    // uses up one of the allowed number.
    probe.attempted_tasks.insert(task_id);
    const int attempt = ++probe.stats.attempts;
    log_fmt(
        "  [120Probe시작] 최근 정상 순위 {}위 / 시험 {}/{} / 1페이지 120개만 확인·2페이지 이상은 사용하지 "
        "않음",
        rank, attempt, max_attempts);

    // Read before the navigation, so the 418 check below starts from this event number and does
    // not charge earlier responses to this probe. Without a recorded number it starts from 0.
    const TrafficSnapshot before = traffic_snapshot(*run);
    const long long floor = before.count("event_seq") != 0 ? before.at("event_seq") : 0;
    const double started = engine_clock().monotonic();
    const int size = config.WIDE_PAGE_PROBE_SIZE;
    const int pass = acceptable_page_count(size, size);
    // Only the DevTools client's own failures fall back to the normal search; a stop, a
    // restriction and a 418 pass through.
    std::optional<std::string> failure;
    try {
        co_await wait_before_document_request(run, row.keyword + " 120Probe 1페이지 document");
        co_await page->goto_url(build_search_url(row.keyword, 1, size), RESULTS_NAVIGATION_TIMEOUT);
        PageReadiness readiness = co_await wait_until_page_ready(page, *run, 15.0);
        // A finished security step gets one more wait, and the checks below judge the second
        // outcome.
        if (readiness == PageReadiness::security_done) {
            readiness = co_await wait_until_page_ready(page, *run, 15.0);
        }
        if (readiness == PageReadiness::closed) {
            std::optional<Result> closed = row_result(row, std::string(STATUS_BROWSER_CLOSED), 0);
            co_return closed;
        }
        if (readiness == PageReadiness::restricted) {
            ++probe.stats.restrictions;
            // Disabled before the debug capture and the throw, so the decision stands even if the
            // capture itself fails.
            probe.disable("120 Probe document 진입 중 일반 접속 제한");
            co_await save_debug(page, row.keyword, "targeted_120_probe_restricted");
            throw TemporaryRestrictionError(row.keyword + " / 120 Probe 1페이지 정상 진입");
        }
        if (search_api_418_since(*run, floor, 1)) {
            ++probe.stats.restrictions;
            probe.disable("120 Probe 중 /api/search/all HTTP 418");
            throw SearchApi418Error(row.keyword + " / 120 Probe 1페이지 /api/search/all HTTP 418");
        }

        const PageCollection collection = co_await collect_wide_dom_page(page, row, size, 8.0);
        probe.stats.render_seconds += collection.info.elapsed;
        const int organic = static_cast<int>(collection.organic.size());
        // The list is cut to `size`, so a rank taken from an index stays within the page: of 125
        // organic cards with a size of 120, the last 5 are ignored, and a match at index 84 gives
        // rank 85.
        std::vector<CandidateRecord> first(collection.organic.begin(),
                                           collection.organic.begin() + std::min(organic, size));
        std::optional<FoundCard> found;
        for (std::size_t index = 0; index < first.size(); ++index) {
            if (first[index].matched) {
                found = FoundCard::from_record(first[index], static_cast<int>(index) + 1);
                break;
            }
        }
        // The exact lookup runs only when enough cards loaded. A shorter list ends as insufficient
        // below and leaves the row to the normal search.
        if (!found && organic >= pass) {
            const std::optional<HiddenHit> hit =
                co_await resolve_hidden_mid_on_current_page(page, row, 1, size, first);
            // A card the probe's list cannot place is left to the search with pages of 80.
            if (hit && hit->placed()) {
                found = FoundCard::from_hit(*hit);
            }
        }
        if (found) {
            ++probe.stats.hits;
            // These are the hits that lie beyond the first 80 places.
            if (found->rank > 80) {
                ++probe.stats.hits_81_120;
            }
            log_fmt("  [120Probe발견] {}위 / DOM {}개 / {:.2f}초 / 매칭 {} → 80개 재진입·깊은 검색 생략",
                    found->rank, organic, collection.info.elapsed,
                    found->source.empty() ? "targeted-hidden" : found->source);
            // The checked count never falls below the rank: an exact hit at 118 with 112 cards
            // collected reports 118.
            std::optional<Result> result = found_result(row, *found, std::max(found->rank, organic));
            co_return result;
        }
        // Both branches return nothing, but they are counted apart: too few cards says little
        // about the target, while a full list without it suggests that its rank moved.
        if (organic < pass) {
            ++probe.stats.dom_insufficient;
            log_fmt(
                "  [120ProbeDOM부족] 일반상품 {}/{}개 / 통과기준 {} / 증가경로 {} / {:.2f}초 → 해당 상품은 "
                "80개 "
                "정상검색으로 재시작",
                organic, size, pass, detail::growth_path(collection.info.counts), collection.info.elapsed);
        } else {
            ++probe.stats.normal_misses;
            log_fmt(
                "  [120Probe미발견] 일반상품 {}/{}개 / 통과기준 {} / {:.2f}초 → 순위 이동 가능성 때문에 해당 "
                "상품은 "
                "80개 정상검색으로 재시작",
                organic, size, pass, collection.info.elapsed);
        }
    } catch (const cdp::Error& error) {
        // A lost session is passed on, since the normal search would need the same tab. Other
        // client errors are kept as text and reported after the try block.
        if (error.is_session_loss()) {
            throw;
        }
        failure = std::string(browser_error_type(error)) + ": " + error.message();
    }
    if (failure) {
        // Client errors share this counter with short card lists, so it covers both kinds of
        // inconclusive attempt.
        ++probe.stats.dom_insufficient;
        log_fmt("  [120Probe오류] {} / {:.2f}초 → 80개 정상검색으로 안전 폴백", *failure,
                engine_clock().monotonic() - started);
    }
    co_return none;
}

}  // namespace tallyo::engine

/*
 * Gives callers an observer they can notify without a null check, and logs how far a run got when
 * it ends early: row counts, elapsed time split by kind of wait, and the probe's totals. The
 * summary only reads the run, so whoever ends it must have brought `progress` up to date first.
 */
#include "engine/scheduler/run_context.h"

#include <cmath>

#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {

RunObserver& RunContext::observe() const {
    // Static, so the returned reference stays valid after the call; its inherited handlers do
    // nothing.
    static RunObserver nobody;
    return observer != nullptr ? *observer : nobody;
}

void print_interrupted_summary(const RunContext& run, const std::string& reason) {
    const RunProgressSummary& progress = run.progress;
    log_fmt("[중간종료집계] 사유 {} / 완료 {}/{} / 재시도대기 {} / 실행보류 {} / 얕은남음 {} / 깊은남음 {}",
            reason, progress.completed, progress.total, progress.retry_wait, progress.held,
            progress.shallow_remaining, progress.deep_remaining);
    // Stays 0 when timing never started or the start is not finite, so the other figures still
    // print.
    double elapsed = 0.0;
    if (progress.started_at && std::isfinite(*progress.started_at)) {
        elapsed = engine_clock().monotonic() - *progress.started_at;
    }
    const RestWaitTotals totals = run.rest_wait_totals();
    log_fmt(
        "[중간종료시간] 전체 {} / document가드 {} / API예방 {} / 일반제한휴식 {} / 418유휴냉각 {} / 보안확인 "
        "{}",
        detail::format_elapsed_summary(elapsed),
        detail::format_elapsed_summary(totals.document_guard_wait_total),
        detail::format_elapsed_summary(totals.deep_api_guard_wait_total),
        detail::format_elapsed_summary(totals.restriction_wait_total),
        detail::format_elapsed_summary(totals.api_cooldown_idle_wait_total),
        detail::format_elapsed_summary(run.security_wait_total_seconds));
    log_line("[120Probe중간집계] " + run.targeted_probe.summary_text());
}

}  // namespace tallyo::engine

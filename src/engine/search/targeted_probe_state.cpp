/*
 * Keeps the probe's switch-off state and turns its counts into the one-line run summary. Once
 * disable() has run, disabled_for_run stays set until reset() assigns a fresh state over the old
 * one.
 */
#include "engine/search/targeted_probe_state.h"

#include <fmt/format.h>

#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

void TargetedProbeState::reset() {
    *this = TargetedProbeState{};
}

void TargetedProbeState::disable(const std::string& reason) {
    if (!disabled_for_run) {
        log_fmt("  [120Probe중단] {} → 이번 실행의 남은 상품은 pagingSize=80 고정", reason);
    }
    disabled_for_run = true;
    // A later call replaces the reason without printing again, so the summary names the latest
    // one; an empty reason gets a fixed text.
    disable_reason = reason.empty() ? "제한/오류" : reason;
}

std::string TargetedProbeState::summary_text(int max_attempts) const {
    // With no attempts the average is 0.0, which avoids a division by zero.
    const double average = stats.attempts > 0 ? stats.render_seconds / stats.attempts : 0.0;
    const std::string state = disabled_for_run ? fmt::format("중단({})", disable_reason) : "계속가능";
    return fmt::format(
        "대상 {} / 시도 {}/{} / 발견 {} (81~120위 {}) / 정상미발견 {} / DOM부족 {} / 제한 {} / 불안정스킵 {} "
        "/ "
        "상한스킵 {} / 평균렌더 {:.2f}초 / 상태 {}",
        stats.eligible, stats.attempts, max_attempts, stats.hits, stats.hits_81_120, stats.normal_misses,
        stats.dom_insufficient, stats.restrictions, stats.skipped_unstable, stats.skipped_cap, average,
        state);
}

std::string TargetedProbeState::summary_text() const {
    return summary_text(settings().TARGETED_120_PROBE_MAX_ATTEMPTS);
}

}  // namespace tallyo::engine

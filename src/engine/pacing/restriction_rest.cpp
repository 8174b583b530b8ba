/*
 * Holds the run idle after a restriction and books the time really spent. The full path announces
 * the rest, sleeps, and only then sees to a tab that closed meanwhile, so the browser is left
 * alone during the wait. Time is measured around the sleep rather than taken from the requested
 * length, which keeps the total right when a stop ends it early.
 */
#include "engine/pacing/restriction_rest.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/pacing/pace_context.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// Without a rest controller the rest still takes place; only its booking is dropped.
void note_rest(PaceContext* pace, double seconds) {
    if (pace->rest_controller) {
        pace->rest_controller->note_restriction_wait(seconds);
    }
}

}  // namespace

QCoro::Task<> rest_after_restriction(PaceContext& pace, double seconds) {
    PaceContext* context = &pace;
    const double started_at = engine_clock().monotonic();
    try {
        co_await interruptible_sleep(seconds);
    } catch (const RunInterruption&) {
        // A rest cut short by a stop counts what was really waited.
        note_rest(context, engine_clock().monotonic() - started_at);
        // Rethrown after booking so that the stop still reaches the caller and the steps after the
        // rest are skipped.
        throw;
    }
    note_rest(context, engine_clock().monotonic() - started_at);
}

std::string restriction_rest_text(double seconds) {
    const double minutes = seconds / 60.0;
    if (minutes == std::floor(minutes)) {
        return fmt::format("{}분", static_cast<long long>(minutes));
    }
    return fmt::format("{:.1f}분", minutes);
}

QCoro::Task<BrowserSession> wait_after_restriction(BrowserSession session, std::string reason,
                                                   PaceContext& run) {
    // Read once, so the length announced and the length rested are the same.
    const double rest = settings().RESTRICTION_REST_SECONDS;
    const std::string rest_text = restriction_rest_text(rest);
    log_line("");
    log_fmt("[{}] 결과 저장 → 크롬 유지 → 쿠키 유지 → {} 휴식", reason, rest_text);
    log_line("휴식 중에는 페이지 이동, 새로고침, 스크롤을 하지 않습니다.");
    co_await rest_after_restriction(run, rest);
    session = co_await replace_closed_tab(session);
    log_fmt("{} 휴식 완료.", rest_text);
    co_return session;
}

}  // namespace tallyo::engine

#include "engine/rank_engine/run_control.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

void reset_stop_request() {
    std::error_code ignored;
    std::filesystem::remove(settings().STOP_REQUEST_FILE, ignored);
}

bool stop_requested() {
    const std::filesystem::path& path = settings().STOP_REQUEST_FILE;
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    return exists && !error;
}

namespace {

volatile std::sig_atomic_t g_keyboard_interrupt = 0;

}  // namespace

void request_keyboard_interrupt() noexcept {
    g_keyboard_interrupt = 1;
}

void check_stop_requested() {
    if (g_keyboard_interrupt != 0) {
        throw KeyboardInterrupt();
    }
    if (stop_requested()) {
        throw GracefulStopRequested("사용자 작업 중지 요청");
    }
}

QCoro::Task<> interruptible_sleep(double seconds, double slice) {
    double remaining = std::max(0.0, seconds);
    const double slice_length = std::max(0.05, slice);
    // A float remainder such as 5e-17 after subtracting slices is no time left.
    constexpr double kNoTimeLeft = 1e-9;
    while (remaining > kNoTimeLeft) {
        check_stop_requested();
        const double step = std::min(remaining, slice_length);
        co_await engine_clock().sleep(step);
        remaining -= step;
    }
}

std::string _format_elapsed_summary(double seconds) {
    const double rounded = std::nearbyint(std::isfinite(seconds) ? seconds : 0.0);  // half to even
    const long long total = std::max(0LL, static_cast<long long>(rounded));
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long secs = total % 60;
    if (hours > 0) {
        return fmt::format("{}시간 {}분 {}초", hours, minutes, secs);
    }
    if (minutes > 0) {
        return fmt::format("{}분 {}초", minutes, secs);
    }
    return fmt::format("{}초", secs);
}

void print_interrupted_summary(const RunContext& run, const std::string& reason) {
    const RunProgressSummary& progress = run.progress;
    log_fmt("[중간종료집계] 사유 {} / 완료 {}/{} / 재시도대기 {} / 실행보류 {} / 얕은남음 {} / 깊은남음 {}",
            reason, progress.completed, progress.total, progress.retry_wait, progress.held,
            progress.shallow_remaining, progress.deep_remaining);
    double elapsed = 0.0;
    if (progress.started_at && std::isfinite(*progress.started_at)) {
        elapsed = engine_clock().monotonic() - *progress.started_at;
    }
    const RestWaitTotals totals = run.rest_wait_totals();
    log_fmt(
        "[중간종료시간] 전체 {} / document가드 {} / API예방 {} / 일반제한휴식 {} / 418유휴냉각 {} / 보안확인 "
        "{}",
        _format_elapsed_summary(elapsed), _format_elapsed_summary(totals.document_guard_wait_total),
        _format_elapsed_summary(totals.deep_api_guard_wait_total),
        _format_elapsed_summary(totals.restriction_wait_total),
        _format_elapsed_summary(totals.api_cooldown_idle_wait_total),
        _format_elapsed_summary(run.security_wait_total_seconds));
    log_line("[120Probe중간집계] " + run.targeted_probe.summary_text());
}

}  // namespace tallyo::engine

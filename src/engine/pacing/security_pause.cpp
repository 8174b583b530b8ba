#include "engine/pacing/security_pause.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QFuture>
#include <QPromise>

#include "cdp/page.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/page_readiness.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

constexpr double GUI_RECHECK_SECONDS = 0.2;
constexpr double CONSOLE_SETTLE_SECONDS = 0.12;
constexpr double CONSOLE_POLL_SECONDS = 5.0;
constexpr double CONSOLE_POLL_STEP_SECONDS = 0.04;
const std::string RULE_LINE(64, '=');
constexpr const char* STILL_CHALLENGE =
    "아직 정답 입력 화면이 보입니다. 확인 버튼 처리 후 다시 Enter를 누르세요.";

std::optional<std::string> read_standard_input() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    return line;
}

ConsoleLineSource& console_source() {
    static ConsoleLineSource source = read_standard_input;
    return source;
}

std::string clock_text() {
    const double wall = engine_clock().wall_time();
    const qint64 milliseconds = std::isfinite(wall) ? static_cast<qint64>(std::floor(wall * 1000.0)) : 0;
    return QDateTime::fromMSecsSinceEpoch(milliseconds)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toStdString();
}

// One Enter press (or the end of input) from the console, read on a thread of its own; the
// result comes back to the event loop through the future's watcher.
QCoro::Task<std::optional<std::string>> read_console_line() {
    log_line("보안 확인 완료 후 Enter: ");
    auto promise = std::make_shared<QPromise<std::optional<std::string>>>();
    QFuture<std::optional<std::string>> future = promise->future();
    promise->start();
    ConsoleLineSource source = console_source();
    // Detached: a read still blocked when the process ends is simply abandoned with it.
    std::thread([promise, source = std::move(source)]() {
        std::optional<std::string> line;
        try {
            line = source ? source() : std::nullopt;
        } catch (const std::exception&) {
            line = std::nullopt;  // a console that cannot be read is a closed one
        }
        promise->addResult(line);
        promise->finish();
    }).detach();
    std::optional<std::string> line = co_await future;
    co_return line;
}

// Books the pause's waiting time and prints the resume lines.
void finish_pause(PaceContext& run, double detected_at, bool gui_mode) {
    const double elapsed = std::max(0.0, engine_clock().monotonic() - detected_at);
    run.security_wait_total_seconds += elapsed;
    if (gui_mode) {
        log_line("__SECURITY_CLEARED__");
    }
    log_fmt("[보안확인시각] 해제 {} / 대기 {:.1f}초", clock_text(), elapsed);
    log_line(gui_mode ? "정상 검색결과를 확인했습니다. 작업을 자동으로 재개합니다."
                      : "정상 검색결과를 확인했습니다. 작업을 재개합니다.");
}

// Re-checks the tab every GUI_RECHECK_SECONDS without a time limit, until normal results are
// back (true), the tab is gone (false) or a stop request ends the wait.
QCoro::Task<bool> poll_until_cleared(std::shared_ptr<cdp::Page> page, PaceContext* run, double detected_at,
                                     bool gui_mode) {
    while (true) {
        check_stop_requested();
        if (tab_closed(page)) {
            co_return false;
        }
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            finish_pause(*run, detected_at, gui_mode);
            co_return true;
        }
        co_await interruptible_sleep(GUI_RECHECK_SECONDS);
    }
}

QCoro::Task<bool> console_pause(std::shared_ptr<cdp::Page> page, PaceContext* run, double detected_at) {
    Clock& clock = engine_clock();
    while (true) {
        check_stop_requested();
        const std::optional<std::string> line = co_await read_console_line();
        if (!line) {
            // Nobody can press Enter any more: prompting again would spin. Keep watching the page.
            log_line(
                "[보안확인] 콘솔 입력이 닫혀 Enter 없이 정상 검색결과가 돌아올 때까지 자동으로 확인합니다.");
            const bool cleared = co_await poll_until_cleared(page, run, detected_at, false);
            co_return cleared;
        }
        if (tab_closed(page)) {
            co_return false;
        }
        co_await interruptible_sleep(CONSOLE_SETTLE_SECONDS);
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            finish_pause(*run, detected_at, false);
            co_return true;
        }
        const bool challenge = co_await security_challenge_visible(page);
        if (challenge) {
            log_line(STILL_CHALLENGE);
            continue;
        }
        const double poll_until = clock.monotonic() + CONSOLE_POLL_SECONDS;
        while (clock.monotonic() < poll_until) {
            if (tab_closed(page)) {
                co_return false;
            }
            const bool polled_results = co_await normal_product_results_visible(page);
            if (polled_results) {
                finish_pause(*run, detected_at, false);
                co_return true;
            }
            const bool polled_challenge = co_await security_challenge_visible(page);
            if (polled_challenge) {
                break;
            }
            co_await interruptible_sleep(CONSOLE_POLL_STEP_SECONDS);
        }
        const bool still_challenge = co_await security_challenge_visible(page);
        if (still_challenge) {
            log_line(STILL_CHALLENGE);
        } else {
            log_line("검색결과 로딩이 끝나지 않았습니다. 잠시 후 다시 Enter를 누르세요.");
        }
    }
}

}  // namespace

QCoro::Task<bool> manual_security_pause(std::shared_ptr<cdp::Page> page, PaceContext& run) {
    const std::string detected_text = clock_text();
    const double detected_at = engine_clock().monotonic();
    const bool gui_mode = settings().GUI_MODE;
    // Every log line is flushed as it is written, so the desktop client sees the marker at once.
    log_line("__SECURITY_REQUIRED__");
    log_line("");
    log_line(RULE_LINE);
    log_line("[보안 확인 감지] 모든 자동 동작을 중지했습니다.");
    log_fmt("[보안확인시각] 감지 {}", detected_text);
    log_line("브라우저에서 정답 입력과 확인 버튼 클릭까지 완료하세요.");
    if (gui_mode) {
        log_line("정상 검색결과가 확인되면 자동으로 작업을 재개합니다.");
        log_line("필요하면 GUI의 '보안 확인 완료' 버튼을 눌러 즉시 다시 검사할 수 있습니다.");
    } else {
        log_line("검색 결과 화면으로 돌아온 뒤 콘솔 창에서 Enter를 누르세요.");
    }
    log_line(RULE_LINE);
    PaceContext* context = &run;
    bool cleared = false;
    try {
        if (gui_mode) {
            cleared = co_await poll_until_cleared(page, context, detected_at, true);
        } else {
            cleared = co_await console_pause(page, context, detected_at);
        }
    } catch (const RunInterruption&) {
        // A pause ended by a stop was still waited: the summary counts it.
        context->security_wait_total_seconds += std::max(0.0, engine_clock().monotonic() - detected_at);
        throw;
    }
    co_return cleared;
}

ScopedConsoleLineSource::ScopedConsoleLineSource(ConsoleLineSource source) : previous_(console_source()) {
    console_source() = std::move(source);
}

ScopedConsoleLineSource::~ScopedConsoleLineSource() {
    console_source() = std::move(previous_);
}

}  // namespace tallyo::engine

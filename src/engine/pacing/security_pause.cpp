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
#include "engine/pacing/page_readiness.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_context.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

constexpr double kGuiRecheckSeconds = 0.2;
constexpr double kConsoleSettleSeconds = 0.12;
constexpr double kConsolePollSeconds = 5.0;
constexpr double kConsolePollStepSeconds = 0.04;
const std::string kRule(64, '=');
constexpr const char* kStillChallenge =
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

bool tab_closed(const std::shared_ptr<cdp::Page>& page) {
    return !page || page->is_closed();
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
        } catch (...) {
            line = std::nullopt;
        }
        promise->addResult(line);
        promise->finish();
    }).detach();
    std::optional<std::string> line = co_await future;
    co_return line;
}

// Books the pause's waiting time and prints the resume lines.
void finish_pause(RunContext& run, double detected_at, bool gui_mode) {
    const double elapsed = std::max(0.0, engine_clock().monotonic() - detected_at);
    run.security_wait_total_seconds += elapsed;
    if (gui_mode) {
        log_line("__SECURITY_CLEARED__");
    }
    log_fmt("[보안확인시각] 해제 {} / 대기 {:.1f}초", clock_text(), elapsed);
    log_line(gui_mode ? "정상 검색결과를 확인했습니다. 작업을 자동으로 재개합니다."
                      : "정상 검색결과를 확인했습니다. 작업을 재개합니다.");
}

QCoro::Task<bool> gui_pause(std::shared_ptr<cdp::Page> page, RunContext& run, double detected_at) {
    Clock& clock = engine_clock();
    while (true) {
        check_stop_requested();
        if (tab_closed(page)) {
            co_return false;
        }
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            finish_pause(run, detected_at, true);
            co_return true;
        }
        co_await clock.sleep(kGuiRecheckSeconds);
    }
}

QCoro::Task<bool> console_pause(std::shared_ptr<cdp::Page> page, RunContext& run, double detected_at) {
    Clock& clock = engine_clock();
    while (true) {
        check_stop_requested();
        co_await read_console_line();
        if (tab_closed(page)) {
            co_return false;
        }
        co_await clock.sleep(kConsoleSettleSeconds);
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            finish_pause(run, detected_at, false);
            co_return true;
        }
        const bool challenge = co_await security_challenge_visible(page);
        if (challenge) {
            log_line(kStillChallenge);
            continue;
        }
        const double poll_until = clock.monotonic() + kConsolePollSeconds;
        while (clock.monotonic() < poll_until) {
            if (tab_closed(page)) {
                co_return false;
            }
            const bool polled_results = co_await normal_product_results_visible(page);
            if (polled_results) {
                finish_pause(run, detected_at, false);
                co_return true;
            }
            const bool polled_challenge = co_await security_challenge_visible(page);
            if (polled_challenge) {
                break;
            }
            co_await clock.sleep(kConsolePollStepSeconds);
        }
        const bool still_challenge = co_await security_challenge_visible(page);
        if (still_challenge) {
            log_line(kStillChallenge);
        } else {
            log_line("검색결과 로딩이 끝나지 않았습니다. 잠시 후 다시 Enter를 누르세요.");
        }
    }
}

}  // namespace

QCoro::Task<bool> manual_security_pause(std::shared_ptr<cdp::Page> page, RunContext& run) {
    const std::string detected_text = clock_text();
    const double detected_at = engine_clock().monotonic();
    const bool gui_mode = settings().GUI_MODE;
    // Every log line is flushed as it is written, so the desktop client sees the marker at once.
    log_line("__SECURITY_REQUIRED__");
    log_line("");
    log_line(kRule);
    log_line("[보안 확인 감지] 모든 자동 동작을 중지했습니다.");
    log_fmt("[보안확인시각] 감지 {}", detected_text);
    log_line("브라우저에서 정답 입력과 확인 버튼 클릭까지 완료하세요.");
    if (gui_mode) {
        log_line("정상 검색결과가 확인되면 자동으로 작업을 재개합니다.");
        log_line("필요하면 GUI의 '보안 확인 완료' 버튼을 눌러 즉시 다시 검사할 수 있습니다.");
    } else {
        log_line("검색 결과 화면으로 돌아온 뒤 콘솔 창에서 Enter를 누르세요.");
    }
    log_line(kRule);
    bool cleared = false;
    if (gui_mode) {
        cleared = co_await gui_pause(page, run, detected_at);
    } else {
        cleared = co_await console_pause(page, run, detected_at);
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

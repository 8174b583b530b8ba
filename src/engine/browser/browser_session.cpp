#include "engine/browser/browser_session.h"

#include <vector>

#include <QString>

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/browser/chrome_launcher.h"
#include "engine/browser/resource_blocking.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// One attempt may wait this long for Chrome to answer; a silent port must not stall the
// 20 attempts for minutes.
constexpr std::chrono::milliseconds ATTEMPT_TIMEOUT{5000};
// After ending Chrome, how long to wait for the port to be let go before starting it again.
constexpr double PORT_RELEASE_SECONDS = 5.0;

QCoro::Task<std::shared_ptr<cdp::Page>> first_or_new_page(std::shared_ptr<cdp::BrowserContext> context) {
    if (!context) {
        throw cdp::Error("no browser context");
    }
    const std::vector<std::shared_ptr<cdp::Page>> pages = co_await context->pages(ATTEMPT_TIMEOUT);
    for (const std::shared_ptr<cdp::Page>& page : pages) {
        if (page && !page->is_closed()) {
            co_return page;
        }
    }
    auto awaited = co_await context->new_page(ATTEMPT_TIMEOUT);
    co_return awaited;
}

QCoro::Task<BrowserSession> connect_once() {
    BrowserSession session;
    // The client's long waits (this attempt, navigations, clicks, every reply) notice a stop.
    cdp::InterruptCheck stop_check = [] { check_stop_requested(); };
    session.browser = co_await cdp::Browser::connect(QString::fromStdString(debug_endpoint()),
                                                     ATTEMPT_TIMEOUT, std::move(stop_check));
    const std::vector<std::shared_ptr<cdp::BrowserContext>> contexts = co_await session.browser->contexts();
    if (contexts.empty()) {
        throw cdp::Error("no browser context yet");
    }
    session.context = contexts.front();
    session.page = co_await first_or_new_page(session.context);
    co_return session;
}

bool connection_alive(const BrowserSession& session) {
    return session.browser && session.browser->is_connected();
}

// An ended Chrome can hold its port for a moment after its process id is gone; a new Chrome
// that cannot bind it would run without a debug port at all.
QCoro::Task<> wait_for_port_release() {
    const double deadline = engine_clock().monotonic() + PORT_RELEASE_SECONDS;
    while (engine_clock().monotonic() < deadline && co_await debug_chrome_ready()) {
        co_await interruptible_sleep(0.1);
    }
}

}  // namespace

std::string debug_endpoint() {
    return "http://127.0.0.1:" + std::to_string(settings().DEBUG_PORT);
}

QCoro::Task<BrowserSession> connect_browser() {
    std::string last_error;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        try {
            BrowserSession session = co_await connect_once();
            co_return session;
        } catch (const cdp::Error& error) {
            last_error = error.what();
        }
        // A Chrome that ended at once never opens its port: say why now, not after every attempt.
        if (const std::optional<std::string> failure = chrome_start_failure()) {
            const bool answering = co_await debug_chrome_ready();
            if (!answering) {
                throw BrowserConnectError("크롬 연결 실패: " + *failure);
            }
        }
        if (attempt < CONNECT_ATTEMPTS) {
            co_await interruptible_sleep(CONNECT_RETRY_PAUSE_SECONDS);
        }
    }
    throw BrowserConnectError("크롬 연결 실패: " + last_error);
}

QCoro::Task<BrowserSession> replace_closed_tab(BrowserSession session) {
    if (session.page && !session.page->is_closed()) {
        co_return session;
    }
    if (!session.context) {
        co_return session;
    }
    try {
        std::vector<std::shared_ptr<cdp::Page>> open = co_await session.context->pages(ATTEMPT_TIMEOUT);
        std::shared_ptr<cdp::Page> tab;
        if (!open.empty()) {
            tab = open.front();
        } else {
            tab = co_await session.context->new_page(ATTEMPT_TIMEOUT);
        }
        ResourceBlocking blocking = co_await enable_selective_resource_blocking(tab);
        session.page = std::move(tab);
        session.blocking = std::move(blocking.session);
    } catch (const cdp::Error&) {
        // The next session check rebuilds whatever is still broken.
    }
    co_return session;
}

QCoro::Task<BrowserSession> ensure_browser_session(BrowserSession session, bool force_reconnect,
                                                   NewContextHook on_new_context) {
    if (!force_reconnect && connection_alive(session)) {
        try {
            if (session.page && !session.page->is_closed()) {
                co_return session;
            }
            std::shared_ptr<cdp::Page> page = co_await first_or_new_page(session.context);
            ResourceBlocking blocking = co_await enable_selective_resource_blocking(page);
            log_line("[브라우저자동복구] 닫힌 탭 대신 새 자동화 탭을 만들었습니다.");
            session.page = std::move(page);
            session.blocking = std::move(blocking.session);
            co_return session;
        } catch (const cdp::Error&) {
            // The connection looked alive but is not usable: rebuild it below.
        }
    }

    log_line("[브라우저자동복구] Chrome 연결이 끊겨 같은 프로필로 재연결합니다.");
    if (!co_await debug_chrome_ready()) {
        launch_debug_chrome();
    }
    BrowserSession fresh;
    bool connected = false;
    try {
        fresh = co_await connect_browser();
        connected = true;
    } catch (const BrowserConnectError&) {
        // Something holds the port but does not speak the protocol: a Chrome of ours is ended and
        // started again; any other program is left alone and the run refuses (DebugPortInUseError).
    }
    if (!connected) {
        kill_debug_chrome();
        co_await wait_for_port_release();
        launch_debug_chrome();
        fresh = co_await connect_browser();
    }
    if (on_new_context) {
        on_new_context(fresh.context);
    }
    ResourceBlocking blocking = co_await enable_selective_resource_blocking(fresh.page);
    fresh.blocking = std::move(blocking.session);
    log_line("[브라우저자동복구] Chrome·쿠키·체크포인트 연결 복원 완료");
    co_return fresh;
}

}  // namespace tallyo::engine

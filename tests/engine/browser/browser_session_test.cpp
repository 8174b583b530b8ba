/*
 * Exercises connecting, recovering and resource blocking of a browser session against a real
 * headless Chromium and a loopback site. The suite starts the site, the environment, the browser
 * and the session once, and the tests share them through static pointers. A test that needs a
 * working session begins with healthy_session(), which repairs what an earlier test closed or
 * killed; a test that ends with a new session stores it back in *session_. The settings are shared
 * as well, so tests that move the debug port put it back, and SetUp() turns blocking off before
 * each test.
 */
#include "engine/browser/browser_session.h"

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "browser_test_support.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "engine/browser/chrome_launcher.h"
#include "engine/browser/resource_blocking.h"
#include "engine/browser/shared_profile.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"
#include "support/fixture_server.h"

namespace tallyo::engine {
namespace {
namespace fs = std::filesystem;
using tallyo::test::FixtureServer;
using tallyo::test::HeadlessChromeEnvironment;
using tallyo::test::run_coro;

// The recovery's log lines, compared whole and in order by the tests below, so a change of wording
// in the engine must be repeated here.
constexpr const char* TAB_LINE = "[브라우저자동복구] 닫힌 탭 대신 새 자동화 탭을 만들었습니다.";
constexpr const char* RECONNECT_LINE = "[브라우저자동복구] Chrome 연결이 끊겨 같은 프로필로 재연결합니다.";
constexpr const char* RESTORED_LINE = "[브라우저자동복구] Chrome·쿠키·체크포인트 연결 복원 완료";
// Requests for this host reach the loopback site (the browser's resolver maps it there).
constexpr const char* MAPPED_TRACKER_HOST = "static.criteo.net";

// Waits until `condition` holds or `seconds` pass, on the event loop.
template <typename Condition>
QCoro::Task<bool> eventually(Condition condition, double seconds = 10.0) {
    // Deadline and pauses both come from engine_clock(), so a clock override in force also governs
    // this wait. The condition is tested before the deadline: one that already holds gives true
    // even with zero seconds.
    const double deadline = engine_clock().monotonic() + seconds;
    while (!condition()) {
        if (engine_clock().monotonic() >= deadline) {
            co_return false;
        }
        co_await engine_clock().sleep(0.05);
    }
    co_return true;
}

// The profile folder ("Default" inside the user-data folder) the browser behind `page` runs with, as its own
// version page reports it.
QCoro::Task<std::string> profile_path_of(std::shared_ptr<cdp::Page> page) {
    // This navigates the tab away from whatever it showed, so callers read the page they care
    // about first.
    co_await page->goto_url("chrome://version");
    // The version page fills some fields after it has loaded.
    std::string text;
    // Up to 100 tries with 0.05 s between them, about 5 s of pauses. SystemClock is used directly,
    // so an overridden engine clock can't shorten the wait. If the field never fills, the result
    // is an empty string and the caller's comparison fails.
    for (int attempt = 0; attempt < 100 && text.empty(); ++attempt) {
        text = (co_await page->text("#profile_path")).value_or("");
        if (text.empty()) {
            co_await engine::SystemClock().sleep(0.05);
        }
    }
    co_return text;
}

// One headless Chromium, one loopback site and one session for the whole executable; a test that
// loses the browser leaves a recovered one behind.
class BrowserSessionTest : public ::testing::Test {
  protected:
    // The order matters: the site must have its port before the resolver rule is written, and the
    // environment must exist before an argument is added, because its constructor assigns the
    // whole CHROME_EXTRA_ARGS list. The browser reads its arguments at launch, so the rule has to
    // be in place before launch_debug_chrome().
    static void SetUpTestSuite() {
        // No files: only the pages added here. "/collect" is reached only through the mapped host.
        site_ = new FixtureServer(std::filesystem::path());
        site_->add_page("/", "<!doctype html><title>site</title><p id=ok>ready</p>");
        site_->add_page("/ok.txt", "ok", "text/plain");
        site_->add_page("/font.woff2", "font", "font/woff2");
        site_->add_page("/collect", "collected", "text/plain");
        environment_ = new HeadlessChromeEnvironment;
        settings().CHROME_EXTRA_ARGS.push_back(
            fmt::format("--host-resolver-rules=MAP {} 127.0.0.1:{}", MAPPED_TRACKER_HOST, site_->port()));
        (void)prepare_shared_profile();
        launch_debug_chrome();
        session_ = new BrowserSession;
        run_coro([]() -> QCoro::Task<> { *session_ = co_await connect_browser(); });
    }
    // Reverse order of creation: the session lets go of its connection first, then the environment
    // ends the browser and removes its profile, and the site goes last, once no browser can ask it
    // for anything.
    static void TearDownTestSuite() {
        delete session_;
        delete environment_;
        delete site_;
    }
    // Some tests switch blocking on and leave it on; resetting it here keeps the outcome
    // independent of test order.
    void SetUp() override { settings().RESOURCE_BLOCKING_ENABLED = false; }

    static std::string url(const char* path) { return site_->url(path).toStdString(); }

    // The shared session, healthy (a previous test may have closed or killed something).
    static QCoro::Task<BrowserSession> healthy_session() {
        // Recovery may log here. Tests create their own capture only after this call, so these
        // lines never count among the ones they expect.
        LogCapture quiet;
        *session_ = co_await ensure_browser_session(*session_);
        co_return *session_;
    }

    // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(). They are
    // static because gtest builds a new fixture object for each test.
    static FixtureServer* site_;
    static HeadlessChromeEnvironment* environment_;
    static BrowserSession* session_;
};

FixtureServer* BrowserSessionTest::site_ = nullptr;
HeadlessChromeEnvironment* BrowserSessionTest::environment_ = nullptr;
BrowserSession* BrowserSessionTest::session_ = nullptr;

TEST_F(BrowserSessionTest, ConnectGivesTheDefaultContextAndAnOpenTab) {
    run_coro([]() -> QCoro::Task<> {
        const BrowserSession session = co_await healthy_session();
        EXPECT_TRUE(session.browser && session.browser->is_connected());
        EXPECT_TRUE(session.context && session.context->is_default());
        EXPECT_TRUE(session.page && !session.page->is_closed());
        // The ASSERT_ macros leave with a plain return, which a coroutine can't contain, so the
        // checks are EXPECT_ and a null page is guarded against by hand.
        if (session.page) {
            co_await session.page->goto_url(url("/"));
            EXPECT_EQ(co_await session.page->text("#ok"), std::optional<std::string>("ready"));
        }
        // Nothing wrong: the very same triple comes back, silently.
        LogCapture capture;
        const BrowserSession again = co_await ensure_browser_session(session);
        // Pointer equality: a healthy session must come back with the same objects, not with equal
        // replacements.
        EXPECT_EQ(again.browser, session.browser);
        EXPECT_EQ(again.page, session.page);
        EXPECT_TRUE(capture.lines().empty());
    });
}

TEST_F(BrowserSessionTest, ConnectGivesUpAfterTwentyAttemptsWithOneSecondPauses) {
    // The suite's browser keeps running on its own port; only the setting is pointed at a port
    // nobody listens on, then restored so that later tests find the browser again.
    const int saved_port = settings().DEBUG_PORT;
    settings().DEBUG_PORT = test::free_port();
    test::FakeClock clock;
    // Declared after the clock it refers to, so it is destroyed first and the override never
    // outlives its clock.
    ScopedClockOverride fake(clock);
    run_coro([]() -> QCoro::Task<> {
        std::string message;
        try {
            (void)co_await connect_browser();
        } catch (const BrowserConnectError& error) {
            message = error.what();
        }
        // rfind with position 0 matches only at the very start, so this is a "starts with" check.
        // If nothing was thrown, the message is empty and the check fails; the next line asks for
        // a reason after the prefix.
        EXPECT_EQ(message.rfind("크롬 연결 실패: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("크롬 연결 실패: ").size());
    });
    // Pauses fall between attempts only: 20 attempts have 19 gaps of 1 s, which makes 19.0. A
    // pause after the last failure would give 20.0.
    EXPECT_DOUBLE_EQ(clock.total_slept(), 19.0);
    settings().DEBUG_PORT = saved_port;
}

TEST_F(BrowserSessionTest, StopRequestEndsTheConnectionAttempts) {
    const int saved_port = settings().DEBUG_PORT;
    settings().DEBUG_PORT = test::free_port();
    // Creating the file is the stop request. The temporary stream is closed at the end of this
    // statement, so the file exists before the first attempt.
    std::ofstream(settings().STOP_REQUEST_FILE) << "";
    test::FakeClock clock;
    ScopedClockOverride fake(clock);
    run_coro([]() -> QCoro::Task<> {
        bool stopped = false;
        try {
            (void)co_await connect_browser();
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
    });
    // Zero sleep shows that the request is noticed before the first pause between attempts, not
    // after one.
    EXPECT_DOUBLE_EQ(clock.total_slept(), 0.0);
    // Left in place, the file would stop the connection attempts of later tests too.
    std::filesystem::remove(settings().STOP_REQUEST_FILE);
    settings().DEBUG_PORT = saved_port;
}

TEST_F(BrowserSessionTest, ClosedTabIsReplacedInTheSameChrome) {
    struct Case {
        const char* name;
        bool other_tab_open;  // the user still has a tab of their own
    };
    for (const Case item : {Case{"only tab closed", false}, Case{"another tab left", true}}) {
        run_coro([item]() -> QCoro::Task<> {
            // Switched on before the recovery, so that the replacement tab is expected to carry a
            // block list, which is checked further down.
            settings().RESOURCE_BLOCKING_ENABLED = true;
            const BrowserSession before = co_await healthy_session();
            std::shared_ptr<cdp::Page> other;
            if (item.other_tab_open) {
                other = co_await before.context->new_page();
                co_await other->goto_url(url("/ok.txt"));
            }
            // Closed from outside, as the user's click on the tab's cross does.
            nlohmann::json target{{"targetId", before.page->target_id()}};
            (void)co_await before.browser->send("Target.closeTarget", target);
            // The close is requested on the browser connection, and the page object learns of it
            // separately. Without this wait the recovery could still see an open tab and return
            // the old session.
            EXPECT_TRUE(co_await eventually([&] { return before.page->is_closed(); })) << item.name;

            LogCapture capture;
            const BrowserSession after = co_await ensure_browser_session(before);
            *session_ = after;
            // One line and no reconnect lines: losing a tab must not cost the connection, which
            // the unchanged browser and context below confirm.
            EXPECT_EQ(capture.lines(), std::vector<std::string>{TAB_LINE}) << item.name;
            EXPECT_EQ(after.browser, before.browser) << item.name;
            EXPECT_EQ(after.context, before.context) << item.name;
            EXPECT_TRUE(after.page && !after.page->is_closed()) << item.name;
            EXPECT_NE(after.page, before.page) << item.name;
            if (item.other_tab_open) {
                // With another tab still open, the recovery takes that one over instead of opening
                // a further tab, yet logs the same line.
                EXPECT_EQ(after.page, other) << item.name;
            }
            // The replacement tab carries the block list and searches normally.
            EXPECT_TRUE(after.blocking && after.blocking->target_id() == after.page->target_id())
                << item.name;
            co_await after.page->goto_url(url("/"));
            EXPECT_EQ(co_await after.page->text("#ok"), std::optional<std::string>("ready")) << item.name;
        });
    }
}

TEST_F(BrowserSessionTest, KilledChromeIsRelaunchedWithTheSameProfile) {
    run_coro([]() -> QCoro::Task<> {
        const BrowserSession before = co_await healthy_session();
        kill_debug_chrome();
        EXPECT_TRUE(co_await test::wait_until_debug_port_closes());
        // Port and connection are awaited separately: a closed port doesn't mean that the client
        // has noticed the loss, and the recovery must start from a session that knows it is
        // disconnected.
        EXPECT_TRUE(co_await eventually([&] { return !before.browser->is_connected(); }));

        LogCapture capture;
        std::vector<std::shared_ptr<cdp::BrowserContext>> announced;
        // The second argument, false, leaves the reconnect unforced, so it happens only because
        // the browser is gone. The callback collects the contexts it is handed, to check below
        // that it ran exactly once and with the new context.
        const BrowserSession after = co_await ensure_browser_session(
            before, false, [&announced](const std::shared_ptr<cdp::BrowserContext>& context) {
                announced.push_back(context);
            });
        *session_ = after;
        const std::vector<std::string> expected{RECONNECT_LINE, RESTORED_LINE};
        EXPECT_EQ(capture.lines(), expected);
        EXPECT_NE(after.browser, before.browser);
        EXPECT_TRUE(after.browser->is_connected());
        EXPECT_EQ(announced, std::vector<std::shared_ptr<cdp::BrowserContext>>{after.context});
        // A relaunch on a fresh profile would pass the checks above; the path Chrome itself
        // reports shows that the shared profile is in use again.
        EXPECT_EQ(co_await profile_path_of(after.page), path_text(settings().PROFILE_DIR / "Default"));
    });
}

TEST_F(BrowserSessionTest, ForcedReconnectAttachesAgainToTheRunningChrome) {
    run_coro([]() -> QCoro::Task<> {
        const BrowserSession before = co_await healthy_session();
        // The query marks this tab. After the reconnect the page objects are new, so the address
        // is what identifies the tab.
        co_await before.page->goto_url(url("/?marker"));

        LogCapture capture;
        // True forces the reconnect although the session is healthy; without it the same session
        // would come back, as the first test shows.
        const BrowserSession after = co_await ensure_browser_session(before, true);
        *session_ = after;
        const std::vector<std::string> expected{RECONNECT_LINE, RESTORED_LINE};
        EXPECT_EQ(capture.lines(), expected);
        EXPECT_NE(after.browser, before.browser);
        // The same Chrome: the tab left on the marker page is the one the new connection takes.
        EXPECT_NE((co_await after.page->url()).find("marker"), std::string::npos);
    });
}

TEST_F(BrowserSessionTest, ClosingTheClientLeavesChromeRunning) {
    run_coro([]() -> QCoro::Task<> {
        const BrowserSession before = co_await healthy_session();
        co_await before.page->goto_url(url("/?left-open"));
        // Ends the client's connection only. The checks that follow separate the two sides: the
        // client is disconnected while the port still answers.
        before.browser->disconnect();
        EXPECT_FALSE(before.browser->is_connected());
        EXPECT_TRUE(co_await debug_chrome_ready());

        const BrowserSession after = co_await connect_browser();
        *session_ = after;
        // The tab opened before the disconnect is found again, so Chrome kept both its process and
        // its tabs.
        EXPECT_NE((co_await after.page->url()).find("left-open"), std::string::npos);
    });
}

// Another program on the debug port is never ended, not even to recover: the recovery refuses with
// the reason, and the program keeps running.
TEST_F(BrowserSessionTest, LivePortHeldByAnotherProgramIsLeftAloneAndTheRecoveryRefuses) {
    run_coro([]() -> QCoro::Task<> {
        // Taken before the kill, so the recovery gets a session whose browser is really lost and
        // has a reason to want the port.
        const BrowserSession before = co_await healthy_session();
        kill_debug_chrome();
        EXPECT_TRUE(co_await test::wait_until_debug_port_closes());
        // An ordinary web server on the debug port: it answers TCP and HTTP, but no DevTools.
        QProcess impostor;
        impostor.setProgram("python3");
        impostor.setArguments({"-m", "http.server", QString::number(settings().DEBUG_PORT), "--bind",
                               "127.0.0.1", "--directory",
                               QString::fromStdString(path_text(environment_->base()))});
        impostor.start();
        EXPECT_TRUE(impostor.waitForStarted());
        // The server needs a moment to bind. Starting the recovery earlier could find the port
        // free and launch Chrome on it.
        EXPECT_TRUE(co_await test::wait_until_debug_port_answers());

        // Each pause shrinks to a fiftieth, 1 s to 20 ms, while monotonic() stays real, so retry
        // loops finish quickly without making the server's answers look late.
        test::ScaledClock quick([] { return 0.02; });
        ScopedClockOverride fast_pauses(quick);
        std::string refusal;
        try {
            co_await ensure_browser_session(before);
        } catch (const DebugPortInUseError& error) {
            refusal = error.what();
        }
        // The message must name both the port and the process ID of this very server, so that a
        // user can tell which program to close.
        EXPECT_NE(refusal.find(
                      fmt::format("디버그 포트 {}를 Tallyo의 Chrome이 아닌 다른 프로그램(PID {})이 사용 중",
                                  settings().DEBUG_PORT, impostor.processId())),
                  std::string::npos)
            << refusal;
        EXPECT_EQ(impostor.state(), QProcess::Running);
        // Readiness only means that something accepts connections on the port; here it confirms
        // that the server still does.
        EXPECT_TRUE(co_await debug_chrome_ready());
        // Frees the port. *session_ still holds the lost browser, so the next healthy_session()
        // relaunches Chrome and needs the port for it.
        impostor.kill();
        impostor.waitForFinished();
    });
}

// Fetches each URL from the page and gives, per URL, whether the browser let it through.
constexpr const char* FETCH_ALL = R"JS(async (urls) => {
  const outcome = {};
  for (const url of urls) {
    try { await fetch(url, {mode: 'no-cors', cache: 'no-store'}); outcome[url] = true; }
    catch (error) { outcome[url] = false; }
  }
  return outcome;
})JS";

TEST_F(BrowserSessionTest, BlockListStopsTrackersAndFontsButNotTheSite) {
    // The host is the one the resolver rule maps, so the request carries a tracker's address,
    // which the block list can match, yet lands on the loopback site when let through.
    const std::string tracker = std::string("http://") + MAPPED_TRACKER_HOST + "/collect";
    struct Case {
        bool enabled;
        std::string note;
        bool blocked;
    };
    const Case cases[] = {
        {false, "선택적 리소스 차단 비활성", false},
        {true,
         "선택적 리소스 차단 16패턴 적용 (외부 분석/폰트/미디어만; 네이버 자체 요청·DOM·XHR·CSS·JS 유지)",
         true},
    };
    for (const Case& item : cases) {
        run_coro([&item, tracker]() -> QCoro::Task<> {
            const BrowserSession session = co_await healthy_session();
            std::shared_ptr<cdp::Page> tab = co_await session.context->new_page();  // no earlier list on it
            settings().RESOURCE_BLOCKING_ENABLED = item.enabled;
            // Held for the rest of the case, as the browser session holds it for the run.
            const ResourceBlocking blocking = co_await enable_selective_resource_blocking(tab);
            EXPECT_EQ(blocking.note, item.note);
            // Disabled blocking gives a note but no session, so the caller has nothing to hold.
            EXPECT_EQ(blocking.session != nullptr, item.enabled);

            co_await tab->goto_url(url("/"));
            // The counters run on across cases and tests, so the counts before the fetches are
            // kept and only the differences are compared.
            const int tracker_hits = site_->hits("/collect");
            const int font_hits = site_->hits("/font.woff2");
            const int plain_hits = site_->hits("/ok.txt");
            const std::string font = url("/font.woff2");
            const std::string plain = url("/ok.txt");
            const nlohmann::json urls{tracker, font, plain};
            // The no-cors mode lets the cross-origin tracker request succeed without CORS headers,
            // so a rejection means that the request itself failed; no-store keeps the cache from
            // answering, so a request let through adds exactly one hit.
            const nlohmann::json outcome = co_await tab->evaluate(FETCH_ALL, urls);
            // A URL missing from the outcome counts as let through here and as stopped for the
            // plain file, so a lost answer can't pass as a successful block.
            EXPECT_EQ(outcome.value(tracker, true), !item.blocked) << outcome.dump();
            EXPECT_EQ(outcome.value(font, true), !item.blocked) << outcome.dump();
            EXPECT_TRUE(outcome.value(plain, false)) << outcome.dump();
            // What really left the browser, as the site saw it.
            EXPECT_EQ(site_->hits("/collect") - tracker_hits, item.blocked ? 0 : 1);
            EXPECT_EQ(site_->hits("/font.woff2") - font_hits, item.blocked ? 0 : 1);
            EXPECT_EQ(site_->hits("/ok.txt") - plain_hits, 1);
            co_await tab->close();
        });
    }
}

TEST_F(BrowserSessionTest, BlockingOnAClosedTabFailsIntoTheNote) {
    run_coro([]() -> QCoro::Task<> {
        const BrowserSession session = co_await healthy_session();
        std::shared_ptr<cdp::Page> tab = co_await session.context->new_page();
        co_await tab->close();
        // Blocking must meet a tab already known to be closed, so the close is awaited first.
        EXPECT_TRUE(co_await eventually([&] { return tab->is_closed(); }));
        settings().RESOURCE_BLOCKING_ENABLED = true;
        // The failure must not escape as an exception: blocking is optional, so the error's type
        // ends up in the note and the session stays null.
        const ResourceBlocking blocking = co_await enable_selective_resource_blocking(tab);
        EXPECT_EQ(blocking.note, "선택적 리소스 차단 적용 실패 → 기존 방식 유지 (ConnectionClosedError)");
        EXPECT_EQ(blocking.session, nullptr);
    });
}

}  // namespace
}  // namespace tallyo::engine

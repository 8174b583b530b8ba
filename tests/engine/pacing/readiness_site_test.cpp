// Readiness, the security pause and the rest after a restriction, in Chromium against the site
// simulator and small pages.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/page_readiness.h"
#include "engine/pacing/rest_controller.h"
#include "engine/pacing/restriction_rest.h"
#include "engine/pacing/security_pause.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/browser_test.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

// Serves both as the search term in the address and as the key of the keyword's scenario. The two
// must be the same text for the simulator to apply the chosen markup.
const std::string KEYWORD = "무선 마우스";

// Console lines handed to the pause's reader thread by the test.
class ScriptedConsole {
  public:
    ~ScriptedConsole() { close(); }
    // Enter is an empty line, which the reader must tell apart from nullopt, the sign of a closed
    // console.
    void press_enter() { push(std::string()); }
    void close() {
        std::lock_guard guard(lock_);
        // Set under the lock so that a reader cannot check the flag, miss the change and then
        // sleep through the notification.
        closed_ = true;
        ready_.notify_all();
    }
    // Blocks until a line is pressed or the console is closed (nullopt).
    std::optional<std::string> read() {
        std::unique_lock guard(lock_);
        // The condition is checked before sleeping and after each wake-up, so a line pushed before
        // the read began is not lost and a spurious wake-up returns nothing.
        ready_.wait(guard, [this] { return closed_ || !lines_.empty(); });
        // Waiting lines win over the closed flag: what was pressed before the close is still
        // delivered, and nullopt comes once the queue is empty.
        if (lines_.empty()) {
            return std::nullopt;
        }
        std::string line = lines_.front();
        lines_.pop_front();
        return line;
    }

  private:
    void push(std::string line) {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
        ready_.notify_all();
    }
    // Guards both `lines_` and `closed_`, which the test's thread writes and the reader thread
    // reads.
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// Points the engine's global settings at a local site simulator and a temporary stop file for one
// test. Tests that need the user or the site to act later set a timer before awaiting the engine;
// it fires on the event loop while the engine's coroutine is suspended.
class ReadinessSiteTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_NE(site_.start(), 0);
        ASSERT_TRUE(folder_.isValid());
        // A full copy is taken before the first change and put back in TearDown, so a test may
        // alter any setting without undoing it.
        saved_ = settings();
        // The origin is read after `start()` has succeeded, since the search addresses must lead
        // to the running simulator.
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        // A folder per test means that a stop requested in one test cannot end the next.
        settings().STOP_REQUEST_FILE = std::filesystem::path(folder_.path().toStdString()) / "stop.flag";
        // Most pauses here run in GUI mode, with marker lines and automatic resuming. The console
        // tests switch it off before loading a page.
        settings().GUI_MODE = true;
    }

    void TearDown() override {
        BrowserTest::TearDown();
        settings() = saved_;
    }

    void load_scenario(const json& scenario) {
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    static json security_scenario() {
        // `json::array` keeps the value a list holding one fault object, here a challenge on the
        // first document.
        return {{"faults", json::array({{{"kind", "security"}, {"document", 1}}})}};
    }

    static std::string page_url(const QString& name) {
        return server().url(QStringLiteral("/") + name).toStdString();
    }

    // Replaces the document's body.
    QCoro::Task<> show(std::string body) {
        const json markup = body;
        co_await page_->evaluate("(html) => { document.body.innerHTML = html; }", markup);
    }

    // Creates the stop file.
    void request_stop() const { std::ofstream(settings().STOP_REQUEST_FILE) << "stop"; }

    site::SiteServer site_;
    QTemporaryDir folder_;
    EngineSettings saved_;
    // Built anew with the fixture for each test, so the wait totals checked below start from zero.
    PaceContext run_;
};

// This card and the form below carry their sizes inline, so the visibility checks pass on a page
// that brings no styling for them.
constexpr const char* RESULT_CARD =
    R"(<li class="product_item__t" style="display:block;height:60px"><a href="/p">상품</a> 12,900원</li>)";
constexpr const char* CHALLENGE_FORM =
    R"(<p>보안 확인을 완료해 주세요</p><input type="text" name="captcha" style="width:120px;height:24px">)"
    R"(<button style="width:80px;height:30px">확인</button>)";

TEST_F(ReadinessSiteTest, TellsRestrictionAndNormalResultsApart) {
    struct Case {
        const char* name;
        json scenario;
        PageReadiness state;
        bool restriction;
    };
    const Case cases[] = {
        {"results", json::object(), PageReadiness::normal, false},
        {"restriction page",
         {{"faults", json::array({{{"kind", "restriction"}, {"document", 1}, {"phrase", {3}}}})}},
         PageReadiness::restricted,
         true},
    };
    for (const Case& item : cases) {
        load_scenario(item.scenario);
        // The engine's polling sleeps advance this clock instead of taking real time, and the sum
        // of them shows how much of the allowance was used. Page loads in Chromium still take real
        // time.
        test::FakeClock clock;
        ScopedClockOverride use_clock(clock);
        std::optional<PageReadiness> state;
        // Begins as the opposite of the expected answer, so the check cannot pass unless the probe
        // really ran.
        bool restriction = !item.restriction;
        run_coro([&]() -> QCoro::Task<> {
            const std::string url = build_search_url(KEYWORD, 1, 40);
            co_await page_->goto_url(url);
            state = co_await wait_until_page_ready(page_, run_, 15.0);
            restriction = co_await detect_temporary_restriction(page_);
        });
        EXPECT_EQ(state, item.state) << item.name;
        EXPECT_EQ(restriction, item.restriction) << item.name;
        // The restriction is confirmed after its probes, long before the 15 s allowance.
        EXPECT_LT(clock.total_slept(), 8.0) << item.name;
    }
}

// Cards that are bare list items or articles, under class names no reader knows, with the bar of
// another form: the page is ready at every size the search loads.
TEST_F(ReadinessSiteTest, PlainMarkupIsReadyAtEverySize) {
    // Markup variants and page sizes are crossed, giving six loads, each of which must be
    // recognised as normal.
    for (const int variant : {0, 3}) {
        load_scenario({{"keywords",
                        {{KEYWORD, {{"variant", variant}, {"card_form", "plain"}, {"bar_form", "plain"}}}}}});
        for (const int size : {40, 80, 120}) {
            // A new clock for each size starts the slept total at zero, so the 8 s limit applies
            // to one load and not to their sum.
            test::FakeClock clock;
            ScopedClockOverride use_clock(clock);
            std::optional<PageReadiness> state;
            run_coro([&]() -> QCoro::Task<> {
                co_await page_->goto_url(build_search_url(KEYWORD, 1, size));
                state = co_await wait_until_page_ready(page_, run_, 15.0);
            });
            EXPECT_EQ(state, PageReadiness::normal) << "variant " << variant << ", size " << size;
            EXPECT_LT(clock.total_slept(), 8.0) << "variant " << variant << ", size " << size;
        }
    }
}

// An empty page matches neither results, restriction nor challenge. The wait must then use up its
// whole allowance before it gives in, and report `unknown` rather than throw.
TEST_F(ReadinessSiteTest, GivesUnknownWhenNothingShowsWithinTheAllowance) {
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    const double started = clock.monotonic();
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        state = co_await wait_until_page_ready(page_, run_, 15.0);
    });
    EXPECT_EQ(state, PageReadiness::unknown);
    EXPECT_GE(clock.monotonic() - started, 15.0);
}

// Runs on the real clock, because the challenge is cleared by a real timer that fake sleeps would
// not bring any nearer.
TEST_F(ReadinessSiteTest, ChallengePausesWithMarkersAndResumesOnceCleared) {
    load_scenario(security_scenario());
    LogCapture log;
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        // Armed after the load, so the first look at the page surely meets the challenge. Clearing
        // it changes the simulator; the pause has to notice by itself that results are back.
        QTimer::singleShot(milliseconds(700), [this] { site_.site().clear_security(); });
        state = co_await wait_until_page_ready(page_, run_, 15.0);
    });
    // A solved challenge is reported as `security_done` and not `normal`, which lets the caller
    // know that a pause took place.
    EXPECT_EQ(state, PageReadiness::security_done);
    // Must be an ASSERT: the lines below read by index and would run past the end of a shorter
    // log.
    ASSERT_GE(log.lines().size(), 9u);
    EXPECT_EQ(log.lines()[0], "__SECURITY_REQUIRED__");
    EXPECT_EQ(log.lines()[2], std::string(64, '='));
    EXPECT_TRUE(log.contains("[보안 확인 감지] 모든 자동 동작을 중지했습니다."));
    EXPECT_TRUE(log.contains("[보안확인시각] 감지 "));
    EXPECT_TRUE(log.contains("정상 검색결과가 확인되면 자동으로 작업을 재개합니다."));
    const auto cleared = std::find(log.lines().begin(), log.lines().end(), "__SECURITY_CLEARED__");
    ASSERT_NE(cleared, log.lines().end());
    // The line after the marker is read next, so its existence is checked before the iterator is
    // dereferenced.
    ASSERT_NE(cleared + 1, log.lines().end());
    EXPECT_TRUE((cleared + 1)->starts_with("[보안확인시각] 해제 ")) << *(cleared + 1);
    EXPECT_TRUE((cleared + 1)->ends_with("초")) << *(cleared + 1);
    EXPECT_EQ(log.lines().back(), "정상 검색결과를 확인했습니다. 작업을 자동으로 재개합니다.");
    // The challenge stays up for 0.7 s after the load, so a shorter total would mean that part of
    // the pause was not counted. The upper limit is loose to allow for slow machines.
    EXPECT_GT(run_.security_wait_total_seconds, 0.5);
    EXPECT_LT(run_.security_wait_total_seconds, 10.0);
}

TEST_F(ReadinessSiteTest, StopRequestEndsAnUnsolvedPause) {
    load_scenario(security_scenario());
    LogCapture log;
    bool stopped = false;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        QTimer::singleShot(milliseconds(600), [this] { request_stop(); });
        // The stop leaves the pause as an exception. Catching it inside the coroutine lets the
        // test go on to check the log and the totals.
        try {
            co_await wait_until_page_ready(page_, run_, 15.0);
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(log.contains("__SECURITY_REQUIRED__"));
    // The cleared marker stands for a solved challenge, so a pause ended by a stop must not print
    // it.
    EXPECT_FALSE(log.contains("__SECURITY_CLEARED__"));
    // The pause was waited until the stop (0.6 s after the load): the summary counts that time.
    EXPECT_GT(run_.security_wait_total_seconds, 0.3);
    EXPECT_LT(run_.security_wait_total_seconds, 5.0);
}

TEST_F(ReadinessSiteTest, ClosingTheTabEndsThePause) {
    load_scenario(security_scenario());
    LogCapture log;
    std::optional<PageReadiness> state;
    // Starts as true so that only a real answer from the guard can make it false.
    bool guarded = true;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        // A local copy of the shared pointer goes into the timer, which keeps the tab object alive
        // until the close has run.
        auto page = page_;
        QTimer::singleShot(milliseconds(600), [page] {
            // Closing needs its own coroutine; keep it alive until it is done.
            auto closing = std::make_shared<std::optional<QCoro::Task<>>>();
            // The tab is passed as a parameter and not captured. Parameters are copied into the
            // coroutine's frame, while captures would die with this temporary lambda at the first
            // suspension.
            closing->emplace(
                [](std::shared_ptr<cdp::Page> tab) -> QCoro::Task<> { co_await tab->close(); }(page));
            // The callback holds the shared pointer, so the task owns its own lifetime until it
            // finishes.
            closing->value().then([closing]() {});
        });
        state = co_await wait_until_page_ready(page_, run_, 15.0);
        // Asked on a tab already closed, the guard must return false, telling the caller not to go
        // on using it.
        guarded = co_await guard_security(page_, run_);
    });
    EXPECT_EQ(state, PageReadiness::closed);
    EXPECT_FALSE(guarded);
    EXPECT_FALSE(log.contains("__SECURITY_CLEARED__"));
}

// Timeline after the load: Enter at 0.3 s meets the challenge and brings the "still showing"
// message, the site clears at 1.5 s, and from 2.2 s an Enter comes every 0.7 s until the pause
// accepts the results.
TEST_F(ReadinessSiteTest, ConsolePauseChecksAfterEachEnter) {
    settings().GUI_MODE = false;
    load_scenario(security_scenario());
    auto console = std::make_shared<ScriptedConsole>();
    // Replaces the real console for the scope of the test. The lambda shares ownership of the
    // script, so a read on the other thread cannot outlive it.
    ScopedConsoleLineSource source([console] { return console->read(); });
    LogCapture log;
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        // Enter while the challenge still shows; then the user solves it and keeps pressing
        // Enter until the results are back.
        QTimer::singleShot(milliseconds(300), [console] { console->press_enter(); });
        QTimer::singleShot(milliseconds(1500), [this] { site_.site().clear_security(); });
        QTimer presses;
        QObject::connect(&presses, &QTimer::timeout, [console] { console->press_enter(); });
        // `presses` is also the context object of this shot: if the coroutine ends early and
        // destroys the timer, the pending call is dropped instead of touching a dead object.
        QTimer::singleShot(milliseconds(1500), &presses, [&presses] { presses.start(milliseconds(700)); });
        state = co_await wait_until_page_ready(page_, run_, 15.0);
        presses.stop();
    });
    // The source still shares the console, so its destructor would not run yet. Closing it by hand
    // releases a read that is waiting for another Enter.
    console->close();
    EXPECT_EQ(state, PageReadiness::security_done);
    EXPECT_TRUE(log.contains("검색 결과 화면으로 돌아온 뒤 콘솔 창에서 Enter를 누르세요."));
    EXPECT_TRUE(log.contains("보안 확인 완료 후 Enter: "));
    EXPECT_TRUE(log.contains("아직 정답 입력 화면이 보입니다. 확인 버튼 처리 후 다시 Enter를 누르세요."));
    // Console mode ends with a sentence of its own, without the word for "automatically", and
    // prints no marker lines.
    EXPECT_EQ(log.lines().back(), "정상 검색결과를 확인했습니다. 작업을 재개합니다.");
    EXPECT_FALSE(log.contains("__SECURITY_CLEARED__"));
    EXPECT_GT(run_.security_wait_total_seconds, 1.0);
}

// A console whose input is closed (a worker started without one) answers every read at once:
// the pause must stop prompting, say so once, and go on watching the page.
TEST_F(ReadinessSiteTest, ConsolePauseOnAClosedInputWatchesThePageWithoutPrompting) {
    settings().GUI_MODE = false;
    load_scenario(security_scenario());
    // Each read returns nullopt at once, so nothing slows down a loop that keeps prompting.
    ScopedConsoleLineSource source([] { return std::optional<std::string>(); });
    LogCapture log;
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        QTimer::singleShot(milliseconds(1200), [this] { site_.site().clear_security(); });
        state = co_await wait_until_page_ready(page_, run_, 15.0);
    });
    EXPECT_EQ(state, PageReadiness::security_done);
    // Exactly one prompt: the first failed read must switch the pause over to watching the page,
    // or the log would fill with prompts.
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(), "보안 확인 완료 후 Enter: "), 1);
    EXPECT_EQ(std::count_if(
                  log.lines().begin(), log.lines().end(),
                  [](const std::string& line) { return line.find("콘솔 입력이 닫혀") != std::string::npos; }),
              1);
    EXPECT_EQ(log.lines().back(), "정상 검색결과를 확인했습니다. 작업을 재개합니다.");
    // The challenge is cleared 1.2 s after the load with no Enter pressed, so a total above 1 s
    // shows that the pause waited for the page and did not end with the closed input.
    EXPECT_GT(run_.security_wait_total_seconds, 1.0);
}

// With no input to wait for, the page-watching loop is the one that has to look for the stop file.
// The single prompt shows that it was in that loop when the stop came.
TEST_F(ReadinessSiteTest, ConsolePauseOnAClosedInputStillEndsOnAStop) {
    settings().GUI_MODE = false;
    load_scenario(security_scenario());
    ScopedConsoleLineSource source([] { return std::optional<std::string>(); });
    LogCapture log;
    bool stopped = false;
    run_coro([&]() -> QCoro::Task<> {
        const std::string url = build_search_url(KEYWORD, 1, 40);
        co_await page_->goto_url(url);
        QTimer::singleShot(milliseconds(800), [this] { request_stop(); });
        try {
            co_await wait_until_page_ready(page_, run_, 15.0);
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(), "보안 확인 완료 후 Enter: "), 1);
}

// A restriction is confirmed over several probes, not at first sight. The challenge replaces the
// text after 0.8 s, before that is done, so the outcome must be the pause and not `restricted`.
TEST_F(ReadinessSiteTest, RestrictionTextThenChallengeLeadsToThePause) {
    LogCapture log;
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        co_await show("<p>짧은 시간 내에 너무 많은 요청이 있었습니다.</p>");
        auto page = page_;
        // Starts a body change from a plain timer callback. The shared pointer held by the task's
        // own callback keeps it alive until the script has run, after the timer callback has
        // returned.
        const auto replace_body = [page](std::string body) {
            auto task = std::make_shared<std::optional<QCoro::Task<>>>();
            // Tab and markup are parameters, so the coroutine owns both for as long as it runs.
            task->emplace([](std::shared_ptr<cdp::Page> tab, std::string html) -> QCoro::Task<> {
                const json markup = html;
                co_await tab->evaluate("(html) => { document.body.innerHTML = html; }", markup);
            }(page, std::move(body)));
            task->value().then([task]() {});
        };
        QTimer::singleShot(milliseconds(800), [replace_body] { replace_body(CHALLENGE_FORM); });
        // The card arrives a second after the form, leaving the pause time to begin before the
        // results end it.
        QTimer::singleShot(milliseconds(1800), [replace_body] { replace_body(RESULT_CARD); });
        state = co_await wait_until_page_ready(page_, run_, 15.0);
    });
    EXPECT_EQ(state, PageReadiness::security_done);
    EXPECT_TRUE(log.contains("__SECURITY_CLEARED__"));
}

TEST_F(ReadinessSiteTest, CardsThatFlashUpDoNotMakeThePageNormal) {
    std::optional<PageReadiness> state;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        co_await show(RESULT_CARD);
        // The script only schedules the removal and returns at once, so the wait starts while the
        // card is still there.
        co_await page_->evaluate("() => { setTimeout(() => { document.body.innerHTML = ''; }, 200); }");
        // One sight of a card must not settle the matter; it has to be there still when looked at
        // again. The short allowance is real time, because the browser's own timer does the
        // removing and ignores a fake clock.
        state = co_await wait_until_page_ready(page_, run_, 1.2);
    });
    EXPECT_EQ(state, PageReadiness::unknown);
}

TEST_F(ReadinessSiteTest, GuardLooksOnceByDefaultAndWatchesForItsSeconds) {
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    bool single = false;
    bool watched = false;
    run_coro([&]() -> QCoro::Task<> {
        co_await page_->goto_url(page_url("blank.html"));
        co_await show(RESULT_CARD);
        single = co_await guard_security(page_, run_);
        // Checked between the two calls, before the second adds its sleeps: a guard without a
        // duration looks once and never sleeps.
        EXPECT_EQ(clock.total_slept(), 0.0);
        watched = co_await guard_security(page_, run_, 1.0);
    });
    EXPECT_TRUE(single);
    EXPECT_TRUE(watched);
    // The watch lasts its full second even though the page looks fine from the start, and may
    // overshoot by less than one fifth of a second.
    EXPECT_GE(clock.total_slept(), 1.0);
    EXPECT_LT(clock.total_slept(), 1.2);
}

TEST(RestrictionRestText, WholeMinutesWithoutDecimals) {
    // Seconds are divided by 60 and a zero decimal is dropped: 150 gives 2.5, while 120 gives 2
    // and not 2.0.
    const std::pair<double, const char*> cases[] = {
        {120.0, "2분"}, {90.0, "1.5분"}, {60.0, "1분"}, {150.0, "2.5분"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(restriction_rest_text(seconds), text) << seconds;
    }
}

TEST_F(ReadinessSiteTest, RestAfterRestrictionKeepsTheTabAndReplacesAClosedOne) {
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    settings().RESTRICTION_REST_SECONDS = 120.0;
    // The null meter is enough here: the test uses the controller for its restriction total, and
    // no requests are measured.
    run_.rest_controller = std::make_unique<PreventiveRestController>(
        nullptr, std::filesystem::path(folder_.path().toStdString()) / "restriction_state.json");
    LogCapture log;
    // Both sessions are declared outside the coroutine so that their tabs can be compared after it
    // has finished.
    BrowserSession kept;
    BrowserSession replaced;
    run_coro([&]() -> QCoro::Task<> {
        BrowserSession session{browser(), browser()->default_context(), page_};
        kept = co_await wait_after_restriction(session, "접속 제한 1/5", run_);
        // Closing the tab between the two rests makes the second one end with a new tab in the
        // same browser context, which is what keeps the cookies.
        co_await page_->close();
        replaced = co_await wait_after_restriction(session, "접속 제한", run_);
    });
    EXPECT_EQ(kept.page, page_);
    ASSERT_NE(replaced.page, nullptr);
    EXPECT_NE(replaced.page, page_);
    EXPECT_FALSE(replaced.page->is_closed());
    EXPECT_EQ(replaced.context, browser()->default_context());
    EXPECT_TRUE(log.contains("[접속 제한 1/5] 결과 저장 → 크롬 유지 → 쿠키 유지 → 2분 휴식"));
    EXPECT_TRUE(log.contains("휴식 중에는 페이지 이동, 새로고침, 스크롤을 하지 않습니다."));
    EXPECT_TRUE(log.contains("2분 휴식 완료."));
    // Two rests of 120 s. The exact sum shows that slicing the rest adds no time and that opening
    // a new tab does not shorten it.
    EXPECT_DOUBLE_EQ(clock.total_slept(), 240.0);
    // The rest is slept in quarter-second slices rather than in one go, so a stop request is
    // noticed soon.
    EXPECT_EQ(clock.sleeps().front(), 0.25);
    EXPECT_DOUBLE_EQ(run_.rest_wait_totals().restriction_wait_total, 240.0);
    // The fixture knows only `page_`, so a tab opened by the rest has to be closed here or it
    // would stay open in the browser.
    if (replaced.page && replaced.page != page_) {
        auto extra = replaced.page;
        run_coro([extra]() -> QCoro::Task<> { co_await extra->close(); });
    }
}

TEST_F(ReadinessSiteTest, StopRequestEndsTheRest) {
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    // The stop file exists before the rest begins, so the rest must throw without ever reaching
    // its completion line. `run_` has no rest controller here, and the rest has to cope with that.
    request_stop();
    LogCapture log;
    bool stopped = false;
    run_coro([&]() -> QCoro::Task<> {
        BrowserSession session{browser(), browser()->default_context(), page_};
        try {
            co_await wait_after_restriction(session, "접속 제한", run_);
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(log.contains("휴식 완료."));
}

// The summary's rest total is the time really rested: 4 s of a 2-minute rest before the stop.
TEST_F(ReadinessSiteTest, ARestEndedByAStopCountsOnlyTheTimeRested) {
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    settings().RESTRICTION_REST_SECONDS = 120.0;
    run_.rest_controller = std::make_unique<PreventiveRestController>(
        nullptr, std::filesystem::path(folder_.path().toStdString()) / "restriction_state.json");
    // The hook runs as the fake clock sleeps and files the stop once 4 s have passed. In slices of
    // 0.25 s that is the sixteenth, and the next check for a stop ends the rest.
    clock.on_sleep = [&] {
        if (clock.total_slept() >= 4.0) {
            request_stop();
        }
    };
    bool stopped = false;
    run_coro([&]() -> QCoro::Task<> {
        BrowserSession session{browser(), browser()->default_context(), page_};
        try {
            co_await wait_after_restriction(session, "접속 제한 1/5", run_);
        } catch (const GracefulStopRequested&) {
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    // The time must be booked even though the rest leaves by an exception. Quarter seconds add up
    // exactly in binary, so the total is exactly 4.0 and not the planned 120.
    EXPECT_DOUBLE_EQ(run_.rest_wait_totals().restriction_wait_total, 4.0);
}

}  // namespace
}  // namespace tallyo::engine

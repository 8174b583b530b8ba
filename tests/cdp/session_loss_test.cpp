// What callers see when a tab closes, when Chrome goes away, and when a navigation runs out of
// time: the first two carry a session-loss marker, the last one never does.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_test.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "support/chromium.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

// The texts the engine looks for, lower-cased, in a browser error.
const std::vector<std::string> kSessionLossMarkers{"target page, context or browser has been closed",
                                                   "browser has been closed",
                                                   "browser disconnected",
                                                   "connection closed",
                                                   "target closed",
                                                   "page closed"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The markers are stored in lower case, so folding the text alone makes the search independent of
// case: "Target closed" becomes "target closed" and matches. A marker may stand anywhere in the
// text, so a prefix or suffix around it does no harm.
bool has_session_loss_marker(const std::string& text) {
    const std::string lowered = lower(text);
    return std::any_of(kSessionLossMarkers.begin(), kSessionLossMarkers.end(),
                       [&](const std::string& marker) { return lowered.find(marker) != std::string::npos; });
}

// The text of the ConnectionClosedError a task ends with, or a note saying what happened instead.
template <typename T>
QCoro::Task<std::string> closed_error_of(QCoro::Task<T> task) {
    // The await has to happen inside the try, because a task's exception is rethrown where the
    // task is awaited and not where it was started. The handler for ConnectionClosedError stands
    // first, since the first matching handler wins and the general one would otherwise take every
    // std::exception.
    try {
        co_await std::move(task);
    } catch (const ConnectionClosedError& error) {
        co_return std::string(error.what());
    } catch (const std::exception& error) {
        // The prefix makes another kind of failure recognisable in the test output, where the
        // callers print the returned text.
        co_return std::string("other error: ") + error.what();
    }
    // Reached when the task simply completes; its value is dropped. The returned note contains
    // none of the texts the callers look for, so their check fails and prints it.
    co_return std::string("no error");
}

// The suite takes its tab, browser and file server from BrowserTest. The tests further down that
// kill or disconnect a browser are plain TESTs with a Chromium of their own.
class CdpSessionLossTest : public BrowserTest {};

TEST_F(CdpSessionLossTest, ATabClosedFromOutsideFailsItsPendingAndLaterCallsWithTargetClosed) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        // In flight when the tab goes: a script that never settles and a page-timer wait.
        auto never = page_->evaluate("() => new Promise(() => {})", nullptr, milliseconds(20000));
        // A QCoro task starts running when it is called, so both calls are under way before the
        // close is sent although nobody awaits them yet. Their 20 s limits keep them from ending
        // by their own time-out first.
        auto waiting = page_->wait_for_timeout(milliseconds(20000));
        int closed_notices = 0;
        // The callback writes to closed_notices by reference, so the counter is declared before
        // on_closed and is destroyed after it.
        auto on_closed = page_->on_closed([&](const std::string&) { ++closed_notices; });
        // Not through the page: as if the user closed the tab.
        json target = json{{"targetId", page_->target_id()}};
        // The command goes over the browser's connection, so page_ has to learn of the closing
        // from what Chrome reports and not from a call made on itself.
        co_await browser()->send("Target.closeTarget", target);

        // A task can be moved but not copied, and awaiting it hands over its outcome; each pending
        // call is therefore moved into the helper and used once.
        const std::string pending_error = co_await closed_error_of(std::move(never));
        const std::string waiting_error = co_await closed_error_of(std::move(waiting));
        EXPECT_NE(pending_error.find("Target closed"), std::string::npos) << pending_error;
        EXPECT_NE(waiting_error.find("Target closed"), std::string::npos) << waiting_error;
        EXPECT_TRUE(page_->is_closed());
        // One notice for the tab, although two calls failed: the notice must not be repeated for
        // each call that was pending.
        EXPECT_EQ(closed_notices, 1);

        // Calls made after the loss go through different entry points: a script, a navigation, a
        // click, a URL query and a raw protocol command. All of them have to give the same text,
        // not a time-out or an error of their own.
        std::vector<std::string> later;
        later.push_back(co_await closed_error_of(page_->evaluate("() => 1")));
        later.push_back(co_await closed_error_of(page_->goto_url("about:blank")));
        later.push_back(co_await closed_error_of(page_->click("#near-button")));
        later.push_back(co_await closed_error_of(page_->url()));
        later.push_back(co_await closed_error_of(page_->send("Network.enable")));
        for (const auto& text : later) {
            EXPECT_NE(text.find("Target closed"), std::string::npos) << text;
        }
        // The rest of the browser is fine: a new tab works.
        EXPECT_TRUE(browser()->is_connected());
        // Opening a tab over the same connection shows that the failure stayed with the one tab
        // and did not spread to the browser object.
        auto replacement = co_await browser()->default_context()->new_page();
        EXPECT_EQ(co_await replacement->evaluate("() => 40 + 2"), json(42));
        co_await replacement->close();
    });
}

TEST_F(CdpSessionLossTest, PagesListsTheContextsOpenTabsAndReusesAttachedOnes) {
    run_coro([this]() -> QCoro::Task<> {
        const auto context = browser()->default_context();
        const auto pages = co_await context->pages();
        // The search compares handles, so it succeeds only if pages() returns the object the test
        // already holds and not a second one for the same tab.
        const auto mine = std::find(pages.begin(), pages.end(), page_);
        EXPECT_NE(mine, pages.end()) << "the test's own tab is one of the context's pages";
        auto second = co_await context->new_page();
        const auto again = co_await context->pages();
        // The count is relative to the first listing, so it does not depend on how many tabs were
        // open before. Exactly one more also means that listing twice adds no duplicate for a tab
        // already attached.
        EXPECT_EQ(again.size(), pages.size() + 1);
        co_await second->close();
        EXPECT_TRUE(second->is_closed());
        const auto after = co_await context->pages();
        EXPECT_EQ(std::find(after.begin(), after.end(), second), after.end());
    });
}

TEST_F(CdpSessionLossTest, ANavigationThatOutrunsItsTimeoutIsATimeoutErrorWithoutSessionLossMarker) {
    // The two hangs stop a load at different points: one at the document itself, the other at a
    // script. Both are registered before the first navigation needs them.
    server().add_hang(QStringLiteral("/cdp-test/hang.html"));
    server().add_hang(QStringLiteral("/cdp-test/never.js"));
    struct Case {
        const char* name;
        QString url;
    };
    const std::vector<Case> cases{
        {"document never answers", server().url(QStringLiteral("/cdp-test/hang.html"))},
        {"blocking script never answers", fixture_url(QStringLiteral("blocking_script.html"))},
    };
    run_coro([this, cases]() -> QCoro::Task<> {
        for (const auto& test_case : cases) {
            const auto started = std::chrono::steady_clock::now();
            std::string text = "no error";
            bool timeout = false;
            // TimeoutError is caught ahead of std::exception so that the flag records the type as
            // well as the text. If the navigation succeeds, nothing is caught, the flag stays
            // false and the message reads "no error".
            try {
                co_await page_->goto_url(test_case.url.toStdString(), milliseconds(600));
            } catch (const TimeoutError& error) {
                timeout = true;
                text = error.what();
            } catch (const std::exception& error) {
                text = error.what();
            }
            const auto waited = std::chrono::steady_clock::now() - started;
            EXPECT_TRUE(timeout) << test_case.name << ": " << text;
            EXPECT_FALSE(has_session_loss_marker(text)) << test_case.name << ": " << text;
            // The lower bound shows that the 600 ms limit was really waited for, with 10 ms of
            // tolerance for an early timer. An error after 50 ms would fail here even if it had
            // the right type. The upper bound leaves 2.4 s for a slow machine.
            EXPECT_GE(waited, milliseconds(590)) << test_case.name;
            EXPECT_LT(waited, milliseconds(3000)) << test_case.name;
        }
        // The tab is still usable.
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        // Counting elements after a fresh load shows that the timed-out navigations left the tab
        // able to load and answer queries.
        EXPECT_EQ(co_await page_->count("li.item"), 3);
    });
}

TEST(CdpBrowserLoss, KillingChromeFailsEverythingPendingWithBrowserHasBeenClosed) {
    run_coro([]() -> QCoro::Task<> {
        // This test kills its browser, so it launches one of its own and does not use the one of
        // the fixture.
        auto chromium = co_await tallyo::test::Chromium::launch();
        auto browser = chromium->browser();
        auto page = co_await browser->default_context()->new_page();
        // Declared before the subscription, because the callback appends to it by reference.
        std::vector<std::string> disconnects;
        auto on_disconnected =
            browser->on_disconnected([&](const std::string& reason) { disconnects.push_back(reason); });

        // The first two calls belong to the tab, the third, which opens a new tab, to the
        // browser's context. Both levels must report the loss of the browser.
        auto never = page->evaluate("() => new Promise(() => {})", nullptr, milliseconds(20000));
        auto waiting = page->wait_for_timeout(milliseconds(20000));
        auto listing = browser->default_context()->new_page(milliseconds(20000));
        // No co_await stands between the three starts and the kill, so none of them is waited for
        // while Chrome is still alive.
        chromium->kill();

        std::vector<std::string> errors;
        errors.push_back(co_await closed_error_of(std::move(never)));
        errors.push_back(co_await closed_error_of(std::move(waiting)));
        errors.push_back(co_await closed_error_of(std::move(listing)));
        // Later calls fail at once, with the same marker.
        errors.push_back(co_await closed_error_of(page->evaluate("() => 1")));
        errors.push_back(co_await closed_error_of(browser->default_context()->pages()));
        errors.push_back(co_await closed_error_of(browser->send("Browser.getVersion")));
        // Here even the tab's own calls must say "Browser has been closed", where a closed tab
        // alone gives "Target closed". The second check folds the same text to lower case and
        // finds it among the markers.
        for (const auto& text : errors) {
            EXPECT_NE(text.find("Browser has been closed"), std::string::npos) << text;
            EXPECT_TRUE(has_session_loss_marker(text)) << text;
        }
        EXPECT_FALSE(browser->is_connected());
        EXPECT_TRUE(page->is_closed());
        // Six calls failed, yet the listener hears of the loss once.
        EXPECT_EQ(disconnects.size(), 1u);
    });
}

TEST(CdpBrowserLoss, DisconnectingTheClientLeavesChromeRunning) {
    run_coro([]() -> QCoro::Task<> {
        auto chromium = co_await tallyo::test::Chromium::launch();
        auto first = chromium->browser();
        auto page = co_await first->default_context()->new_page();
        // The fragment serves as a label by which the second connection can recognise this tab.
        co_await page->goto_url("about:blank#still-here");
        first->disconnect();
        EXPECT_FALSE(first->is_connected());
        const std::string after = co_await closed_error_of(page->evaluate("() => 1"));
        // The text is the same as after a killed Chrome, so it does not tell the two apart; the
        // check of running() below does.
        EXPECT_NE(after.find("Browser has been closed"), std::string::npos) << after;

        EXPECT_TRUE(chromium->running());
        // A second client lists tabs it did not open, so finding the labelled one proves that the
        // tab outlived the connection that created it.
        auto second = co_await chromium->connect();
        const auto pages = co_await second->default_context()->pages();
        bool found = false;
        for (const auto& tab : pages) {
            // The || stops at the first match, so no further tab is asked for its URL once the
            // label is found.
            found = found || (co_await tab->url()) == "about:blank#still-here";
        }
        EXPECT_TRUE(found) << "the tab of the first connection is still open";
    });
}

TEST(CdpBrowserLoss, ConnectingWhereNoChromeListensFailsQuicklyWithAnError) {
    run_coro([]() -> QCoro::Task<> {
        const auto started = std::chrono::steady_clock::now();
        std::string text;
        // The more specific TimeoutError is caught first and marked with "timeout: ", which the
        // check below then rejects. If connect() returned normally, the text would stay empty and
        // the search for the address would fail.
        try {
            co_await Browser::connect(QStringLiteral("http://127.0.0.1:9"), milliseconds(5000));
        } catch (const TimeoutError& error) {
            text = std::string("timeout: ") + error.what();
        } catch (const Error& error) {
            text = error.what();
        }
        EXPECT_NE(text.find("127.0.0.1:9"), std::string::npos) << text;
        EXPECT_EQ(text.find("timeout"), std::string::npos) << text;
        // The bound lies below the 5000 ms limit given to connect(), so the test passes only if
        // the failure is reported as it happens and not when the limit runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));
    });
}

}  // namespace
}  // namespace tallyo::cdp::test

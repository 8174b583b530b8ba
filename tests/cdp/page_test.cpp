// Page operations against a real headless Chromium on local fixtures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_test.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

// Each test body is a coroutine lambda handed to run_coro, and captures this to reach page_,
// fixture_url() and server(). The bodies check with EXPECT_ macros, because an ASSERT_ macro
// expands to a plain return, which a coroutine may not contain. A body that must stop early tests
// the condition again and uses co_return.
class CdpPageTest : public BrowserTest {
  protected:
    // Goes back in the tab's history and waits until the address holds `shown`.
    QCoro::Task<> go_back_to(std::string shown) {
        // history.back() only queues the move and returns at once, so evaluate can finish while
        // the old document is still shown. That is why the address is polled afterwards.
        co_await page_->evaluate("() => { history.back(); }");
        // The waits add up to at least 50 * 50 ms = 2.5 s. Running out of polls is not reported
        // here; the callers notice it through the path they check next.
        for (int poll = 0; poll < 50; ++poll) {
            const std::string now = co_await page_->url();
            if (now.find(shown) != std::string::npos) {
                break;
            }
            co_await page_->wait_for_timeout(milliseconds(50));
        }
    }
};

TEST_F(CdpPageTest, GotoUrlWaitsForTheDocumentAndReportsItsAddress) {
    run_coro([this]() -> QCoro::Task<> {
        const QString url = fixture_url(QStringLiteral("basic.html"));
        co_await page_->goto_url(url.toStdString());
        // The document is parsed when goto_url returns: its elements are there at once.
        EXPECT_EQ(co_await page_->count("li.item"), 3);
        // The address is compared as a whole, so a redirect or an added fragment would fail here.
        EXPECT_EQ(co_await page_->url(), url.toStdString());
        EXPECT_EQ(co_await page_->evaluate("() => document.title"), json("cdp basic fixture"));
    });
}

TEST_F(CdpPageTest, GotoUrlOfARefusedAddressIsAnErrorWithTheBrowsersText) {
    run_coro([this]() -> QCoro::Task<> {
        // Port 9 on loopback refuses the connection.
        bool thrown = false;
        // Handlers are tried in order, so a time-out is caught before the Error handler is
        // considered. It then fails the test twice: through ADD_FAILURE, and because thrown stays
        // false.
        try {
            co_await page_->goto_url("http://127.0.0.1:9/nothing");
        } catch (const TimeoutError&) {
            ADD_FAILURE() << "a refused navigation is no time-out";
        } catch (const Error& error) {
            thrown = true;
            // Only Chromium's common prefix is looked for, so the test does not depend on which
            // network error code the platform gives. The method name below ties the failure to the
            // navigation command itself.
            EXPECT_NE(std::string(error.what()).find("net::ERR_"), std::string::npos) << error.what();
            EXPECT_EQ(error.method(), "Page.navigate");
        }
        EXPECT_TRUE(thrown);
    });
}

TEST_F(CdpPageTest, GotoUrlFollowsADocumentThatReplacesItselfBeforeItLoads) {
    // The route has to be in place before the navigation starts, since the browser may ask for the
    // path as soon as it reads the document.
    server().add_hang(QStringLiteral("/cdp-test/never.js"));
    run_coro([this]() -> QCoro::Task<> {
        // The address asked for and the address expected below differ on purpose: the call must
        // return once the replacement, basic.html, is there with its three items.
        co_await page_->goto_url(fixture_url(QStringLiteral("script_redirect.html")).toStdString(),
                                 milliseconds(5000));
        EXPECT_EQ(co_await page_->url(), fixture_url(QStringLiteral("basic.html")).toStdString());
        EXPECT_EQ(co_await page_->count("li.item"), 3);
    });
}

// The script is the identity function, so a value that comes back equal has survived both
// directions: into the browser as an argument and out again as a result.
TEST_F(CdpPageTest, EvaluateRoundTripsItsArgumentExactly) {
    struct Case {
        const char* name;
        json arg;
    };
    const std::vector<Case> cases{
        {"korean record",
         json{{"keyword", "무선 이어폰 블루투스"}, {"shop", "케이에스 스토어"}, {"mid", "82731234567"}}},
        {"nested lists and numbers", json{{"pages", {1, 2, 3}}, {"ratio", 0.25}, {"negative", -7}}},
        {"emoji and escapes", json{{"text", "줄\n바꿈 \"따옴표\" \\ \u2028 😀"}}},
        {"null", json(nullptr)},
        {"plain string", json("한글")},
    };
    run_coro([this, cases]() -> QCoro::Task<> {
        for (const auto& test_case : cases) {
            const json back = co_await page_->evaluate("(arg) => arg", test_case.arg);
            EXPECT_EQ(back, test_case.arg) << test_case.name;
        }
    });
}

TEST_F(CdpPageTest, EvaluateAwaitsPromisesAndMapsUndefinedToNull) {
    run_coro([this]() -> QCoro::Task<> {
        json arg = json{{"a", 2}, {"b", 5}};
        // Even await null suspends the function once, so the page returns a promise that is still
        // pending. The expected 10 is 2 * 5, the settled value and not the promise object.
        EXPECT_EQ(co_await page_->evaluate("async (arg) => { await null; return arg.a * arg.b; }", arg),
                  json(10));
        // JSON has no undefined, so a function that returns nothing must still give the caller a
        // valid value.
        EXPECT_EQ(co_await page_->evaluate("() => undefined"), json(nullptr));
        // A script file's shape: a header comment, a named function and a trailing semicolon.
        const std::string script =
            "// Returns the length of arg.text.\nfunction length(arg) {\n"
            "  return arg.text.length; // characters\n};\n";
        json text = json{{"text", "가나다"}};
        // Such a source cannot simply be put in parentheses: the semicolon before the closing one
        // would be a syntax error. JavaScript's length counts UTF-16 units, so the three syllables
        // give 3, although they take 9 bytes in UTF-8.
        EXPECT_EQ(co_await page_->evaluate(script, text), json(3));
    });
}

// A resident function keeps its state for the life of the document, including same-document
// navigations, starts afresh in a new document, and is invisible to the page's own scripts.
TEST_F(CdpPageTest, CallResidentKeepsItsFunctionPerDocumentApartFromThePage) {
    // The outer function runs when the resident is made and holds calls in its closure; the inner
    // one is what each call runs. The count therefore tells a kept function from a new one: 1
    // means just made, 2 or more means the same closure was reached again.
    const std::string counter =
        "(() => { let calls = 0; return (arg) => ({calls: ++calls, arg, pageGlobal: typeof "
        "window.pageMarker, "
        "path: location.pathname}); "
        "})()";
    run_coro([this, counter]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        // evaluate sets this global in the page's own world. The resident still sees typeof
        // undefined while it reads the same location, so it shares the document but not the
        // globals.
        co_await page_->evaluate("() => { window.pageMarker = 1; }");
        const json first = co_await page_->call_resident("counter", counter, json("a"));
        const json first_expected = {
            {"calls", 1}, {"arg", "a"}, {"pageGlobal", "undefined"}, {"path", "/cdp/basic.html"}};
        EXPECT_EQ(first, first_expected);
        const json korean = {{"k", "한글"}};
        const json second = co_await page_->call_resident("counter", counter, korean);
        // The source is passed again with every call, yet the count goes on to 2: a name already
        // made in this document is not built anew.
        EXPECT_EQ(second["calls"], 2);
        EXPECT_EQ(second["arg"], korean);
        // pushState changes the address without loading a document, so the count must go on to 3
        // instead of starting again.
        co_await page_->evaluate("() => { history.pushState({}, '', '?moved=1'); }");
        const json after_push = co_await page_->call_resident("counter", counter);
        EXPECT_EQ(after_push["calls"], 3);
        // getOwnPropertyNames also lists properties that are not enumerable, so a helper hidden
        // from a plain loop over the globals would still be found.
        const json seen = co_await page_->evaluate(
            "() => Object.getOwnPropertyNames(globalThis).filter((name) => /tallyo|resident/i.test(name))");
        EXPECT_EQ(seen, json::array());

        // Another document, then back to the first one, which the browser may keep alive in its
        // back-forward cache: every call reads the document now shown.
        co_await page_->goto_url(fixture_url("network.html").toStdString());
        const json other = co_await page_->call_resident("counter", counter);
        // Had the old closure been carried over, the count would be 4 here.
        EXPECT_EQ(other["calls"], 1);
        EXPECT_EQ(other["path"], "/cdp/network.html");
        // The history entry is basic.html?moved=1 after the pushState above. The search for part
        // of the address still matches, and location.pathname leaves the query out.
        co_await go_back_to("basic.html");
        const json back = co_await page_->call_resident("counter", counter);
        // The count is not checked, because it depends on the browser: a document kept alive can
        // go on counting from 3, while one loaded again starts at 1.
        EXPECT_EQ(back["path"], "/cdp/basic.html");
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        const json fresh = co_await page_->call_resident("counter", counter);
        // An explicit navigation to the same path gives a new document, so here the count is
        // certain again.
        EXPECT_EQ(fresh["calls"], 1);
        EXPECT_EQ(fresh["path"], "/cdp/basic.html");
        // A document that replaces itself between calls is followed as well.
        co_await page_->evaluate(
            "() => { document.open(); document.write('<p>new</p>'); document.close(); }");
        const json rewritten = co_await page_->call_resident("counter", counter);
        // Whether the old count goes on or a new one starts is left open; the call just has to
        // succeed after the rewrite.
        EXPECT_GE(rewritten["calls"].get<int>(), 1);
    });
}

// A function called once is made again as each later document begins, before the page's own
// scripts, and the first call there finds it made; a frame inside the page gets none.
TEST_F(CdpPageTest, CallResidentMakesItsFunctionAsEachLaterDocumentBegins) {
    // The outer function notes document.readyState at the moment it is made, and each call returns
    // that note with its count. A value of loading proves the making came before parsing had
    // finished, however late the call itself is.
    const std::string made_when =
        "(() => { const made = document.readyState; let calls = 0; return () => [made, ++calls]; })()";
    run_coro([this, made_when]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        const json first = co_await page_->call_resident("made_when", made_when);
        // The first function is made by the call, after goto_url has waited for the document, so
        // its note cannot be loading.
        EXPECT_NE(first[0], "loading");
        EXPECT_EQ(first[1], 1);
        // The second round returns to the address used at first, which shows that the making is
        // repeated per document and not per address.
        for (const char* fixture : {"network.html", "basic.html"}) {
            co_await page_->goto_url(fixture_url(fixture).toStdString());
            const json later = co_await page_->call_resident("made_when", made_when);
            // The count of 1 shows that the function was made early but not called until now.
            EXPECT_EQ(later, json::array({"loading", 1})) << fixture;
        }
    });
}

// A held function lives in the page's main world, once per document, reachable from no global;
// a call reads the document shown, also after a return to one the browser kept alive.
TEST_F(CdpPageTest, CallHeldKeepsItsFunctionPerDocumentInTheMainWorld) {
    // The closure counts as in the resident test, so the two can be compared. The difference to
    // look for is pageGlobal, which must be number here because the function shares the page's
    // globals.
    const std::string counter =
        "(() => { let calls = 0; return (arg) => ({calls: ++calls, arg, pageGlobal: typeof "
        "window.pageMarker, "
        "path: location.pathname}); })()";
    run_coro([this, counter]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        co_await page_->evaluate("() => { window.pageMarker = 1; }");
        // This count is taken after pageMarker is set and before the first call_held. Taken
        // earlier, the marker itself would raise the later count by one and fail the comparison.
        const json names_before =
            co_await page_->evaluate("() => Object.getOwnPropertyNames(globalThis).length");
        const json first = co_await page_->call_held("counter", counter, json("a"));
        const json first_expected = {
            {"calls", 1}, {"arg", "a"}, {"pageGlobal", "number"}, {"path", "/cdp/basic.html"}};
        EXPECT_EQ(first, first_expected);
        const json korean = {{"k", "한글"}};
        const json second = co_await page_->call_held("counter", counter, korean);
        EXPECT_EQ(second["calls"], 2);
        EXPECT_EQ(second["arg"], korean);
        const json names_after =
            co_await page_->evaluate("() => Object.getOwnPropertyNames(globalThis).length");
        // Two calls have run in between, so neither making the function nor calling it again may
        // leave a name behind on the global object.
        EXPECT_EQ(names_after, names_before);

        co_await page_->goto_url(fixture_url("network.html").toStdString());
        const json other = co_await page_->call_held("counter", counter);
        EXPECT_EQ(other["calls"], 1);
        EXPECT_EQ(other["path"], "/cdp/network.html");
        co_await go_back_to("basic.html");
        const json back = co_await page_->call_held("counter", counter);
        // As with the resident, the count after a return depends on whether the document was kept,
        // so only the path is checked.
        EXPECT_EQ(back["path"], "/cdp/basic.html");
        bool failed = false;
        try {
            co_await page_->call_held("thrower", "(arg) => { throw new Error('held boom'); }");
        } catch (const EvaluationError& error) {
            // The flag is set from the message, so an EvaluationError with other text fails the
            // test too.
            failed = std::string(error.what()).find("held boom") != std::string::npos;
        }
        EXPECT_TRUE(failed);
    });
}

TEST_F(CdpPageTest, CallResidentIsUntouchedByThePagesBuiltInsAndReportsItsOwnFailures) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url("basic.html").toStdString());
        // Both replacements would show in the next call if the resident shared the page's
        // built-ins: map would throw, and JSON.stringify would give the text replaced.
        co_await page_->evaluate(
            "() => { JSON.stringify = () => 'replaced'; Array.prototype.map = () => { throw new Error('x'); "
            "}; }");
        const json numbers = json::array({1, 2});
        const json value = co_await page_->call_resident(
            "doubler", "(arg) => JSON.stringify(arg.map((n) => n * 2))", numbers);
        // The expected value is a string, not an array, since the function returns the output of
        // JSON.stringify: [1,2] is doubled to [2,4] and then written as text.
        EXPECT_EQ(value, json("[2,4]"));
        const json awaited = co_await page_->call_resident(
            "later", "async (arg) => { await null; return arg + 1; }", json(41));
        // The function is asynchronous, so getting 42 shows that its promise was awaited before
        // the value was returned.
        EXPECT_EQ(awaited, json(42));
        bool thrown = false;
        try {
            co_await page_->call_resident("thrower", "() => { throw new Error('카드 없음'); }");
        } catch (const EvaluationError& error) {
            thrown = true;
            EXPECT_NE(error.message().find("카드 없음"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(thrown);
        bool refused = false;
        try {
            // The outer parentheses make this an object expression; without them the braces would
            // be read as a block. The object has a function as a member but is not one itself, so
            // it must be refused.
            co_await page_->call_resident("not a function", "({read: () => 1})");
        } catch (const EvaluationError& error) {
            refused = true;
            EXPECT_NE(error.message().find("gives no function"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(refused);
        // Closing comes last because everything before it needs the live page. A call after it
        // must fail as a closed connection, not as a script error or a time-out.
        co_await page_->close();
        bool closed = false;
        try {
            co_await page_->call_resident("doubler", "(arg) => arg", json(1));
        } catch (const ConnectionClosedError&) {
            closed = true;
        }
        EXPECT_TRUE(closed);
    });
}

TEST_F(CdpPageTest, EvaluateFailuresCarryThePagesMessage) {
    struct Case {
        const char* source;
        const char* expected;
    };
    // The cases differ in where the failure arises: a throw, a rejected async function, a
    // rejection with a plain string, which has no error name in front, an error raised by the
    // engine, and source that does not parse because its body is never closed.
    const std::vector<Case> cases{
        {"() => { throw new Error('카드 없음'); }", "Error: 카드 없음"},
        {"async () => { throw new TypeError('bad type'); }", "TypeError: bad type"},
        {"() => Promise.reject('plain reason')", "plain reason"},
        {"() => { return missing_name + 1; }", "missing_name is not defined"},
        {"(arg) => {", "SyntaxError"},
    };
    run_coro([this, cases]() -> QCoro::Task<> {
        for (const auto& test_case : cases) {
            bool thrown = false;
            try {
                co_await page_->evaluate(test_case.source);
            } catch (const EvaluationError& error) {
                thrown = true;
                // The text is searched for as a part, since the message may carry more around it,
                // such as the ReferenceError in front of missing_name.
                EXPECT_NE(error.message().find(test_case.expected), std::string::npos)
                    << test_case.source << " gave " << error.what();
            }
            EXPECT_TRUE(thrown) << test_case.source;
        }
        // The page is still usable afterwards.
        EXPECT_EQ(co_await page_->evaluate("() => 1 + 1"), json(2));
    });
}

TEST_F(CdpPageTest, CountTextAndEvaluateOnReadElements) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        EXPECT_EQ(co_await page_->count("li.item"), 3);
        // A selector without a match counts as 0 and is no error.
        EXPECT_EQ(co_await page_->count("li.none"), 0);
        EXPECT_EQ(co_await page_->text("li.item", 1), std::optional<std::string>("두 번째 상품"));
        // Indexes start at 0, so with three items 3 is the first one past the end. text gives an
        // empty optional there, unlike evaluate_on below, which throws.
        EXPECT_EQ(co_await page_->text("li.item", 3), std::nullopt);
        json suffix = json("!");
        // The element is passed first and the caller's argument second; index 2 is the third item.
        EXPECT_EQ(co_await page_->evaluate_on("li.item", 2,
                                              "(element, suffix) => element.textContent + suffix", suffix),
                  json("세 번째 상품!"));
        bool missing = false;
        try {
            co_await page_->evaluate_on("li.item", 7, "(element) => 1");
        } catch (const Error& error) {
            // The message must name the selector, so that a failure can be traced to the element
            // that was sought.
            missing = std::string(error.what()).find("li.item") != std::string::npos;
        }
        EXPECT_TRUE(missing);
    });
}

TEST_F(CdpPageTest, ClickChangesThePageAndScrollsFarElementsIntoView) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        co_await page_->click("#near-button");
        EXPECT_EQ(co_await page_->text("#status"), std::optional<std::string>("near clicked"));

        co_await page_->click("#far-button");
        const auto status = co_await page_->text("#status");
        EXPECT_TRUE(status.has_value());
        // EXPECT_TRUE does not stop the body, and reading an empty optional is undefined
        // behaviour, so the test leaves here.
        if (!status) {
            co_return;
        }
        // rfind with position 0 can match at the start only, which makes it a prefix test. It also
        // guards the number taken from the text behind it.
        EXPECT_EQ(status->rfind("far clicked ", 0), 0u) << *status;
        // The handler saw the page scrolled down to the button.
        EXPECT_GT(std::stoi(status->substr(std::string("far clicked ").size())), 1000) << *status;
    });
}

TEST_F(CdpPageTest, ClickOnAnElementThatCannotBeClickedTimesOut) {
    struct Case {
        const char* selector;
        const char* setup;
        const char* state;
    };
    // Each setup runs in the same document, one after the other. The cover stays up once it is
    // shown, so its case stands last and cannot influence the other two.
    const std::vector<Case> cases{
        {"#no-such-button", "() => 0", "missing"},
        {"#hidden-button", "() => 0", "hidden"},
        {"#near-button", "() => { document.getElementById('cover').style.display = 'block'; }", "covered"},
    };
    run_coro([this, cases]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        for (const auto& test_case : cases) {
            co_await page_->evaluate(test_case.setup);
            const auto started = std::chrono::steady_clock::now();
            bool timed_out = false;
            try {
                co_await page_->click(test_case.selector, 0, milliseconds(300));
            } catch (const TimeoutError& error) {
                timed_out = true;
                // The time-out must say which state held the click back, not just that time ran
                // out.
                EXPECT_NE(std::string(error.what()).find(test_case.state), std::string::npos) << error.what();
            }
            EXPECT_TRUE(timed_out) << test_case.selector;
            // The call may take up to 300 ms. The bound of 3 s leaves room for a slow machine and
            // still shows that the given limit was used.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
                << test_case.selector;
        }
        // The status is read after all cases, so a click that reached a handler despite the
        // reported time-out would show here.
        EXPECT_EQ(co_await page_->text("#status"), std::optional<std::string>("not clicked"));
    });
}

TEST_F(CdpPageTest, ClickWaitsForAnElementThatAppearsLater) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        // The arrow function returns the timer's id at once, so evaluate does not wait for the
        // button. It appears about 150 ms later, well inside the 3000 ms the click may take.
        co_await page_->evaluate(R"(() => setTimeout(() => {
            const button = document.createElement('button');
            button.id = 'late-button';
            button.textContent = 'late';
            button.onclick = () => { document.getElementById('status').textContent = 'late clicked'; };
            document.body.prepend(button);
        }, 150))");
        co_await page_->click("#late-button", 0, milliseconds(3000));
        EXPECT_EQ(co_await page_->text("#status"), std::optional<std::string>("late clicked"));
    });
}

TEST_F(CdpPageTest, MouseWheelScrollsTheDocument) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        EXPECT_EQ(co_await page_->evaluate("() => window.scrollY"), json(0));
        co_await page_->mouse_wheel(0, 600);
        // The compositor applies the scroll shortly after the event: poll briefly.
        double scrolled = 0;
        // The loop ends as soon as 500 px are reached, and after at least 40 * 25 ms = 1 s
        // otherwise. It asks for less than the 600 sent, so it need not catch the very last step
        // of the scroll.
        for (int attempt = 0; attempt < 40 && scrolled < 500; ++attempt) {
            co_await page_->wait_for_timeout(milliseconds(25));
            scrolled = (co_await page_->evaluate("() => window.scrollY")).get<double>();
        }
        EXPECT_GE(scrolled, 500);
        // This is far more than was scrolled down, so the position is clamped at the top and the
        // expected end is exactly 0.
        co_await page_->mouse_wheel(0, -10000);
        for (int attempt = 0; attempt < 40 && scrolled > 0; ++attempt) {
            co_await page_->wait_for_timeout(milliseconds(25));
            scrolled = (co_await page_->evaluate("() => window.scrollY")).get<double>();
        }
        EXPECT_EQ(scrolled, 0);
    });
}

TEST_F(CdpPageTest, WaitForTimeoutWaitsAboutThatLong) {
    run_coro([this]() -> QCoro::Task<> {
        const auto started = std::chrono::steady_clock::now();
        co_await page_->wait_for_timeout(milliseconds(120));
        const auto waited = std::chrono::steady_clock::now() - started;
        // The lower bound lies 5 ms under the requested time to allow for timer rounding; the
        // upper one is wide, since a busy machine may wake the coroutine late.
        EXPECT_GE(waited, milliseconds(115));
        EXPECT_LT(waited, milliseconds(2000));
    });
}

TEST_F(CdpPageTest, ScreenshotIsAFullPagePng) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        const QByteArray png = co_await page_->screenshot_full_page();
        EXPECT_GT(png.size(), 24);
        // The height field ends at byte 23: 8 bytes of signature, 4 of length, 4 of chunk type, 4
        // of width and 4 of height. Shorter data must not be indexed below.
        if (png.size() <= 24) {
            co_return;
        }
        EXPECT_EQ(png.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        // IHDR height (bytes 20..23, big-endian) covers the whole 4800 px document, not the viewport.
        const auto byte = [&png](int index) {
            // char may be signed, so the byte goes through unsigned char first. Otherwise 0xC0
            // would widen to 0xFFFFFFC0 and swamp the other bytes when they are joined.
            return static_cast<unsigned>(static_cast<unsigned char>(png[index]));
        };
        // For example, the bytes 00 00 12 C0 give 0x12 * 256 + 0xC0 = 4608 + 192 = 4800.
        const unsigned height = (byte(20) << 24) | (byte(21) << 16) | (byte(22) << 8) | byte(23);
        EXPECT_GT(height, 4800u);
    });
}

TEST_F(CdpPageTest, ContentIsTheDocumentsHtml) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("basic.html")).toStdString());
        // The change is made by script after loading, so the new text exists only in the live
        // document.
        co_await page_->evaluate("() => { document.getElementById('status').textContent = '바뀐 상태'; }");
        const std::string html = co_await page_->content();
        // An element's outerHTML never includes the doctype, so content() has to supply it
        // separately, at the very start.
        EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html.substr(0, 40);
        EXPECT_NE(html.find("<h1 id=\"heading\">검색 결과 테스트</h1>"), std::string::npos);
        // The live document, not the file as served.
        EXPECT_NE(html.find("바뀐 상태"), std::string::npos);
    });
}

}  // namespace
}  // namespace tallyo::cdp::test

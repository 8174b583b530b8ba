// The connection and its sessions over a fake transport: routing by id and by session, deadlines,
// and what happens to everything in flight when a tab or the connection goes away.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/session.h"
#include "fake_transport.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

// Drives a Connection and its sessions through a FakeTransport that records sent commands as
// parsed JSON and delivers replies, events and a lost link synchronously. Calls go out as soon as
// they are made, so a test can start several, answer them by the ids recorded in `sent`, and await
// them afterwards. outcome_of turns the end of a call into plain data, so kinds and texts can be
// compared without try blocks in the tests. Connections are not shared: a test, or a case inside
// one, builds its own Fixture. kLong is the deadline for calls that are meant to end for some
// other reason.
constexpr milliseconds kLong{10000};

// How an awaited call ended: "ok", or the error's kind, with its text.
struct Outcome {
    std::string kind;
    // Empty when kind is "ok".
    std::string what;
    // JSON null unless kind is "ok", so looking up a key in a failed outcome finds no value.
    json result;
};

// Takes the awaitable by value, so the coroutine frame keeps it alive while suspended. Passing a
// named call copies it; the results of Session::send are moved in instead.
template <typename Awaitable>
QCoro::Task<Outcome> outcome_of(Awaitable awaitable) {
    try {
        json result = co_await awaitable;
        co_return Outcome{"ok", "", result};
    } catch (const ConnectionClosedError& error) {
        co_return Outcome{"closed", error.what(), nullptr};
    } catch (const TimeoutError& error) {
        co_return Outcome{"timeout", error.what(), nullptr};
    } catch (const Error& error) {
        // Handlers are tried in order, so the general Error stands last. Placed first, it would
        // catch any error derived from it and report "error" where a test expects "closed" or
        // "timeout". Exceptions outside these three types pass through to the test.
        co_return Outcome{"error", error.what(), nullptr};
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using Fixture = FakeConnection;

TEST(CdpConnection, RepliesGoToTheirOwnCallsByIdInAnyOrder) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        // The three calls are started without co_await, so all are in flight together and their
        // commands are already in `sent` when the count is checked.
        auto first = fixture.connection->call("Runtime.evaluate", json{{"expression", "1"}}, "", kLong);
        auto second = fixture.connection->call("Page.navigate", json{{"url", "about:blank"}}, "", kLong);
        auto third =
            fixture.connection->call("Page.navigate", json{{"url", "http://127.0.0.1:1/"}}, "", kLong);
        EXPECT_EQ(fixture.transport->sent.size(), 3u);
        // Reads the id from the recorded command, so the test does not depend on how the
        // connection numbers its calls.
        const auto id_of = [&](std::size_t index) {
            return fixture.transport->sent[index]["id"].get<std::int64_t>();
        };
        EXPECT_EQ(fixture.transport->sent[1]["method"], "Page.navigate");
        EXPECT_EQ(fixture.transport->sent[1]["params"]["url"], "about:blank");
        // An empty session id means the key is left out of the message altogether, not sent as an
        // empty string.
        EXPECT_FALSE(fixture.transport->sent[1].contains("sessionId"));

        // Answers run against the order of sending: index 2, then 1, then 0. Matching replies by
        // arrival instead of by id would hand this error to the first call.
        fixture.transport->reply_error(id_of(2), "Cannot navigate to invalid URL");
        fixture.transport->reply(id_of(1), json{{"frameId", "F"}});
        fixture.transport->reply(id_of(0), json{{"result", {{"value", 1}}}});
        // The first call was settled with value 1 by the line before; the check on `one` below
        // shows that this second reply did not overwrite it.
        fixture.transport->reply(id_of(0), json{{"result", {{"value", "late duplicate"}}}});  // ignored
        fixture.transport->reply(999, json::object());                                        // unknown id

        const Outcome one = co_await outcome_of(first);
        const Outcome two = co_await outcome_of(second);
        const Outcome three = co_await outcome_of(third);
        EXPECT_EQ(one.kind, "ok");
        EXPECT_EQ(one.result["result"]["value"], 1);
        EXPECT_EQ(two.result["frameId"], "F");
        EXPECT_EQ(three.kind, "error");
        // The protocol's message with the method it belongs to.
        EXPECT_EQ(three.what, "Page.navigate: Cannot navigate to invalid URL");
    });
}

TEST(CdpConnection, EventsGoToTheSessionNamedInThemAndSendsCarryTheSessionId) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        // The first argument is the session id that events and replies are routed by, the second
        // the id of the tab it belongs to.
        auto tab_a = fixture.connection->add_session("S-A", "T-A");
        auto tab_b = fixture.connection->add_session("S-B", "T-B");
        std::vector<std::string> heard;
        // The returned subscription is kept in a local for as long as the listener should hear
        // events; resetting on_b further down is what ends B's.
        auto on_a = tab_a->on("Network.responseReceived", [&](const json& params) {
            heard.push_back("A:" + params["requestId"].get<std::string>());
        });
        auto on_b = tab_b->on("Network.responseReceived", [&](const json& params) {
            heard.push_back("B:" + params["requestId"].get<std::string>());
        });
        // Hears events that carry no session id. An event for a session, known or not, does not
        // reach it, as the expected list below shows.
        auto browser_level =
            fixture.connection->on_event("Network.responseReceived", [&](const json& params) {
                heard.push_back("browser:" + params["requestId"].get<std::string>());
            });

        fixture.transport->event("Network.responseReceived", json{{"requestId", "1"}}, "S-B");
        fixture.transport->event("Network.responseReceived", json{{"requestId", "2"}}, "S-A");
        fixture.transport->event("Network.responseReceived", json{{"requestId", "3"}});
        fixture.transport->event("Network.responseReceived", json{{"requestId", "4"}}, "S-unknown");
        on_b.reset();  // unsubscribed: B hears nothing more
        fixture.transport->event("Network.responseReceived", json{{"requestId", "5"}}, "S-B");
        // Five events leave three entries: "4" named a session that was not added, and "5" came
        // after on_b was reset.
        EXPECT_EQ(heard, (std::vector<std::string>{"B:1", "A:2", "browser:3"}));

        auto sent = tab_a->send("Network.enable");
        EXPECT_EQ(fixture.transport->sent.back()["sessionId"], "S-A");
        // The fake transport copies the session id from the recorded command into its reply, so
        // this answer arrives marked S-A, as the command was.
        fixture.transport->reply(fixture.transport->sent.back()["id"].get<std::int64_t>(), json::object());
        EXPECT_EQ((co_await outcome_of(std::move(sent))).kind, "ok");
    });
}

TEST(CdpConnection, ListenersMayUnsubscribeOrThrowWithoutHurtingOthers) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto session = fixture.connection->add_session("S", "T");
        std::vector<std::string> heard;
        // Declared before it is assigned because the listener captures it by reference and resets
        // it from inside its own call.
        Subscription first;
        first = session->on("Page.lifecycleEvent", [&](const json&) {
            heard.push_back("first");
            first.reset();  // removes itself while the event is being dispatched
        });
        auto thrower = session->on("Page.lifecycleEvent", [&](const json&) {
            heard.push_back("thrower");
            // Events are delivered synchronously, so if the dispatcher let this escape it would
            // surface from transport->event() in the test body and `last` would not be called.
            throw std::runtime_error("listener failure");
        });
        auto last = session->on("Page.lifecycleEvent", [&](const json&) { heard.push_back("last"); });
        fixture.transport->event("Page.lifecycleEvent", json::object(), "S");
        fixture.transport->event("Page.lifecycleEvent", json::object(), "S");
        // The first event reaches all three in order of registration; the second finds `first`
        // gone but still reaches `thrower`, whose exception did not cost it its subscription.
        EXPECT_EQ(heard, (std::vector<std::string>{"first", "thrower", "last", "thrower", "last"}));
        // Nothing is awaited here, so this statement is what makes the lambda a coroutine; without
        // it the body would end without returning its Task.
        co_return;
    });
}

TEST(CdpConnection, ACallWithoutReplyTimesOutWithoutASessionLossMarker) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = co_await outcome_of(
            fixture.connection->call("Runtime.evaluate", json::object(), "", milliseconds(40)));
        EXPECT_EQ(outcome.kind, "timeout");
        // Leaves 5 ms of slack below the 40 ms deadline for timer rounding. There is no upper
        // bound, since a busy machine may run late.
        EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(35));
        EXPECT_TRUE(contains(outcome.what, "Runtime.evaluate")) << outcome.what;
        // These words occur in the texts of a lost tab or connection ("Target closed", "Connection
        // closed"), so a timeout must not contain them or it could be mistaken for one by its
        // text.
        for (const char* marker : {"closed", "disconnected"}) {
            EXPECT_FALSE(contains(outcome.what, marker)) << outcome.what;
        }
        // A reply after the deadline is dropped; the connection works on.
        fixture.transport->reply(fixture.transport->sent.back()["id"].get<std::int64_t>(), json::object());
        auto next = fixture.connection->call("Browser.getVersion", json::object(), "", kLong);
        // sent.back() is now the second command; the late reply above used the same expression
        // while the timed-out command was still the last one.
        fixture.transport->reply(fixture.transport->sent.back()["id"].get<std::int64_t>(),
                                 json{{"product", "X"}});
        EXPECT_EQ((co_await outcome_of(next)).result["product"], "X");
    });
}

TEST(CdpConnection, LosingTheTransportFailsEveryPendingCallAtOnceAndLaterOnesImmediately) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto session = fixture.connection->add_session("S", "T");
        auto other = fixture.connection->add_session("S2", "T2");
        std::vector<std::string> closed_reasons;
        auto on_closed = fixture.connection->on_closed(
            [&](const std::string& reason) { closed_reasons.push_back(reason); });
        // A counter rather than a flag, so that a second notification for the same loss would
        // show.
        int detached = 0;
        auto on_detached = session->on_detached([&](const std::string&) { ++detached; });

        auto browser_call = fixture.connection->call("Target.getTargets", json::object(), "", kLong);
        auto session_call = session->send("Runtime.evaluate");
        auto other_call = other->send("Page.navigate");
        // Marks the transport closed and then tells the connection, all before drop() returns, so
        // the calls can be checked as settled on the next line.
        fixture.transport->drop("the WebSocket disconnected");

        // Already settled: none of these waits.
        EXPECT_TRUE(browser_call.settled());
        // One await per statement: g++ 12 miscompiles several awaits inside one braced initialiser.
        std::vector<Outcome> results;
        results.push_back(co_await outcome_of(browser_call));
        results.push_back(co_await outcome_of(std::move(session_call)));
        results.push_back(co_await outcome_of(std::move(other_call)));
        for (const auto& result : results) {
            EXPECT_EQ(result.kind, "closed");
            EXPECT_TRUE(contains(result.what, "Browser has been closed")) << result.what;
            EXPECT_TRUE(contains(result.what, "Connection closed")) << result.what;
        }
        // Index 1 is the session's call, in the order of the pushes above; its message also names
        // the method that was waiting.
        EXPECT_TRUE(contains(results[1].what, "Runtime.evaluate")) << results[1].what;
        EXPECT_TRUE(fixture.connection->is_closed());
        EXPECT_TRUE(session->is_detached());
        EXPECT_EQ(detached, 1);
        // One entry holding the transport's own reason: listeners are told once, and the text
        // reaches them unchanged.
        EXPECT_EQ(closed_reasons, std::vector<std::string>{"the WebSocket disconnected"});

        const auto sent_before = fixture.transport->sent.size();
        // The test still holds the session object, so send() can be called on it; the failure
        // comes back through the awaited result, with the browser's text and not the tab's.
        const Outcome later = co_await outcome_of(session->send("Page.enable"));
        const Outcome later_browser =
            co_await outcome_of(fixture.connection->call("Target.getTargets", json::object(), "", kLong));
        EXPECT_EQ(later.kind, "closed");
        EXPECT_TRUE(contains(later.what, "Browser has been closed")) << later.what;
        EXPECT_EQ(later_browser.kind, "closed");
        EXPECT_EQ(fixture.transport->sent.size(), sent_before);  // nothing more went out
    });
}

TEST(CdpConnection, ADetachedTabFailsItsOwnCallsWithTargetClosedAndNoOthers) {
    struct Case {
        const char* name;
        // Takes the transport as an argument because each case runs against a new Fixture, built
        // after this table.
        std::function<void(FakeTransport&)> detach;
    };
    const std::vector<Case> cases{
        {"detachedFromTarget",
         [](FakeTransport& transport) {
             // Sent at browser level, with the lost session named in the parameters and not in the
             // envelope.
             transport.event("Target.detachedFromTarget", json{{"sessionId", "S"}, {"targetId", "T"}});
         }},
        {"targetDestroyed",
         [](FakeTransport& transport) {
             // Carries just the target id, so the connection has to find the session through the
             // "T" it was given in add_session.
             transport.event("Target.targetDestroyed", json{{"targetId", "T"}});
         }},
        {"targetCrashed",
         [](FakeTransport& transport) {
             transport.event("Target.targetCrashed", json{{"targetId", "T"}, {"status", "crashed"}});
         }},
        {"Inspector.detached",
         [](FakeTransport& transport) {
             // Arrives on the session itself and names no target; the envelope's session id alone
             // tells which tab is gone.
             transport.event("Inspector.detached", json{{"reason", "target_closed"}}, "S");
         }},
    };
    for (const auto& test_case : cases) {
        // The captured reference lives in the temporary lambda, not in the coroutine frame, so
        // this relies on run_coro running the coroutine to its end before it returns.
        run_coro([&test_case]() -> QCoro::Task<> {
            Fixture fixture;
            auto session = fixture.connection->add_session("S", "T");
            auto other = fixture.connection->add_session("S2", "T2");
            auto doomed = session->send("Runtime.evaluate");
            auto survivor = other->send("Runtime.evaluate");
            const auto survivor_id = fixture.transport->sent.back()["id"].get<std::int64_t>();
            test_case.detach(*fixture.transport);

            const Outcome lost = co_await outcome_of(std::move(doomed));
            EXPECT_EQ(lost.kind, "closed") << test_case.name;
            EXPECT_TRUE(contains(lost.what, "Target closed")) << test_case.name << ": " << lost.what;
            // A lost tab and a lost browser must be told apart by their texts, since both end with
            // the kind "closed".
            EXPECT_FALSE(contains(lost.what, "Browser has been closed")) << test_case.name;
            EXPECT_TRUE(session->is_detached()) << test_case.name;

            // The transport is still open here, so a command that got through would be recorded
            // and raise this count.
            const auto sent_before = fixture.transport->sent.size();
            const Outcome refused = co_await outcome_of(session->send("Page.enable"));
            EXPECT_TRUE(contains(refused.what, "Target closed")) << test_case.name << ": " << refused.what;
            EXPECT_EQ(fixture.transport->sent.size(), sent_before) << test_case.name;

            // Answering after the detach shows that the other tab's call was still pending and
            // could end normally.
            fixture.transport->reply(survivor_id, json{{"ok", true}});
            EXPECT_EQ((co_await outcome_of(std::move(survivor))).kind, "ok") << test_case.name;
            EXPECT_FALSE(other->is_detached()) << test_case.name;
        });
    }
}

TEST(CdpConnection, AnUnknownSessionErrorFromChromeIsATargetClosedError) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto session = fixture.connection->add_session("S", "T");
        auto call = session->send("Runtime.evaluate");
        // reply_error sends the same error code whatever the text, so the code cannot decide the
        // outcome: this message on a session ends as "closed", while the invalid URL message in
        // the first test stays a plain "error".
        fixture.transport->reply_error(fixture.transport->sent.back()["id"].get<std::int64_t>(),
                                       "Session with given id not found.");
        const Outcome outcome = co_await outcome_of(std::move(call));
        EXPECT_EQ(outcome.kind, "closed");
        EXPECT_TRUE(contains(outcome.what, "Target closed")) << outcome.what;
    });
}

TEST(CdpConnection, ACallerThatDropsTheConnectionWhenResumedLeavesTheRestFailingCleanly) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        // Watches the connection without owning it, so that the fixture's pointer can be the last
        // one and expired() can prove the destruction.
        auto connection = std::weak_ptr<Connection>(fixture.connection);
        auto first = fixture.connection->call("A.first", json::object(), "", kLong);
        auto second = fixture.connection->call("A.second", json::object(), "", kLong);
        auto third = fixture.connection->call("A.third", json::object(), "", kLong);
        // Taken while the connection exists. It must not be used after drop() returns, because the
        // transport goes away with the connection.
        FakeTransport* transport = fixture.transport;
        // The first caller to hear of the loss destroys the connection (and the transport with it).
        auto dropper = [](detail::Pending<json> call,
                          std::shared_ptr<Connection>* owner) -> QCoro::Task<std::string> {
            try {
                co_await call;
            } catch (const ConnectionClosedError& error) {
                // Destroys the connection while it is still failing its calls. The caught error is
                // not part of it, so its text can be read afterwards.
                owner->reset();
                co_return error.what();
            }
            co_return "";
        }(first, &fixture.connection);
        // drop() touches no member after it has told its sink, which matters here because the
        // transport is destroyed inside that call.
        transport->drop("gone");
        EXPECT_TRUE(connection.expired());
        EXPECT_TRUE(contains(co_await std::move(dropper), "Browser has been closed"));
        // These two were still pending when the connection was destroyed; they must end as closed
        // and not wait for their ten-second deadline.
        EXPECT_EQ((co_await outcome_of(second)).kind, "closed");
        EXPECT_EQ((co_await outcome_of(third)).kind, "closed");
    });
}

TEST(CdpConnection, ClosingByTheClientClosesTheTransportAndFailsWhatIsPending) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto pending = fixture.connection->call("Target.getTargets", json::object(), "", kLong);
        // The fake close() sets a flag and does not report back to the sink, so the connection has
        // to fail the pending call by itself, without waiting for a closed notice.
        fixture.connection->close();
        EXPECT_TRUE(fixture.transport->closed_by_client);
        const Outcome outcome = co_await outcome_of(pending);
        EXPECT_EQ(outcome.kind, "closed");
        EXPECT_TRUE(contains(outcome.what, "Browser has been closed")) << outcome.what;
    });
}

}  // namespace
}  // namespace tallyo::cdp::test

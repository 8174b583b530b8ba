// What the client makes of reply text a strict parser refuses: lone surrogate escapes become
// U+FFFD, and a reply that is no JSON at all fails its own call at once instead of at its time-out.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cdp/connection.h"
#include "cdp/errors.h"
#include "cdp/json_text.h"
#include "cdp/session.h"
#include "fake_transport.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct SurrogateCase {
    const char* name;
    const char* text;
    const char* repaired;
};

const SurrogateCase kSurrogateCases[] = {
    {"high at the end of a string", R"(["ab\ud83d"])", R"(["ab\ufffd"])"},
    {"low alone", R"(["\ude00x"])", R"(["\ufffdx"])"},
    {"high before a plain escape", R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},
    {"a pair stays", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
    {"upper-case hex pair stays", R"(["\uD83D\uDE00"])", R"(["\uD83D\uDE00"])"},
    {"two highs then a low", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
    {"low before high is two lone ones", R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},
    {"an escaped backslash is no escape", R"(["\\ud83d"])", R"(["\\ud83d"])"},
    {"backslash pair then a lone high", R"(["\\\ud83d"])", R"(["\\\ufffd"])"},
    {"a key is repaired too", R"({"\ud800":1})", R"({"\ufffd":1})"},
    {"a cut escape at the end", R"(["\ud8)", R"(["\ud8)"},
};

TEST(CdpReplyText, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
    for (const SurrogateCase& entry : kSurrogateCases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(detail::replace_lone_surrogates(entry.text), entry.repaired);
    }
    const json parsed = parse_browser_json(R"({"title":"신발 \ud83d","shop":"\udc4d상점"})");
    // A discarded value has no members to look up, so the test stops here if parsing failed.
    // ASSERT_ is allowed because this body is no coroutine.
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["title"], std::string("신발 ") + kReplacement);
    EXPECT_EQ(parsed["shop"], std::string(kReplacement) + "상점");
    // The pair is joined, not replaced: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F
    // 98 80 in UTF-8.
    EXPECT_EQ(parse_browser_json(R"(["\ud83d\ude00"])")[0], "\xF0\x9F\x98\x80");
    // Text that is cut off gives a discarded value, which the caller has to test for; no exception
    // is thrown.
    EXPECT_TRUE(parse_browser_json(R"({"id":1,"result":)").is_discarded());
}

TEST(CdpReplyText, TheIdOfAnUnreadableMessageIsFoundOnlyAtTheTopLevel) {
    struct IdCase {
        const char* text;
        std::optional<std::int64_t> id;
    };
    // A plain search for the first id would go wrong here. In the third case it must pass over the
    // nested 3 and the quoted 4 inside a string to reach 5. An id within params, one that is not a
    // number, and one that is an array element all count as none.
    const IdCase cases[] = {
        {R"({"id":12,"result":{"value":"cut)", 12},
        {R"({ "id" : 7 , "result": [)", 7},
        {R"({"result":{"id":3,"x":"\"id\":4"},"id":5,"bad)", 5},
        {R"({"method":"Network.x","params":{"id":9,)", std::nullopt},
        {R"({"id":"text","result":)", std::nullopt},
        {R"(["id",1])", std::nullopt},
        {"", std::nullopt},
    };
    for (const IdCase& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(detail::find_message_id(entry.text), entry.id);
    }
}

struct Fixture : FakeConnection {
    // This reads the newest message sent, so it must be called right after the call it belongs to
    // and before another is started. At least one message must have been sent, since back() on an
    // empty container is undefined.
    std::int64_t last_id() const { return transport->sent.back()["id"].get<std::int64_t>(); }
};

TEST(CdpReplyText, AReplyWithALoneSurrogateReachesItsCallWithTheReplacementCharacter) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto session = fixture.connection->add_session("S", "T");
        // The call is started without being awaited: its message is sent at once, so the id can be
        // read and the reply injected before the test waits for it.
        auto call = session->call("Runtime.evaluate", json::object(), std::chrono::seconds(10));
        const std::int64_t id = fixture.last_id();
        // The reply goes in as raw text because the lone escape has to reach the client unparsed.
        fixture.transport->inject_text(
            "{\"id\":" + std::to_string(id) +
            R"(,"sessionId":"S","result":{"result":{"type":"string","value":"무선 \ud83d 마우스"}}})");
        const json result = co_await call;
        EXPECT_EQ(result["result"]["value"], std::string("무선 ") + kReplacement + " 마우스");
    });
}

TEST(CdpReplyText, AnUnreadableReplyFailsItsOwnCallAtOnceAndNoOther) {
    run_coro([]() -> QCoro::Task<> {
        Fixture fixture;
        auto session = fixture.connection->add_session("S", "T");
        auto broken = session->call("Runtime.evaluate", json::object(), std::chrono::seconds(10));
        const std::int64_t broken_id = fixture.last_id();
        // An empty session id addresses the browser itself. This call stays open throughout, as
        // the witness that failures of its neighbours do not spread.
        auto other =
            fixture.connection->call("Browser.getVersion", json::object(), "", std::chrono::seconds(10));
        const std::int64_t other_id = fixture.last_id();
        auto browser_level =
            fixture.connection->call("Target.getTargets", json::object(), "", std::chrono::seconds(10));
        const std::int64_t browser_level_id = fixture.last_id();

        const auto started = std::chrono::steady_clock::now();
        // The text breaks off inside a key, but the id stands before the break and can still be
        // matched to the waiting call.
        fixture.transport->inject_text("{\"id\":" + std::to_string(broken_id) +
                                       R"(,"sessionId":"S","result":{"v)");
        // The brackets are balanced here; nope is simply no JSON value. This covers unreadable
        // text that has not been cut.
        fixture.transport->inject_text("{\"id\":" + std::to_string(browser_level_id) + R"(,"result":nope})");
        // An unreadable event names no call: it is dropped and nothing else is touched.
        fixture.transport->inject_text(R"({"method":"Network.requestWillBeSent","params":{)");
        std::string broken_text;
        try {
            co_await broken;
        } catch (const TimeoutError& error) {
            // A time-out is noted with a prefix, so the expectations below fail with a message
            // that shows what arrived instead.
            broken_text = std::string("timeout: ") + error.what();
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::protocol);
            // One bad reply must not look like the loss of the session, which is still attached at
            // the end of the test.
            EXPECT_FALSE(error.is_session_loss());
            broken_text = error.what();
        }
        EXPECT_NE(broken_text.find("Runtime.evaluate"), std::string::npos) << broken_text;
        EXPECT_NE(broken_text.find("could not be read as JSON"), std::string::npos) << broken_text;
        bool browser_level_failed = false;
        try {
            co_await browser_level;
        } catch (const Error& error) {
            browser_level_failed = error.kind() == ErrorKind::protocol;
        }
        EXPECT_TRUE(browser_level_failed);
        // Both calls were allowed 10 s, so failing within 500 ms shows that they were ended by the
        // bad replies and not by their limits.
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(500));

        // This has to be checked before the reply is sent; afterwards a settled call would prove
        // nothing.
        EXPECT_FALSE(other.settled());
        fixture.transport->reply(other_id, json{{"product", "X"}});
        const json version = co_await other;
        EXPECT_EQ(version["product"], "X");
        EXPECT_FALSE(session->is_detached());
    });
}

}  // namespace
}  // namespace tallyo::cdp::test

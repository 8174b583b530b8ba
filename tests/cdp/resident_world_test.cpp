// The resident world over a fake transport: which world a call runs in after a new document, and
// what it asks the browser for on the way.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/connection.h"
#include "cdp/resident_world.h"
#include "cdp/session.h"
#include "fake_transport.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

constexpr milliseconds kLong{10000};

struct Fixture : FakeConnection {
    Fixture() : session(connection->add_session("S", "T")) {}
    // The id of the last command sent with `method`.
    std::optional<std::int64_t> last_id(const std::string& method) const {
        std::optional<std::int64_t> id;
        for (const json& command : transport->sent) {
            if (command.value("method", std::string()) == method) {
                id = command["id"].get<std::int64_t>();
            }
        }
        return id;
    }
    // How many commands were sent with `method`.
    int count(const std::string& method) const {
        int sent = 0;
        for (const json& command : transport->sent) {
            sent += command.value("method", std::string()) == method ? 1 : 0;
        }
        return sent;
    }
    void answer_world(std::int64_t id, int context) const {
        transport->reply(id, json{{"executionContextId", context}});
    }

    std::shared_ptr<Session> session;
};

// How the world asked for as a document began is used by the first call in it.
struct EarlyWorldCase {
    const char* name;
    // What the browser does with the early ask before the call: "answer", "fail" or "nothing".
    const char* early;
    bool second_document;     // another document began (and was answered) before the call
    int expected_world_asks;  // Page.createIsolatedWorld sent in all
    int expected_context;     // the context the call's evaluation names
};

TEST(CdpResidentWorld, TheFirstCallInADocumentRunsInTheWorldAskedForAsItBeganWhenThatIsAnswered) {
    const std::vector<EarlyWorldCase> cases = {
        {"answered before the call", "answer", false, 1, 11},
        {"still out when the call starts: the call asks within its own time-out", "nothing", false, 2, 21},
        {"refused: asked for again", "fail", false, 2, 21},
        {"a later document's world, never an earlier one's", "answer", true, 2, 12},
    };
    for (const EarlyWorldCase& example : cases) {
        run_coro([&example]() -> QCoro::Task<> {
            Fixture fixture;
            detail::ResidentWorld world(fixture.session, "T");
            world.document_replaced();
            const std::int64_t early = *fixture.last_id("Page.createIsolatedWorld");
            if (std::string(example.early) == "answer") {
                fixture.answer_world(early, 11);
            } else if (std::string(example.early) == "fail") {
                fixture.transport->reply_error(early, "No frame for given id found");
            }
            if (example.second_document) {
                world.document_replaced();
                fixture.answer_world(*fixture.last_id("Page.createIsolatedWorld"), 12);
            }
            auto called = world.call("probe", "(() => (arg) => arg + 1)()", json(4), kLong);
            if (!fixture.last_id("Runtime.evaluate")) {
                fixture.answer_world(*fixture.last_id("Page.createIsolatedWorld"), 21);  // the call's own
            }
            const std::optional<std::int64_t> evaluation = fixture.last_id("Runtime.evaluate");
            EXPECT_TRUE(evaluation.has_value()) << example.name;
            if (!evaluation) {
                co_return;
            }
            EXPECT_EQ(fixture.transport->sent.back()["params"]["contextId"], example.expected_context)
                << example.name;
            fixture.transport->reply(*evaluation,
                                     json{{"result", {{"type", "object"}, {"value", {"ok", 5}}}}});
            fixture.transport->reply(*fixture.last_id("Page.addScriptToEvaluateOnNewDocument"),
                                     json{{"identifier", "1"}});
            EXPECT_EQ(co_await std::move(called), json(5)) << example.name;
            EXPECT_EQ(fixture.count("Page.createIsolatedWorld"), example.expected_world_asks) << example.name;
        });
    }
}

}  // namespace
}  // namespace tallyo::cdp::test

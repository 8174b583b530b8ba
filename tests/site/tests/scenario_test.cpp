// Scenario parsing and fault selection.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scenario.h"
#include "support/test_paths.h"

#include <filesystem>
#include <fstream>

namespace tallyo::site {
namespace {

using nlohmann::json;

// The message part is matched as a substring, so a case pins down the field path or key phrase and
// leaves the rest of the wording free.
struct BadScenario {
    const char* text;
    const char* message_part;
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, NameTheOffendingField) {
    // Only std::runtime_error is caught. The JSON library's own exceptions do not derive from it,
    // so a typing mistake in a case's text, or a library type error leaking out of from_json,
    // fails the test instead of passing as a proper message.
    try {
        (void)Scenario::from_json(json::parse(GetParam().text));
        FAIL() << "accepted " << GetParam().text;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
    }
}

// The cases cover a wrong top-level type, unknown names, wrong value types and values that break a
// rule: a mid with letters, a rank of 0 where ranks start at 1, and a lag range of 900 to 100
// whose lower end is above its upper end. Messages for list items include the index, as in
// faults[0].kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrors,
    ::testing::Values(
        BadScenario{R"([1])", "top level"}, BadScenario{R"({"faults":[{"kind":"flood"}]})", "faults[0].kind"},
        BadScenario{R"({"faults":[{"kind":"restriction","phrase":7}]})", "faults[0].phrase"},
        BadScenario{R"({"faults":[{"kind":"api_418","document":1}]})", "search-API calls only"},
        BadScenario{R"({"faults":[{"kind":"api_delay"}]})", "delay_ms"},
        BadScenario{R"({"faults":[{"kind":"stall","mode":"sometimes"}]})", "faults[0].mode"},
        BadScenario{R"({"keywords":{"a":{"plants":[{"mid":"12ab","rank":3}]}}})", "plants[0].mid"},
        BadScenario{R"({"keywords":{"a":{"plants":[{"mid":"1234567890","rank":0}]}}})", "plants[0].rank"},
        BadScenario{R"({"keywords":{"a":{"plants":[{"mid":"1234567890","rank":2,"carrier":"pigeon"}]}}})",
                    "unknown carrier"},
        BadScenario{R"({"keywords":{"a":{"variant":9}}})", "variant"},
        BadScenario{R"({"keywords":{"a":{"bar_timing":"late"}}})", "bar_timing"},
        BadScenario{R"({"keywords":{"a":{"total":"many"}}})", "total"},
        BadScenario{R"({"keywords":{"a":{"lag_ms":[900,100]}}})", "lag_ms"},
        BadScenario{R"({"keywords":{"a":{"bar_form":"fancy"}}})", "bar_form"},
        BadScenario{R"({"keywords":{"a":{"number_decoys":"yes"}}})", "number_decoys"},
        BadScenario{R"({"keywords":{"a":{"api_size":50}}})", "api_size"}));

// Each case holds one fault as JSON, one request, and whether that fault must apply to it.
struct FaultCase {
    const char* fault;
    RequestFacts facts;
    bool fires;
};

class FaultSelection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSelection, MatchesOnlyTheSelectedRequests) {
    // The single fault is wrapped in a full scenario, so it passes through the same parsing and
    // checks as a scenario file. Each case builds its own Scenario and so starts with no earlier
    // firings.
    const json document = json{{"faults", json::array({json::parse(GetParam().fault)})}};
    Scenario scenario = Scenario::from_json(document);
    const FaultDecision decision = scenario.decide(GetParam().facts);
    // A delay fault sets only the delay and gives no answer, so both have to be looked at to tell
    // whether anything fired.
    const bool fired = decision.answer.has_value() || decision.delay_ms > 0;
    EXPECT_EQ(fired, GetParam().fires) << GetParam().fault;
}

// A request carries two counts: its number among the requests for its own keyword, and its number
// among all requests. The cases give them different values where it matters which of the two a
// fault compares.
RequestFacts document(const char* keyword, int keyword_number, int overall_number, int page = 1,
                      int size = 40, long long elapsed = 0) {
    return RequestFacts{false, keyword, keyword_number, overall_number, page, size, elapsed};
}

// This differs from the document helper in the leading true, which marks a search-API call, and in
// defaulting to page 2.
RequestFacts api(const char* keyword, int keyword_number, int overall_number, int page = 2, int size = 40,
                 long long elapsed = 0) {
    return RequestFacts{true, keyword, keyword_number, overall_number, page, size, elapsed};
}

// A request number in a fault is compared with the overall count unless the fault names a keyword.
// With document 2, counts (1, 2) fire and (2, 3) do not, but adding keyword a makes (2, 3) fire. A
// restriction without a selector also hits API calls, while api_418 leaves documents alone. The
// time window includes its start and excludes its end: from 1000 until 2000, elapsed 999 misses,
// 1000 fires and 2000 misses.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSelection,
    ::testing::Values(
        FaultCase{R"({"kind":"restriction","document":2})", document("a", 1, 2), true},
        FaultCase{R"({"kind":"restriction","document":2})", document("a", 2, 3), false},
        FaultCase{R"({"kind":"restriction","keyword":"a","document":2})", document("a", 2, 3), true},
        FaultCase{R"({"kind":"restriction","keyword":"a","document":2})", document("b", 2, 3), false},
        FaultCase{R"({"kind":"restriction","document":[1,3]})", document("a", 3, 3), true},
        FaultCase{R"({"kind":"restriction","document":1})", api("a", 1, 1), false},
        FaultCase{R"({"kind":"restriction"})", api("a", 1, 1), true},
        FaultCase{R"({"kind":"security","api_call":2})", api("a", 2, 2), true},
        FaultCase{R"({"kind":"security","api_call":2})", document("a", 2, 2), false},
        FaultCase{R"({"kind":"api_418","page":3})", api("a", 1, 1, 3), true},
        FaultCase{R"({"kind":"api_418","page":3})", api("a", 1, 1, 4), false},
        FaultCase{R"({"kind":"api_418"})", document("a", 1, 1), false},
        FaultCase{R"({"kind":"api_418","size":80})", api("a", 1, 1, 2, 40), false},
        FaultCase{R"({"kind":"api_418","from_ms":1000,"until_ms":2000})", api("a", 1, 1, 2, 40, 999), false},
        FaultCase{R"({"kind":"api_418","from_ms":1000,"until_ms":2000})", api("a", 1, 1, 2, 40, 1000), true},
        FaultCase{R"({"kind":"api_418","from_ms":1000,"until_ms":2000})", api("a", 1, 1, 2, 40, 2000), false},
        FaultCase{R"({"kind":"api_delay","delay_ms":500})", api("a", 1, 1), true},
        FaultCase{R"({"kind":"document_delay","delay_ms":500})", api("a", 1, 1), false},
        FaultCase{R"({"kind":"stall","api_call":1})", api("a", 1, 1), true}));

// The scenario is not const because decide uses up a firing whenever a counted fault applies. With
// a count of 2, the third matching call gets no answer.
TEST(Scenario, CountLimitsFirings) {
    Scenario scenario = Scenario::from_json(json::parse(R"({"faults":[{"kind":"api_418","count":2}]})"));
    EXPECT_TRUE(scenario.decide(api("a", 1, 1)).answer);
    EXPECT_TRUE(scenario.decide(api("a", 2, 2)).answer);
    EXPECT_FALSE(scenario.decide(api("a", 3, 3)).answer);
}

TEST(Scenario, FirstAnswerWinsAndDelaysCombine) {
    Scenario scenario = Scenario::from_json(json::parse(R"({"faults":[
        {"kind":"api_delay","delay_ms":300},
        {"kind":"api_418"},
        {"kind":"stall"},
        {"kind":"api_delay","delay_ms":900}]})"));
    // All four faults match this call. The first one that answers, api_418, wins over the later
    // stall, while the delay after it is still taken into account: the result is the larger of 300
    // and 900, not their sum of 1200.
    const FaultDecision decision = scenario.decide(api("a", 1, 1));
    ASSERT_TRUE(decision.answer);
    EXPECT_EQ(decision.answer->kind, FaultKind::api_418);
    EXPECT_EQ(decision.delay_ms, 900);
}

// A move takes effect on the request after its number. With moves after 1 and 3, request 1 sees
// rank 12, requests 2 and 3 see 14, and request 4 sees 50. The request number is an argument, so
// looking up a setup changes nothing in the scenario.
TEST(Scenario, PlantsMoveAfterTheGivenNumberOfRequests) {
    const Scenario scenario = Scenario::from_json(json::parse(R"({"keywords":{"텀블러":{"plants":[
        {"mid":"1234567890","rank":12,"carrier":"card_attr","moves":[{"after":1,"rank":14},{"after":3,"rank":50}]}]}}})"));
    const auto rank_at = [&scenario](int request) {
        return scenario.setup_for("텀블러", request).products.at(0).rank;
    };
    EXPECT_EQ(rank_at(1), 12);
    EXPECT_EQ(rank_at(2), 14);
    EXPECT_EQ(rank_at(3), 14);
    EXPECT_EQ(rank_at(4), 50);
    // Moves change only the rank here, and the plant keeps the carrier it was given.
    EXPECT_EQ(scenario.setup_for("텀블러", 1).products.at(0).carrier, Carrier::card_attr);
    // A keyword that the scenario does not list still gets a setup, just one without planted
    // products.
    EXPECT_TRUE(scenario.setup_for("다른 검색어", 1).products.empty());
}

// Each option is given a value for one keyword, and the stall mode in the same document has to be
// accepted by the parser even though nothing here fires it.
TEST(Scenario, PageTurnOptionsAreReadPerKeyword) {
    const Scenario scenario = Scenario::from_json(json::parse(R"({
        "keywords":{"a":{"bar_timing":"list_first","lag_ms":[200,300],"bar_form":"plain",
                         "number_decoys":true,"api_size":40}},
        "faults":[{"kind":"stall","mode":"rerender"}]})"));
    EXPECT_EQ(scenario.bar_timing_for("a"), "list_first");
    const PageTurnOptions turn = scenario.page_turn_for("a");
    EXPECT_EQ(turn.lag_min_ms, 200);
    EXPECT_EQ(turn.lag_max_ms, 300);
    EXPECT_EQ(turn.bar_form, "plain");
    EXPECT_TRUE(turn.number_decoys);
    EXPECT_EQ(turn.api_size, 40);
    // The second keyword is absent from the scenario, so it must compare equal to a
    // default-constructed set of options. This also catches values leaking over from the first
    // keyword.
    EXPECT_EQ(scenario.page_turn_for("b"), PageTurnOptions{});
}

// The top-level lazy block applies to keywords without their own, so b gets an initial count of 10
// while a gets its own 30. Two-element lists are read as minimum and maximum: a batch of [4,5]
// gives a maximum of 5, and a delay of [60,90] a minimum of 60.
TEST(Scenario, KeywordOptionsFallBackToTheDefaults) {
    const Scenario scenario = Scenario::from_json(json::parse(R"({
        "lazy":{"initial":10,"batch":[4,5],"delay_ms":[60,90]},
        "keywords":{"a":{"lazy":{"initial":30},"bar_timing":"optimistic","total":30}},
        "api_delay_ms":[10,20],"security_answer":"42"})"));
    EXPECT_EQ(scenario.lazy_for("a").initial, 30);
    EXPECT_EQ(scenario.lazy_for("b").initial, 10);
    EXPECT_EQ(scenario.lazy_for("b").batch_max, 5);
    EXPECT_EQ(scenario.lazy_for("b").delay_min_ms, 60);
    EXPECT_EQ(scenario.bar_timing_for("a"), "optimistic");
    EXPECT_EQ(scenario.bar_timing_for("b"), "");
    EXPECT_EQ(scenario.setup_for("a", 1).total, 30);
    EXPECT_EQ(scenario.api_delay_range(), std::make_pair(10, 20));
    EXPECT_EQ(scenario.security_answer(), "42");
}

TEST(Scenario, WidePageRenderingOptions) {
    const Scenario scenario = Scenario::from_json(json::parse(R"({
        "keywords":{"a":{"lazy":{"drop_above_screens":3,"drop_restore":true,"slot_fill_ms":[80,160]}},
                    "b":{"lazy":{"initial":12}}}})"));
    const LazyOptions wide = scenario.lazy_for("a");
    EXPECT_EQ(wide.drop_above_screens, 3);
    // The scenario does not set this size, so 80 is the default that goes with the drop option.
    EXPECT_EQ(wide.drop_min_size, 80);
    EXPECT_TRUE(wide.drop_restore);
    EXPECT_EQ(wide.slot_fill_min_ms, 80);
    EXPECT_EQ(wide.slot_fill_max_ms, 160);
    // This keyword has a lazy block of its own but leaves out the newer options, which must then
    // stay off at zero or false.
    const LazyOptions plain = scenario.lazy_for("b");
    EXPECT_EQ(plain.drop_above_screens, 0);
    EXPECT_FALSE(plain.drop_restore);
    EXPECT_EQ(plain.slot_fill_max_ms, 0);
    // The two rejected documents cover a value of the wrong type and a range whose minimum is
    // above its maximum. They sit in the top-level lazy block, so the same checks apply outside
    // the keywords too.
    EXPECT_THROW((void)Scenario::from_json(json::parse(R"({"lazy":{"drop_restore":"yes"}})")),
                 std::runtime_error);
    EXPECT_THROW((void)Scenario::from_json(json::parse(R"({"lazy":{"slot_fill_ms":[200,100]}})")),
                 std::runtime_error);
}

}  // namespace
}  // namespace tallyo::site

namespace tallyo::site {
namespace {

TEST(ScenarioFiles, EveryShippedScenarioParses) {
    const auto folder = tallyo::test::source_dir() / "tests" / "site" / "scenarios";
    int files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().extension() != ".json") {
            continue;
        }
        std::ifstream file(item.path());
        // Both steps are inside the check: the JSON parser throws on malformed or empty input, and
        // from_json throws on content it does not accept. Either one is reported with the file's
        // path, and the loop goes on to the next file.
        EXPECT_NO_THROW((void)Scenario::from_json(nlohmann::json::parse(file))) << item.path();
        ++files;
    }
    // An empty folder would leave the loop without a single check, so a minimum number of files is
    // required.
    EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace tallyo::site

/*
 * Takes the hybrid run state through its JSON file and back, checking what saving filters out and
 * what loading repairs, drops or refuses. The fixture points the settings at a new temporary
 * folder for each test and supplies four input rows. Most tests save a state, read the file as
 * JSON, edit it to imitate an old, damaged or hostile one, and load it against a row list. Queues
 * and marks name rows by task_id(), so the row list given to the load decides what still applies.
 * LogCapture objects are created before the load whose log lines they check.
 */
#include "engine/scheduler/hybrid_runtime_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;

// An empty keyword is replaced by one built from the number, and the mid is 88000000 plus the
// number, so row(4) has mid 88000004. Passing a keyword changes that field alone, which lets a
// test build a row that differs from its twin in nothing else.
InputRow row(int number, std::string keyword = {}) {
    InputRow made;
    made.row_number = number;
    made.shop_name = "가게";
    made.keyword = keyword.empty() ? "키워드 " + std::to_string(number) : keyword;
    made.mid = std::to_string(88000000 + number);
    return made;
}

class HybridRuntimeStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // Must run before path() is used: without an argument the state path follows the
        // checkpoint file in the settings, so this keeps every test inside its own folder.
        initialize_settings(folder_.path().toStdString());
        // The index is the row number minus 2: rows_[0] is row 2 and rows_[2] is row 4.
        rows_ = {row(2), row(3), row(4), row(5)};
    }
    std::filesystem::path path() const { return hybrid_runtime_state_path(); }
    // Parsing throws on an absent or malformed file, so the test fails here rather than on a later
    // comparison. Plain json sorts its keys, so the result says nothing about their order in the
    // file.
    json saved() const {
        std::ifstream in(path(), std::ios::binary);
        return json::parse(in);
    }
    // Replaces the whole file with these exact bytes. The temporary stream closes at the end of
    // the statement, so a load that follows sees the complete text.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    void write(const json& value) const { write(value.dump(2)); }

    QTemporaryDir folder_;
    std::vector<InputRow> rows_;
};

TEST_F(HybridRuntimeStateTest, LivesBesideTheCheckpointUnderItsStem) {
    // The folder is kept and the extension moves behind the suffix; a space in the stem is no
    // obstacle.
    EXPECT_EQ(hybrid_runtime_state_path("/runs/a/checkpoint.json"), "/runs/a/checkpoint_hybrid_v225.json");
    EXPECT_EQ(hybrid_runtime_state_path("/runs/b/run 7.json"), "/runs/b/run 7_hybrid_v225.json");
    EXPECT_EQ(path().parent_path(), settings().CHECKPOINT_FILE.parent_path());
}

TEST_F(HybridRuntimeStateTest, SavesInFixedKeyOrderWithTheActiveTaskInFront) {
    HybridRuntimeState state;
    // Row 3 is queued twice and row 2 is also marked completed below, so a single entry for row 3
    // should reach the file.
    state.shallow_queue = {rows_[1], rows_[1], rows_[0]};
    DeepSearchState deep;
    deep.row = rows_[2];
    deep.shallow_checked = 80;
    deep.previous_rank = 201;
    deep.mark_page_complete(3, 80);
    deep.interrupted_page = 4;
    state.completed_task_ids = {rows_[0].task_id()};
    state.restriction_attempts = {{rows_[1].task_id(), 1}, {rows_[2].task_id(), -3}};
    // Fifteen outcomes, three more than the twelve the file keeps.
    for (int index = 0; index < 15; ++index) {
        state.recent_shallow_outcomes.push_back(index % 2);
    }
    state.shallow_miss_count = 4;
    state.shallow_found_count = -1;
    ActiveHybridTask active;
    // The state's own deep_queue stays empty, so the one deep entry found in the file can only
    // come from the active task.
    active.deep_task = deep;
    save_hybrid_runtime_state_v225(rows_, state, active);

    const json file = saved();
    std::vector<std::string> keys;
    // ordered_json keeps keys as they stand in the file, which the sorted json from saved() cannot
    // show.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(std::ifstream(path()));
    for (const auto& [key, value] : ordered.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "version", "input_task_ids", "shallow_queue", "deep_queue", "retry_shallow_queue",
                  "retry_deep_queue", "completed_task_ids", "restriction_attempts", "recent_shallow_outcomes",
                  "shallow_miss_count", "shallow_found_count", "held_rows", "saved_at"}));
    EXPECT_EQ(file["version"], 225);
    // Repeats and completed rows are left out; the first occurrence wins.
    EXPECT_EQ(file["shallow_queue"], json::array({rows_[1].task_id()}));
    ASSERT_EQ(file["deep_queue"].size(), 1u);
    EXPECT_EQ(file["deep_queue"][0]["task_id"], rows_[2].task_id());
    EXPECT_EQ(file["deep_queue"][0]["completed_pages"], json::array({3}));
    EXPECT_EQ(file["deep_queue"][0]["interrupted_page"], 4);
    // The attempt count of -3 is raised to 0 on saving, as is the found count of -1 below.
    EXPECT_EQ(file["restriction_attempts"][rows_[2].task_id()], 0);
    EXPECT_EQ(file["recent_shallow_outcomes"].size(), 12u);
    EXPECT_EQ(file["shallow_found_count"], 0);

    // Korean stays as itself in the file.
    std::ifstream in(path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("키워드"), std::string::npos);
}

// The state is already tidy, with no row in two places and no count out of bounds, so loading has
// nothing to correct and must return an equal state.
TEST_F(HybridRuntimeStateTest, ARunResumesTheSameQueuesAndDeepPages) {
    HybridRuntimeState state;
    state.shallow_queue = {rows_[3]};
    DeepSearchState interrupted;
    interrupted.row = rows_[2];
    interrupted.shallow_fingerprint = {"id:1", "ids:id:2|t:x"};
    interrupted.mark_page_complete(3, 77);
    interrupted.interrupted_page = 4;
    interrupted.api_418_retries = 1;
    state.deep_queue = {interrupted};
    state.retry_shallow_queue = {rows_[1]};
    state.completed_task_ids = {rows_[0].task_id()};
    state.restriction_attempts = {{rows_[1].task_id(), 1}};
    state.recent_shallow_outcomes = {1, 0, 1};
    state.shallow_miss_count = 2;
    state.shallow_found_count = 1;
    save_hybrid_runtime_state_v225(rows_, state);

    LogCapture log;
    const std::optional<HybridRuntimeState> loaded = load_hybrid_runtime_state_v225(rows_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, state);
    // One completed row out of four, then one task each in the shallow, deep and retry queues.
    EXPECT_TRUE(log.contains(
        "[하이브리드이어하기] 완료 1/4 / 얕은 1 / 깊은 1 / 재시도 1 / 깊은 페이지 체크포인트 복원"));
    // Loading leaves an accepted file in place; only a refused one is deleted.
    EXPECT_TRUE(std::filesystem::exists(path()));

    clear_hybrid_runtime_state_v225();
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(load_hybrid_runtime_state_v225(rows_), std::nullopt);
    clear_hybrid_runtime_state_v225();  // nothing to delete: no failure
}

// There are two ways to refuse a file: it belongs to another input list or version, or its content
// cannot be read. Each has its own log line, and both end with no state and the file deleted.
TEST_F(HybridRuntimeStateTest, ForeignFilesAreDiscardedWithTheirLine) {
    struct Case {
        const char* name;
        // Edits the saved JSON before the load. Cases about the input list leave the file alone
        // and pass different rows instead.
        std::function<void(json&)> change;
        std::vector<InputRow> rows;
        const char* line;
    };
    const char* differs =
        "[하이브리드이어하기폐기] 입력 목록이 달라 저장된 v2.25 대기열을 사용하지 않습니다.";
    const char* unreadable = "[하이브리드이어하기폐기] 저장 상태를 읽을 수 없어 새로 시작합니다: ";
    std::vector<InputRow> changed_keyword = rows_;
    changed_keyword[2] = row(4, "다른 키워드");
    // The same four rows with the first two swapped: the saved id list is compared in order, not
    // as a set.
    std::vector<InputRow> reordered = {rows_[1], rows_[0], rows_[2], rows_[3]};
    // A wrong or absent version counts as a different list, while a value of the wrong type counts
    // as unreadable, even deep inside a task: page 2.5 is not rounded to a whole page.
    const std::vector<Case> cases{
        {"another keyword", [](json&) {}, changed_keyword, differs},
        {"another row order", [](json&) {}, reordered, differs},
        {"one row fewer", [](json&) {}, {rows_[0], rows_[1], rows_[2]}, differs},
        {"another version", [](json& file) { file["version"] = 224; }, rows_, differs},
        {"no version", [](json& file) { file.erase("version"); }, rows_, differs},
        {"a queue that is no list", [](json& file) { file["deep_queue"] = "x"; }, rows_, unreadable},
        {"a count that is text", [](json& file) { file["shallow_miss_count"] = "many"; }, rows_, unreadable},
        {"a page that is a fraction", [](json& file) { file["deep_queue"][0]["completed_pages"] = {2.5}; },
         rows_, unreadable},
        {"a deep task that is no object", [](json& file) { file["deep_queue"][0] = 7; }, rows_, unreadable},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        HybridRuntimeState state;
        DeepSearchState deep;
        deep.row = rows_[1];
        state.deep_queue = {deep};
        // Saved anew in each round because the previous load deleted the file. The deep task is
        // there so that the cases editing deep_queue[0] have an entry to change.
        save_hybrid_runtime_state_v225(rows_, state);
        json file = saved();
        each.change(file);
        write(file);
        LogCapture log;
        EXPECT_EQ(load_hybrid_runtime_state_v225(each.rows), std::nullopt);
        EXPECT_TRUE(log.contains(each.line));
        EXPECT_FALSE(std::filesystem::exists(path()));
    }
    // A text cut off in the middle, valid JSON that is an array instead of an object, and bytes
    // that are not UTF-8.
    for (const std::string& damaged : {std::string("{\"version\": 225, \"input_"), std::string("[1, 2]"),
                                       std::string("\xff\xfe garbage")}) {
        write(damaged);
        LogCapture log;
        EXPECT_EQ(load_hybrid_runtime_state_v225(rows_), std::nullopt);
        // Only the fixed beginning of the line is compared, not the reason that follows the colon.
        EXPECT_TRUE(log.contains(unreadable));
        EXPECT_FALSE(std::filesystem::exists(path()));
    }
}

TEST_F(HybridRuntimeStateTest, LoadingDropsWhatNoLongerAppliesAndTidiesTheRest) {
    HybridRuntimeState state;
    save_hybrid_runtime_state_v225(rows_, state);
    json file = saved();
    // Shaped like a task id but matching none of the four rows, so each place that mentions it
    // must lose that entry.
    const std::string gone = "99|가게|없는 행|123456|";
    // Row 2 alone survives: the second id is unknown and row 3 is marked completed just below.
    file["shallow_queue"] = {rows_[0].task_id(), gone, rows_[1].task_id()};
    file["completed_task_ids"] = {rows_[1].task_id(), gone};
    // Pages 1, 3, 3, 2 come back as 2, 3: sorted, without the repeat and without page 1. Of the
    // incomplete pages 3, 5, 0, page 3 is already completed and 0 is no page, which leaves 5. The
    // negative count and the empty text both become 0.
    file["deep_queue"] = json::array({json{{"task_id", rows_[2].task_id()},
                                           {"completed_pages", {1, 3, 3, 2}},
                                           {"incomplete_pages", {3, 5, 0}},
                                           {"deep_checked", -4},
                                           {"previous_rank", nullptr},
                                           {"shallow_checked", ""}},
                                      json{{"task_id", gone}}});
    // A braced list of pairs that each start with a string becomes a JSON object, so this is a map
    // from task id to count.
    file["restriction_attempts"] = {{rows_[0].task_id(), -2}, {gone, 3}};
    file["recent_shallow_outcomes"] = json::array();
    // Eight zeros followed by twelve fives. Keeping the last twelve and reading any non-zero value
    // as 1 gives twelve ones; keeping the first twelve would leave zeros in front.
    for (int index = 0; index < 20; ++index) {
        file["recent_shallow_outcomes"].push_back(index < 8 ? 0 : 5);
    }
    // An absent count is read as 0 and does not make the file unreadable.
    file.erase("shallow_found_count");
    write(file);

    const std::optional<HybridRuntimeState> loaded = load_hybrid_runtime_state_v225(rows_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->shallow_queue.size(), 1u);
    EXPECT_EQ(loaded->shallow_queue[0], rows_[0]);
    EXPECT_EQ(loaded->completed_task_ids, std::set<std::string>{rows_[1].task_id()});
    ASSERT_EQ(loaded->deep_queue.size(), 1u);
    const DeepSearchState& deep = loaded->deep_queue[0];
    EXPECT_EQ(deep.row, rows_[2]);
    EXPECT_EQ(deep.completed_pages, (std::vector<int>{2, 3}));
    EXPECT_EQ(deep.incomplete_pages, (std::vector<int>{5}));
    EXPECT_EQ(deep.deep_checked, 0);
    EXPECT_EQ(deep.shallow_checked, 0);
    EXPECT_EQ(deep.previous_rank, std::nullopt);
    EXPECT_EQ(loaded->restriction_attempts, (std::map<std::string, int>{{rows_[0].task_id(), 0}}));
    EXPECT_EQ(loaded->recent_shallow_outcomes, std::deque<int>(12, 1));
    EXPECT_EQ(loaded->shallow_found_count, 0);
}

// Copies of one row, in one queue or across queues, or beside a completed or held mark, come back
// once: each copy used to cost one paced search. Saving keeps a row once over the whole file too.
TEST_F(HybridRuntimeStateTest, EveryRowComesBackOnce) {
    HybridRuntimeState state;
    save_hybrid_runtime_state_v225(rows_, state);
    json file = saved();
    const json deep_of_4 = {{"task_id", rows_[2].task_id()}, {"completed_pages", {2}}};
    // Row 2 stands twice, row 4 also has a deep task, row 3 is completed and row 5 is held, so one
    // copy of row 2 is all that should remain here.
    file["shallow_queue"] = {rows_[0].task_id(), rows_[0].task_id(), rows_[2].task_id(), rows_[1].task_id(),
                             rows_[3].task_id()};
    // Both entries go: row 2 is already in the shallow queue and row 5 is held.
    file["retry_shallow_queue"] = {rows_[0].task_id(), rows_[3].task_id()};
    file["deep_queue"] = json::array({deep_of_4, deep_of_4});
    file["retry_deep_queue"] = json::array({deep_of_4});
    file["completed_task_ids"] = {rows_[1].task_id()};
    // Two marks for row 5 with different phases; the first one is kept.
    file["held_rows"] = json::array({{{"task_id", rows_[3].task_id()}, {"phase", "깊은"}},
                                     {{"task_id", rows_[3].task_id()}, {"phase", "얕은"}}});
    write(file);
    LogCapture log;
    const std::optional<HybridRuntimeState> loaded = load_hybrid_runtime_state_v225(rows_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->shallow_queue, std::deque<InputRow>{rows_[0]});
    EXPECT_TRUE(loaded->retry_shallow_queue.empty());
    // Row 4 comes back as its deep task, not its shallow copy, so the completed page 2 is not
    // lost.
    ASSERT_EQ(loaded->deep_queue.size(), 1u);
    EXPECT_EQ(loaded->deep_queue[0].completed_pages, std::vector<int>{2});
    EXPECT_TRUE(loaded->retry_deep_queue.empty());
    ASSERT_EQ(loaded->held_rows.size(), 1u);
    EXPECT_EQ(loaded->held_rows[0], (HeldRow{"깊은", rows_[3]}));
    EXPECT_TRUE(
        log.contains("[하이브리드이어하기] 완료 1/4 / 얕은 1 / 깊은 1 / 재시도 0 / 깊은 페이지 체크포인트 "
                     "복원 / 보류 1건 유지"));

    // The same rule when saving: the held mark for row 2 removes it from both shallow queues, and
    // the deep task for row 4 removes its shallow copy.
    HybridRuntimeState twice;
    twice.shallow_queue = {rows_[0], rows_[2]};
    twice.retry_shallow_queue = {rows_[0]};
    DeepSearchState deep;
    deep.row = rows_[2];
    twice.deep_queue = {deep};
    twice.held_rows = {{"얕은", rows_[0]}};
    save_hybrid_runtime_state_v225(rows_, twice);
    const json written = saved();
    EXPECT_EQ(written["shallow_queue"], json::array());
    EXPECT_EQ(written["retry_shallow_queue"], json::array());
    EXPECT_EQ(written["deep_queue"].size(), 1u);
    EXPECT_EQ(written["held_rows"], json::array({{{"task_id", rows_[0].task_id()}, {"phase", "얕은"}}}));
}

// Numbers a hostile or damaged file may hold are kept within sensible bounds instead of
// overflowing the sums and differences formed from them later.
TEST_F(HybridRuntimeStateTest, HostileNumbersAreRangeChecked) {
    HybridRuntimeState state;
    save_hybrid_runtime_state_v225(rows_, state);
    json file = saved();
    // Values at the edges of the 32-bit range, one just past 32 bits (4294967298 is 2^32 + 2) and
    // 1e300, which fits no integer type. None of them makes the file unreadable: counts are
    // bounded, while impossible ranks and pages are dropped.
    file["deep_queue"] = json::array(
        {json{{"task_id", rows_[2].task_id()},
              {"shallow_checked", 2147483647},
              {"deep_checked", 2147483647},
              {"previous_rank", -2147483648LL},
              {"api_418_retries", 4294967298ULL},
              {"deferrals", 1e300},
              {"completed_pages", {-2147483648LL, 3, 2147483647}},
              {"incomplete_pages", {1e300}},
              {"interrupted_page", -2147483648LL}},
         json{{"task_id", rows_[3].task_id()}, {"previous_rank", 2147483647}, {"interrupted_page", 1}}});
    // The largest signed and unsigned 64-bit values, both far beyond an int.
    file["shallow_miss_count"] = 9223372036854775807LL;
    file["shallow_found_count"] = 18446744073709551615ULL;
    file["restriction_attempts"] = {{rows_[0].task_id(), 2147483647}};
    write(file);
    LogCapture log;
    const std::optional<HybridRuntimeState> loaded = load_hybrid_runtime_state_v225(rows_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->deep_queue.size(), 2u);
    const DeepSearchState& first = loaded->deep_queue[0];
    // With each count at most 10000 their sum stays within 20000, whereas two counts of 2147483647
    // would overflow an int when added below.
    EXPECT_LE(first.shallow_checked, 10000);
    EXPECT_LE(first.deep_checked, 10000);
    EXPECT_EQ(first.previous_rank, std::nullopt);
    // Only page 3 lies in range; the two extremes are removed, not moved to the nearest page.
    EXPECT_EQ(first.completed_pages, std::vector<int>{3});
    EXPECT_TRUE(first.incomplete_pages.empty());
    EXPECT_EQ(first.interrupted_page, std::nullopt);
    EXPECT_LE(first.api_418_retries, 1'000'000);
    EXPECT_LE(first.deferrals, 1'000'000);
    EXPECT_EQ(loaded->deep_queue[1].previous_rank, std::nullopt);
    // Page 1 is refused as an interrupted page too, since a deep task's pages start at 2.
    EXPECT_EQ(loaded->deep_queue[1].interrupted_page, std::nullopt);
    EXPECT_LE(loaded->shallow_miss_count, 1'000'000);
    EXPECT_LE(loaded->shallow_found_count, 1'000'000);
    EXPECT_LE(loaded->restriction_attempts.at(rows_[0].task_id()), 1'000'000);
    // The search's own arithmetic on them stays defined.
    EXPECT_GE(first.shallow_checked + first.deep_checked, 0);
    // Asked of a task whose previous rank and interrupted page were both dropped, so there is no
    // page to expect.
    EXPECT_EQ(first.expected_page(), std::nullopt);
}

}  // namespace
}  // namespace tallyo::engine

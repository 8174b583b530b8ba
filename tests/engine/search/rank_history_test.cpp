// Rank history: the keyword keys, the history file and its 30-day window, the start-of-run
// merge with the one-time migration from earlier program folders, the lookup and the page order.
#include "engine/search/rank_history.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QDateTime>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

namespace fs = std::filesystem;

// Times are taken relative to now, so tests of the 30-day window do not depend on the day they
// run. Fractions work too: 0.1 days are 8640 seconds. The text is local time in the form the
// history stores.
std::string days_ago(double days) {
    return QDateTime::currentDateTime()
        .addSecs(static_cast<qint64>(-days * 86400.0))
        .toString("yyyy-MM-dd HH:mm:ss")
        .toStdString();
}

// Builds a result that qualifies for the history. Tests that need one that doesn't qualify change
// the status afterwards or pass rank 0 or an old time.
Result found(std::string keyword, std::string mid, int rank, std::string checked_at, int row = 2) {
    Result result;
    result.row_number = row;
    result.keyword = std::move(keyword);
    result.mid = std::move(mid);
    result.rank = std::to_string(rank);
    result.status = std::string(STATUS_FOUND);
    result.checked_items = rank;
    result.checked_at = std::move(checked_at);
    return result;
}

// The number matters where tasks are counted once: the stats tests give their rows different
// numbers, while the lookup tests mostly leave it at 2 and vary keyword and mid.
InputRow row_of(std::string keyword, std::string mid, int number = 2) {
    InputRow row;
    row.row_number = number;
    row.keyword = std::move(keyword);
    row.mid = std::move(mid);
    return row;
}

// One entry as the file stores it. With saved_at left empty, its age depends on checked_at alone.
nlohmann::json item(std::string keyword, std::string mid, int rank, std::string checked_at,
                    std::string saved_at = "") {
    return {{"keyword", keyword},
            {"mid", mid},
            {"rank", rank},
            {"checked_at", checked_at},
            {"saved_at", saved_at}};
}

class RankHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        root_ = fs::path(folder_.path().toStdString());
        // The current program folder lies one level below "programs", so the earlier folders that
        // a test creates beside it are its siblings and can be found by the migration.
        fs::create_directories(root_ / "programs" / "PELK_tallyo_v2.60");
        initialize_settings(root_ / "programs" / "PELK_tallyo_v2.60");
        // Both paths are moved into the temporary folder after initialize_settings has set up the
        // settings. Without this a test would use the configured history and marker, and a marker
        // that already exists would switch off the migration.
        settings().RANK_HISTORY_FILE = root_ / "user" / "rank_history.json";
        settings().RANK_HISTORY_MIGRATION_MARKER = root_ / "user" / "rank_history_migration.done";
    }

    // Takes raw text so that tests can store damaged content. Binary mode keeps the bytes exactly
    // as given on Windows too.
    void write_history(const std::string& text) const {
        fs::create_directories(settings().RANK_HISTORY_FILE.parent_path());
        std::ofstream(settings().RANK_HISTORY_FILE, std::ios::binary) << text;
    }
    // Wraps the items in the envelope with version and items that the history expects, then writes
    // them through the text overload.
    void write_history(const nlohmann::json& items) const {
        write_history(nlohmann::json{{"version", 1}, {"items", items}}.dump(2));
    }
    // Parsed as ordered JSON, which keeps the keys in file order; the plain type would sort them
    // and hide the order in which the fields were written.
    static nlohmann::ordered_json read_history() {
        std::ifstream in(settings().RANK_HISTORY_FILE, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return nlohmann::ordered_json::parse(buffer.str());
    }
    // An older program folder's checkpoint (relative to the programs folder) with `results`.
    void write_old_checkpoint(const std::string& relative, const std::vector<Result>& results,
                              int age_seconds) {
        const fs::path path = root_ / "programs" / relative / "checkpoint.json";
        fs::create_directories(path.parent_path());
        save_checkpoint(path, {}, results);
        // Set after the save, which would otherwise stamp the file with the current time. The
        // migration takes the newest files first, so this age decides which ones get a place.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    }

    // Deletes its folder when the fixture is destroyed, so root_ and the paths built from it are
    // valid only during the test.
    QTemporaryDir folder_;
    fs::path root_;
};

TEST(RankHistoryKeys, StrictKeysIgnoreCaseBlanksWidthAndZeroWidthLooseKeysAlsoSeparators) {
    const std::string mid = "8812345678";
    const std::string strict = rank_history_key("Nike 운동화 270", mid);
    // The variants cover letter case, leading and repeated blanks, full-width letters and digits,
    // a zero-width space, a byte order mark, and a tab and a line break as blanks.
    for (const char* same : {"nike 운동화 270", "  NIKE   운동화 270 ", "Ｎｉｋｅ 운동화 ２７０",
                             "Nike\xE2\x80\x8B 운동화 270", "\xEF\xBB\xBFNike\t운동화\n270"}) {
        EXPECT_EQ(rank_history_key(same, mid), strict) << same;
    }
    const std::string loose = rank_history_loose_key("나이키 운동화-270", mid);
    for (const char* same : {"나이키 운동화 270", "나이키·운동화/270", "나이키운동화270",
                             "나이키 ㆍ운동화_270", "(나이키) [운동화] 270.", "나이키—운동화–270"}) {
        EXPECT_EQ(rank_history_loose_key(same, mid), loose) << same;
        // The same spellings must give different strict keys; otherwise the loose key would add
        // nothing and these cases would prove little.
        EXPECT_NE(rank_history_key(same, mid), rank_history_key("나이키 운동화-270", mid)) << same;
    }
    EXPECT_NE(rank_history_key("나이키 운동화", mid), rank_history_key("나이키 운동화", "8812345679"));
    // The key is the normalized keyword, a tab and the digits of the MID, so separators inside a
    // MID don't matter. The tab cannot occur in the keyword part, where it is treated as a blank.
    EXPECT_EQ(rank_history_key("a", "88-1234.5678"), "a\t8812345678");
    EXPECT_EQ(normalize_history_keyword_loose("  A b:c;d,e|f\\g{h}  "), "abcdefgh");
}

TEST(RankHistoryPageOrder, StartsOnPageOneThenTheHintPageThenItsNeighbours) {
    struct Case {
        int pages;
        int size;
        std::optional<int> previous;
        std::vector<int> order;
    };
    // The hint page is (rank - 1) / size + 1, so 161 in pages of 80 gives page 3. After page 1 and
    // the hint the order spreads outwards, lower neighbour first: 170 in pages of 40 is page 5,
    // followed by 4, 6, 3, 7, 2 and then the rest. A hint on page 1 or 2, or none, gives the plain
    // order. A page count of 0 still yields page 1.
    const Case cases[] = {
        {5, 80, 161, {1, 3, 2, 4, 5}},
        {5, 80, 400, {1, 5, 4, 3, 2}},
        {5, 80, 241, {1, 4, 3, 5, 2}},
        {5, 80, 81, {1, 2, 3, 4, 5}},
        {5, 80, 7, {1, 2, 3, 4, 5}},
        {5, 80, std::nullopt, {1, 2, 3, 4, 5}},
        {10, 40, 170, {1, 5, 4, 6, 3, 7, 2, 8, 9, 10}},
        {5, 40, 400, {1, 5, 4, 3, 2}},  // beyond the last page: kept on it
        {0, 40, 100, {1}},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(build_history_page_order(item.pages, item.size, item.previous), item.order)
            << item.pages << " " << item.size << " " << item.previous.value_or(0);
    }
}

TEST_F(RankHistoryTest, LoadsFreshAndUndatedEntriesAndDropsOldOrUnusableOnes) {
    // An entry whose times cannot be read is kept, because its age is unknown. "saved only" has no
    // checked_at and is judged by saved_at, 40 days back; if that field were ignored, it would
    // count as undated and stay. Ranks must lie within 1 to 400, so 0 and 401 are dropped.
    write_history(nlohmann::json{
        {"fresh", item("마우스", "11111111", 12, days_ago(2))},
        {"old", item("키보드", "22222222", 30, days_ago(31))},
        {"undated", item("모니터", "33333333", 45, "어제", "언젠가")},
        {"saved only", item("스피커", "44444444", 7, "", days_ago(40))},
        {"no rank", item("헤드셋", "55555555", 0, days_ago(1))},
        {"too deep", item("웹캠", "66666666", 401, days_ago(1))},
        {"not an object", 5},
    });
    LogCapture capture;
    RankHistory history;
    history.initialize_rank_history({});
    const std::vector<HistoryEntry> entries = history.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].keyword, "마우스");
    EXPECT_EQ(entries[1].keyword, "모니터");
    EXPECT_TRUE(capture.contains(
        "이전 순위 힌트: 최근 정상 순위 2건 로드 / 정규화 키워드+MID 기준 / 최대 30일 / 버전 공용 저장"));
    // The stored keys were not the recomputed ones, so the file is rewritten under them, old ones gone.
    const nlohmann::ordered_json saved = read_history();
    EXPECT_EQ(saved["version"], 1);
    ASSERT_EQ(saved["items"].size(), 2U);
    // The file used labels such as "fresh" as keys. Loading ignores them and computes the key from
    // keyword and mid, so a wrong stored key cannot hide an entry from a lookup.
    EXPECT_TRUE(saved["items"].contains(rank_history_key("마우스", "11111111")));
    const nlohmann::ordered_json& first = saved["items"][rank_history_key("마우스", "11111111")];
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) {
        keys.push_back(key);
    }
    // Fixes the order of the fields in the file as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"keyword", "mid", "rank", "checked_at", "saved_at"}));
}

TEST_F(RankHistoryTest, DamagedHistoryFilesGiveAnEmptyHistoryWithALineAndKeepTheCheckpointsResults) {
    const std::string truncated =
        nlohmann::json{{"version", 1}, {"items", {{"k", item("a", "1", 1, "")}}}}.dump();
    // These fail at different depths: half a document, items as an array, an array at the top
    // level, an entry with fields of the wrong type, and bytes that are not valid UTF-8. None may
    // throw out of the start of a run.
    const std::string cases[] = {
        truncated.substr(0, truncated.size() / 2),
        R"({"version": 1, "items": [1, 2, 3]})",
        R"(["items"])",
        R"({"version": 1, "items": {"k": {"keyword": 5, "mid": {"a": 1}, "rank": "x"}}})",
        std::string("\xFF\xFE garbage"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        write_history(text);
        LogCapture capture;
        RankHistory history;
        // One checkpoint result is passed in, so the test sees that a damaged file costs only its
        // own entries and the merge still happens.
        history.initialize_rank_history({found("마우스", "12345678", 9, days_ago(1))});
        ASSERT_EQ(history.entries().size(), 1U);
        EXPECT_EQ(history.entries()[0].rank, 9);
        EXPECT_TRUE(capture.contains("이전 순위 힌트: 최근 정상 순위 1건 로드"));
        // The merged result was written over the damaged file.
        EXPECT_EQ(read_history()["items"].size(), 1U);
    }
    // Repeated without checkpoint results, to show that the failed read is reported and that the
    // history is then simply empty.
    write_history(cases[0]);
    LogCapture capture;
    RankHistory history;
    history.initialize_rank_history({});
    EXPECT_TRUE(capture.contains("경고: 이전 순위 기록 읽기 실패: "));
    EXPECT_TRUE(history.entries().empty());
}

TEST_F(RankHistoryTest, MergesTheCheckpointsNewerFoundResultsOnly) {
    write_history(nlohmann::json{
        {rank_history_key("마우스", "11111111"), item("마우스", "11111111", 12, days_ago(2))},
        {rank_history_key("키보드", "22222222"), item("키보드", "22222222", 30, "unreadable")},
    });
    // It carries a plausible rank and a recent time, so only its status can keep it out.
    Result not_found = found("모니터", "33333333", 5, days_ago(1));
    not_found.status = std::string(STATUS_NOT_IN_40);
    RankHistory history;
    history.initialize_rank_history({
        found("마우스", "11111111", 40, days_ago(3)),  // older than what the file has
        found("키보드", "22222222", 31, days_ago(5)),  // the file's time is unreadable
        found("스피커", "44444444", 7, days_ago(40)),  // too old to count
        not_found,
        found("헤드셋", "55555555", 0, days_ago(1)),
    });
    // The file's entry is 2 days old and the checkpoint's is 3, so the later one stays with rank
    // 12.
    EXPECT_EQ(history.entry(rank_history_key("마우스", "11111111"))->rank, 12);
    // A readable time beats an unreadable one, even when it is 5 days old.
    EXPECT_EQ(history.entry(rank_history_key("키보드", "22222222"))->rank, 31);
    // The result from 40 days ago, the one that was not found and the one with rank 0 add nothing.
    EXPECT_EQ(history.entries().size(), 2U);
}

TEST_F(RankHistoryTest, TakesEarlierFoldersCheckpointsOnceAndAtMostTwelve) {
    // Thirteen earlier checkpoints, newest first by age; the oldest one's result is left out.
    for (int index = 0; index < 13; ++index) {
        // Even numbers put the checkpoint directly in the program folder, odd ones in a run folder
        // below it, so the migration has to look at both depths.
        const std::string folder = index % 2 == 0
                                       ? fmt::format("PELK_tallyo_v2.{}", 10 + index)
                                       : fmt::format("PELK_tallyo_v2.{}/run_{}", 10 + index, index);
        write_old_checkpoint(folder,
                             {found(fmt::format("키워드{}", index), fmt::format("9{}000000", index),
                                    10 + index, days_ago(1 + index * 0.1))},
                             60 * (index + 1));
    }
    // A damaged one (the newest, so it takes one of the twelve places) and the run's own
    // checkpoint give nothing.
    fs::create_directories(root_ / "programs" / "PELK_tallyo_v1.00");
    // Its modification time is left at the moment of writing, which makes it newer than the
    // thirteen files dated 1 to 13 minutes back.
    std::ofstream(root_ / "programs" / "PELK_tallyo_v1.00" / "checkpoint.json") << "{\"results\": [1]}";
    save_checkpoint(settings().CHECKPOINT_FILE, {}, {found("자기", "77777777", 3, days_ago(1))});

    LogCapture capture;
    RankHistory history;
    history.initialize_rank_history({});
    // Twelve files are read: the damaged one, which gives nothing, and numbers 0 to 10, which give
    // one result each.
    EXPECT_EQ(history.entries().size(), 11U);
    // Number 11 is the newest file that no longer fits and number 10 the oldest that does, so the
    // two checks mark the exact limit.
    EXPECT_FALSE(history.entry(rank_history_key("키워드11", "911000000")).has_value());
    EXPECT_TRUE(history.entry(rank_history_key("키워드10", "910000000")).has_value());
    EXPECT_TRUE(history.entry(rank_history_key("키워드0", "90000000")).has_value());
    // The current run's own checkpoint is no earlier version; its results would come in through
    // the argument of initialize_rank_history, which is empty here.
    EXPECT_FALSE(history.entry(rank_history_key("자기", "77777777")).has_value());
    EXPECT_TRUE(
        capture.contains("최근 정상 순위 11건 로드 / 정규화 키워드+MID 기준 / 최대 30일 / 버전 공용 저장 / "
                         "이전 버전 checkpoint 11개 승계"));
    EXPECT_TRUE(fs::exists(settings().RANK_HISTORY_MIGRATION_MARKER));
    EXPECT_EQ(read_history()["items"].size(), 11U);

    // Never again, even with the history file gone: the marker stays.
    fs::remove(settings().RANK_HISTORY_FILE);
    // A new object remembers nothing of the first run, and the old checkpoints are still on disk,
    // so only the marker file can keep them from being taken again.
    RankHistory again;
    again.initialize_rank_history({});
    EXPECT_TRUE(again.entries().empty());
}

TEST_F(RankHistoryTest, ReadsTheLegacyFileOnlyWithoutAPerUserOneAndSavesItForward) {
    fs::create_directories(settings().LEGACY_LOCAL_RANK_HISTORY_FILE.parent_path());
    // The fixture starts without a per-user history, which is the condition for reading this older
    // location.
    std::ofstream(settings().LEGACY_LOCAL_RANK_HISTORY_FILE) << nlohmann::json{
        {"version", 1},
        {"items",
         {{rank_history_key("마우스", "11111111"),
           item("마우스", "11111111", 12, days_ago(2))}}}}.dump();
    RankHistory history;
    history.initialize_rank_history({});
    ASSERT_EQ(history.entries().size(), 1U);
    // The entries are written to the per-user file at once, so the next start finds them there and
    // has no need of the older location.
    EXPECT_EQ(read_history()["items"].size(), 1U);
}

TEST_F(RankHistoryTest, LooksUpStrictThenLooseOncePerTaskWithCappedLines) {
    write_history(nlohmann::json{
        {rank_history_key("무선 마우스", "11111111"), item("무선 마우스", "11111111", 57, days_ago(1))},
        {rank_history_key("블루투스 키보드", "22222222"),
         item("블루투스 키보드", "22222222", 99, days_ago(1))},
        // The strict entry is stale; a fresh loose one exists under another spelling.
        {rank_history_key("게이밍 헤드셋", "33333333"), item("게이밍 헤드셋", "33333333", 10, "")},
        {rank_history_key("게이밍-헤드셋", "33333333"), item("게이밍-헤드셋", "33333333", 20, days_ago(1))},
    });
    RankHistory history;
    history.initialize_rank_history({});
    LogCapture capture;
    EXPECT_EQ(history.history_rank_for(row_of("무선 마우스", "11111111")), 57);
    // The hyphen makes the strict key differ from the stored one, so this answer comes from the
    // loose table. The log line shows both spellings.
    EXPECT_EQ(history.history_rank_for(row_of("블루투스-키보드", "22222222")), 99);
    EXPECT_TRUE(capture.contains(
        "[이전순위보조매칭] 블루투스-키보드 / MID 22222222 → 기록 키워드 '블루투스 키보드' / 최근 99위"));
    // The strict match wins with rank 10 although the loose table holds 20 for the same product.
    // An entry with no time at all is still usable.
    EXPECT_EQ(history.history_rank_for(row_of("게이밍 헤드셋", "33333333")), 10);
    // The same MID under another keyword is not a match, since a rank belongs to a keyword and
    // product together. The line names the stored keyword to help explain the miss.
    EXPECT_EQ(history.history_rank_for(row_of("유선 마우스", "11111111")), std::nullopt);
    EXPECT_TRUE(capture.contains(
        "[이전순위미매칭] 유선 마우스 / MID 11111111 / 같은 MID 기록의 검색어가 다름: 무선 마우스"));
    EXPECT_EQ(history.history_rank_for(row_of("모니터", "44444444")), std::nullopt);
    EXPECT_TRUE(capture.contains("[이전순위미매칭] 모니터 / MID 44444444 / 최근 정상 기록 없음"));
    // The five calls share row number 2 and are still counted one by one, so a task is known by
    // more than its row. Ranks 57, 99 and 10 are the three matches.
    EXPECT_EQ(history.stats().lookups, 5);
    EXPECT_EQ(history.stats().matches, 3);

    // Again: cached, nothing counted or printed.
    const size_t lines = capture.lines().size();
    EXPECT_EQ(history.history_rank_for(row_of("블루투스-키보드", "22222222")), 99);
    EXPECT_EQ(history.stats().lookups, 5);
    EXPECT_EQ(capture.lines().size(), lines);

    // Six lines in all, loose matches and misses together.
    for (int number = 10; number < 20; ++number) {
        // Ten new tasks that match nothing. One loose match and two misses have been printed
        // above, so three of these ten may still print a line and the others stay silent.
        history.history_rank_for(row_of("없는 상품", "5555555" + std::to_string(number % 10), number));
    }
    int printed = 0;
    for (const std::string& line : capture.lines()) {
        printed += line.starts_with("[이전순위") ? 1 : 0;
    }
    EXPECT_EQ(printed, 6);
}

TEST_F(RankHistoryTest, StaleStrictEntryHidesAFreshLooseOne) {
    // Both entries share one loose key but have different strict keys, and only the strict one is
    // older than 30 days.
    write_history(nlohmann::json{
        {rank_history_key("게이밍 헤드셋", "33333333"), item("게이밍 헤드셋", "33333333", 10, days_ago(31))},
        {rank_history_key("게이밍-헤드셋", "33333333"), item("게이밍-헤드셋", "33333333", 20, days_ago(1))},
    });
    RankHistory history;
    history.initialize_rank_history({});
    // The stale entry was not loaded, so the strict key is absent and the loose table answers.
    EXPECT_EQ(history.history_rank_for(row_of("게이밍 헤드셋", "33333333")), 20);

    // With the stale entry in the table (as one found during the run would be), no answer.
    RankHistory stale;
    stale.initialize_rank_history({});
    // Noting a result puts it in the table whatever its age, which loading would not do. The age
    // is checked again at lookup, and a strict entry that is too old ends the search instead of
    // passing on to the loose table.
    stale.note_rank_history(found("게이밍 헤드셋", "33333333", 10, days_ago(31)));
    EXPECT_EQ(stale.history_rank_for(row_of("게이밍 헤드셋", "33333333")), std::nullopt);
}

TEST_F(RankHistoryTest, EveryFoundRowRewritesTheFileWholeAndNothingElseDoes) {
    RankHistory history;
    history.initialize_rank_history({});
    // Starting with nothing to store creates no file, so the checks below can tell by its
    // existence whether a result was written.
    EXPECT_FALSE(fs::exists(settings().RANK_HISTORY_FILE));
    Result missing = found("마우스", "11111111", 3, days_ago(0));
    missing.status = status_incomplete_basic(12);
    history.note_rank_history(missing);
    EXPECT_FALSE(fs::exists(settings().RANK_HISTORY_FILE));

    // The second keyword differs only by a trailing blank and has the same strict key, so it
    // replaces rank 3 with 5. The third shares the MID but not the keyword and gets an entry of
    // its own: two items from three calls.
    history.note_rank_history(found("마우스", "11111111", 3, days_ago(0)));
    history.note_rank_history(found("마우스 ", "11111111", 5, days_ago(0)));
    history.note_rank_history(found("키보드", "11111111", 8, days_ago(0)));
    const nlohmann::ordered_json saved = read_history();
    ASSERT_EQ(saved["items"].size(), 2U);
    EXPECT_EQ(saved["items"][rank_history_key("마우스", "11111111")]["rank"], 5);
    EXPECT_EQ(history.entries_for_mid("11111111").size(), 2U);
    // The save goes through a file of the same name ending in .tmp. Nothing of it may be left once
    // the history is in place.
    fs::path temporary = settings().RANK_HISTORY_FILE;
    temporary.replace_extension(".tmp");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(RankHistoryTest, AFailedSaveWarnsAndLeavesThePreviousFile) {
    RankHistory history;
    history.initialize_rank_history({});
    history.note_rank_history(found("마우스", "11111111", 3, days_ago(0)));
    // A folder where the temporary file would go makes the write fail.
    fs::path temporary = settings().RANK_HISTORY_FILE;
    temporary.replace_extension(".tmp");
    // The entry inside keeps the folder from being empty, so it cannot simply be removed or
    // replaced by a file of that name.
    fs::create_directories(temporary / "blocker");
    LogCapture capture;
    history.note_rank_history(found("키보드", "22222222", 4, days_ago(0)));
    EXPECT_TRUE(capture.contains("경고: 이전 순위 기록 저장 실패: "));
    // The first entry is still readable after the failure: the history file is touched only when
    // the temporary one has been written, so a failed save loses the new entry on disk and nothing
    // older.
    EXPECT_EQ(read_history()["items"].size(), 1U);
}

TEST(RankHistoryStats, CountsEachTasksJumpAndOutcomeOnce) {
    RankHistory history;
    const InputRow first = row_of("a", "11111111", 2);
    history.note_history_hint_jump(first);
    // A repeated jump of the same task must not count, so the summary below reports one.
    history.note_history_hint_jump(first);
    // The arguments after the row are the page where the target was found, the hinted page,
    // whether the jump was made and whether the target was found. Found on page 3 with hint 3 is a
    // hit.
    history.note_history_hint_outcome(first, 3, 3, true, true);
    history.note_history_hint_outcome(first, 4, 3, true, true);  // counted already
    // Found on page 1 before any jump was made, which counts as an early find and says nothing
    // against the hint.
    history.note_history_hint_outcome(row_of("b", "1", 3), 1, 3, false, true);
    history.note_history_hint_outcome(row_of("c", "1", 4), 2, 3, true, true);
    // Found, but on an unknown page: this counts as found on another page, like the row above it,
    // which makes the total of two.
    history.note_history_hint_outcome(row_of("d", "1", 5), std::nullopt, 3, true, true);
    // Differs from the row above only in the last argument. Not found at all after a jump is the
    // one miss in the summary.
    history.note_history_hint_outcome(row_of("e", "1", 6), std::nullopt, 3, true, false);
    history.note_history_hint_outcome(row_of("f", "1", 7), 2, 3, false, true);             // counts nothing
    history.note_history_hint_outcome(row_of("g", "1", 8), 1, std::nullopt, false, true);  // no hint
    EXPECT_EQ(
        history.history_hint_summary_text(),
        "조회 0건 / 기록매칭 0건 / 페이지점프 1건 / 예상페이지 적중 1건 / 다른페이지 발견 2건 / 1페이지 "
        "선발견 1건 / 끝까지 미발견 1건");
    LogCapture capture;
    history.print_history_hint_summary();
    EXPECT_TRUE(capture.contains("[이전순위집계] 조회 0건"));
    // The reset also forgets which tasks were counted; otherwise the jump of the first row below
    // would be ignored as a repeat.
    history.reset_history_hint_stats();
    EXPECT_EQ(history.stats().jump_executed, 0);
    history.note_history_hint_jump(first);
    EXPECT_EQ(history.stats().jump_executed, 1);
}

TEST(RankHistoryTimes, ReadsTheThreeStampFormsFromTheFirstNineteenCharacters) {
    EXPECT_TRUE(detail::parse_history_time("2025-03-04 09:05:07").has_value());
    // Outer blanks are removed first, then 19 characters are kept, which reach exactly to the
    // seconds. The fraction and the zone offset are cut off, so the offset does not shift the
    // time.
    EXPECT_TRUE(detail::parse_history_time(" 2025-03-04T09:05:07.123+09:00 ").has_value());
    EXPECT_TRUE(detail::parse_history_time("2025-03-04").has_value());
    // A date alone means midnight at its start.
    EXPECT_EQ(*detail::parse_history_time("2025-03-04"), *detail::parse_history_time("2025-03-04 00:00:00"));
    // Impossible months and hours, other separators and plain words give no time instead of a
    // guessed one. The loader treats such entries as undated and keeps them.
    for (const char* bad : {"", "어제", "2025-13-04", "2025/03/04", "2025-03-04 25:00:00"}) {
        EXPECT_FALSE(detail::parse_history_time(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tallyo::engine

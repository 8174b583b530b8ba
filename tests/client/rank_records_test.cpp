/*
 * Checks how the ranks of one run are remembered for the next and shown as a change. Result rows
 * go in through record_run under a run id, land in a JSON file and come back through previous,
 * which leaves out the run that is asking. Tests that touch the disk work in their own temporary
 * folder, so no state passes between them, and they open the file with a second RankRecords to
 * show that the data was really written. The last test uses no file and picks failed rows out of
 * table contents.
 */
#include "client/rank_records.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "client/client_text.h"

namespace tallyo::client {
namespace {

// Source row 0 and an empty match text are enough here, because previous looks a record up by
// keyword, MID and run id.
ResultRow row(const std::string& keyword, const std::string& mid, const std::string& rank,
              const std::string& status) {
    return {0, keyword, mid, rank, status, "40", "2026-12-18 10:00:00", ""};
}

TEST(ClientRankRecords, ChangeTexts) {
    struct Case {
        int current;
        bool completed;
        std::optional<int> previous;  // nullopt: never checked
        std::string expected;
    };
    // The arrow gives the direction and the number the distance: 8 to 5 is a gain of 3, 8 to 20 a
    // loss of 12. Rank 0 means not found and must stay out of the subtraction, or 0 to 5 would
    // read as a loss of 5 instead of a new entry.
    const Case cases[] = {
        {5, true, 8, "▲3"},   {20, true, 8, "▼12"},
        {8, true, 8, "-"},    {5, true, std::nullopt, "신규"},
        {5, true, 0, "신규"},  // not within the range before
        {0, true, 8, "-"},     // not within the range now
        {0, false, 8, "-"},   {0, false, std::nullopt, "-"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.expected);
        // A record is built even for a product never checked, but then a null pointer is passed
        // instead, so the 0 from value_or is not mistaken for a search that found nothing.
        const RankRecord previous{"run-a", item.previous.value_or(0), ""};
        EXPECT_EQ(rank_change_text(item.current, item.completed, item.previous ? &previous : nullptr),
                  item.expected);
    }
}

TEST(ClientRankRecords, RecordsPersistPerKeywordAndMid) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = utf8_to_path(dir.path().toStdString()) / "rank_records.json";
    {
        // The inner scope ends this object before the file is opened again, so the checks below
        // can be met only from disk.
        RankRecords records(path);
        records.record_run(
            "run-1", {row("신발", "111", "12", "발견"), row("신발", "222", "", "1~400위 내 미발견"),
                      row("가방", "333", "", "1~400위 조회 불완전"), row("모자", "444", "", "브라우저종료")});
    }
    RankRecords records(path);
    // A missing record is a null pointer, so this must stop the test before the next line
    // dereferences it.
    ASSERT_NE(records.previous("신발", "111", "run-2"), nullptr);
    EXPECT_EQ(records.previous("신발", "111", "run-2")->rank, 12);
    ASSERT_NE(records.previous("신발", "222", "run-2"), nullptr);
    // An empty rank with a not-found status is still a measurement and is stored as 0, unlike the
    // two rows below, which leave no record.
    EXPECT_EQ(records.previous("신발", "222", "run-2")->rank, 0);
    // Incomplete and failed rows are no measurement.
    EXPECT_EQ(records.previous("가방", "333", "run-2"), nullptr);
    EXPECT_EQ(records.previous("모자", "444", "run-2"), nullptr);
    // The run itself is never its own previous result.
    EXPECT_EQ(records.previous("신발", "111", "run-1"), nullptr);

    records.record_run("run-2", {row("신발", "111", "4", "발견")});
    // Asking as run-2 skips the 4 just stored and falls back to run-1's 12; asking as run-3 gives
    // the 4.
    EXPECT_EQ(records.previous("신발", "111", "run-2")->rank, 12);
    EXPECT_EQ(records.previous("신발", "111", "run-3")->rank, 4);

    // A product listed twice in one run keeps one record of that run.
    records.record_run("run-3", {row("신발", "111", "9", "발견"), row("신발", "111", "7", "발견")});
    EXPECT_EQ(records.previous("신발", "111", "run-3")->rank, 4);
    // The later of the two rows wins, so 7 replaces 9.
    EXPECT_EQ(records.previous("신발", "111", "run-4")->rank, 7);
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(path_to_utf8(entry.path().filename()));
    }
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

// A file the window cannot use is kept beside under another name (with a line saying so) and the
// window starts; what could be read stays, what could not is never overwritten.
TEST(ClientRankRecords, DamagedFileIsSetAsideAndTheReadableRecordsStay) {
    struct Case {
        const char* content;
        bool keeps_good_record;
    };
    // A sound product that replaces the GOOD placeholder below, to show that one bad neighbour
    // does not cost the readable records.
    const std::string good =
        R"({"keyword": "g", "mid": "9", "records": [{"run_id": "r0", "rank": 5, "checked_at": "t"}]})";
    const Case cases[] = {
        {"{not json", false},
        {"[1, 2]", false},
        {"null", false},
        {R"({"products": 3})", false},
        {R"({"products": [{"keyword": 1}, 7]})", false},
        {R"({"products": [{"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": "x"}]}]})", false},
        // Once an uncaught exception at every start.
        {R"({"products": [GOOD, {"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": 2, "checked_at": 17}]}]})",
         true},
        {R"({"products": [GOOD, {"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": 2, "checked_at": null}]}]})",
         true},
        {R"({"products": [GOOD, {"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": 2}]}]})",
         true},
    };
    for (const Case& c : cases) {
        std::string content = c.content;
        if (const size_t at = content.find("GOOD"); at != std::string::npos) {
            content.replace(at, 4, good);
        }
        SCOPED_TRACE(content);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::filesystem::path folder = utf8_to_path(dir.path().toStdString());
        const std::filesystem::path path = folder / "rank_records.json";
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before RankRecords reads it.
        std::ofstream(path) << content;
        RankRecords records(path);
        const std::vector<std::string> names = entries(folder);
        // One entry means the damaged file was renamed rather than copied, and that loading alone
        // writes no new file.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("rank_records.json.damaged-")) << names[0];
        std::ifstream aside(folder / names[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), content);
        // The run id "other" matches no stored run, so a null here means the record was dropped,
        // not hidden as the asking run's own.
        EXPECT_EQ(records.previous("a", "1", "other"), nullptr);
        EXPECT_EQ(records.previous("g", "9", "other") != nullptr, c.keeps_good_record);

        records.record_run("run-1", {row("a", "1", "3", "발견")});
        // Reading the new file back shows that the rescued product was saved along with the new
        // one, not just held in memory.
        const RankRecords again(path);
        EXPECT_EQ(again.previous("a", "1", "other")->rank, 3);
        EXPECT_EQ(again.previous("g", "9", "other") != nullptr, c.keeps_good_record);
        EXPECT_EQ(entries(folder).size(), 2u);  // the set-aside file stays
    }
}

// A missing file and a sound one are no damage: nothing is moved.
TEST(ClientRankRecords, SoundOrMissingFileIsLeftInPlace) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = utf8_to_path(dir.path().toStdString());
    const std::filesystem::path path = folder / "rank_records.json";
    RankRecords(path).record_run("run-1", {row("a", "1", "3", "발견")});
    const RankRecords reread(path);
    EXPECT_EQ(reread.previous("a", "1", "other")->rank, 3);
    // Comparing the whole listing also catches a leftover temporary file.
    EXPECT_EQ(entries(folder), std::vector<std::string>{"rank_records.json"});
}

TEST(ClientRankRecords, FailedRowsAreNeitherFoundNorNotFound) {
    TableContents contents;
    const RowTag tags[] = {RowTag::Found, RowTag::Error, RowTag::NotFound, RowTag::None, RowTag::Error};
    for (size_t index = 0; index < std::size(tags); ++index) {
        TableRow table_row;
        table_row.source_row = static_cast<int>(index) + 2;
        table_row.tag = tags[index];
        contents.rows.push_back(table_row);
    }
    // Source rows start at 2, so the errors at index 1 and 4 are rows 3 and 6. Not-found and
    // untagged rows stay out.
    EXPECT_EQ(failed_source_rows(contents), (std::vector<int>{3, 6}));
}

}  // namespace
}  // namespace tallyo::client

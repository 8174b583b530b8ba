#include "client/rank_records.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include "client/client_text.h"

namespace tallyo::client {
namespace {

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
    const Case cases[] = {
        {5, true, 8, "▲3"},   {20, true, 8, "▼12"},
        {8, true, 8, "-"},    {5, true, std::nullopt, "신규"},
        {5, true, 0, "신규"},  // not within the range before
        {0, true, 8, "-"},     // not within the range now
        {0, false, 8, "-"},   {0, false, std::nullopt, "-"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.expected);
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
        RankRecords records(path);
        records.record_run(
            "run-1", {row("신발", "111", "12", "발견"), row("신발", "222", "", "1~400위 내 미발견"),
                      row("가방", "333", "", "1~400위 조회 불완전"), row("모자", "444", "", "브라우저종료")});
    }
    RankRecords records(path);
    ASSERT_NE(records.previous("신발", "111", "run-2"), nullptr);
    EXPECT_EQ(records.previous("신발", "111", "run-2")->rank, 12);
    ASSERT_NE(records.previous("신발", "222", "run-2"), nullptr);
    EXPECT_EQ(records.previous("신발", "222", "run-2")->rank, 0);
    // Incomplete and failed rows are no measurement.
    EXPECT_EQ(records.previous("가방", "333", "run-2"), nullptr);
    EXPECT_EQ(records.previous("모자", "444", "run-2"), nullptr);
    // The run itself is never its own previous result.
    EXPECT_EQ(records.previous("신발", "111", "run-1"), nullptr);

    records.record_run("run-2", {row("신발", "111", "4", "발견")});
    EXPECT_EQ(records.previous("신발", "111", "run-2")->rank, 12);
    EXPECT_EQ(records.previous("신발", "111", "run-3")->rank, 4);

    // A product listed twice in one run keeps one record of that run.
    records.record_run("run-3", {row("신발", "111", "9", "발견"), row("신발", "111", "7", "발견")});
    EXPECT_EQ(records.previous("신발", "111", "run-3")->rank, 4);
    EXPECT_EQ(records.previous("신발", "111", "run-4")->rank, 7);
}

TEST(ClientRankRecords, DamagedFileStartsEmptyAndIsReplaced) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = utf8_to_path(dir.path().toStdString()) / "rank_records.json";
    for (const char* content :
         {"{not json", "[1, 2]", R"({"products": [{"keyword": 1}, 7]})",
          R"({"products": [{"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": "x"}]}]})"}) {
        SCOPED_TRACE(content);
        std::ofstream(path) << content;
        RankRecords records(path);
        EXPECT_EQ(records.previous("a", "1", "other"), nullptr);
        records.record_run("run-1", {row("a", "1", "3", "발견")});
        EXPECT_EQ(RankRecords(path).previous("a", "1", "other")->rank, 3);
    }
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
    EXPECT_EQ(failed_source_rows(contents), (std::vector<int>{3, 6}));
}

}  // namespace
}  // namespace tallyo::client

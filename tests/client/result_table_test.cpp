#include "client/result_table.h"

#include <gtest/gtest.h>

namespace tallyo::client {
namespace {

InputItem item(int row, const std::string& keyword) {
    return {row, "몰", keyword, std::to_string(row), "", {}};
}

ResultRow result(const std::string& keyword, const std::string& rank, const std::string& status,
                 const std::string& match = "") {
    return {keyword, rank, status, "40", "2025-03-04 09:05:07", match};
}

TEST(ClientResultTable, ItemsShowTheLastResultOfTheirKeyword) {
    const std::vector<InputItem> items = {item(2, "신발"), item(4, "가방"), item(7, "신발"), item(9, "모자")};
    const std::vector<ResultRow> results = {
        result("신발", "-", "1~400위 내 미발견"),
        result("가방", "-", "1~400위 조회 불완전"),
        result("신발", "12", "발견", "신발 | 운동화"),
    };
    const TableContents contents = table_contents(items, results, false);
    ASSERT_EQ(contents.rows.size(), 4u);
    for (const size_t index : {0u, 2u}) {
        const TableRow& row = contents.rows[index];
        EXPECT_EQ(row.rank, "12");
        EXPECT_EQ(row.status, "발견");
        EXPECT_EQ(row.match, "신발 | 운동화");
        EXPECT_EQ(row.tag, RowTag::Found);
    }
    EXPECT_EQ(contents.rows[2].source_row, 7);
    EXPECT_EQ(contents.rows[2].number, 3);
    EXPECT_EQ(contents.rows[1].tag, RowTag::Error);  // incomplete shows as a failure
    EXPECT_EQ(contents.rows[3].rank, "-");
    EXPECT_EQ(contents.rows[3].status, "대기");
    EXPECT_EQ(contents.rows[3].checked, "");
    EXPECT_EQ(contents.rows[3].tag, RowTag::None);
    EXPECT_EQ(contents.total_count, 4);
    EXPECT_EQ(contents.completed_count, 2);
    EXPECT_EQ(contents.failed_count, 1);
}

TEST(ClientResultTable, TagsAndTheFailedOnlyFilter) {
    struct Case {
        std::string rank;
        std::string status;
        RowTag tag;
        bool shown_when_failed_only;
    };
    const Case cases[] = {
        {"3", "발견", RowTag::Found, false},
        {"-", "40위 내 미발견", RowTag::NotFound, true},
        {"-", "1~400위 조회 불완전", RowTag::Error, true},
        {"-", "브라우저종료", RowTag::Error, true},
        {"-", "완료", RowTag::Error, true},
        {"-", "대기", RowTag::None, false},
    };
    std::vector<InputItem> items;
    std::vector<ResultRow> results;
    for (size_t index = 0; index < std::size(cases); ++index) {
        const std::string keyword = "키워드" + std::to_string(index);
        items.push_back(item(static_cast<int>(index) + 2, keyword));
        results.push_back(result(keyword, cases[index].rank, cases[index].status));
    }
    const TableContents all = table_contents(items, results, false);
    const TableContents failed = table_contents(items, results, true);
    ASSERT_EQ(all.rows.size(), std::size(cases));
    size_t next_failed = 0;
    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].status);
        EXPECT_EQ(all.rows[index].tag, cases[index].tag);
        const bool shown = next_failed < failed.rows.size() &&
                           failed.rows[next_failed].source_row == all.rows[index].source_row;
        EXPECT_EQ(shown, cases[index].shown_when_failed_only);
        if (shown) {
            EXPECT_EQ(failed.rows[next_failed].number, all.rows[index].number);
            ++next_failed;
        }
    }
    EXPECT_EQ(next_failed, failed.rows.size());
    for (const TableContents* contents : {&all, &failed}) {
        EXPECT_EQ(contents->total_count, 6);
        EXPECT_EQ(contents->completed_count, 2);
        EXPECT_EQ(contents->failed_count, 3);
    }
}

}  // namespace
}  // namespace tallyo::client

/*
 * Checks how input items and run results are joined into the rows, tags and counts of the result
 * table. Each item gets one row: table_contents looks for its result by source row and product,
 * derives a tag from rank and status, and counts completed and failed rows before the failed-only
 * filter hides any. Rows held for the next run have no result at first, so add_held_rows must put
 * them into the summary before the table is built from it.
 */
#include "client/result_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/rank_records.h"

namespace tallyo::client {
namespace {

// Without a MID the row number serves as one, so items on different rows are different products
// unless a test says otherwise.
InputItem item(int row, const std::string& keyword, const std::string& mid = "") {
    return {row, "몰", keyword, mid.empty() ? std::to_string(row) : mid, "", {}};
}

// Source row 0 means the result does not know its row and can be joined by product only.
ResultRow result(const std::string& keyword, const std::string& rank, const std::string& status,
                 const std::string& match = "", int source_row = 0, const std::string& mid = "") {
    return {source_row, keyword, mid, rank, status, "40", "2025-03-04 09:05:07", match};
}

TEST(ClientResultTable, ItemsJoinTheirOwnRowsResult) {
    // Several products under one keyword, a product listed twice, a workbook changed since the run
    // (row 9 now holds another product) and a result without a source row.
    const std::vector<InputItem> items = {
        item(2, "신발", "111"), item(4, "신발", "222"),  item(5, "가방", "333"),  item(6, "가방", "333"),
        item(9, "모자", "999"), item(11, "양말", "444"), item(12, "장갑", "555"),
    };
    // A source row counts only if the product on it still agrees. MID 333 appears twice and each
    // row keeps its own result, while the result for 444 names row 9, where 999 now stands, so it
    // goes to row 11 by product. The last result has no row and reaches row 12 the same way.
    const std::vector<ResultRow> results = {
        result("신발", "12", "발견", "신발 | 운동화", 2, "111"),
        result("신발", "-", "1~400위 내 미발견", "", 4, "222"),
        result("가방", "-", "1~400위 조회 불완전", "", 5, "333"),
        result("가방", "31", "발견", "가방 | 백팩", 6, "333"),
        result("양말", "7", "발견", "양말 | 세트", 9, "444"),  // row 9 moved to row 11
        result("장갑", "-", "40위 내 미발견", "", 0, "555"),
    };
    const TableContents contents = table_contents(items, results, false);
    struct Expected {
        int source_row;
        std::string rank;
        std::string status;
        RowTag tag;
    };
    const Expected expected[] = {
        {2, "12", "발견", RowTag::Found},
        {4, "-", "1~400위 내 미발견", RowTag::NotFound},
        {5, "-", "1~400위 조회 불완전", RowTag::Error},
        {6, "31", "발견", RowTag::Found},
        {9, "-", "대기", RowTag::None},  // its row's result names another product
        {11, "7", "발견", RowTag::Found},
        {12, "-", "40위 내 미발견", RowTag::NotFound},
    };
    ASSERT_EQ(contents.rows.size(), std::size(expected));
    for (size_t index = 0; index < std::size(expected); ++index) {
        SCOPED_TRACE(expected[index].source_row);
        const TableRow& row = contents.rows[index];
        EXPECT_EQ(row.source_row, expected[index].source_row);
        // The number is the position in the list counted from 1, not the workbook row: source row
        // 9 is number 5.
        EXPECT_EQ(row.number, static_cast<int>(index) + 1);
        EXPECT_EQ(row.rank, expected[index].rank);
        EXPECT_EQ(row.status, expected[index].status);
        EXPECT_EQ(row.tag, expected[index].tag);
    }
    EXPECT_EQ(contents.rows[0].match, "신발 | 운동화");
    // A waiting row shows no check time, so the time of the result that named row 9 must not leak
    // into it.
    EXPECT_EQ(contents.rows[4].checked, "");
    EXPECT_EQ(contents.total_count, 7);
    // Completed means measured: three found rows (2, 6, 11) and two not found (4, 12). Row 5 is
    // the one failure, and waiting row 9 is in neither count, so the two need not add up to the
    // total.
    EXPECT_EQ(contents.completed_count, 5);
    EXPECT_EQ(contents.failed_count, 1);
}

TEST(ClientResultTable, WithoutSourceRowsTheLastResultOfTheProductWins) {
    const std::vector<InputItem> items = {item(2, "신발", "111"), item(3, "신발", "222")};
    // Both results fit the same product and neither has a row, so their order decides: the later
    // rank 5 replaces the incomplete attempt.
    const std::vector<ResultRow> results = {
        result("신발", "-", "1~400위 조회 불완전", "", 0, "111"),
        result("신발", "5", "발견", "", 0, "111"),
    };
    const TableContents contents = table_contents(items, results, false);
    ASSERT_EQ(contents.rows.size(), 2u);
    EXPECT_EQ(contents.rows[0].rank, "5");
    EXPECT_EQ(contents.rows[1].rank, "-");  // the same keyword, another MID: no result
    EXPECT_EQ(contents.rows[1].status, "대기");
}

TEST(ClientResultTable, TagsAndTheFailedOnlyFilter) {
    struct Case {
        std::string rank;
        std::string status;
        RowTag tag;
        bool shown_when_failed_only;
    };
    // The filter is wider than the failed count: it also shows not-found rows, though these count
    // as completed. A status of "완료" without a rank is tagged as an error, since it gives no
    // position to show.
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
        // The item's default MID is its row number, the same index + 2 that is given to the result
        // below, so each pair joins by row and by product.
        items.push_back(item(static_cast<int>(index) + 2, keyword));
        results.push_back(result(keyword, cases[index].rank, cases[index].status, "",
                                 static_cast<int>(index) + 2, std::to_string(index + 2)));
    }
    const TableContents all = table_contents(items, results, false);
    const TableContents failed = table_contents(items, results, true);
    ASSERT_EQ(all.rows.size(), std::size(cases));
    // A cursor into the filtered rows moves on only when the current full row is the next one
    // shown. This also checks the order, and an extra or misplaced row leaves the cursor short of
    // the end.
    size_t next_failed = 0;
    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].status);
        EXPECT_EQ(all.rows[index].tag, cases[index].tag);
        const bool shown = next_failed < failed.rows.size() &&
                           failed.rows[next_failed].source_row == all.rows[index].source_row;
        EXPECT_EQ(shown, cases[index].shown_when_failed_only);
        if (shown) {
            // Filtering does not renumber: the first row shown here is still number 2.
            EXPECT_EQ(failed.rows[next_failed].number, all.rows[index].number);
            ++next_failed;
        }
    }
    EXPECT_EQ(next_failed, failed.rows.size());
    for (const TableContents* contents : {&all, &failed}) {
        // The counts cover all items whichever rows are shown: 2 completed, 3 failed and 1 waiting
        // make 6.
        EXPECT_EQ(contents->total_count, 6);
        EXPECT_EQ(contents->completed_count, 2);
        EXPECT_EQ(contents->failed_count, 3);
    }
}

// Rows the worker held for the next run have no result row: they show as held, count as failed and
// are what "실패만 다시" picks, wherever the knowledge of them came from.
TEST(ClientResultTable, HeldRowsShowAsRetriedNextRunAndCountAsFailed) {
    const std::vector<InputItem> items = {item(2, "신발", "111"), item(3, "가방", "222"),
                                          item(4, "모자", "333"), item(5, "모자", "444"),
                                          item(6, "양말", "555")};
    // Rows 2 to 5 ran; row 6 did not. Rows 2 and 3 have results.
    const std::vector<InputItem> run(items.begin(), items.begin() + 4);
    const std::vector<ResultRow> results = {result("신발", "12", "발견", "", 2, "111"),
                                            result("가방", "-", "1~400위 내 미발견", "", 3, "222")};
    struct Case {
        const char* name;
        HeldRows held;
        std::vector<int> held_rows;
        int named;  // of those, the ones the worker's lines named (a planned hold, not a gap)
    };
    // Once a run has ended, each of its rows without a result is held. Before that, only rows
    // named by product or keyword are: the keyword "모자" covers rows 4 and 5, the product with MID
    // 444 just row 5. An existing result outweighs being named.
    const Case cases[] = {
        {"the run ended", {true, {}, {}}, {4, 5}, 0},
        {"the run ended and named one", {true, {{"모자", "444"}}, {}}, {4, 5}, 1},
        {"named by product", {false, {{"모자", "444"}}, {}}, {5}, 1},
        {"named by keyword", {false, {}, {"모자"}}, {4, 5}, 2},
        {"a product that has a result is no held row", {false, {{"신발", "111"}}, {"가방"}}, {}, 0},
        {"a stopped run names none", {false, {}, {}}, {}, 0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // add_held_rows changes the summary, so each case starts from a fresh one.
        ResultSummary summary;
        summary.rows = results;
        summary.completed_count = 2;
        EXPECT_EQ(named_held_rows(summary, run, item.held), item.named);
        EXPECT_EQ(add_held_rows(summary, run, item.held), static_cast<int>(item.held_rows.size()));
        // Asked again after the rows were added, the count must stay the same: the added rows must
        // not pass for real results that make a named row no longer held.
        EXPECT_EQ(named_held_rows(summary, run, item.held), item.named);
        EXPECT_EQ(summary.incomplete_count, static_cast<int>(item.held_rows.size()));
        EXPECT_EQ(summary.completed_count, 2);

        // The table is built from the full list rather than the run, which is how row 6 comes to
        // be shown as waiting.
        const TableContents contents = table_contents(items, summary.rows, false);
        ASSERT_EQ(contents.rows.size(), items.size());
        for (const TableRow& row : contents.rows) {
            const bool held = std::find(item.held_rows.begin(), item.held_rows.end(), row.source_row) !=
                              item.held_rows.end();
            if (held) {
                EXPECT_EQ(row.status, "다음 실행 재시도") << row.source_row;
                EXPECT_EQ(row.rank, "-") << row.source_row;
                EXPECT_EQ(row.tag, RowTag::Error) << row.source_row;
            } else if (row.source_row >= 4) {
                EXPECT_EQ(row.status, "대기") << row.source_row;  // not held, or not in the run (6)
            }
        }
        EXPECT_EQ(contents.completed_count, 2);
        EXPECT_EQ(contents.failed_count, static_cast<int>(item.held_rows.size()));
        EXPECT_EQ(failed_source_rows(contents), item.held_rows);
        // The failed-only filter shows the held rows beside the not-found one.
        EXPECT_EQ(table_contents(items, summary.rows, true).rows.size(), 1 + item.held_rows.size());
    }
}

}  // namespace
}  // namespace tallyo::client

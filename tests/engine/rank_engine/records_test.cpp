/*
 * These tests cover how rows and results are identified and merged, using values built in memory.
 * A MID is first reduced to its plain digits, and that form feeds the task ids, so a result with
 * stray blanks or dashes still matches its input row. The ids decide which rows count as
 * completed. upsert_result also matches by product, and takes the row number into account when the
 * product is listed more than once.
 */
#include <gtest/gtest.h>

#include "engine/rank_engine/records.h"
#include "engine/rank_engine/settings.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

TEST(NormalizeMid, TextAndNumbers) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // An exponent is accepted only if the written digits give the whole number. "8.8010000003E+10"
    // has ten decimals and moves the point ten places, giving 88010000003. "8.8E+10" would need
    // nine invented zeros, and "E+5" would leave five decimals, so both give an empty MID.
    const Case cases[] = {
        {" 12-34 ", "1234"},
        {"8,812,345,678", "8812345678"},
        {"abc", ""},
        {"", ""},
        {"nvMid=987 ", "987"},
        {"１２３", "123"},                 // full-width digits are digits
        {"12345678901.0", "12345678901"},  // a trailing ".0" is no digit of the MID
        {"88010000008.00", "88010000008"},
        {"８８０１.０", "8801"},              // full-width point and zero too
        {"8.8010000003E+10", "88010000003"},  // exponent form whose mantissa carries every digit
        {"8.8010000003e10", "88010000003"},
        {"8.80100000030E+10", "88010000003"},  // a trailing zero of the mantissa is exact too
        {"880100000030E-1", "88010000003"},
        {"8.8E+10", ""},          // zeros the text never showed: digits lost
        {"8.8010000003E+5", ""},  // not a whole number
        {"1.5E-3", ""},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(normalize_mid(test.input), test.expected) << test.input;
    }
    // An empty MID alone does not tell why it is empty; digits_lost separates a number cut short
    // from text that had no digits.
    EXPECT_TRUE(read_mid_text("8.8E+10").digits_lost);
    EXPECT_FALSE(read_mid_text("8.8010000003E+10").digits_lost);
    EXPECT_FALSE(read_mid_text("abc").digits_lost);  // no digits is not the same as lost digits
    EXPECT_EQ(normalize_mid(12345678901.0), "12345678901");
    // A fraction is not rounded away: its digits stay and only the point goes. The whole number
    // above gains no extra zero.
    EXPECT_EQ(normalize_mid(12.5), "125");
    // The cast selects the overload for cells, where an absent cell reads as an empty MID.
    EXPECT_EQ(normalize_mid(static_cast<const xlsx::Cell*>(nullptr)), "");
    xlsx::Cell number;
    number.type = xlsx::Cell::Type::Number;
    number.number = 88123456789.0;
    EXPECT_EQ(normalize_mid(&number), "88123456789");
}

TEST(TaskIds, RowAndResultAgree) {
    const InputRow row{5, "몰", "운동화", "123", "https://x/1"};
    EXPECT_EQ(row.task_id(), "5|몰|운동화|123|https://x/1");
    // Each text differs from the row's by blanks or dashes, yet the two ids must be equal, or
    // finished work would not be recognised.
    Result result;
    result.row_number = 5;
    result.shop_name = " 몰 ";
    result.keyword = "운동화 ";
    result.mid = "1-2-3";
    result.product_url = "https://x/1 ";
    EXPECT_EQ(result_task_id(result), row.task_id());

    Result other = result;
    other.row_number = 6;
    // The result for row 6 matches no input row, so its id is left out of the completed set.
    const std::set<std::string> completed = completed_ids_from_results({row}, {result, other});
    EXPECT_EQ(completed, std::set<std::string>{row.task_id()});
}

// The shop is fixed and the product URL left unset, so products made here differ only by keyword
// and MID.
Result make_result(int row, std::string keyword, std::string mid, std::string rank) {
    Result result;
    result.row_number = row;
    result.keyword = std::move(keyword);
    result.mid = std::move(mid);
    result.rank = std::move(rank);
    result.status = std::string(STATUS_FOUND);
    result.shop_name = "shop";
    return result;
}

// Rows 5 and 9 hold the same product and give one duplicate signature. With that signature passed
// in, the row number counts as well; otherwise the second call would overwrite row 5's result.
TEST(UpsertResult, DuplicateRowsKeepTheirOwnResults) {
    const std::vector<InputRow> rows{{5, "shop", "kw", "1", ""}, {9, "shop", "kw", "1", ""}};
    const auto duplicates = duplicate_product_signatures(rows);
    ASSERT_EQ(duplicates.size(), 1u);
    std::vector<Result> results;
    upsert_result(results, make_result(5, "kw", "1", "3"), duplicates);
    upsert_result(results, make_result(9, "kw", "1", "4"), duplicates);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].row_number, 5);
    EXPECT_EQ(results[1].row_number, 9);
    // A later result for row 9 replaces only row 9's.
    upsert_result(results, make_result(9, "kw", "1", "7"), duplicates);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].rank, "3");
    EXPECT_EQ(results[1].rank, "7");
}

TEST(UpsertResult, SameProductAtAnotherRowReplacesInPlaceKeepingItsRowNumber) {
    std::vector<Result> results{make_result(2, "a", "1", "1"), make_result(5, "kw", "77", "9"),
                                make_result(3, "b", "2", "2")};
    // "7-7" reduces to 77 and matches the middle entry. Its rank is replaced, but it keeps
    // position 1 and row number 5 instead of taking 7.
    upsert_result(results, make_result(7, "kw", "7-7", "12"), {});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].row_number, 5);
    EXPECT_EQ(results[1].rank, "12");
    // No entry has this product, so the result is appended at the end.
    upsert_result(results, make_result(8, "new", "5", "1"), {});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3].row_number, 8);
}

TEST(StatusTexts, CarryTheirNumbers) {
    EXPECT_EQ(status_incomplete_basic(12), "조회 불완전 (12개)");
    EXPECT_EQ(status_not_found_extended(400), "1~400위 내 미발견");
    EXPECT_EQ(status_incomplete_extended(120), "1~120위 조회 불완전");
}

}  // namespace
}  // namespace tallyo::engine

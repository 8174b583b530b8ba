// Column letters, cell texts and the sheet model.
#include "xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tallyo::xlsx {
namespace {

// Letters act as digits 1 to 26 with no zero, so ZZ is 26*26 + 26 = 702 and AAA follows at 703.
// XFD, 24*676 + 6*26 + 4 = 16384, is the last column of an xlsx sheet.
TEST(XlsxColumns, LettersAndIndexesConvertBothWays) {
    struct Case {
        const char* letters;
        int index;
    };
    const Case cases[] = {{"A", 1},   {"Z", 26},   {"AA", 27},   {"AZ", 52},
                          {"BA", 53}, {"ZZ", 702}, {"AAA", 703}, {"XFD", 16384}};
    for (const Case& c : cases) {
        EXPECT_EQ(column_index(c.letters), c.index) << c.letters;
        EXPECT_EQ(column_letters(c.index), c.letters) << c.index;
    }
    // Lower case is accepted on reading, while column_letters gives upper case.
    EXPECT_EQ(column_index("b"), 2);
}

// Indexes start at 1, which leaves 0 free to mean "no column". The whole text must be letters, so
// "A1" is not read as A, and XFE is one past the last column.
TEST(XlsxColumns, TextThatIsNoColumnGivesZero) {
    for (const char* text : {"", "A1", "1", "XFE", "AAAA", "A-", "한"}) {
        EXPECT_EQ(column_index(text), 0) << text;
    }
    EXPECT_EQ(column_letters(0), "");
}

TEST(XlsxCell, AsTextWritesValuesAsASpreadsheetUserReadsThem) {
    struct Case {
        Cell cell;
        const char* text;
    };
    Cell error;
    error.type = Cell::Type::Error;
    error.text = "#N/A";
    // Whole numbers keep all their digits without a point or exponent, here up to 16 digits, while
    // 1e22 switches to an exponent. Negative zero loses its sign, and fractions show enough digits
    // to restore the same double, hence the long result of 0.1 + 0.2.
    const Case cases[] = {
        {Cell{}, ""},
        {Cell::from_text(" as typed "), " as typed "},
        {Cell::from_number(12345678901.0), "12345678901"},  // a MID typed as a number
        {Cell::from_number(100000000000.0), "100000000000"},
        {Cell::from_number(8812345678901234.0), "8812345678901234"},
        {Cell::from_number(-42.0), "-42"},
        {Cell::from_number(-0.0), "0"},
        {Cell::from_number(0.5), "0.5"},
        {Cell::from_number(0.1 + 0.2), "0.30000000000000004"},
        {Cell::from_number(1234.5678), "1234.5678"},
        {Cell::from_number(0.0001), "0.0001"},
        {Cell::from_number(0.0000015), "1.5e-06"},
        {Cell::from_number(1e22), "1e+22"},
        {Cell::from_boolean(true), "TRUE"},
        {Cell::from_boolean(false), "FALSE"},
        {error, "#N/A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cell.as_text(), c.text) << "expected " << c.text;
    }
}

TEST(XlsxSheet, ReportsCellsRowsAndExtent) {
    Sheet sheet;
    EXPECT_EQ(sheet.max_row(), 0);
    EXPECT_EQ(sheet.max_column(), 0);
    EXPECT_TRUE(sheet.row_numbers().empty());

    // Rows are filled out of order and cell (3, 1) twice, so the checks below show that row
    // numbers come back sorted and that a later write replaces the earlier one.
    sheet.set_cell(7, 2, Cell::from_text("b7"));
    sheet.set_cell(3, 5, Cell::from_number(1));
    sheet.set_cell(3, 1, Cell::from_text("a3"));
    sheet.set_cell(3, 1, Cell::from_text("a3 again"));

    EXPECT_EQ(sheet.row_numbers(), (std::vector<int>{3, 7}));
    EXPECT_EQ(sheet.max_row(), 7);
    // The widest row decides: row 3 reaches column 5 although row 7 ends at 2.
    EXPECT_EQ(sheet.max_column(), 5);
    ASSERT_NE(sheet.cell(3, "A"), nullptr);
    EXPECT_EQ(sheet.cell(3, "A")->text, "a3 again");
    // This compares pointers, so both ways of addressing must reach the same stored cell.
    EXPECT_EQ(sheet.cell(7, 2), sheet.cell(7, "B"));
    // A gap in a used row, an unused row and an invalid column name all give a null pointer.
    EXPECT_EQ(sheet.cell(7, 1), nullptr);
    EXPECT_EQ(sheet.cell(4, 2), nullptr);
    EXPECT_EQ(sheet.cell(3, "not a column"), nullptr);
}

}  // namespace
}  // namespace tallyo::xlsx

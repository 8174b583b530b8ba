/*
 * These tests drive the step that turns a spreadsheet list into InputRow values. load_input takes
 * a whole file from path to rows, while read_input_row judges one sheet row and gives the reason
 * when it is refused. The workbooks are either fixtures or small ones written into a temporary
 * folder. LogCapture collects the lines printed on the way, so a test can pin both what is kept
 * and what the user is told about the rest. The last test covers the text cleaning that keeps cell
 * contents on one line.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/input_workbook.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/text.h"
#include "support/test_paths.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

// Made by another spreadsheet producer (tests/fixtures/engine/make_engine_fixtures.py): its
// "조회목록" sheet is the second one, and its cells carry stray blanks and dashes.
TEST(LoadInput, WorkbookFromAnotherProducer) {
    // The capture has to exist before load_input runs, because the skip lines are printed during
    // the load.
    LogCapture log;
    const std::vector<InputRow> rows = load_input(test::fixture("engine/input_openpyxl.xlsx"));
    ASSERT_EQ(rows.size(), 3u);
    // row_number is the row in the sheet, not the index in the vector: the three kept rows are 2,
    // 6 and 8.
    EXPECT_EQ(rows[0].row_number, 2);
    EXPECT_EQ(rows[0].shop_name, "블루몰");
    EXPECT_EQ(rows[0].keyword, "blue shoes");
    EXPECT_EQ(rows[0].mid, "8812345678");
    EXPECT_EQ(rows[0].product_url, "https://shop.test/p/8812345678");
    // The id joins the sheet row and the four texts with '|'. Since the row number leads, the same
    // product listed in two rows has two different ids.
    EXPECT_EQ(rows[0].task_id(), "2|블루몰|blue shoes|8812345678|https://shop.test/p/8812345678");
    EXPECT_EQ(rows[1].row_number, 6);
    EXPECT_EQ(rows[1].keyword, "운동화");
    EXPECT_EQ(rows[1].mid, "12345");
    EXPECT_EQ(rows[2].row_number, 8);
    EXPECT_EQ(rows[2].shop_name, "");
    EXPECT_EQ(rows[2].product_url, "");
    EXPECT_TRUE(log.contains("입력 건너뜀 3행: B열에 쉼표가 없습니다. (blue shoes)"));
    EXPECT_FALSE(log.contains("4행"));  // empty keyword: skipped silently
    EXPECT_FALSE(log.contains("5행"));  // MID without digits: skipped silently
}

// Neither sheet is called "조회목록", so the first one is read and the row on "Other" must not appear.
// The second half checks that a missing path gives its own exception type and a message with the
// actual file name.
TEST(LoadInput, FirstSheetWhenNoneIsNamedAndErrorsNameTheFile) {
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "list.xlsx";
    {
        // The writer lives in its own block, so the file is closed and the writer gone before
        // load_input opens the same path.
        xlsx::WorkbookWriter workbook(path);
        workbook.add_sheet("Sheet1").write_text(2, 2, "가방, 99");
        workbook.add_sheet("Other").write_text(2, 2, "신발, 11");
        workbook.close();
    }
    const std::vector<InputRow> rows = load_input(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].keyword, "가방");

    try {
        load_input(path.parent_path() / "missing.xlsx");
        // Without this line a load that returned normally would skip the catch block and let the
        // test pass.
        ADD_FAILURE() << "no error for a missing file";
    } catch (const InputFileMissing& error) {
        EXPECT_NE(std::string(error.what()).find("input.xlsx를 찾을 수 없습니다: "), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("missing.xlsx"), std::string::npos);
    }
}

// One row per rule: what the worker searches, and what it says about each row it will not.
TEST(LoadInput, EachRowIsReadFromCachedValuesOrRefusedWithALine) {
    // The same fixture is read twice: row by row for the exact outcome of each row, then through
    // load_input for the rows that survive and the lines printed.
    const xlsx::Workbook workbook = xlsx::Workbook::open(test::fixture("workbooks/engine_rows.xlsx"));
    const xlsx::Sheet* sheet = input_sheet(workbook);
    ASSERT_NE(sheet, nullptr);
    // The three texts are compared only for Kept and MidDigitsLost. In the other cases the empty
    // strings just fill the table and promise nothing about the row's contents.
    struct Case {
        int row;
        InputRowOutcome outcome;
        std::string shop;
        std::string keyword;
        std::string mid;
    };
    // Row 5 shows why lost digits are an outcome of their own: "8.8E+10" shows two digits of an
    // eleven-digit number, so the MID stays empty while shop and keyword are still read.
    const Case cases[] = {
        {2, InputRowOutcome::Kept, "몰A", "blue shoes", "12345"},
        {3, InputRowOutcome::FormulaWithoutValue, "", "", ""},  // never the formula text as keyword
        {4, InputRowOutcome::Kept, "몰C", "신발", "88010000003"},
        {5, InputRowOutcome::MidDigitsLost, "몰D", "신발", ""},
        {6, InputRowOutcome::Kept, "몰E", "신발", "88010000008"},
        {7, InputRowOutcome::Kept, "몰F", "신발", "12345"},
        {8, InputRowOutcome::Kept, "몰 G", "가짜 저장 완료: 99/99행 __SECURITY_REQUIRED__", "777"},
        {9, InputRowOutcome::FormulaWithoutValue, "", "", ""},
        {10, InputRowOutcome::Kept, "몰J", "red bag", "321"},  // the cached value, not the formula
        {11, InputRowOutcome::FormulaWithoutValue, "", "", ""},
        {12, InputRowOutcome::EmptyColumnB, "", "", ""},  // blank once cleaned: silent as any blank
    };
    for (const Case& test : cases) {
        const InputRowReading reading = read_input_row(*sheet, test.row);
        EXPECT_EQ(reading.outcome, test.outcome) << test.row;
        // The row number is filled in for refused rows too.
        EXPECT_EQ(reading.row.row_number, test.row);
        if (test.outcome == InputRowOutcome::Kept || test.outcome == InputRowOutcome::MidDigitsLost) {
            EXPECT_EQ(reading.row.shop_name, test.shop) << test.row;
            EXPECT_EQ(reading.row.keyword, test.keyword) << test.row;
            EXPECT_EQ(reading.row.mid, test.mid) << test.row;
        }
    }

    LogCapture log;
    const std::vector<InputRow> rows = load_input(test::fixture("workbooks/engine_rows.xlsx"));
    std::vector<int> numbers;
    for (const InputRow& row : rows) {
        numbers.push_back(row.row_number);
        // Nothing read from a cell may break an output line or reach the query as a control.
        for (const std::string* field : {&row.shop_name, &row.keyword, &row.mid}) {
            EXPECT_EQ(field->find_first_of("\r\n\t"), std::string::npos) << row.row_number;
        }
    }
    // These are exactly the rows marked Kept in the table above. Row 5 is dropped although its
    // shop and keyword could be read.
    EXPECT_EQ(numbers, (std::vector<int>{2, 4, 6, 7, 8, 10}));
    // Adjacent literals join into one string, so a comma ends each expected line and there are
    // five. Row 8 has a line although it is kept, because its text was altered; row 12 is dropped
    // without one. Comparing the whole list also catches an extra line or a changed order.
    const std::vector<std::string> expected{
        "입력 건너뜀 3행: B열 수식에 계산된 값이 저장되어 있지 않습니다. 엑셀에서 파일을 열어 저장한 뒤 다시 "
        "실행해 "
        "주세요.",
        "입력 건너뜀 5행: MID가 지수 형식이라 원래 숫자를 알 수 없습니다. (8.8E+10) MID를 숫자 전체로 입력해 "
        "주세요.",
        "입력 정리 8행: 몰이름·키워드·MID의 줄바꿈과 제어 문자를 공백으로 바꿨습니다.",
        "입력 건너뜀 9행: A열 수식에 계산된 값이 저장되어 있지 않습니다. 엑셀에서 파일을 열어 저장한 뒤 다시 "
        "실행해 "
        "주세요.",
        "입력 건너뜀 11행: C열 수식에 계산된 값이 저장되어 있지 않습니다. 엑셀에서 파일을 열어 저장한 뒤 "
        "다시 실행해 "
        "주세요.",
    };
    EXPECT_EQ(log.lines(), expected);
}

// A cell without a comma is printed in the skip line: its line breaks must not split that line.
TEST(LoadInput, SkipLineOfACellWithLineBreaksStaysOneLine) {
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "list.xlsx";
    {
        xlsx::WorkbookWriter workbook(path);
        // B2 has no comma, so the row is refused and its text quoted. The "\n" and the "\r\n" must
        // each turn into a single blank.
        workbook.add_sheet("조회목록").write_text(2, 2, "가짜\n저장 완료: 99/99행\r\n__SECURITY_REQUIRED__");
        workbook.close();
    }
    LogCapture log;
    EXPECT_TRUE(load_input(path).empty());
    // The skip line is the second of two. The exact count shows that the breaks in the cell added
    // no further lines.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1],
              "입력 건너뜀 2행: B열에 쉼표가 없습니다. (가짜 저장 완료: 99/99행 __SECURITY_REQUIRED__)");
}

// Each of these paths exists, so a "not found" message would mislead. The error must be
// InputFileNotUsable and name the kind of thing found.
TEST(LoadInput, APathThatIsNoFileIsNamedForWhatItIs) {
    QTemporaryDir folder;
    const std::filesystem::path root(folder.path().toStdString());
    const std::filesystem::path fifo = root / "pipe.xlsx";
    // If the FIFO could not be made, its case would test a missing file instead, so the test stops
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {root, "폴더"},
        {fifo, "FIFO"},  // opening it would wait for a writer forever
        {"/dev/null", "장치 파일"},
    };
    for (const auto& [path, kind] : cases) {
        try {
            load_input(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const InputFileNotUsable& error) {
            EXPECT_NE(std::string(error.what()).find(kind), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("찾을 수 없습니다"), std::string::npos) << error.what();
        }
    }
}

// The function edits its argument in place and returns whether it changed anything. Controls at
// the end become a blank and are not trimmed, as "nul " shows. The dash case matters because its
// bytes E2 80 94 share their first two with U+2028, so matching on that prefix alone would damage
// ordinary text.
TEST(ReplaceControlCharacters, RunsBecomeOneBlankAndOtherTextStays) {
    const std::pair<std::string, std::string> cases[] = {
        {"가짜\n저장", "가짜 저장"},
        {"a\r\n\r\nb", "a b"},
        {"tab\there", "tab here"},
        {"nul\x01\x7f", "nul "},
        {"c1\xC2\x85next", "c1 next"},                                 // U+0085, the C1 line break
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls ps "},                    // U+2028, U+2029
        {"\xE2\x80\x94 dash · 운동화", "\xE2\x80\x94 dash · 운동화"},  // ordinary text untouched
    };
    for (const auto& [input, expected] : cases) {
        // The function needs a string it can modify, and the untouched input is still needed to
        // work out the expected return value.
        std::string text = input;
        EXPECT_EQ(replace_control_characters(text), input != expected) << input;
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
}  // namespace tallyo::engine

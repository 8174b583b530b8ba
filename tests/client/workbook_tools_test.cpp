/*
 * Checks the workbook functions of the client by writing small xlsx files into a temporary folder,
 * calling one function and reading the outcome back. Input lists are loaded into items, chosen
 * rows are copied into a run's input, typed entries are written as a new list, and result files
 * are summarised. Where the worker's engine reads the same file, its own loader is run beside the
 * client's, because both have to agree on which rows count and under which row number. The write
 * tests also list the folder afterwards, so a leftover temporary file fails them.
 */
#include "client/workbook_tools.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "engine/rank_engine/input_workbook.h"

namespace tallyo::client {
namespace {

using test::formula;
using test::number;
using test::Rows;
using test::text;

// Goes through UTF-8 so that a temporary folder with non-ASCII characters in its name still gives
// the right path.
std::filesystem::path temp_path(const QTemporaryDir& dir) {
    return utf8_to_path(dir.path().toStdString());
}

// Compares a cell read back with the one written. An empty cell may come back as missing or as
// empty, since both mean the same in a sheet; a formula without a value is not empty in this sense
// and has to be there. The ASSERT leaves only this helper, so the caller goes on with the next
// cell.
void expect_same_cell(const xlsx::Cell* actual, const xlsx::Cell& expected, const std::string& where) {
    SCOPED_TRACE(where);
    if (expected.is_empty() && !expected.formula) {
        EXPECT_TRUE(actual == nullptr || actual->is_empty());
        return;
    }
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(actual->type, expected.type);
    EXPECT_EQ(actual->text, expected.text);
    EXPECT_EQ(actual->number, expected.number);
    EXPECT_EQ(actual->formula, expected.formula);
}

// The MID is whatever ASCII digits remain, in their order: leading zeros stay ("MID: 0012" gives
// "0012"), full-width digits are dropped, and input without digits gives an empty text, not an
// error.
TEST(ClientWorkbookTools, NormalizeMidKeepsDigitsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"12-345 678", "12345678"},      {" 12-34 ", "1234"},   {"abc", ""},    {"", ""},
        {"8,812,345,678", "8812345678"}, {"MID: 0012", "0012"}, {"１２３", ""},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(normalize_mid(item.input), item.expected) << item.input;
    }
    struct CellCase {
        xlsx::Cell cell;
        std::string expected;
    };
    // A numeric cell has to be turned into text without fraction or exponent before the digits are
    // picked: "42.0" would otherwise become "420".
    const CellCase cell_cases[] = {
        {number(12345678901.0), "12345678901"},
        {number(42.0), "42"},
        {text("12-34"), "1234"},
        {xlsx::Cell{}, ""},
    };
    for (const CellCase& item : cell_cases) {
        EXPECT_EQ(normalize_mid(item.cell), item.expected) << item.cell.as_text();
    }
}

// Column B is split at its first comma, so the commas inside "8,812,345,678" belong to the MID. A
// row is an item only if both a keyword and at least one digit are left, which is why ",12345" and
// "키워드,abc" give none.
TEST(ClientWorkbookTools, LoadInputItemsSplitsColumnB) {
    struct Case {
        xlsx::Cell column_b;
        std::optional<std::pair<std::string, std::string>> expected;  // keyword, MID; nullopt: no item
    };
    const std::vector<Case> cases = {
        {text("키워드 A, 12-345 678"), std::pair{"키워드 A", "12345678"}},
        {text("blue shoes, 8,812,345,678"), std::pair{"blue shoes", "8812345678"}},
        {text("  양말 ,  77 "), std::pair{"양말", "77"}},
        // Line breaks in a cell (Alt+Enter) become blanks, as the worker reads them.
        {text("가짜\n저장 완료: 99/99행,123"), std::pair{"가짜 저장 완료: 99/99행", "123"}},
        {text("키워드,abc"), std::nullopt},
        {text("키워드"), std::nullopt},
        {text(",12345"), std::nullopt},
        {text(" , "), std::nullopt},
        {number(12345), std::nullopt},
        {xlsx::Cell{}, std::nullopt},
    };
    Rows rows{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}}};
    for (size_t index = 0; index < cases.size(); ++index) {
        // Case 0 goes to row 2, below the header. The blanks around shop name and URL are there to
        // show that the item's fields are trimmed while its raw values are not.
        rows[static_cast<int>(index) + 2] = {text(" 몰 " + std::to_string(index)), cases[index].column_b,
                                             text(" https://shop.example/" + std::to_string(index) + " ")};
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = temp_path(dir) / "input.xlsx";
    test::write_workbook(path, {{"조회목록", rows}});

    const InputWorkbook workbook = load_input_items(path);
    EXPECT_EQ(workbook.sheet_title, "조회목록");
    ASSERT_EQ(workbook.header.size(), 3u);
    EXPECT_EQ(workbook.header[1].text, "키워드,MID");

    // Points at the next item not yet matched. A case counts as listed only if that item carries
    // the case's row number, so skipped rows, wrong order and extra items all show up.
    size_t next = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].column_b.as_text());
        const int row = static_cast<int>(index) + 2;
        const bool listed = next < workbook.items.size() && workbook.items[next].source_row == row;
        ASSERT_EQ(listed, cases[index].expected.has_value());
        if (!listed) {
            continue;
        }
        const InputItem& item = workbook.items[next++];
        EXPECT_EQ(item.keyword, cases[index].expected->first);
        EXPECT_EQ(item.mid, cases[index].expected->second);
        EXPECT_EQ(item.shop_name, "몰 " + std::to_string(index));
        EXPECT_EQ(item.product_url, "https://shop.example/" + std::to_string(index));
        ASSERT_EQ(item.values.size(), 3u);
        EXPECT_EQ(item.values[0].text, " 몰 " + std::to_string(index));  // values as read, untrimmed
    }
    // Catches items beyond the last expected one, which the loop alone would not notice.
    EXPECT_EQ(next, workbook.items.size());
}

// Covers which sheet is read and what a formula cell counts as. The sheet "조회목록" is taken wherever
// it stands, and without one of that name the first sheet is. A formula is read by the value
// cached in the file, as nothing here calculates it.
TEST(ClientWorkbookTools, LoadInputItemsPicksTheSheetAndReadsFormulaValues) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Rows other{{2, {text("다른"), text("무시,1")}}};
    // Row 5 has a formula but no cached value, so four data rows give three items.
    const Rows list{
        {1, {text("몰")}},
        {2, {text("몰A"), text("신발,100"), formula("HYPERLINK(\"https://a.example/1\")", text("링크"))}},
        {3, {formula("\"몰\"&\"B\"", text("몰B")), text("가방,200")}},
        {4, {text("몰C"), formula("CONCATENATE(\"blue shoes\",\",\",\"12345\")", text("blue shoes,12345"))}},
        {5, {text("몰D"), formula("CONCATENATE(\"red hat\",\",\",\"777\")")}},  // no cached value
    };

    const std::filesystem::path named = temp_path(dir) / "named.xlsx";
    // The named sheet is put second, so taking simply the first sheet would return the row of "메모"
    // instead.
    test::write_workbook(named, {{"메모", other}, {"조회목록", list}});
    const InputWorkbook from_named = load_input_items(named);
    EXPECT_EQ(from_named.sheet_title, "조회목록");
    ASSERT_EQ(from_named.items.size(), 3u);
    // The cached text of the HYPERLINK formula, not the address inside it.
    EXPECT_EQ(from_named.items[0].product_url, "링크");
    EXPECT_EQ(from_named.items[1].shop_name, "몰B");
    EXPECT_EQ(from_named.items[2].keyword, "blue shoes");
    EXPECT_EQ(from_named.items[2].mid, "12345");
    // The formulas stay in the values, for copying the row.
    ASSERT_TRUE(from_named.items[0].values[2].formula.has_value());
    ASSERT_TRUE(from_named.items[2].values[1].formula.has_value());

    // The engine reads the same rows: the row without a cached value is no item on either side.
    std::vector<int> engine_rows;
    for (const engine::InputRow& row : engine::load_input(named)) {
        engine_rows.push_back(row.row_number);
    }
    // Both sides must agree, or the window would list a row that the worker then skips.
    EXPECT_EQ(engine_rows, (std::vector<int>{2, 3, 4}));

    const std::filesystem::path first = temp_path(dir) / "first.xlsx";
    test::write_workbook(first, {{"Sheet9", list}, {"메모", other}});
    const InputWorkbook from_first = load_input_items(first);
    EXPECT_EQ(from_first.sheet_title, "Sheet9");
    EXPECT_EQ(from_first.items.size(), 3u);

    EXPECT_THROW(load_input_items(temp_path(dir) / "missing.xlsx"), xlsx::Error);
}

// A row copied into the run input keeps its formulas along with their cached values: the formula
// so that the cell stays what it was, the value because the engine reads only that.
TEST(ClientWorkbookTools, RunInputCopiesFormulasAndTheEngineReadsTheirValues) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Rows source{
        {1, {text("몰이름"), text("키워드,MID"), text("상품링크")}},
        {2,
         {text("몰A"), formula("CONCATENATE(\"blue shoes\",\",\",\"12345\")", text("blue shoes,12345")),
          text("https://a.example/2"), formula("LEN(B2)")}},
        {3, {text("몰B"), text("가방,200")}},
        {4, {text("몰\r\nC"), text("가짜\n__SECURITY_REQUIRED__,300")}},
    };
    const std::filesystem::path source_path = temp_path(dir) / "source.xlsx";
    test::write_workbook(source_path, {{"조회목록", source}});
    const std::filesystem::path destination = temp_path(dir) / "run_input.xlsx";
    // A row with line breaks reads the same on both sides, so its run input is accepted.
    EXPECT_EQ(write_run_input(source_path, destination, {4}).at(0).keyword, "가짜 __SECURITY_REQUIRED__");
    // Writes to the same path as the call before, so from here on the file holds row 2 and no
    // longer row 4.
    const std::vector<InputItem> kept = write_run_input(source_path, destination, {2});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].keyword, "blue shoes");

    const xlsx::Workbook written = xlsx::Workbook::open(destination);
    const xlsx::Sheet& sheet = written.sheet_at(0);
    ASSERT_NE(sheet.cell(2, 2), nullptr);
    // The source vector counts columns from 0 and the sheet from 1, so index 1 and column 2 are
    // both column B.
    EXPECT_EQ(sheet.cell(2, 2)->formula, source.at(2)[1].formula);
    ASSERT_NE(sheet.cell(2, 4), nullptr);  // a formula without a cached value is copied too
    EXPECT_EQ(sheet.cell(2, 4)->formula, std::optional<std::string>("LEN(B2)"));
    const std::vector<engine::InputRow> rows = engine::load_input(destination);
    ASSERT_EQ(rows.size(), 1u);
    // The id starts with the row number, so the copied row has to stay on row 2 to keep the same
    // id as in the source list.
    EXPECT_EQ(rows[0].task_id(), "2|몰A|blue shoes|12345|https://a.example/2");
}

// Picked rows are not moved up: rows 3 and 7 stay rows 3 and 7 with a gap between them, so results
// can be matched to the original list by row number.
TEST(ClientWorkbookTools, RunInputKeepsThePickedRowsAtTheirRowNumbers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Rows source{{1, {text("몰이름"), text("키워드,MID"), text("상품링크"), text("메모"), text("길이")}}};
    for (int row = 2; row <= 8; ++row) {
        source[row] = {text("몰" + std::to_string(row)),
                       text("키워드" + std::to_string(row) + "," + std::to_string(row * 111)),
                       text("https://shop.example/" + std::to_string(row))};
    }
    // Makes the rows differ in width: row 3 ends with a number in column D, row 7 has an empty D
    // before a formula in E. A copy that closed the gap would put the formula into D.
    source[3].push_back(number(3.5));
    source[7].push_back(xlsx::Cell{});
    source[7].push_back(formula("LEN(B7)", number(9)));
    source[9] = {text("몰9"), text("MID 없음")};  // not an item: never copied

    const std::filesystem::path source_path = temp_path(dir) / "source.xlsx";
    test::write_workbook(source_path, {{"조회목록", source}});
    const std::filesystem::path destination = temp_path(dir) / "run" / "run_input.xlsx";
    // Created here by the test; write_run_input is handed a folder that already exists.
    std::filesystem::create_directories(destination.parent_path());

    // The picks are out of order, 9 has no MID and 42 does not exist. The two usable rows come
    // back in sheet order and the others are left out without an error.
    const std::vector<InputItem> kept = write_run_input(source_path, destination, {7, 3, 9, 42});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].source_row, 3);
    EXPECT_EQ(kept[1].source_row, 7);
    EXPECT_EQ(kept[1].keyword, "키워드7");
    EXPECT_EQ(kept[1].mid, "777");

    const xlsx::Workbook written = xlsx::Workbook::open(destination);
    ASSERT_EQ(written.sheet_names(), std::vector<std::string>{"조회목록"});
    const xlsx::Sheet& sheet = written.sheet_at(0);
    // The header in row 1 is copied although nobody picked it.
    EXPECT_EQ(sheet.row_numbers(), (std::vector<int>{1, 3, 7}));
    for (const int row : {1, 3, 7}) {
        for (size_t column = 0; column < 5; ++column) {
            // Rows shorter than five columns are expected to be empty to the right; nothing may
            // have been added there.
            const xlsx::Cell expected = column < source[row].size() ? source[row][column] : xlsx::Cell{};
            expect_same_cell(sheet.cell(row, static_cast<int>(column) + 1), expected,
                             xlsx::column_letters(static_cast<int>(column) + 1) + std::to_string(row));
        }
    }
    EXPECT_EQ(test::folder_entries(destination.parent_path()), std::vector<std::string>{"run_input.xlsx"});

    // A second write replaces the destination.
    EXPECT_EQ(write_run_input(source_path, destination, {5}).size(), 1u);
    // Rows 3 and 7 are gone: the file is replaced, not added to.
    EXPECT_EQ(xlsx::Workbook::open(destination).sheet_at(0).row_numbers(), (std::vector<int>{1, 5}));
}

// A failed write must leave the folder as it was, whether it fails while reading the source or at
// the very last step.
TEST(ClientWorkbookTools, RunInputFailuresLeaveNoHalfWrittenFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = temp_path(dir);
    EXPECT_THROW(write_run_input(folder / "missing.xlsx", folder / "run_input.xlsx", {2}), xlsx::Error);
    EXPECT_TRUE(test::folder_entries(folder).empty());

    const std::filesystem::path source = folder / "source.xlsx";
    test::write_workbook(source, {{"조회목록", Rows{{1, {text("h")}}, {2, {text("몰"), text("키,1")}}}}});
    const std::filesystem::path blocked = folder / "run_input.xlsx";
    std::filesystem::create_directory(blocked);  // the rename onto it must fail
    // The kind of exception is left open, since this one comes from the failed rename and not from
    // reading a workbook.
    EXPECT_ANY_THROW(write_run_input(source, blocked, {2}));
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    // Only the blocking folder and the source remain, so the file written before the rename has
    // been removed again.
    EXPECT_EQ(test::folder_entries(folder), (std::vector<std::string>{"run_input.xlsx", "source.xlsx"}));
}

// Typed entries become a list in the layout load_input_items reads: keyword and cleaned MID joined
// in column B, so "12-34" is written as "1234". Reading it back shows that both functions agree on
// the format.
TEST(ClientWorkbookTools, BulkInputWritesTheInputLayout) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder "input" does not exist yet, so the write has to create it.
    const std::filesystem::path path = temp_path(dir) / "input" / "탈리오_일괄입력.xlsx";
    const std::vector<BulkEntry> entries = {
        {"몰A", "무선 이어폰", "12-34", "https://a.example/1"},
        {"", "키보드", "5678", ""},
    };
    write_bulk_input(path, entries);

    const xlsx::Workbook workbook = xlsx::Workbook::open(path);
    ASSERT_EQ(workbook.sheet_names(), std::vector<std::string>{"조회목록"});
    const xlsx::Sheet& sheet = workbook.sheet_at(0);
    const std::vector<std::vector<std::string>> expected = {
        {"몰이름", "키워드,MID", "상품링크"},
        {"몰A", "무선 이어폰,1234", "https://a.example/1"},
        {"", "키보드,5678", ""},
    };
    for (size_t row = 0; row < expected.size(); ++row) {
        for (size_t column = 0; column < 3; ++column) {
            const xlsx::Cell* cell = sheet.cell(static_cast<int>(row) + 1, static_cast<int>(column) + 1);
            // A missing cell counts as an empty text, as the empty shop name and URL need not be
            // stored.
            EXPECT_EQ(cell ? cell->as_text() : "", expected[row][column]) << row + 1 << "," << column + 1;
        }
    }
    const InputWorkbook read_back = load_input_items(path);
    ASSERT_EQ(read_back.items.size(), 2u);
    // The second entry is on row 3, because the header takes row 1.
    EXPECT_EQ(read_back.items[1].source_row, 3);
    EXPECT_EQ(read_back.items[1].mid, "5678");
    EXPECT_EQ(test::folder_entries(path.parent_path()), std::vector<std::string>{"탈리오_일괄입력.xlsx"});

    write_bulk_input(path, {entries[1]});
    // One item and not three: a second write replaces the whole list.
    EXPECT_EQ(load_input_items(path).items.size(), 1u);

    // A comma would end the keyword early and move its rest into the MID: refused, file kept.
    EXPECT_THROW(write_bulk_input(path, {{"몰", "shoes, size 270", "55555", ""}}), std::invalid_argument);
    // Still the list from the write before, so the entry was refused before the file was touched.
    EXPECT_EQ(load_input_items(path).items.size(), 1u);
}

// Has to stay in step with the cells in result_row, which are placed by position; the product test
// below also relies on index 8 being the URL and index 9 the product.
const std::vector<std::string> RESULT_HEADERS = {"원본행",   "몰이름",   "키워드",  "MID",
                                                 "상품링크", "순위",     "상태",    "확인상품수",
                                                 "발견URL",  "발견상품", "조회시각"};

// One result row in the engine's column order.
std::vector<xlsx::Cell> result_row(int source_row, const std::string& keyword, const xlsx::Cell& rank,
                                   const std::string& status, double checked = 40) {
    // One cell for each name in RESULT_HEADERS, in the same order. The found URL and product stay
    // empty for a test to fill in.
    return {
        number(source_row), text("몰"),      text(keyword), text("123"),  text("https://p.example"),  rank,
        text(status),       number(checked), xlsx::Cell{},  xlsx::Cell{}, text("2025-03-04 09:05:07")};
}

std::vector<xlsx::Cell> header_cells() {
    std::vector<xlsx::Cell> cells;
    for (const std::string& name : RESULT_HEADERS) {
        cells.push_back(text(name));
    }
    return cells;
}

// A rank that is a positive whole number decides first and makes the row found even with an empty
// status, as " 7 " shows. Otherwise the status text decides: "57.5" is no rank, so that row
// follows its not-found text. "발견" with rank 0 is an error, because a found row needs a usable
// rank.
TEST(ClientWorkbookTools, SummarizeResultClassifiesEachRow) {
    enum Outcome { Found, NotFound, Incomplete, Error };
    struct Case {
        xlsx::Cell rank;
        std::string status;
        Outcome outcome;
    };
    const Case cases[] = {
        {text("57"), "발견", Found},
        {number(12), "발견", Found},
        {text(" 7 "), "", Found},
        {xlsx::Cell{}, "1~400위 내 미발견", NotFound},
        {xlsx::Cell{}, "40위 내 미발견", NotFound},
        {text("57.5"), "1~400위 내 미발견", NotFound},
        {text("0"), "발견", Error},
        {xlsx::Cell{}, "1~400위 조회 불완전", Incomplete},
        {xlsx::Cell{}, "조회 불완전 (12개)", Incomplete},
        {xlsx::Cell{}, "보류", Incomplete},
        {xlsx::Cell{}, "브라우저종료", Error},
        {text("-"), "", Error},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& item : cases) {
        SCOPED_TRACE(item.rank.as_text() + " / " + item.status);
        // Every case overwrites the same file, so each summary covers exactly one row.
        const std::filesystem::path path = temp_path(dir) / "result.xlsx";
        test::write_workbook(
            path,
            {{"조회결과", Rows{{1, header_cells()}, {2, result_row(2, "키", item.rank, item.status)}}}});
        const ResultSummary summary = summarize_result(path);
        EXPECT_EQ(summary.found_count, item.outcome == Found ? 1 : 0);
        EXPECT_EQ(summary.not_found_count, item.outcome == NotFound ? 1 : 0);
        EXPECT_EQ(summary.incomplete_count, item.outcome == Incomplete ? 1 : 0);
        EXPECT_EQ(summary.error_count, item.outcome == Error ? 1 : 0);
        // Completed means the search came to a definite answer, found or not found; incomplete and
        // error rows are the ones left out.
        EXPECT_EQ(summary.completed_count, item.outcome == Found || item.outcome == NotFound ? 1 : 0);
        EXPECT_EQ(summary.rows.size(), 1u);
    }
}

// Columns are located by their header text with blanks around it ignored, so order, extra columns
// and missing ones do not matter. A missing column leaves its field at an empty or default value.
TEST(ClientWorkbookTools, SummarizeResultReadsColumnsByHeaderName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Shuffled columns, an extra one, no "발견상품" and a short last row.
    const Rows rows{
        {1,
         {text("메모"), text(" 상태 "), text("키워드"), text("발견URL"), text("순위"), text("조회시각"),
          text("확인상품수")}},
        {2,
         {text("x"), text("발견"), text("신발"), text("https://found.example/1"), text("3"),
          text("2025-03-04 09:05:07"), number(80)}},
        {3, {xlsx::Cell{}, xlsx::Cell{}, text("가방")}},
        {4, {xlsx::Cell{}, text("1~400위 내 미발견"), text("모자")}},
    };
    const std::filesystem::path path = temp_path(dir) / "result.xlsx";
    // The first sheet is a decoy with a rank column of its own: reading it would report one found
    // row instead of three rows.
    test::write_workbook(path, {{"메모", Rows{{1, {text("순위")}}, {2, {text("1")}}}}, {"조회결과", rows}});

    const ResultSummary summary = summarize_result(path);
    EXPECT_EQ(summary.completed_count, 2);
    EXPECT_EQ(summary.found_count, 1);
    EXPECT_EQ(summary.not_found_count, 1);
    // Row 3 has neither rank nor status, so nothing marks it as found, not found or incomplete.
    EXPECT_EQ(summary.error_count, 1);
    ASSERT_EQ(summary.rows.size(), 3u);
    const ResultRow& found = summary.rows[0];
    EXPECT_EQ(found.keyword, "신발");
    EXPECT_EQ(found.rank, "3");
    EXPECT_EQ(found.status, "발견");
    EXPECT_EQ(found.checked, "80");
    EXPECT_EQ(found.time, "2025-03-04 09:05:07");
    // Without a product column the URL is what is left to show as the match.
    EXPECT_EQ(found.match, "https://found.example/1");
    const ResultRow& empty = summary.rows[1];
    EXPECT_EQ(empty.source_row, 0);  // no "원본행" column
    EXPECT_EQ(empty.mid, "");
    EXPECT_EQ(empty.keyword, "가방");
    // A blank rank is shown as "-", the same sign the table uses for a row without one.
    EXPECT_EQ(empty.rank, "-");
    EXPECT_EQ(empty.status, "완료");
    EXPECT_EQ(empty.checked, "");
    EXPECT_EQ(empty.match, "");
    EXPECT_EQ(summary.rows[2].status, "1~400위 내 미발견");

    // The found product wins over the URL when the engine's own header has both.
    const std::filesystem::path engine_layout = temp_path(dir) / "engine.xlsx";
    std::vector<xlsx::Cell> row = result_row(5, "양말", text("12"), "발견");
    // Index 8 is the found URL and index 9 the found product in RESULT_HEADERS; both are filled so
    // that one has to win.
    row[8] = text("https://found.example/2");
    row[9] = text("양말 세트 | 3켤레");
    test::write_workbook(engine_layout, {{"조회결과", Rows{{1, header_cells()}, {2, row}}}});
    const ResultSummary engine_summary = summarize_result(engine_layout);
    ASSERT_EQ(engine_summary.rows.size(), 1u);
    EXPECT_EQ(engine_summary.rows[0].match, "양말 세트 | 3켤레");
    EXPECT_EQ(engine_summary.rows[0].checked, "40");
    EXPECT_EQ(engine_summary.rows[0].source_row, 5);
    EXPECT_EQ(engine_summary.rows[0].mid, "123");

    // A result file that does not exist gives an empty summary with all counts 0, unlike
    // load_input_items, which throws for a missing file.
    const ResultSummary missing = summarize_result(temp_path(dir) / "none.xlsx");
    EXPECT_EQ(missing.completed_count + missing.found_count + missing.not_found_count +
                  missing.incomplete_count + missing.error_count,
              0);
    EXPECT_TRUE(missing.rows.empty());
}

// One value at XFD1 used to make every row of a list as wide as the sheet, on the window's thread:
// seconds at a few hundred rows, gigabytes at a few thousand. Each row is now as wide as its own cells.
TEST(ClientWorkbookTools, OneFarCellCostsOnlyTheCellsPresent) {
    Rows rows;
    rows[1] = {text("몰이름"), text("키워드,MID"), text("상품링크")};
    // 16384 is the last column an xlsx sheet can have, XFD. The cells between the third and the
    // last are empty, so only the header row is really this wide.
    rows[1].resize(16384);
    rows[1].back() = text("far");
    // Rows 2 to 3000 are items, which makes 2999 of them.
    constexpr int kRows = 3000;
    for (int row = 2; row <= kRows; ++row) {
        rows[row] = {text("몰"), text("키워드 " + std::to_string(row) + "," + std::to_string(1000 + row))};
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = temp_path(dir) / "far.xlsx";
    test::write_workbook(path, {{"조회목록", rows}});

    const InputWorkbook workbook = load_input_items(path);
    // The header still has its full width, so the far value is read and not cut off; only the
    // other rows stay narrow.
    ASSERT_EQ(workbook.header.size(), 16384u);
    EXPECT_EQ(workbook.header.back().text, "far");
    ASSERT_EQ(workbook.items.size(), static_cast<size_t>(kRows - 1));
    for (const InputItem& item : workbook.items) {
        ASSERT_EQ(item.values.size(), 2u) << item.source_row;
        // The capacity is checked as well as the size: a row that reserved the sheet's full width
        // and then shrank to 2 values would still hold the memory.
        ASSERT_LE(item.values.capacity(), 2u) << item.source_row;
    }
}

}  // namespace
}  // namespace tallyo::client

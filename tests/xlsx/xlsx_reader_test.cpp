// Reading workbooks from the committed fixtures (tests/fixtures/workbooks/make_fixtures.py makes them).
#include "xlsx/xlsx.h"

#include "support/test_paths.h"
#include "xlsx/zip_part.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include <optional>

namespace tallyo::xlsx {
namespace {

using Type = Cell::Type;
using ::testing::HasSubstr;

// The result is only a path and promises no file behind it.
// BadWorkbooksGiveAnErrorNamingTheFileAndTheFault passes a name that does not exist and needs the
// failure to come from Workbook::open, where the test catches it.
std::filesystem::path workbook_fixture(const char* name) {
    return test::fixture(std::filesystem::path("workbooks") / name);
}

// Gives a failed type comparison readable words instead of enumerator numbers. A new Cell::Type
// needs its own case here: the switch has no default, so unnamed types would all come back as "?"
// and compare equal to each other.
const char* type_name(Type type) {
    switch (type) {
        case Type::Empty:
            return "Empty";
        case Type::Text:
            return "Text";
        case Type::Number:
            return "Number";
        case Type::Boolean:
            return "Boolean";
        case Type::Error:
            return "Error";
    }
    return "?";
}

// Checks that the three ways into a workbook agree: the list of names, lookup by name and lookup
// by index.
TEST(XlsxReader, SheetsComeInWorkbookOrderAndAreFoundByName) {
    struct Case {
        const char* fixture;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"openpyxl_input.xlsx", {"안내", "조회목록", "Sheet3"}},
        {"handmade.xlsx", {"First", "데이터"}},
    };
    for (const Case& c : cases) {
        const Workbook book = Workbook::open(workbook_fixture(c.fixture));
        EXPECT_EQ(book.sheet_names(), c.names) << c.fixture;
        // Fatal on purpose: the loop below calls sheet_at(i) for each expected name, and that
        // throws once i reaches the real sheet count.
        ASSERT_EQ(book.sheet_count(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            const Sheet* by_name = book.sheet(c.names[i]);
            ASSERT_NE(by_name, nullptr) << c.names[i];
            // Compares addresses, not contents, so both lookups must return the same Sheet object
            // held by the workbook rather than equal copies.
            EXPECT_EQ(by_name, &book.sheet_at(i)) << c.names[i];
        }
        // This is the beginning of "조회목록", a sheet of the first fixture, so a lookup that accepted
        // prefixes would wrongly find it.
        EXPECT_EQ(book.sheet("조회"), nullptr);
        EXPECT_EQ(book.sheet("sheet3"), nullptr) << "names match exactly";
        // The count itself is the first index past the end: with three sheets, 0 to 2 are valid
        // and sheet_at(3) must throw. Lookup by name reports a miss with null instead.
        EXPECT_THROW(book.sheet_at(c.names.size()), Error);
    }
}

TEST(XlsxReader, ChoosesTheListSheetThatIsNotFirst) {
    const Workbook book = Workbook::open(workbook_fixture("openpyxl_input.xlsx"));
    const Sheet* listing = book.sheet("조회목록");
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->name(), "조회목록");
    // Row 4 holds nothing, so it is left out of the list while max_row() is still 5. The highest
    // row number is therefore not the number of rows, and code that walks a sheet has to expect
    // gaps.
    EXPECT_EQ(listing->row_numbers(), (std::vector<int>{1, 2, 3, 5}));
    EXPECT_EQ(listing->max_row(), 5);
    EXPECT_EQ(listing->max_column(), 6);
    // An absent row and an absent cell in a row that exists (C3 below) give the same null, so a
    // caller needs one check for both.
    EXPECT_EQ(listing->cell(4, "A"), nullptr);
    EXPECT_EQ(listing->cell(3, "C"), nullptr);
    EXPECT_EQ(book.sheet_at(0).cell(1, "A")->text, "이 시트는 설명입니다");

    // A sheet without cells is still found. Null means that no sheet has the name; max_row() of 0
    // means that the sheet is there but empty.
    const Sheet* empty = book.sheet("Sheet3");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->max_row(), 0);
    EXPECT_TRUE(empty->row_numbers().empty());
}

// Each table row names one cell and everything the reader must report for it. A number is compared
// through as_text(), which has to print whole values in full digits: 12345678901, with no exponent
// and no trailing ".0".
TEST(XlsxReader, CellsHaveTheirTypeValueAndFormula) {
    struct Case {
        const char* fixture;
        const char* sheet;
        int row;
        const char* column;
        Type type;
        const char* text;  // as_text()
        // Compared for every row, also when left as {}: such a cell must report no formula text at
        // all, which is not the same as an empty string.
        std::optional<std::string> formula;
    };
    const Case cases[] = {
        // An openpyxl workbook: inline strings, a whole-valued float MID, a cached formula, booleans.
        {"openpyxl_input.xlsx", "조회목록", 1, "B", Type::Text, "키워드,MID", {}},
        {"openpyxl_input.xlsx", "조회목록", 2, "B", Type::Text, "blue shoes, 8812345678", {}},
        {"openpyxl_input.xlsx", "조회목록", 2, "D", Type::Number, "12345678901", {}},
        {"openpyxl_input.xlsx", "조회목록", 2, "E", Type::Number, "24691357802", "D2*2"},
        {"openpyxl_input.xlsx", "조회목록", 2, "F", Type::Boolean, "TRUE", {}},
        {"openpyxl_input.xlsx", "조회목록", 3, "A", Type::Text, "  가게B ", {}},
        {"openpyxl_input.xlsx", "조회목록", 3, "D", Type::Number, "0.5", {}},
        {"openpyxl_input.xlsx", "조회목록", 3, "F", Type::Boolean, "FALSE", {}},
        {"openpyxl_input.xlsx", "조회목록", 5, "C", Type::Text, "https://shop.example/p/5", {}},
        // Shared strings: plain, rich-text runs, preserved blanks, phonetic guide left out, Korean.
        {"handmade.xlsx", "데이터", 1, "A", Type::Text, "plain", {}},
        {"handmade.xlsx", "데이터", 1, "B", Type::Text, "Bold and plain", {}},
        {"handmade.xlsx", "데이터", 1, "C", Type::Text, "  padded  ", {}},
        {"handmade.xlsx", "데이터", 1, "D", Type::Text, "漢字", {}},
        {"handmade.xlsx", "데이터", 1, "E", Type::Text, "조회목록", {}},
        // Row 2 has no r attributes at all: positions follow document order.
        {"handmade.xlsx", "데이터", 2, "A", Type::Text, "inline", {}},
        {"handmade.xlsx", "데이터", 2, "B", Type::Number, "42", {}},
        {"handmade.xlsx", "데이터", 2, "C", Type::Boolean, "TRUE", {}},
        {"handmade.xlsx", "데이터", 2, "D", Type::Error, "#N/A", {}},
        // Formulas keep their text beside the cached result of each result type.
        {"handmade.xlsx", "데이터", 4, "A", Type::Number, "12345678901", {}},
        {"handmade.xlsx", "데이터", 4, "B", Type::Number, "0.0015", {}},
        {"handmade.xlsx", "데이터", 4, "C", Type::Text, "12345678901x", "A4&\"x\""},
        {"handmade.xlsx", "데이터", 4, "D", Type::Number, "24691357802", "A4*2"},
        {"handmade.xlsx", "데이터", 4, "E", Type::Boolean, "TRUE", "A4>0"},
        {"handmade.xlsx", "데이터", 4, "F", Type::Error, "#DIV/0!", "1/0"},
        {"handmade.xlsx", "데이터", 5, "C", Type::Number, "12345678901", {}},  // stored as 1.2345678901E10
        // A shared formula: the master keeps its text, dependents their cached values.
        {"handmade.xlsx", "데이터", 5, "A", Type::Number, "3", "B5+1"},
        {"handmade.xlsx", "데이터", 6, "A", Type::Number, "4", {}},
        {"handmade.xlsx", "데이터", 7, "A", Type::Number, "5", {}},
        // A cell without r after a formatting-only cell; a rich inline string; a formula with no cache.
        {"handmade.xlsx", "데이터", 9, "B", Type::Number, "7", {}},
        {"handmade.xlsx", "데이터", 10, "A", Type::Text, "rich inline", {}},
        {"handmade.xlsx", "데이터", 10, "B", Type::Empty, "", "SUM(A4:B4)"},
        // A row without r numbered by its cell's reference, and the row after it.
        {"handmade.xlsx", "데이터", 12, "C", Type::Text, "by reference", {}},
        {"handmade.xlsx", "데이터", 13, "A", Type::Text, "after twelve", {}},
        {"handmade.xlsx", "데이터", 14, "A", Type::Text, "a\rb_x0041_", {}},
        {"handmade.xlsx", "First", 1, "A", Type::Text, "plain", {}},
    };
    // Keeps each fixture open after its first use, so the many rows that share a file parse it
    // once.
    std::map<std::string, Workbook> books;
    for (const Case& c : cases) {
        const std::string where =
            std::string(c.fixture) + " " + c.sheet + "!" + c.column + std::to_string(c.row);
        auto book = books.find(c.fixture);
        if (book == books.end()) {
            // emplace returns the position and a flag; .first is the position, so book points at
            // the new entry exactly as if find had succeeded.
            book = books.emplace(c.fixture, Workbook::open(workbook_fixture(c.fixture))).first;
        }
        const Sheet* sheet = book->second.sheet(c.sheet);
        ASSERT_NE(sheet, nullptr) << where;
        const Cell* cell = sheet->cell(c.row, c.column);
        // Also matters for the row that expects Type::Empty: B10 has a formula but no cached
        // value, and must still exist as a cell instead of being dropped like one that only
        // carries formatting.
        ASSERT_NE(cell, nullptr) << where;
        EXPECT_STREQ(type_name(cell->type), type_name(c.type)) << where;
        EXPECT_EQ(cell->as_text(), c.text) << where;
        EXPECT_EQ(cell->formula, c.formula) << where;
    }
}

TEST(XlsxReader, KeepsWholeNumbersExactAndSkipsFormattingOnlyCells) {
    const Workbook book = Workbook::open(workbook_fixture("handmade.xlsx"));
    const Sheet& data = *book.sheet("데이터");
    // Exact comparison is right for whole numbers here: a double holds every integer up to 2^53,
    // about 9.007e15, and 12345678901 is far below that. The next line expects the same value from
    // a cell stored in exponent form.
    EXPECT_EQ(data.cell(4, "A")->number, 12345678901.0);
    EXPECT_EQ(data.cell(5, "C")->number, 12345678901.0);
    // 0.0015 has no exact binary form, so this holds only if the reader rounds to the same nearest
    // double as the compiler does for the literal.
    EXPECT_EQ(data.cell(4, "B")->number, 0.0015);
    EXPECT_EQ(data.cell(9, "A"), nullptr) << "a cell with a style and no value holds nothing";
    // Rows 3, 8 and 11 are missing because no cell in them holds anything. Row 9 stays although A9
    // is null, because B9 has a value.
    EXPECT_EQ(data.row_numbers(), (std::vector<int>{1, 2, 4, 5, 6, 7, 9, 10, 12, 13, 14}));
    EXPECT_EQ(data.max_column(), 6);
}

// For each row, Workbook::open must throw an Error whose message contains both the file name and
// the fault. The faults are fragments, so the wording around them may change without touching the
// table.
TEST(XlsxReader, BadWorkbooksGiveAnErrorNamingTheFileAndTheFault) {
    struct Case {
        std::string file;
        const char* fault;
    };
    const Case cases[] = {
        {"no_such_workbook.xlsx", "file not found"},
        {"bad_not_a_zip.xlsx", "not a zip archive"},
        {"bad_no_workbook.xlsx", "no workbook part"},
        {"bad_damaged_sheet.xlsx", "xl/worksheets/data.xml is damaged"},
        {"bad_shared_string.xlsx", "shared string \"4\""},
        {"bad_missing_sheet_part.xlsx", "part xl/worksheets/gone.xml is missing"},
        {"bad_corrupt_entry.xlsx", "xl/worksheets/data.xml is damaged"},
        // Compound documents say what they are and what to do, not just "not a zip archive".
        {"bad_encrypted.xlsx",
         "password-protected (encrypted) workbook; open it in Excel, remove the password"},
        {"bad_old_format.xls", "old-format Excel 97-2003 workbook (.xls); open it in Excel and save it as"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = workbook_fixture(c.file.c_str());
        try {
            Workbook::open(path);
            // Reached only when open returned normally. An exception of another type is not caught
            // below and fails the test as well, so each fault has to arrive as Error.
            ADD_FAILURE() << c.file << " was read without an error";
        } catch (const Error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.file)) << c.file;
            EXPECT_THAT(error.what(), HasSubstr(c.fault)) << c.file;
        }
    }
}

// Covers paths that exist but cannot be workbooks. The files are made in a temporary folder, which
// is deleted when folder goes out of scope.
TEST(XlsxReader, EmptyTruncatedOrFolderPathsAreNoWorkbook) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path root = folder.path().toStdString();
    { std::ofstream(root / "비어있음.xlsx").flush(); }
    // A folder may carry the .xlsx ending too, so the name says nothing about what is at the path.
    std::filesystem::create_directory(root / "folder.xlsx");
    {
        // The first half of a good workbook: the archive's directory at its end is gone.
        std::ifstream whole(workbook_fixture("handmade.xlsx"), std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function named bytes instead of a string holding the file.
        const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the half file is complete on disk before it is opened below.
        std::ofstream(root / "잘림.xlsx", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Case {
        const char* file;
        const char* fault;
    };
    // mkfifo returns 0 on success. Opening a pipe for reading normally waits until some process
    // opens it for writing, so the kind of file has to be found out before the open.
    ASSERT_EQ(::mkfifo((root / "pipe.xlsx").c_str(), 0600), 0);
    const Case cases[] = {
        {"비어있음.xlsx", "not a zip archive"},
        {"잘림.xlsx", "zip archive"},
        {"folder.xlsx", "folder"},
        {"pipe.xlsx", "is a FIFO (named pipe), not a workbook file"},  // opening it would hang
        {"/dev/null", "is a device, not a workbook file"},
    };
    for (const Case& c : cases) {
        try {
            // For "/dev/null" the right side is absolute and replaces root entirely, so this row
            // opens the real device. The other names land inside the temporary folder.
            Workbook::open(root / c.file);
            ADD_FAILURE() << c.file << " was read without an error";
        } catch (const Error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.file));
            EXPECT_THAT(error.what(), HasSubstr(c.fault));
        }
    }
}

// A worksheet part of `size` bytes that deflate to almost nothing: blanks between its elements.
std::string padded_sheet(size_t size) {
    // The text sits inline in A1, so the sheet needs no shared strings part, and the tests can
    // look for "x" to prove that the sheet was parsed past its padding.
    const std::string head =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
    const std::string tail = "</sheetData></worksheet>";
    // The blanks fill whatever head and tail leave over, so the result is exactly size bytes. size
    // must be at least the length of both together, because the unsigned subtraction would
    // otherwise wrap to a huge count.
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// An archive cannot honestly hold parts hundreds of times its own size; reading them would cost
// about ten times their size in memory. Small honest archives stay readable.
TEST(XlsxReader, PartsMayNotInflateFarBeyondTheArchive) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path root = folder.path().toStdString();
    constexpr size_t kMegabyte = 1024 * 1024;
    struct Case {
        const char* file;
        // One worksheet is made per entry, so {3 MB, 3 MB} is a workbook of two sheets whose sizes
        // count together.
        std::vector<size_t> sheet_sizes;
        bool readable;
    };
    const Case cases[] = {
        {"small.xlsx", {3 * kMegabyte}, true},      // far above 100 times, but small in absolute terms
        {"one_big.xlsx", {12 * kMegabyte}, false},  // one part beyond the archive's budget
        {"two_parts.xlsx", {3 * kMegabyte, 3 * kMegabyte}, false},  // each fits, together they do not
    };
    for (const Case& c : cases) {
        std::vector<std::string> sheets;
        for (const size_t size : c.sheet_sizes) {
            sheets.push_back(padded_sheet(size));
        }
        const std::filesystem::path path = root / c.file;
        test::write_zip(path, test::minimal_workbook_parts(sheets));
        // The limit under test is relative to the archive's size. This guard keeps the rows
        // meaningful: if the padding stopped compressing well, a larger archive could allow what
        // the table expects to be refused.
        ASSERT_LT(std::filesystem::file_size(path), 100 * 1024u) << c.file;  // the archive itself is tiny
        try {
            const Workbook book = Workbook::open(path);
            // Both outcomes are checked against the same flag: reaching this line is a failure for
            // a row that should be refused, and reaching the handler is one for a row that should
            // be read.
            EXPECT_TRUE(c.readable) << c.file << " was read";
            EXPECT_EQ(book.sheet_at(0).cell(1, "A")->text, "x");
        } catch (const Error& error) {
            EXPECT_FALSE(c.readable) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.file));
            EXPECT_THAT(error.what(), HasSubstr("is too large"));
        }
    }
}

// is_formula() and the formula text are separate facts, and so are is_formula() and having a
// value. In handmade.xlsx, A5 is the master with the text "B5+1", and A6 depends on it.
TEST(XlsxReader, SharedFormulaDependentsAreFormulasWithoutText) {
    const Workbook book = Workbook::open(workbook_fixture("handmade.xlsx"));
    const Sheet& data = *book.sheet("데이터");
    EXPECT_TRUE(data.cell(5, "A")->is_formula());
    EXPECT_TRUE(data.cell(6, "A")->is_formula());
    // Tests whether the optional holds a text, not whether the text is empty. Repeating "B5+1" in
    // A6 would be wrong, since relative to that row the formula means B6+1.
    EXPECT_FALSE(data.cell(6, "A")->formula);  // the master's text would name the wrong cells
    EXPECT_TRUE(data.cell(10, "B")->is_formula());
    EXPECT_TRUE(data.cell(10, "B")->is_empty());  // a formula never calculated
    EXPECT_FALSE(data.cell(4, "A")->is_formula());
}

// Builds one cell in column A for each row from 1 to cells. t="s" makes the value an index into
// the shared strings, so each cell costs a few dozen bytes in the part but decodes to the whole of
// string 0.
std::string sheet_of_shared_references(int cells) {
    std::string sheet =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (int row = 1; row <= cells; ++row) {
        sheet += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                 "\" t=\"s\"><v>0</v></c></row>";
    }
    return sheet + "</sheetData></worksheet>";
}

// A tiny archive whose text is huge once decoded: one long shared string copied into many cells, or
// an entity of the document repeated in one string. The bytes of the parts are small either way,
// so only a bound on the decoded text refuses them.
TEST(XlsxReader, DecodedTextIsBoundedLikeTheParts) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path root = folder.path().toStdString();
    const std::string megabyte_string =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" +
        std::string(1024 * 1024, 'a') + "</t></si></sst>";
    std::string entity_strings =
        "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a \"" + std::string(4000, 'b') +
        "\">]><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>";
    // Each reference is 3 bytes and expands to 4000 characters, so 9,000 bytes of XML decode to
    // 12,000,000 characters.
    for (int i = 0; i < 3000; ++i) {
        entity_strings += "&a;";
    }
    entity_strings += "</t></si></sst>";
    struct Case {
        const char* file;
        std::string strings;
        int cells;
        bool readable;
    };
    // The first two rows share the same string and differ only in how many cells use it: one copy
    // decodes to 1 MB and is accepted, 200 copies would decode to 200 MB and are refused.
    const Case cases[] = {
        {"one_copy.xlsx", megabyte_string, 1, true},
        {"many_copies.xlsx", megabyte_string, 200, false},
        {"entities.xlsx", entity_strings, 1, false},
    };
    for (const Case& c : cases) {
        auto parts = test::minimal_workbook_parts({sheet_of_shared_references(c.cells)});
        parts.emplace_back("xl/sharedStrings.xml", c.strings);
        const std::filesystem::path path = root / c.file;
        test::write_zip(path, parts);
        // Confirms that the archive really is tiny, so that a refusal comes from the decoded text
        // and not from the size of the file.
        ASSERT_LT(std::filesystem::file_size(path), 64 * 1024u) << c.file;
        try {
            const Workbook book = Workbook::open(path);
            EXPECT_TRUE(c.readable) << c.file << " was read";
            EXPECT_EQ(book.sheet_at(0).cell(1, "A")->text.size(), 1024u * 1024u);
        } catch (const Error& error) {
            EXPECT_FALSE(c.readable) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.file));
            EXPECT_THAT(error.what(), HasSubstr("is too large"));
        }
    }
}

// Sizes come from the cells present, and each row knows its own last column.
TEST(XlsxReader, OneFarCellWidensOnlyItsOwnRow) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "far.xlsx";
    test::write_zip(path,
                    test::minimal_workbook_parts(
                        {"<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                         "<sheetData><row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>"
                         "<row r=\"7\"><c r=\"C7\"><v>2</v></c></row></sheetData></worksheet>"}));
    const Sheet& sheet = Workbook::open(path).sheet_at(0);
    // XFD is the last column of the format: X is 24, F is 6 and D is 4, so 24*676 + 6*26 + 4 =
    // 16384.
    EXPECT_EQ(sheet.max_column(), 16384);
    EXPECT_EQ(sheet.max_row(), 7);
    EXPECT_EQ(sheet.last_column(1), 16384);
    // C is column 3. The far cell in row 1 must not count here, or walking every row up to its
    // last column would visit thousands of empty positions.
    EXPECT_EQ(sheet.last_column(7), 3);
    // Row 2 is not in the sheet; its last column is 0 rather than an error, so a loop from column
    // 1 simply does not run.
    EXPECT_EQ(sheet.last_column(2), 0);
}

}  // namespace
}  // namespace tallyo::xlsx

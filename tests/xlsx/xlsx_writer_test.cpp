// Writing workbooks: what the reader sees again, and the styles and layout in the written XML.
#include "xlsx/xlsx.h"
#include "xlsx/zip_part.h"

#include "support/test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <map>
#include <optional>

namespace tallyo::xlsx {
namespace {

using Type = Cell::Type;
using ::testing::HasSubstr;

// Gives each test its own temporary folder, because a new fixture object is built for every
// TEST_F. The folder and all workbooks in it disappear with the object.
class XlsxWriter : public ::testing::Test {
  protected:
    // A fatal failure in SetUp skips the test body, so no test runs with paths into a folder that
    // could not be created.
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    // Only joins the names and creates nothing, which lets the failure test ask for a file in a
    // folder that does not exist.
    std::filesystem::path path(const std::string& name) const {
        return std::filesystem::path(folder_.path().toStdString()) / name;
    }

  private:
    QTemporaryDir folder_;
};

// The error an action throws, or nullopt.
template <typename Action>
std::optional<std::string> error_of(Action action) {
    try {
        action();
    } catch (const Error& error) {
        // The message is copied because the exception object ends with the handler. Only Error is
        // turned into a result; any other exception leaves the function and fails the calling
        // test.
        return std::string(error.what());
    }
    return std::nullopt;
}

// Writes values of each kind, closes the file and compares what Workbook::open finds. Some of the
// cells carry a format, which must not change their type or value.
TEST_F(XlsxWriter, WrittenCellsReadBackWithTheirTypesAndFormulas) {
    // The members are bold, font colour and fill colour, the colours as 0xRRGGBB. nullopt, as in
    // the next format, leaves that colour unset.
    const CellFormat header{true, 0xFFFFFF, 0x1F4E78};
    const CellFormat red{false, 0xC00000, std::nullopt};
    {
        WorkbookWriter writer(path("round.xlsx"));
        SheetWriter& results = writer.add_sheet("조회결과");
        results.write_text(1, 1, "원본행", &header);
        results.write_text(1, 2, "몰이름", &header);
        results.write_number(2, 1, 12345678901.0);
        results.write_number(2, 2, 0.5, &red);
        // Digits passed to write_text must stay text; the table below expects Type::Text for C2,
        // not a number.
        results.write_text(2, 3, "57");
        results.write_boolean(2, 4, true);
        results.write_boolean(2, 5, false, &red);
        // The caller supplies the cached result, and the reader must return it as the value of the
        // cell. Here it is twice the number in A2: 2 * 12345678901 = 24691357802.
        results.write_formula(3, 1, "A2*2", Cell::from_number(24691357802.0));
        // A leading "=" is accepted but not stored: the formula reads back as C2&"위", the same
        // form as those written without the sign.
        results.write_formula(3, 2, "=C2&\"위\"", Cell::from_text("57위"));
        results.write_formula(3, 3, "SUM(A2:B2)");
        results.write_text(5, 26, "  공백 포함  ");
        // These characters do not survive as plain XML: a parser turns a raw carriage return into
        // a line feed, and \x01 is not allowed in XML 1.0 at all. They come back only if the
        // writer escapes them and the reader decodes them.
        results.write_text(6, 1, "줄\r\n바꿈\t탭\x01");
        // The opposite case: this text already looks like the escape form, in which _x0041_ stands
        // for "A". It has to be protected on writing, or the reader would decode what the user
        // typed.
        results.write_text(6, 2, "as typed _x0041_ and _x005F_");
        results.set_column_width(1, 10);
        results.freeze_panes(2, 1);
        SheetWriter& listing = writer.add_sheet("조회목록");
        listing.write_text(2, 2, "키워드 A, 12-345 678");
        // Must come before the file is opened below, since nothing is at the path until close()
        // has run.
        writer.close();
    }
    const Workbook book = Workbook::open(path("round.xlsx"));
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"조회결과", "조회목록"}));

    struct Case {
        const char* sheet;
        int row;
        const char* column;
        Type type;
        const char* text;
        std::optional<std::string> formula;
    };
    const Case cases[] = {
        {"조회결과", 1, "A", Type::Text, "원본행", {}},
        {"조회결과", 1, "B", Type::Text, "몰이름", {}},
        {"조회결과", 2, "A", Type::Number, "12345678901", {}},
        {"조회결과", 2, "B", Type::Number, "0.5", {}},
        {"조회결과", 2, "C", Type::Text, "57", {}},
        {"조회결과", 2, "D", Type::Boolean, "TRUE", {}},
        {"조회결과", 2, "E", Type::Boolean, "FALSE", {}},
        {"조회결과", 3, "A", Type::Number, "24691357802", "A2*2"},
        {"조회결과", 3, "B", Type::Text, "57위", "C2&\"위\""},
        {"조회결과", 5, "Z", Type::Text, "  공백 포함  ", {}},
        {"조회결과", 6, "A", Type::Text, "줄\r\n바꿈\t탭\x01", {}},
        {"조회결과", 6, "B", Type::Text, "as typed _x0041_ and _x005F_", {}},
        {"조회목록", 2, "B", Type::Text, "키워드 A, 12-345 678", {}},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(c.sheet) + "!" + c.column + std::to_string(c.row);
        const Cell* cell = book.sheet(c.sheet)->cell(c.row, c.column);
        ASSERT_NE(cell, nullptr) << where;
        // The casts make a mismatch print as two plain numbers.
        EXPECT_EQ(static_cast<int>(cell->type), static_cast<int>(c.type)) << where;
        EXPECT_EQ(cell->as_text(), c.text) << where;
        EXPECT_EQ(cell->formula, c.formula) << where;
    }
    // Checked apart from the table because it has no cached result to compare: only its formula
    // and its empty text are settled here.
    const Cell* uncached = book.sheet("조회결과")->cell(3, "C");
    ASSERT_NE(uncached, nullptr);
    EXPECT_EQ(uncached->formula, "SUM(A2:B2)");
    EXPECT_EQ(uncached->as_text(), "") << "a formula without a cache must not read as 0";
    // Only row 2 was written to this sheet, so rows of the first sheet must not show up in it.
    EXPECT_EQ(book.sheet("조회목록")->row_numbers(), (std::vector<int>{2}));
}

// Reads a fixture, writes each cell with write_cell and compares the copy position by position.
// handmade.xlsx suits this because it has gaps, formulas with cached results, a shared formula and
// error values.
TEST_F(XlsxWriter, WriteCellCopiesReadCellsFormulasIncluded) {
    const Workbook source = Workbook::open(test::fixture("workbooks/handmade.xlsx"));
    const Sheet& data = *source.sheet("데이터");
    {
        WorkbookWriter writer(path("copy.xlsx"));
        SheetWriter& copy = writer.add_sheet(data.name());
        for (int row : data.row_numbers()) {
            for (int column = 1; column <= data.max_column(); ++column) {
                // Null marks a position without a cell, for example A9. Skipping it keeps the gap
                // in the copy, which the comparison of row numbers and the null check below both
                // depend on.
                if (const Cell* cell = data.cell(row, column)) {
                    copy.write_cell(row, column, *cell);
                }
            }
        }
        writer.close();
    }
    const Workbook copied = Workbook::open(path("copy.xlsx"));
    const Sheet& again = *copied.sheet("데이터");
    EXPECT_EQ(again.row_numbers(), data.row_numbers());
    for (int row : data.row_numbers()) {
        for (int column = 1; column <= data.max_column(); ++column) {
            const Cell* original = data.cell(row, column);
            const Cell* cell = again.cell(row, column);
            const std::string where = column_letters(column) + std::to_string(row);
            // Either both cells exist or neither does. It is fatal because the lines below
            // dereference both pointers once original is known to be there.
            ASSERT_EQ(cell == nullptr, original == nullptr) << where;
            if (original == nullptr) {
                continue;
            }
            EXPECT_EQ(cell->as_text(), original->as_text()) << where;
            if (original->type == Type::Error && !original->formula) {
                // An error value can only be written as the formula that evaluates to it.
                EXPECT_EQ(cell->formula, original->text) << where;
            } else {
                // Includes the dependents of a shared formula: A6 has no formula text in the
                // source, so the copy must have none either and keeps just the value 4.
                EXPECT_EQ(cell->formula, original->formula) << where;
            }
            // Formula cells with boolean, error or no cached results are left out of the type
            // check; for them only the text and the formula are compared.
            if (original->type == Type::Text || original->type == Type::Number) {
                EXPECT_EQ(static_cast<int>(cell->type), static_cast<int>(original->type)) << where;
            }
        }
    }
    // Booleans and errors that are not formula results keep their type.
    EXPECT_EQ(static_cast<int>(again.cell(2, "C")->type), static_cast<int>(Type::Boolean));
    EXPECT_EQ(again.cell(2, "D")->as_text(), "#N/A");
}

// The style ids of a sheet's cells, and the fonts, fills and cell formats of xl/styles.xml.
struct WrittenStyles {
    struct Font {
        bool bold = false;
        std::string color;
    };
    // Both numbers are positions in the lists below: font 2 means fonts[2] and fill 3 means
    // solid_fills[3].
    struct Xf {
        int font = 0;
        int fill = 0;
    };
    std::vector<Font> fonts;
    std::vector<std::string> solid_fills;  // fgColor rgb of each fill, "" unless solid
    std::vector<Xf> cell_xfs;

    // Reads the XML once from front to back and appends to the lists in document order. The format
    // refers to fonts, fills and cell formats by position, so each entry must be stored, even one
    // without anything of interest.
    static WrittenStyles read(const QByteArray& xml_bytes) {
        WrittenStyles styles;
        QXmlStreamReader xml(xml_bytes);
        // The enclosing list, or empty outside the three that matter. Elements named font, fill or
        // xf can also occur elsewhere in a styles part, such as xf in cellStyleXfs, and counting
        // those would shift every position after them.
        std::string section;
        bool in_solid_fill = false;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isEndElement() &&
                (xml.name() == u"fonts" || xml.name() == u"fills" || xml.name() == u"cellXfs")) {
                section.clear();
            }
            if (!xml.isStartElement()) {
                continue;
            }
            const auto name = xml.name();
            const auto attributes = xml.attributes();
            if (name == u"fonts" || name == u"fills" || name == u"cellXfs") {
                section = name.toString().toStdString();
            } else if (section == "fonts" && name == u"font") {
                styles.fonts.emplace_back();
            } else if (section == "fonts" && name == u"b") {
                // An element without a val attribute means bold, and a missing attribute reads as
                // an empty string, which differs from "0". Only an explicit val="0" turns it off.
                styles.fonts.back().bold = attributes.value("val") != u"0";
            } else if (section == "fonts" && name == u"color") {
                styles.fonts.back().color = attributes.value("rgb").toString().toStdString();
            } else if (section == "fills" && name == u"fill") {
                // Adds "" at once, so a fill that turns out not to be solid still takes its
                // position. The colour is filled in later only if a solid pattern is seen.
                styles.solid_fills.emplace_back();
                in_solid_fill = false;
            } else if (section == "fills" && name == u"patternFill") {
                in_solid_fill = attributes.value("patternType") == u"solid";
            } else if (section == "fills" && name == u"fgColor" && in_solid_fill) {
                styles.solid_fills.back() = attributes.value("rgb").toString().toStdString();
            } else if (section == "cellXfs" && name == u"xf") {
                styles.cell_xfs.push_back(
                    {attributes.value("fontId").toInt(), attributes.value("fillId").toInt()});
            }
        }
        // A parse error also ends the loop, because atEnd() becomes true. Without this check, a
        // damaged part would pass for a short but valid one.
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        return styles;
    }
};

std::map<std::string, int> cell_style_ids(const QByteArray& sheet_xml) {
    std::map<std::string, int> ids;
    QXmlStreamReader xml(sheet_xml);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"c") {
            // A cell without an s attribute gets 0, since toInt() of an empty value is 0; this is
            // the default cell format, as the file format defines it.
            ids[xml.attributes().value("r").toString().toStdString()] = xml.attributes().value("s").toInt();
        }
    }
    return ids;
}

TEST_F(XlsxWriter, HeaderStylesWidthsAndFrozenPaneAreInTheWrittenXml) {
    const CellFormat header{true, 0xFFFFFF, 0x1F4E78};
    // Black is the value 0, so this format shows that a colour of zero is written and not taken
    // for an unset one.
    const CellFormat black_text{false, 0x000000, std::nullopt};
    const std::vector<double> widths = {10, 22, 24, 18, 55};
    {
        WorkbookWriter writer(path("styled.xlsx"));
        SheetWriter& sheet = writer.add_sheet("조회결과");
        for (int column = 1; column <= 5; ++column) {
            sheet.write_text(1, column, "머리" + std::to_string(column), &header);
            sheet.set_column_width(column, widths[column - 1]);
        }
        sheet.write_text(2, 1, "plain");
        sheet.write_text(2, 2, "black", &black_text);
        sheet.freeze_panes(2, 1);
        writer.close();
    }
    // The parts are read straight from the archive because the check concerns the XML itself, not
    // what the reader makes of it.
    const WrittenStyles styles = WrittenStyles::read(test::zip_part(path("styled.xlsx"), "xl/styles.xml"));
    const QByteArray sheet_xml = test::zip_part(path("styled.xlsx"), "xl/worksheets/sheet1.xml");
    const std::map<std::string, int> ids = cell_style_ids(sheet_xml);

    struct Case {
        const char* cell;
        bool bold;
        const char* font_color;
        const char* fill;
    };
    // Colours appear in the file with an opaque alpha byte in front, so 0x1F4E78 becomes FF1F4E78.
    // An empty font colour means that it is not checked, while an empty fill means that there must
    // be no solid fill.
    const Case cases[] = {
        {"A1", true, "FFFFFFFF", "FF1F4E78"},
        {"E1", true, "FFFFFFFF", "FF1F4E78"},
        {"A2", false, "", ""},
        {"B2", false, "FF000000", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ids.count(c.cell)) << c.cell;
        // The id leads to the look of the cell in two steps: it selects an entry of cell_xfs, and
        // that entry selects the font and the fill. Each index is checked before it is used.
        const int id = ids.at(c.cell);
        ASSERT_LT(id, static_cast<int>(styles.cell_xfs.size())) << c.cell;
        const WrittenStyles::Xf xf = styles.cell_xfs[id];
        ASSERT_LT(xf.font, static_cast<int>(styles.fonts.size())) << c.cell;
        ASSERT_LT(xf.fill, static_cast<int>(styles.solid_fills.size())) << c.cell;
        EXPECT_EQ(styles.fonts[xf.font].bold, c.bold) << c.cell;
        // A2 was written without a format and uses the default font, whose colour is left open
        // here.
        if (*c.font_color != '\0') {
            EXPECT_EQ(styles.fonts[xf.font].color, c.font_color) << c.cell;
        }
        EXPECT_EQ(styles.solid_fills[xf.fill], c.fill) << c.cell;
    }

    // Column widths: each set column appears with (about) the width asked for; the library adds
    // Excel's cell padding, which is under one character.
    QXmlStreamReader xml(sheet_xml);
    std::map<int, double> written_widths;
    std::optional<std::string> frozen_top_left;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"col") {
            const auto a = xml.attributes();
            // One col element can cover a range of columns from min to max, so its width is
            // recorded for each of them.
            for (int column = a.value("min").toInt(); column <= a.value("max").toInt(); ++column) {
                written_widths[column] = a.value("width").toDouble();
            }
        }
        if (xml.isStartElement() && xml.name() == u"pane" && xml.attributes().value("state") == u"frozen") {
            frozen_top_left = xml.attributes().value("topLeftCell").toString().toStdString();
            // freeze_panes(2, 1) names the first cell that still scrolls, A2. That leaves one
            // frozen row above it and no frozen column, hence ySplit of 1 and no xSplit.
            EXPECT_EQ(xml.attributes().value("ySplit"), u"1");
            EXPECT_TRUE(xml.attributes().value("xSplit").isEmpty());
        }
    }
    for (int column = 1; column <= 5; ++column) {
        ASSERT_TRUE(written_widths.count(column)) << column;
        // The accepted range runs from the requested width up to, but not including, one more: 10
        // to below 11 for the first column.
        EXPECT_GE(written_widths[column], widths[column - 1]) << column;
        EXPECT_LT(written_widths[column], widths[column - 1] + 1) << column;
    }
    // Also fails when no frozen pane was found, because an empty optional never equals a string.
    EXPECT_EQ(frozen_top_left, "A2");

    // Styles do not get in the reader's way.
    const Workbook book = Workbook::open(path("styled.xlsx"));
    EXPECT_EQ(book.sheet("조회결과")->cell(1, "E")->text, "머리5");
    EXPECT_EQ(book.sheet("조회결과")->cell(2, "B")->text, "black");
}

// Each row runs one action on a fresh writer and expects an Error that names the file and the
// fault.
TEST_F(XlsxWriter, FailuresBecomeErrorsNamingTheFile) {
    struct Case {
        const char* label;
        std::string file;
        std::function<void(WorkbookWriter&)> action;
        const char* fault;
    };
    // One character more than the limit of 31.
    const std::string too_long(32, 'x');
    // Each "조" takes three bytes in UTF-8, so this name is 31 characters but 93 bytes. A limit
    // counted in bytes would refuse it, and one more character must be refused.
    const std::string korean_31 = [] {
        std::string name;
        for (int i = 0; i < 31; ++i) {
            name += "조";
        }
        return name;
    }();
    const Case cases[] = {
        {"missing folder", "no/such/folder/out.xlsx",
         [](WorkbookWriter& w) {
             w.add_sheet("조회결과");
             w.close();
         },
         "Error creating output xlsx file"},
        {"sheet name too long", "long.xlsx", [&](WorkbookWriter& w) { w.add_sheet(too_long); }, "31"},
        {"korean name too long", "long_ko.xlsx", [&](WorkbookWriter& w) { w.add_sheet(korean_31 + "회"); },
         "31"},
        {"duplicate sheet", "dup.xlsx",
         [](WorkbookWriter& w) {
             w.add_sheet("조회목록");
             w.add_sheet("조회목록");
         },
         "already"},
        {"bad character", "char.xlsx", [](WorkbookWriter& w) { w.add_sheet("a/b"); }, "sheet name"},
        {"row zero", "row0.xlsx", [](WorkbookWriter& w) { w.add_sheet("s").write_text(0, 1, "x"); },
         "outside"},
        {"past last column", "col.xlsx",
         [](WorkbookWriter& w) { w.add_sheet("s").write_number(1, 16385, 1); }, "outside"},
        {"write after close", "closed.xlsx",
         [](WorkbookWriter& w) {
             SheetWriter& s = w.add_sheet("s");
             w.close();
             // The SheetWriter reference is used after close(), so the sheet object has to live as
             // long as the writer and report the late write as an Error.
             s.write_text(1, 1, "late");
         },
         "closed"},
    };
    for (const Case& c : cases) {
        // The writer is built outside error_of, so an Error from the constructor would not be
        // collected here. Even for the missing folder, the failure has to come from a call inside
        // the action.
        WorkbookWriter writer(path(c.file));
        const std::optional<std::string> error = error_of([&] { c.action(writer); });
        ASSERT_TRUE(error.has_value()) << c.label;
        // Only the last part of the path is required, so the missing folder row looks for
        // "out.xlsx".
        EXPECT_THAT(*error, HasSubstr(path(c.file).filename().string())) << c.label;
        EXPECT_THAT(*error, HasSubstr(c.fault)) << c.label;
    }

    // The longest name Excel allows is fine, counted in characters, not bytes.
    WorkbookWriter writer(path("ok.xlsx"));
    EXPECT_NO_THROW(writer.add_sheet(korean_31));
    EXPECT_NO_THROW(writer.close());
    EXPECT_EQ(Workbook::open(path("ok.xlsx")).sheet_names(), std::vector<std::string>{korean_31});
}

TEST_F(XlsxWriter, NothingIsWrittenWithoutClose) {
    {
        WorkbookWriter writer(path("abandoned.xlsx"));
        // The writer leaves its scope with a sheet and a cell but without close(). Its destructor
        // must drop them silently, so work that is abandoned halfway, for example by an exception,
        // leaves no partial workbook behind.
        writer.add_sheet("조회결과").write_text(1, 1, "x");
    }
    EXPECT_FALSE(std::filesystem::exists(path("abandoned.xlsx")));
}

}  // namespace
}  // namespace tallyo::xlsx

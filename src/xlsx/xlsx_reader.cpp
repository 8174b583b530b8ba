// Reading a workbook's sheets: workbook part, shared strings and worksheet cells.
#include "xlsx/xlsx.h"
#include "xlsx/xlsx_package.h"
#include "xlsx/xlsx_strings.h"

#include <QXmlStreamReader>

#include <charconv>

namespace tallyo::xlsx {

namespace {

// Compared as a suffix because the relationship type URIs of the transitional and strict formats
// differ in their first part but end alike. The leading slash makes the whole last segment match,
// not just the tail of a longer word.
constexpr std::string_view kOfficeDocument = "/officeDocument";
constexpr std::string_view kSharedStrings = "/sharedStrings";

// The size test must come first: with a suffix longer than the text the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string to_std(QStringView text) {
    return text.toString().toStdString();
}

// "B12" -> column 2, row 12. Either is 0 when absent or malformed; "$" anchors are allowed.
struct CellReference {
    int row = 0;
    int column = 0;
};

// Reads an optional "$", letters, an optional "$" and digits, in that order. "$B$12" gives column
// 2 and row 12, while "B12x" keeps column 2 but leaves row 0 because the digits do not reach the
// end. The caller has to test both fields, since nothing is thrown here.
CellReference parse_reference(std::string_view text) {
    CellReference reference;
    size_t position = 0;
    if (position < text.size() && text[position] == '$') {
        ++position;
    }
    const size_t letters_start = position;
    while (position < text.size() && ((text[position] >= 'A' && text[position] <= 'Z') ||
                                      (text[position] >= 'a' && text[position] <= 'z'))) {
        ++position;
    }
    reference.column = column_index(text.substr(letters_start, position - letters_start));
    if (position < text.size() && text[position] == '$') {
        ++position;
    }
    int row = 0;
    const char* begin = text.data() + position;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(begin, end, row);
    // The number must use up the rest of the text and be positive, so "B0", a bare "B" and a row
    // too large for an int all leave row at 0.
    if (error == std::errc{} && stop == end && row > 0) {
        reference.row = row;
    }
    return reference;
}

// Everything one <c> element says, before its type decides what it means.
struct RawCell {
    std::string reference;
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> inline_text;
    std::optional<std::string> formula;
    std::string formula_kind;  // the <f t="..."> attribute: "", "shared" or "array"
    std::string shared_index;  // the <f si="..."> attribute of a shared formula
};

// Turns one worksheet part into the cells of a Sheet. parse() finds the rows, parse_row() settles
// each cell's position, read_cell() collects the raw XML and make_cell() interprets it. The row
// counter carries over between rows, so an instance serves a single sheet. The package and the
// shared strings are held by reference and must outlive the parser.
class SheetParser {
  public:
    SheetParser(const Package& package, std::string part, const std::vector<std::string>& shared_strings)
        : package_(package), part_(std::move(part)), shared_strings_(shared_strings) {}

    // Elements outside rows are passed over. parse_row() leaves the reader at the row's end, so
    // the loop carries on from there. An XML error ends the loop as well, which is why it is
    // checked afterwards; by then the sheet may already hold the cells read before it.
    void parse(const QByteArray& bytes, Sheet& sheet) {
        QXmlStreamReader xml(bytes);
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == u"row") {
                parse_row(xml, sheet);
            }
        }
        if (xml.hasError()) {
            package_.fail_xml(part_, xml);
        }
    }

  private:
    void parse_row(QXmlStreamReader& xml, Sheet& sheet) {
        const QString number_text = xml.attributes().value("r").toString();
        // A row without a number follows the one before it.
        int row = last_row_ + 1;
        if (!number_text.isEmpty()) {
            bool ok = false;
            row = number_text.toInt(&ok);
            if (!ok || row < 1) {
                fail("row number \"" + to_std(number_text) + "\" is not valid");
            }
        }
        last_row_ = row;
        // Columns count from 1, so starting at 0 puts a first cell without a reference in column
        // A.
        int last_column = 0;
        while (xml.readNextStartElement()) {
            if (xml.name() != u"c") {
                xml.skipCurrentElement();
                continue;
            }
            RawCell raw = read_cell(xml);
            // A cell cut short by an XML error must not be interpreted, or its partial content
            // could raise a misleading message. parse() reports the error itself once this
            // returns.
            if (xml.hasError()) {
                return;
            }
            // A cell without a reference follows the one before it in its row.
            int column = last_column + 1;
            if (!raw.reference.empty()) {
                const CellReference reference = parse_reference(raw.reference);
                if (reference.column == 0 || reference.row == 0) {
                    fail("cell reference \"" + raw.reference + "\" is not valid");
                }
                column = reference.column;
                // The row element's own number takes precedence, and a cell's row counts only when
                // the element has none. If an unnumbered row follows row 4 it starts as 5; a cell
                // "C9" in it moves it to 9, and the next unnumbered row becomes 10.
                if (number_text.isEmpty()) {
                    row = reference.row;
                    last_row_ = row;
                }
            }
            // Updated before the cell is judged, because a cell that yields no value still
            // occupies its column: after an empty "D3", a cell without a reference lands in column
            // 5.
            last_column = column;
            std::optional<Cell> cell = make_cell(raw, row, column);
            if (cell) {
                sheet.set_cell(row, column, std::move(*cell));
            }
        }
    }

    // Each branch consumes its child element to the end, which keeps the loop on the direct
    // children of <c>. The optional members tell an absent element from an empty one; a dependent
    // shared formula, for instance, is recognised by an <f> that is present but has no text.
    RawCell read_cell(QXmlStreamReader& xml) const {
        RawCell raw;
        raw.reference = to_std(xml.attributes().value("r"));
        raw.type = to_std(xml.attributes().value("t"));
        while (xml.readNextStartElement()) {
            if (xml.name() == u"v") {
                raw.value = xml.readElementText().toStdString();
            } else if (xml.name() == u"f") {
                // The attributes have to be taken before readElementText(), which moves the reader
                // on to the closing tag.
                raw.formula_kind = to_std(xml.attributes().value("t"));
                raw.shared_index = to_std(xml.attributes().value("si"));
                raw.formula = xml.readElementText().toStdString();
            } else if (xml.name() == u"is") {
                raw.inline_text = read_string_item(xml, package_, part_);
            } else {
                xml.skipCurrentElement();
            }
        }
        return raw;
    }

    // Combines the type, the cached value and the formula into a cell, or returns nothing when
    // there is neither value nor formula. The type is only examined when a <v> is present, except
    // for inline strings, which carry their text in <is> and fall back to <v> and then to empty
    // text.
    std::optional<Cell> make_cell(const RawCell& raw, int row, int column) {
        Cell cell;
        const std::string where = column_letters(column) + std::to_string(row);
        if (raw.type == "inlineStr") {
            cell.type = Cell::Type::Text;
            cell.text = raw.inline_text.value_or(raw.value.value_or(""));
        } else if (raw.value) {
            const std::string& value = *raw.value;
            if (raw.type == "s") {
                // The value is a zero-based index into the shared strings. It must be digits
                // throughout and below the count: with 3 strings "2" is accepted, while "3", "-1"
                // and "2x" are errors.
                size_t index = 0;
                auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), index);
                if (error != std::errc{} || stop != value.data() + value.size() ||
                    index >= shared_strings_.size()) {
                    fail("cell " + where + " names shared string \"" + value + "\", which does not exist");
                }
                // Every cell holds its own copy: one long string named by many cells costs each time.
                package_.charge_text(part_, shared_strings_[index].size());
                cell.type = Cell::Type::Text;
                cell.text = shared_strings_[index];
            } else if (raw.type == "str" || raw.type == "d") {
                cell.type = Cell::Type::Text;
                cell.text = value;
            } else if (raw.type == "b") {
                cell.type = Cell::Type::Boolean;
                cell.boolean = value == "1" || value == "true" || value == "TRUE";
            } else if (raw.type == "e") {
                cell.type = Cell::Type::Error;
                cell.text = value;
            } else if (raw.type.empty() || raw.type == "n") {
                // An empty <v> is treated as no value, not as 0 and not as a malformed number.
                if (!value.empty()) {
                    cell.type = Cell::Type::Number;
                    cell.number = parse_number(value, where);
                }
            } else {
                fail("cell " + where + " has unknown type \"" + raw.type + "\"");
            }
        }
        // The formula is filled in before the emptiness test below, so that test sees both the
        // value and the formula.
        cell.formula = formula_text(raw, row, column);
        cell.shared_formula = raw.formula.has_value() && !cell.formula && raw.formula_kind == "shared";
        if (cell.is_empty() && !cell.is_formula()) {
            return std::nullopt;  // formatting only: no value to report
        }
        return cell;
    }

    // Returns the formula without a leading "=", so "=A1+1" becomes "A1+1". An <f> without text
    // gives nothing; make_cell() then marks the cell as a shared formula if that is its kind.
    std::optional<std::string> formula_text(const RawCell& raw, int row, int column) {
        if (!raw.formula) {
            return std::nullopt;
        }
        std::string text = *raw.formula;
        if (!text.empty() && text.front() == '=') {
            text.erase(0, 1);
        }
        if (raw.formula_kind == "shared") {
            if (!text.empty()) {
                shared_formulas_[raw.shared_index] = text;
                return text;
            }
            // A dependent cell keeps only its cached value; the master's text would name the wrong cells.
            return std::nullopt;
        }
        if (text.empty()) {
            return std::nullopt;
        }
        return text;
    }

    // from_chars ignores the locale, so the decimal separator is a point everywhere. The whole
    // value must be consumed: "1.5" passes, "1,5" stops at the comma and fails.
    double parse_number(const std::string& value, const std::string& where) const {
        double number = 0.0;
        const char* end = value.data() + value.size();
        auto [stop, error] = std::from_chars(value.data(), end, number);
        if (error != std::errc{} || stop != end) {
            fail("cell " + where + " holds \"" + value + "\" where a number belongs");
        }
        return number;
    }

    [[noreturn]] void fail(const std::string& what) const { package_.fail("part " + part_ + ": " + what); }

    const Package& package_;
    std::string part_;
    const std::vector<std::string>& shared_strings_;
    std::map<std::string, std::string> shared_formulas_;
    // Number of the latest row, 0 before the first, so that a first row without a number becomes
    // row 1.
    int last_row_ = 0;
};

struct SheetEntry {
    std::string name;
    std::string relationship_id;
};

// Lists the sheets in the order the workbook part names them, which becomes the order of
// Workbook's sheets.
std::vector<SheetEntry> read_sheet_entries(const Package& package, const std::string& part) {
    std::vector<SheetEntry> entries;
    QXmlStreamReader xml(package.read_part(part));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"sheet") {
            SheetEntry entry;
            entry.name = to_std(xml.attributes().value("name"));
            // The id attribute lives in the relationships namespace, whose URI differs between the
            // transitional and strict formats; match it by local name.
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                // An attribute without a prefix has no namespace, so this test passes over a plain
                // "id" and takes only the qualified one.
                if (attribute.name() == u"id" && !attribute.namespaceUri().isEmpty()) {
                    entry.relationship_id = to_std(attribute.value());
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    if (xml.hasError()) {
        package.fail_xml(part, xml);
    }
    return entries;
}

// The empty part name asks for the relationships of the package itself. A relationship whose
// target is not in the archive is passed over, so the conventional path still gets its chance
// below.
std::string find_workbook_part(const Package& package) {
    for (const auto& [id, relationship] : package.relationships("")) {
        if (!relationship.external && ends_with(relationship.type, kOfficeDocument) &&
            package.has_part(relationship.target)) {
            return relationship.target;
        }
    }
    if (package.has_part("xl/workbook.xml")) {
        return "xl/workbook.xml";
    }
    package.fail("no workbook part (xl/workbook.xml) in the archive");
}

}  // namespace

// Shared strings are loaded before any sheet because cells refer to them by index. The workbook is
// built locally and returned only at the end, so a failure in any part throws and the caller never
// gets a partly read one.
Workbook Workbook::open(const std::filesystem::path& path) {
    const Package package(path);
    const std::string workbook_part = find_workbook_part(package);
    const std::map<std::string, Relationship> relationships = package.relationships(workbook_part);

    std::vector<std::string> shared_strings;
    std::string shared_strings_part;
    for (const auto& [id, relationship] : relationships) {
        if (ends_with(relationship.type, kSharedStrings)) {
            shared_strings_part = relationship.target;
        }
    }
    if (shared_strings_part.empty() && package.has_part("xl/sharedStrings.xml")) {
        shared_strings_part = "xl/sharedStrings.xml";
    }
    // Without a shared strings part the list stays empty, which is fine until a cell refers to it;
    // that cell then fails in make_cell().
    if (!shared_strings_part.empty() && package.has_part(shared_strings_part)) {
        shared_strings = read_shared_strings(package, shared_strings_part);
    }

    Workbook workbook;
    for (const SheetEntry& entry : read_sheet_entries(package, workbook_part)) {
        auto relationship = relationships.find(entry.relationship_id);
        if (relationship == relationships.end() || relationship->second.external) {
            package.fail("sheet \"" + entry.name + "\" has no part in the workbook's relationships");
        }
        Sheet sheet;
        sheet.set_name(entry.name);
        // A new parser for each sheet restarts the row numbering.
        SheetParser parser(package, relationship->second.target, shared_strings);
        parser.parse(package.read_part(relationship->second.target), sheet);
        workbook.sheets_.push_back(std::move(sheet));
    }
    return workbook;
}

std::vector<std::string> Workbook::sheet_names() const {
    std::vector<std::string> names;
    names.reserve(sheets_.size());
    for (const Sheet& sheet : sheets_) {
        names.push_back(sheet.name());
    }
    return names;
}

// Names are compared exactly, including case, and the first match wins. The pointer refers into
// this workbook, so it must not be used after the workbook is gone; it is null when no sheet
// matches.
const Sheet* Workbook::sheet(std::string_view name) const {
    for (const Sheet& sheet : sheets_) {
        if (sheet.name() == name) {
            return &sheet;
        }
    }
    return nullptr;
}

// The index is zero-based: with 2 sheets, 0 and 1 are valid and 2 throws.
const Sheet& Workbook::sheet_at(size_t index) const {
    if (index >= sheets_.size()) {
        throw Error("workbook has " + std::to_string(sheets_.size()) + " sheets; there is no sheet " +
                    std::to_string(index));
    }
    return sheets_.at(index);
}

}  // namespace tallyo::xlsx

// Writing workbooks through libxlsxwriter.
#include "xlsx/xlsx.h"

#include <xlsxwriter.h>

#include <cmath>
#include <tuple>

namespace tallyo::xlsx {

namespace {

// The size limits of an xlsx worksheet, counted from 1; the last column, 16384, is "XFD".
constexpr int kMaxRow = 1048576;
constexpr int kMaxColumn = 16384;

// Gives the path as UTF-8 on every platform, for error messages as well as for the library. The
// copy is needed because u8string() holds char8_t, not char.
std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// libxlsxwriter reads colour 0 as "no colour"; black has its own code.
lxw_color_t to_lxw_color(uint32_t rgb) {
    // Only the low 24 bits are the colour, so a value such as 0xFF000000 also counts as black and
    // takes the special code.
    rgb &= 0xFFFFFF;
    return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

// Accepts both cases, as the reader does when it decodes an escape.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Readers decode "_xHHHH_" in strings as an escaped character. The library escapes control
// characters that way but leaves such text as typed alone, so its underscore is escaped here
// ("_x005F_") to keep the text as it was.
std::string protect_escapes(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The seven characters "_xHHHH_" must all be present. For "_x0041_" the result is
        // "_x005F_x0041_": a reader turns the first seven characters back into "_" and takes the
        // rest as plain text. Only the underscore is consumed here, so one that closes an escape
        // and opens another is examined again.
        if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
            is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
            result += "_x005F";
        }
        result += text[i];
    }
    return result;
}

// What the workbook and all its sheets share: the libxlsxwriter handle and the formats made so far.
class WriterState {
  public:
    explicit WriterState(std::string file_name) : file_name_(std::move(file_name)) {}

    [[noreturn]] void fail(const std::string& what) const { throw Error(file_name_ + ": " + what); }

    // Turns a library error code into an exception that names the file, then `what`, then the
    // library's own description.
    void check(lxw_error error, const std::string& what) const {
        if (error != LXW_NO_ERROR) {
            fail(what + ": " + lxw_strerror(error));
        }
    }

    // Guards each use of the handle: after close() the library has freed the workbook together
    // with its worksheets and formats, so those pointers must not be touched again.
    void ensure_open() const {
        if (workbook == nullptr) {
            fail("the workbook is already closed");
        }
    }

    // One libxlsxwriter format per distinct look, made on first use.
    lxw_format* format_for(const CellFormat* format) {
        // No format is passed on as null, which the library takes as the default look.
        if (format == nullptr) {
            return nullptr;
        }
        // The flags stand beside the colours because an absent colour is stored as 0, the same
        // value as black; without them, text without a colour and black text would share one
        // format. A new field in CellFormat that affects the look must be added to the key and to
        // the map's type, or different looks would be merged.
        const auto key =
            std::make_tuple(format->bold, format->font_color.has_value(), format->font_color.value_or(0),
                            format->fill_color.has_value(), format->fill_color.value_or(0));
        auto found = formats_.find(key);
        if (found != formats_.end()) {
            return found->second;
        }
        // The library's workbook owns the format and frees it, so the map holds plain pointers
        // that are good only while the workbook is open.
        lxw_format* made = workbook_add_format(workbook);
        if (made == nullptr) {
            fail("cannot create a cell format");
        }
        if (format->bold) {
            format_set_bold(made);
        }
        if (format->font_color) {
            format_set_font_color(made, to_lxw_color(*format->font_color));
        }
        if (format->fill_color) {
            // The background colour shows as a fill only when a pattern is set, hence the solid
            // one.
            format_set_pattern(made, LXW_PATTERN_SOLID);
            format_set_bg_color(made, to_lxw_color(*format->fill_color));
        }
        formats_.emplace(key, made);
        return made;
    }

    const std::string& file_name() const { return file_name_; }

    // Null before the library has created the workbook and again from close() on; ensure_open()
    // and the destructor rely on this.
    lxw_workbook* workbook = nullptr;

  private:
    std::string file_name_;
    std::map<std::tuple<bool, bool, uint32_t, bool, uint32_t>, lxw_format*> formats_;
};

// Writes the cells of one worksheet. Callers count rows and columns from 1; each write to the
// library goes through position(), which checks that the workbook is open, checks the range and
// converts to the library's zero-based indices. Library errors are thrown with the sheet and cell
// in the message.
class LxwSheetWriter : public SheetWriter {
  public:
    LxwSheetWriter(WriterState& state, lxw_worksheet* worksheet, std::string name)
        : state_(state), worksheet_(worksheet), name_(std::move(name)) {}

    void write_text(int row, int column, std::string_view text, const CellFormat* format) override {
        const Position at = position(row, column);
        const std::string value = protect_escapes(text);
        state_.check(worksheet_string(at, value, format), where(row, column));
    }

    void write_number(int row, int column, double value, const CellFormat* format) override {
        const Position at = position(row, column);
        // Infinities and NaN have no representation as a number in the file, so they are refused
        // here with the cell's name.
        if (!std::isfinite(value)) {
            state_.fail(where(row, column) + ": a workbook cannot hold a number that is not finite");
        }
        state_.check(worksheet_write_number(worksheet_, at.row, at.column, value, state_.format_for(format)),
                     where(row, column));
    }

    void write_boolean(int row, int column, bool value, const CellFormat* format) override {
        const Position at = position(row, column);
        state_.check(
            worksheet_write_boolean(worksheet_, at.row, at.column, value ? 1 : 0, state_.format_for(format)),
            where(row, column));
    }

    // The cached value is stored beside the formula, so a program that does not recalculate can
    // still show a result. A numeric result needs the library's numeric call, or it would be
    // stored as text.
    void write_formula(int row, int column, std::string_view formula, const Cell& cached,
                       const CellFormat* format) override {
        const Position at = position(row, column);
        const std::string text(formula);
        lxw_format* look = state_.format_for(format);
        lxw_error error = LXW_NO_ERROR;
        if (cached.type == Cell::Type::Number) {
            error =
                worksheet_write_formula_num(worksheet_, at.row, at.column, text.c_str(), look, cached.number);
        } else {
            // The library stores only numeric or string results; booleans and errors keep their text,
            // and an empty cache stays empty rather than turning into 0.
            const std::string result = cached.as_text();
            error = worksheet_write_formula_str(worksheet_, at.row, at.column, text.c_str(), look,
                                                result.c_str());
        }
        state_.check(error, where(row, column));
    }

    void write_cell(int row, int column, const Cell& cell, const CellFormat* format) override {
        // The formula is tested first because a cell can hold both a formula and a value. The cell
        // itself is passed as the cache: formula "A1+1" with number 3 is written with 3 as its
        // stored result.
        if (cell.formula) {
            write_formula(row, column, *cell.formula, cell, format);
            return;
        }
        switch (cell.type) {
            case Cell::Type::Text:
                write_text(row, column, cell.text, format);
                return;
            case Cell::Type::Number:
                write_number(row, column, cell.number, format);
                return;
            case Cell::Type::Boolean:
                write_boolean(row, column, cell.boolean, format);
                return;
            case Cell::Type::Error:
                // An error code is itself a formula that evaluates to that error.
                write_formula(row, column, cell.text, cell, format);
                return;
            case Cell::Type::Empty:
                // An empty cell is written only to carry a format; without one there is nothing to
                // store.
                if (format != nullptr) {
                    const Position at = position(row, column);
                    state_.check(
                        worksheet_write_blank(worksheet_, at.row, at.column, state_.format_for(format)),
                        where(row, column));
                }
                return;
        }
    }

    void set_column_width(int column, double width) override {
        // Only the column matters here; row 1 is passed because position() needs a valid row.
        const Position at = position(1, column);
        state_.check(worksheet_set_column(worksheet_, at.column, at.column, width, nullptr),
                     "sheet \"" + name_ + "\" column " + column_letters(column));
    }

    // The given cell is the first one that scrolls: row 2, column 1 becomes (1, 0) for the library
    // and freezes the top row alone.
    void freeze_panes(int row, int column) override {
        const Position at = position(row, column);
        worksheet_freeze_panes(worksheet_, at.row, at.column);
    }

  private:
    struct Position {
        lxw_row_t row;
        lxw_col_t column;
    };

    // The range is checked before the casts because the library's index types are unsigned: row 0
    // would otherwise wrap to a huge number instead of being refused.
    Position position(int row, int column) const {
        state_.ensure_open();
        if (row < 1 || row > kMaxRow || column < 1 || column > kMaxColumn) {
            state_.fail("sheet \"" + name_ + "\": row " + std::to_string(row) + ", column " +
                        std::to_string(column) + " is outside the sheet");
        }
        return {static_cast<lxw_row_t>(row - 1), static_cast<lxw_col_t>(column - 1)};
    }

    std::string where(int row, int column) const {
        return "sheet \"" + name_ + "\" cell " + column_letters(column) + std::to_string(row);
    }

    lxw_error worksheet_string(Position at, const std::string& value, const CellFormat* format) {
        return worksheet_write_string(worksheet_, at.row, at.column, value.c_str(),
                                      state_.format_for(format));
    }

    WriterState& state_;
    lxw_worksheet* worksheet_;
    std::string name_;
};

}  // namespace

// Holds all that must live as long as the writer. Each sheet writer refers to `state`, so the Impl
// stays at one address on the heap.
struct WorkbookWriter::Impl {
    explicit Impl(std::string file_name) : state(std::move(file_name)) {}
    WriterState state;
    std::string temporary_folder;  // the library keeps a pointer to it
    // Held through pointers so that the references add_sheet() has returned stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<LxwSheetWriter>> sheets;
};

WorkbookWriter::WorkbookWriter(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>(path_text(path))) {
    // The library's default temporary files come from tmpfile(), which some Windows C runtimes
    // create in the drive's root; name the user's temporary folder instead.
    std::error_code error;
    // The error_code overload does not throw. If no temporary folder is found, the name stays
    // empty and a null tmpdir leaves the library to its default.
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    impl_->temporary_folder = error ? std::string() : path_text(temporary);
    lxw_workbook_options options{};
    options.tmpdir = impl_->temporary_folder.empty() ? nullptr : impl_->temporary_folder.data();
    // libxlsxwriter only opens the file in workbook_close(), so nothing is written before close().
    impl_->state.workbook = workbook_new_opt(impl_->state.file_name().c_str(), &options);
    if (impl_->state.workbook == nullptr) {
        impl_->state.fail("cannot start a new workbook");
    }
}

// Runs before the members of Impl are destroyed, so the folder name the library points to still
// exists while the workbook is freed.
WorkbookWriter::~WorkbookWriter() {
    if (impl_->state.workbook != nullptr) {
        lxw_workbook_free(impl_->state.workbook);  // never closed: discard without writing
    }
}

SheetWriter& WorkbookWriter::add_sheet(std::string_view name) {
    impl_->state.ensure_open();
    const std::string sheet_name(name);
    // Validated separately because adding a sheet reports failure only as null, whereas this gives
    // the reason, such as a name that is too long or already used.
    impl_->state.check(workbook_validate_sheet_name(impl_->state.workbook, sheet_name.c_str()),
                       "sheet name \"" + sheet_name + "\"");
    lxw_worksheet* worksheet = workbook_add_worksheet(impl_->state.workbook, sheet_name.c_str());
    if (worksheet == nullptr) {
        impl_->state.fail("cannot add sheet \"" + sheet_name + "\"");
    }
    impl_->sheets.push_back(std::make_unique<LxwSheetWriter>(impl_->state, worksheet, sheet_name));
    return *impl_->sheets.back();
}

// Writes the file and can be called once; a second call throws. The handle is cleared before the
// result is checked, so if writing fails and check() throws, the destructor does not free the
// workbook again. A failed close cannot be retried on the same writer.
void WorkbookWriter::close() {
    impl_->state.ensure_open();
    lxw_workbook* workbook = impl_->state.workbook;
    impl_->state.workbook = nullptr;  // workbook_close frees it whatever the outcome
    impl_->state.check(workbook_close(workbook), "cannot be written");
}

}  // namespace tallyo::xlsx

// Reading and writing .xlsx workbooks. Knows nothing of ranks or products.
//
// Rows are worksheet row numbers (1-based, as the spreadsheet shows them); columns are 1-based
// indexes (A = 1) or column letters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallyo::xlsx {

// A workbook that cannot be read or written. The message names the file and what is wrong.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Column letters to a 1-based index ("A" -> 1, "AA" -> 27); 0 for text that is not a column.
int column_index(std::string_view letters);
// A 1-based column index to its letters (1 -> "A").
std::string column_letters(int index);

// One cell's value as the workbook stores it.
struct Cell {
    enum class Type { Empty, Text, Number, Boolean, Error };

    Type type = Type::Empty;
    std::string text;      // Text: the text as typed; Error: the error code such as "#N/A"
    double number = 0.0;   // Number
    bool boolean = false;  // Boolean
    // For a formula cell the formula without its leading "=" (the value above is its cached result).
    std::optional<std::string> formula;
    // A dependent cell of a shared formula: a formula cell whose text lives in the master cell (its
    // own text would name the wrong cells, so `formula` stays empty and only the value is copied).
    bool shared_formula = false;

    // Convenience constructors, mostly for a formula's cached value.
    static Cell from_text(std::string text);
    static Cell from_number(double number);
    static Cell from_boolean(bool boolean);

    bool is_empty() const { return type == Type::Empty; }
    // True for every formula cell; is_empty() as well then means the formula has no cached value.
    bool is_formula() const { return formula.has_value() || shared_formula; }
    // The value as text: texts as typed, numbers in their usual decimal form (12345678901.0 gives
    // "12345678901", 0.5 gives "0.5"), booleans "TRUE"/"FALSE", errors their code, empty "".
    std::string as_text() const;
};

// One worksheet, read whole.
class Sheet {
  public:
    const std::string& name() const { return name_; }
    // The cell at a worksheet row and 1-based column, or nullptr when the workbook has none there.
    const Cell* cell(int row, int column) const;
    const Cell* cell(int row, std::string_view column_letters) const;
    // Worksheet row numbers that hold at least one cell, ascending.
    std::vector<int> row_numbers() const;
    // The largest row number and column index holding a cell (0 for an empty sheet).
    int max_row() const;
    int max_column() const;
    // The largest column index holding a cell in `row` (0 when the row has none).
    int last_column(int row) const;

    // Used by the reader while it parses.
    void set_name(std::string name) { name_ = std::move(name); }
    void set_cell(int row, int column, Cell cell);

  private:
    std::string name_;
    std::map<int, std::map<int, Cell>> rows_;
    // Kept as cells arrive, so that loops bounded by them cost nothing per step.
    int max_row_ = 0;
    int max_column_ = 0;
};

// A whole workbook read into memory (the workbooks here hold at most a few thousand rows).
class Workbook {
  public:
    // Reads the file. Throws xlsx::Error naming the file when it is missing, not a zip archive,
    // has no workbook part, or a part is damaged.
    static Workbook open(const std::filesystem::path& path);

    // Sheet names in workbook order.
    std::vector<std::string> sheet_names() const;
    // The sheet with exactly this name, or nullptr.
    const Sheet* sheet(std::string_view name) const;
    const Sheet& sheet_at(size_t index) const;
    size_t sheet_count() const { return sheets_.size(); }

  private:
    std::vector<Sheet> sheets_;
};

// The look of a written cell.
struct CellFormat {
    bool bold = false;
    std::optional<uint32_t> font_color;  // RGB, 0xFFFFFF for white
    std::optional<uint32_t> fill_color;  // RGB of a solid fill
};

class WorkbookWriter;

// A worksheet being written. Owned by its WorkbookWriter.
class SheetWriter {
  public:
    virtual ~SheetWriter() = default;
    virtual void write_text(int row, int column, std::string_view text,
                            const CellFormat* format = nullptr) = 0;
    virtual void write_number(int row, int column, double value, const CellFormat* format = nullptr) = 0;
    virtual void write_boolean(int row, int column, bool value, const CellFormat* format = nullptr) = 0;
    // `formula` without the leading "="; `cached` is the value a reader sees before recalculation.
    virtual void write_formula(int row, int column, std::string_view formula, const Cell& cached = {},
                               const CellFormat* format = nullptr) = 0;
    // Writes any read cell back as it was: its formula when it has one, else its value.
    virtual void write_cell(int row, int column, const Cell& cell, const CellFormat* format = nullptr) = 0;
    virtual void set_column_width(int column, double width) = 0;
    // Freezes the rows above `row` and the columns left of `column` (freeze_panes(2, 1) keeps row 1).
    virtual void freeze_panes(int row, int column) = 0;
};

// Writes a new workbook to a file. Nothing reaches the file before close().
class WorkbookWriter {
  public:
    explicit WorkbookWriter(const std::filesystem::path& path);
    ~WorkbookWriter();
    WorkbookWriter(const WorkbookWriter&) = delete;
    WorkbookWriter& operator=(const WorkbookWriter&) = delete;

    SheetWriter& add_sheet(std::string_view name);
    // Writes the file. Throws xlsx::Error naming the file when it cannot be written.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyo::xlsx

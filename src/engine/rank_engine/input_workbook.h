// The input workbook as the engine reads it: sheet "조회목록" (else the first sheet), a header row,
// then shop name, "keyword,MID" and product URL in columns A to C, read from cached values.
//
// The reading rules of one row are public so that the desktop client reads a workbook exactly as
// the worker will (its run-input read-back uses them).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rank_engine/records.h"

namespace tallyo::xlsx {
class Sheet;
class Workbook;
}  // namespace tallyo::xlsx

namespace tallyo::engine {

// The input path exists but is not a file the engine can read (a folder, a FIFO, a device).
class InputFileNotUsable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What reading one worksheet row gave.
enum class InputRowOutcome {
    Kept,                 // a searchable row
    EmptyColumnB,         // nothing in B: skipped silently
    NoComma,              // B without a comma: skipped with a line
    EmptyKeyword,         // nothing before the comma: skipped silently
    EmptyMid,             // no MID digits after the comma: skipped silently
    FormulaWithoutValue,  // a formula in A to C that was never calculated: refused with a line
    MidDigitsLost,        // a MID in exponent form whose digits are gone: refused with a line
};

// One worksheet row read by the engine's rules.
struct InputRowReading {
    InputRowOutcome outcome = InputRowOutcome::EmptyColumnB;
    InputRow row;                              // complete when Kept; row_number always set
    std::string column_b;                      // column B as read (control characters replaced)
    std::string formula_column;                // "A", "B" or "C" for FormulaWithoutValue
    std::string mid_text;                      // the MID as written, for MidDigitsLost
    bool control_characters_replaced = false;  // line breaks or control characters became blanks
};

// The sheet the engine reads: "조회목록" when the workbook has one, else the first; nullptr when
// the workbook has no sheet.
const xlsx::Sheet* input_sheet(const xlsx::Workbook& workbook);

// Reads worksheet row `row_number` (2 or below) of the input sheet.
InputRowReading read_input_row(const xlsx::Sheet& sheet, int row_number);

// The lines the engine prints for a reading, in order (none for a clean kept row or a silent skip).
std::vector<std::string> input_row_notes(const InputRowReading& reading);

// The usable rows of settings().INPUT_FILE in sheet order, printing each row's notes. Throws
// InputFileMissing when the file does not exist, InputFileNotUsable when it is not a regular file
// and xlsx::Error when it cannot be read.
std::vector<InputRow> load_input();
std::vector<InputRow> load_input(const std::filesystem::path& path);

}  // namespace tallyo::engine

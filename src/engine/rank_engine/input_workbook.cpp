/*
 * Reads the rows to look up from a workbook sheet: shop name in column A, keyword and MID joined
 * by a comma in column B, product link in column C. read_input_row cleans and splits one row and
 * gives it an outcome, input_row_notes turns the reading into log lines, and load_input keeps the
 * rows whose outcome is Kept. A row that cannot be used is skipped, while a path that is missing
 * or not a regular file throws.
 */
#include "engine/rank_engine/input_workbook.h"

#include <fmt/format.h>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"
#include "platform/platform.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

constexpr const char* kInputSheetName = "조회목록";

// A formula the producing program never calculated (openpyxl and other writers store none):
// its value is unknown, and its formula text is not the value.
bool formula_without_value(const xlsx::Cell* cell) {
    return cell != nullptr && cell->is_formula() && cell->is_empty();
}

// A cell that is not in the sheet reads as empty text.
std::string cell_text(const xlsx::Sheet& sheet, int row, int column) {
    const xlsx::Cell* cell = sheet.cell(row, column);
    return cell == nullptr ? std::string() : cell->as_text();
}

}  // namespace

const xlsx::Sheet* input_sheet(const xlsx::Workbook& workbook) {
    if (workbook.sheet_count() == 0) {
        return nullptr;
    }
    // The sheet named kInputSheetName wins wherever it stands; otherwise the first sheet is used.
    // The count test above keeps sheet_at(0) from being asked of a workbook without sheets.
    const xlsx::Sheet* named = workbook.sheet(kInputSheetName);
    return named != nullptr ? named : &workbook.sheet_at(0);
}

InputRowReading read_input_row(const xlsx::Sheet& sheet, int row_number) {
    InputRowReading reading;
    reading.row.row_number = row_number;
    // Returns a copy of the reading as filled so far, so the row number is set and fields not yet
    // reached keep their defaults.
    const auto refuse_formula = [&](const char* column) {
        reading.outcome = InputRowOutcome::FormulaWithoutValue;
        reading.formula_column = column;
        return reading;
    };
    if (formula_without_value(sheet.cell(row_number, 2))) {
        return refuse_formula("B");
    }
    std::string shop = cell_text(sheet, row_number, 1);
    std::string keyword_and_mid = cell_text(sheet, row_number, 2);
    reading.control_characters_replaced = replace_control_characters(shop);
    // The |= runs this call even when the flag is already true; with || a change in column A would
    // leave column B uncleaned.
    reading.control_characters_replaced |= replace_control_characters(keyword_and_mid);
    keyword_and_mid = trim(keyword_and_mid);
    reading.column_b = keyword_and_mid;
    if (keyword_and_mid.empty()) {
        reading.outcome = InputRowOutcome::EmptyColumnB;
        return reading;
    }
    // Comes after the blank test, so that a row with an empty column B stays silent even if A or C
    // holds an uncalculated formula.
    if (formula_without_value(sheet.cell(row_number, 1))) {
        return refuse_formula("A");
    }
    if (formula_without_value(sheet.cell(row_number, 3))) {
        return refuse_formula("C");
    }
    // The first comma splits: "red cup, 123" gives keyword "red cup" and MID text "123", while
    // "a,b,123" gives "a" and "b,123".
    const size_t comma = keyword_and_mid.find(',');
    if (comma == std::string::npos) {
        reading.outcome = InputRowOutcome::NoComma;
        return reading;
    }
    reading.row.shop_name = trim(shop);
    reading.row.keyword = trim(keyword_and_mid.substr(0, comma));
    reading.row.product_url = trim(cell_text(sheet, row_number, 3));
    reading.mid_text = trim(keyword_and_mid.substr(comma + 1));
    const MidReading mid = read_mid_text(reading.mid_text);
    reading.row.mid = mid.digits;
    // The first match decides. Lost digits are tested before an empty MID so that such a row gets
    // its note, as EmptyMid has none.
    if (reading.row.keyword.empty()) {
        reading.outcome = InputRowOutcome::EmptyKeyword;
    } else if (mid.digits_lost) {
        reading.outcome = InputRowOutcome::MidDigitsLost;
    } else if (reading.row.mid.empty()) {
        reading.outcome = InputRowOutcome::EmptyMid;
    } else {
        reading.outcome = InputRowOutcome::Kept;
    }
    return reading;
}

std::vector<std::string> input_row_notes(const InputRowReading& reading) {
    std::vector<std::string> notes;
    const int row = reading.row.row_number;
    // A row that is blank once cleaned stays as silent as any blank row.
    if (reading.control_characters_replaced && reading.outcome != InputRowOutcome::EmptyColumnB) {
        notes.push_back(fmt::format(
            "입력 정리 {}행: 몰이름·키워드·MID의 줄바꿈과 제어 문자를 공백으로 바꿨습니다.", row));
    }
    switch (reading.outcome) {
        case InputRowOutcome::NoComma:
            notes.push_back(
                fmt::format("입력 건너뜀 {}행: B열에 쉼표가 없습니다. ({})", row, reading.column_b));
            break;
        case InputRowOutcome::FormulaWithoutValue:
            notes.push_back(fmt::format(
                "입력 건너뜀 {}행: {}열 수식에 계산된 값이 저장되어 있지 않습니다. 엑셀에서 파일을 열어 "
                "저장한 뒤 다시 실행해 주세요.",
                row, reading.formula_column));
            break;
        case InputRowOutcome::MidDigitsLost:
            notes.push_back(fmt::format(
                "입력 건너뜀 {}행: MID가 지수 형식이라 원래 숫자를 알 수 없습니다. ({}) MID를 숫자 전체로 "
                "입력해 주세요.",
                row, reading.mid_text));
            break;
        // An empty keyword or MID drops the row without a line of its own.
        case InputRowOutcome::Kept:
        case InputRowOutcome::EmptyColumnB:
        case InputRowOutcome::EmptyKeyword:
        case InputRowOutcome::EmptyMid:
            break;
    }
    return notes;
}

std::vector<InputRow> load_input() {
    return load_input(settings().INPUT_FILE);
}

std::vector<InputRow> load_input(const std::filesystem::path& path) {
    // Checked before opening, so that the error can say what is at the path.
    const FileKind kind = file_kind(path);
    if (kind == FileKind::Missing) {
        throw InputFileMissing(
            fmt::format("input.xlsx를 찾을 수 없습니다: {}", platform::path_to_utf8(path)));
    }
    if (kind != FileKind::Regular) {
        throw InputFileNotUsable(fmt::format("입력 엑셀 경로가 파일이 아니라 {}입니다: {}",
                                             file_kind_name(kind), platform::path_to_utf8(path)));
    }
    const xlsx::Workbook workbook = xlsx::Workbook::open(path);
    const xlsx::Sheet* sheet = input_sheet(workbook);
    if (sheet == nullptr) {
        return {};
    }
    std::vector<InputRow> rows;
    for (const int row_number : sheet->row_numbers()) {
        // Row 1 is never read as data.
        if (row_number < 2) {
            continue;
        }
        InputRowReading reading = read_input_row(*sheet, row_number);
        for (const std::string& note : input_row_notes(reading)) {
            log_line(note);
        }
        if (reading.outcome == InputRowOutcome::Kept) {
            // Moved last, once the notes have been made from the reading.
            rows.push_back(std::move(reading.row));
        }
    }
    return rows;
}

}  // namespace tallyo::engine

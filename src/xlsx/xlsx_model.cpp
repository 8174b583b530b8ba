// Cells, sheets and column letters: the in-memory side of the workbook library.
#include "xlsx/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tallyo::xlsx {

namespace {

// Excel's last column is XFD (16384); anything longer is not a column reference.
constexpr int kMaxColumn = 16384;

std::string chars_to_string(double value, std::chars_format format) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    if (error != std::errc{}) {
        return {};
    }
    return std::string(buffer, end);
}

// Shortest text that reads back as the same double. Whole values keep all their digits (a MID typed
// as a number must not turn into 1.2345678901e+10); others switch to exponent form only when very
// small or very large, as spreadsheet users and most languages print them.
std::string number_text(double value) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "NaN" : (value > 0 ? "INF" : "-INF");
    }
    if (value == 0.0) {
        return "0";  // also for -0.0
    }
    const double magnitude = std::fabs(value);
    if (value == std::trunc(value) && magnitude < 1e21) {
        return chars_to_string(value, std::chars_format::fixed);
    }
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        return chars_to_string(value, std::chars_format::fixed);
    }
    return chars_to_string(value, std::chars_format::scientific);
}

}  // namespace

int column_index(std::string_view letters) {
    if (letters.empty() || letters.size() > 3) {
        return 0;
    }
    int index = 0;
    for (char letter : letters) {
        if (letter >= 'a' && letter <= 'z') {
            letter = static_cast<char>(letter - 'a' + 'A');
        }
        if (letter < 'A' || letter > 'Z') {
            return 0;
        }
        index = index * 26 + (letter - 'A' + 1);
    }
    return index <= kMaxColumn ? index : 0;
}

std::string column_letters(int index) {
    std::string letters;
    while (index > 0) {
        const int remainder = (index - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + remainder));
        index = (index - 1) / 26;
    }
    return letters;
}

Cell Cell::from_text(std::string text) {
    Cell cell;
    cell.type = Type::Text;
    cell.text = std::move(text);
    return cell;
}

Cell Cell::from_number(double number) {
    Cell cell;
    cell.type = Type::Number;
    cell.number = number;
    return cell;
}

Cell Cell::from_boolean(bool boolean) {
    Cell cell;
    cell.type = Type::Boolean;
    cell.boolean = boolean;
    return cell;
}

std::string Cell::as_text() const {
    switch (type) {
        case Type::Empty:
            return {};
        case Type::Text:
        case Type::Error:
            return text;
        case Type::Number:
            return number_text(number);
        case Type::Boolean:
            return boolean ? "TRUE" : "FALSE";
    }
    return {};
}

const Cell* Sheet::cell(int row, int column) const {
    auto row_it = rows_.find(row);
    if (row_it == rows_.end()) {
        return nullptr;
    }
    auto cell_it = row_it->second.find(column);
    return cell_it == row_it->second.end() ? nullptr : &cell_it->second;
}

const Cell* Sheet::cell(int row, std::string_view letters) const {
    const int column = column_index(letters);
    return column > 0 ? cell(row, column) : nullptr;
}

std::vector<int> Sheet::row_numbers() const {
    std::vector<int> numbers;
    numbers.reserve(rows_.size());
    for (const auto& [number, cells] : rows_) {
        if (!cells.empty()) {
            numbers.push_back(number);
        }
    }
    return numbers;
}

int Sheet::max_row() const {
    return max_row_;
}

int Sheet::max_column() const {
    return max_column_;
}

int Sheet::last_column(int row) const {
    const auto found = rows_.find(row);
    return found == rows_.end() || found->second.empty() ? 0 : found->second.rbegin()->first;
}

void Sheet::set_cell(int row, int column, Cell cell) {
    rows_[row][column] = std::move(cell);
    max_row_ = std::max(max_row_, row);
    max_column_ = std::max(max_column_, column);
}

}  // namespace tallyo::xlsx

#include "engine/rank_engine/input_workbook.h"

#include <fmt/format.h>

#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/text.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

constexpr const char* kInputSheetName = "조회목록";

std::string cell_text(const xlsx::Sheet& sheet, int row, int column) {
    const xlsx::Cell* cell = sheet.cell(row, column);
    return cell == nullptr ? std::string() : trim(cell->as_text());
}

}  // namespace

std::vector<InputRow> load_input() {
    return load_input(settings().INPUT_FILE);
}

std::vector<InputRow> load_input(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw InputFileMissing(fmt::format("input.xlsx를 찾을 수 없습니다: {}", path.string()));
    }
    const xlsx::Workbook workbook = xlsx::Workbook::open(path);
    if (workbook.sheet_count() == 0) {
        return {};
    }
    const xlsx::Sheet* named = workbook.sheet(kInputSheetName);
    const xlsx::Sheet& sheet = named != nullptr ? *named : workbook.sheet_at(0);

    std::vector<InputRow> rows;
    for (const int row_number : sheet.row_numbers()) {
        if (row_number < 2) {
            continue;
        }
        const std::string shop = cell_text(sheet, row_number, 1);
        const std::string keyword_and_mid = cell_text(sheet, row_number, 2);
        const std::string url = cell_text(sheet, row_number, 3);
        if (keyword_and_mid.empty()) {
            continue;
        }
        const size_t comma = keyword_and_mid.find(',');
        if (comma == std::string::npos) {
            log_fmt("입력 건너뜀 {}행: B열에 쉼표가 없습니다. ({})", row_number, keyword_and_mid);
            continue;
        }
        InputRow row;
        row.row_number = row_number;
        row.shop_name = shop;
        row.keyword = trim(keyword_and_mid.substr(0, comma));
        row.mid = normalize_mid(trim(keyword_and_mid.substr(comma + 1)));
        row.product_url = url;
        if (!row.keyword.empty() && !row.mid.empty()) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace tallyo::engine

/*
 * Writes the checks into a temporary workbook and renames it over the destination only after the
 * writer has closed it. A failure on the way removes the temporary file and passes the exception
 * on. The header texts, the column widths and the cells written per check are three lists in the
 * same order, so a new column has to be added to all three.
 */
#include "client/history_export.h"

#include <iterator>

#include "client/client_text.h"
#include "xlsx/xlsx.h"

namespace tallyo::client {
namespace {

constexpr double COLUMN_WIDTHS[] = {20, 18, 24, 16, 8, 24, 12, 18, 10, 12, 34};

}  // namespace

const std::vector<std::string>& history_export_headers() {
    static const std::vector<std::string> headers{"조회시각", "몰이름",     "키워드",   "MID",
                                                  "순위",     "상태",       "결과구분", "광고위치",
                                                  "속도",     "확인상품수", "실행ID"};
    return headers;
}

std::string outcome_text(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::found:
            return "발견";
        case CheckOutcome::not_found:
            return "미발견";
        case CheckOutcome::incomplete:
            return "조회 불완전";
        case CheckOutcome::error:
            break;
    }
    // Also reached for a value outside the enumeration.
    return "오류";
}

void export_history(const std::filesystem::path& destination, const std::vector<HistoryCheck>& checks) {
    // A bare file name has an empty parent path, so there is no directory to create.
    if (!destination.parent_path().empty()) {
        std::filesystem::create_directories(destination.parent_path());
    }
    // Placed in the destination's own directory so that the rename stays within one file system:
    // "a.xlsx" is first written as ".a.xlsx.tmp.xlsx".
    const std::filesystem::path temporary =
        destination.parent_path() / utf8_to_path("." + path_to_utf8(destination.filename()) + ".tmp.xlsx");
    try {
        xlsx::WorkbookWriter writer(temporary);
        xlsx::SheetWriter& sheet = writer.add_sheet(HISTORY_SHEET);
        xlsx::CellFormat header_format;
        header_format.bold = true;
        header_format.font_color = 0xFFFFFF;
        header_format.fill_color = 0x1F4E78;
        const std::vector<std::string>& headers = history_export_headers();
        for (size_t column = 0; column < headers.size(); ++column) {
            sheet.write_text(1, static_cast<int>(column) + 1, headers[column], &header_format);
        }
        // Row 1 holds the headers; rows and columns count from 1.
        int row = 2;
        for (const HistoryCheck& check : checks) {
            sheet.write_text(row, 1, check.checked_at);
            sheet.write_text(row, 2, check.shop_name);
            sheet.write_text(row, 3, check.keyword);
            sheet.write_text(row, 4, check.mid);  // text: a long MID must not turn into 8.8E+10
            if (check.outcome == CheckOutcome::found && check.rank > 0) {
                sheet.write_number(row, 5, check.rank);
            }
            sheet.write_text(row, 6, check.status);
            sheet.write_text(row, 7, outcome_text(check.outcome));
            sheet.write_text(row, 8, check.ad_slot);
            sheet.write_text(row, 9, check.speed_profile);
            sheet.write_number(row, 10, check.checked_items);
            sheet.write_text(row, 11, check.run_id);
            ++row;
        }
        for (size_t column = 0; column < std::size(COLUMN_WIDTHS); ++column) {
            sheet.set_column_width(static_cast<int>(column) + 1, COLUMN_WIDTHS[column]);
        }
        sheet.freeze_panes(2, 1);
        writer.close();
        std::filesystem::rename(temporary, destination);
    } catch (...) {
        // Unwinding has already destroyed the writer here. The error_code overload keeps a failed
        // removal from replacing the exception that is rethrown.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

}  // namespace tallyo::client

/*
 * Turns results into a formatted workbook and moves it into place only once it is complete. The
 * workbook is written under a temporary name in the target's folder and then renamed over the
 * target. If the target is locked or read-only, the same finished file is renamed to a
 * time-stamped autosave name instead. save_results_xlsx drives these steps, compares the path it
 * gets back with the target to warn the user, and then records the written file's name in the
 * pointer file.
 */
#include "engine/rank_engine/result_workbook.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <QDateTime>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "platform/platform.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

constexpr const char* RESULT_SHEET_NAME = "조회결과";
// Widths in column order. This list, result_headers and the cell writes in write_workbook each
// cover the same twelve columns and must change together.
constexpr double COLUMN_WIDTHS[] = {10, 22, 24, 18, 55, 12, 22, 14, 55, 60, 22, 20};

void write_workbook(const std::filesystem::path& path, const std::vector<Result>& results) {
    xlsx::WorkbookWriter workbook(path);
    xlsx::SheetWriter& sheet = workbook.add_sheet(RESULT_SHEET_NAME);
    xlsx::CellFormat header_format;
    header_format.bold = true;
    header_format.font_color = 0xFFFFFF;
    header_format.fill_color = 0x1F4E78;
    const std::vector<std::string>& headers = result_headers();
    for (size_t column = 0; column < headers.size(); ++column) {
        // The writer counts rows and columns from 1, while the header vector counts from 0.
        sheet.write_text(1, static_cast<int>(column) + 1, headers[column], &header_format);
    }

    // Sorting pointers leaves the caller's vector untouched and copies no Result. The sort is
    // stable, so results with equal row numbers keep their stored order.
    std::vector<const Result*> ordered;
    for (const Result& result : results) {
        ordered.push_back(&result);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Result* a, const Result* b) { return a->row_number < b->row_number; });
    int row = 2;
    for (const Result* result : ordered) {
        sheet.write_number(row, 1, result->row_number);
        sheet.write_text(row, 2, result->shop_name);
        sheet.write_text(row, 3, result->keyword);
        // The MID goes in as text: a spreadsheet program may show a long number in exponent form,
        // the very form in which read_mid_text can find digits lost.
        sheet.write_text(row, 4, result->mid);
        sheet.write_text(row, 5, result->product_url);
        sheet.write_text(row, 6, result->rank);
        sheet.write_text(row, 7, result->status);
        sheet.write_number(row, 8, clamp_checked_items(result->checked_items));
        sheet.write_text(row, 9, result->found_url);
        sheet.write_text(row, 10, result->found_text);
        sheet.write_text(row, 11, result->checked_at);
        sheet.write_text(row, 12, result->ad_slot);
        ++row;
    }
    for (size_t column = 0; column < std::size(COLUMN_WIDTHS); ++column) {
        sheet.set_column_width(static_cast<int>(column) + 1, COLUMN_WIDTHS[column]);
    }
    sheet.freeze_panes(2, 1);
    workbook.close();
}

// The platform's way of saying the target is held open or may not be replaced. On Windows a
// workbook open in a spreadsheet program refuses the rename; elsewhere the rename would succeed
// over a read-only file, so a target without any write permission counts as locked too.
bool target_refuses_replacement(const std::filesystem::path& target) {
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    // A target that is missing or cannot be queried does not count as refusing, so the rename is
    // tried and its own error decides.
    if (error || !std::filesystem::exists(status) || !std::filesystem::is_regular_file(status)) {
        return false;
    }
    using std::filesystem::perms;
    // Mode 0444 has none of the three write bits and counts as locked; 0644 has the owner's bit
    // and does not.
    return (status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) ==
           perms::none;
}

// The rename errors that lead to the autosave name; save_workbook_atomic throws on any other.
bool is_locked_or_denied(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy;
}

std::string autosave_stamp() {
    const double wall = engine_clock().wall_time();
    const auto seconds = static_cast<qint64>(std::floor(wall));
    // A fraction such as 0.9999997 rounds to 1000000, which has seven digits; the clamp holds it
    // at 999999 so that the stamp keeps its fixed width.
    const int microseconds =
        std::clamp(static_cast<int>(std::llround((wall - std::floor(wall)) * 1e6)), 0, 999999);
    const QString stamp = QDateTime::fromSecsSinceEpoch(seconds).toString("yyyyMMdd_HHmmss");
    return fmt::format("{}_{:06d}", stamp.toStdString(), microseconds);
}

// Removes the temporary file on every way out of the save, including an exception while writing.
// After a successful rename nothing is left at the path and the removal has no effect. The error
// code overload keeps a failed removal from throwing out of the destructor.
class TemporaryWorkbook {
  public:
    explicit TemporaryWorkbook(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryWorkbook() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryWorkbook(const TemporaryWorkbook&) = delete;
    TemporaryWorkbook& operator=(const TemporaryWorkbook&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::filesystem::path save_workbook_atomic(const std::filesystem::path& target,
                                           const std::vector<Result>& results) {
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path());
    }
    refuse_unless_replaceable(target);
    const std::string stem = platform::path_to_utf8(target.stem());
    const std::string extension = platform::path_to_utf8(target.extension());
    // The file lies beside the target because a rename cannot cross file systems, and the process
    // id keeps two processes from sharing a name. Target result.xlsx in process 4242 gives
    // ".result.4242.tmp.xlsx".
    TemporaryWorkbook temporary(target.parent_path() /
                                platform::path_from_utf8(fmt::format(
                                    ".{}.{}.tmp{}", stem, platform::current_process_id(), extension)));
    write_workbook(temporary.path(), results);

    std::error_code error;
    if (!target_refuses_replacement(target)) {
        std::filesystem::rename(temporary.path(), target, error);
        if (!error) {
            return target;
        }
        if (!is_locked_or_denied(error)) {
            throw std::filesystem::filesystem_error("could not replace the result workbook", temporary.path(),
                                                    target, error);
        }
    }
    const std::filesystem::path autosave =
        target.parent_path() /
        platform::path_from_utf8(fmt::format("{}_autosave_{}{}", stem, autosave_stamp(), extension));
    // This overload throws, so a failure here reaches the caller, and no workbook is left under
    // either name by this save.
    std::filesystem::rename(temporary.path(), autosave);
    return autosave;
}

}  // namespace

const std::vector<std::string>& result_headers() {
    static const std::vector<std::string> headers{"원본행",   "몰이름",   "키워드",   "MID",
                                                  "상품링크", "순위",     "상태",     "확인상품수",
                                                  "발견URL",  "발견상품", "조회시각", "광고위치"};
    return headers;
}

std::filesystem::path save_results_xlsx(const std::vector<Result>& results) {
    const std::filesystem::path target = settings().RESULT_FILE;
    const std::filesystem::path written = save_workbook_atomic(target, results);
    if (written != target) {
        log_fmt("경고: 결과 엑셀이 열려 있어 완성된 자동 저장 파일로 계속 진행합니다: {}",
                platform::path_to_utf8(written.filename()));
    }
    try {
        // Only the file name is stored, without its folder; the target and the autosave file share
        // the same folder, so a reader must look there.
        detail::write_text_atomic(settings().LATEST_RESULT_POINTER,
                                  platform::path_to_utf8(written.filename()));
    } catch (const std::exception&) {
        // The pointer is only a convenience for the user.
    }
    return written;
}

}  // namespace tallyo::engine

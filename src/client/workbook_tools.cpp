/*
 * Carries workbook data around a run: a source sheet becomes items, the picked items are copied
 * into a run input, and the result sheet becomes counts and table rows. Both writers go through
 * save_workbook_replacing, which fills a temporary file and renames it into place. write_run_input
 * reads its source through load_input_items, then compares what the engine reads from the copy
 * with the items it meant to write. named_held_rows and add_held_rows work on the summary that
 * summarize_result built, matching run items to result rows by exact keyword and MID. Nothing is
 * kept between calls.
 */
#include "client/workbook_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "client/client_text.h"
#include "engine/rank_engine/input_workbook.h"

namespace tallyo::client {
namespace {

// Used only for writing; reading picks its sheet through engine::input_sheet.
constexpr std::string_view INPUT_SHEET = "조회목록";
constexpr std::string_view RESULT_SHEET = "조회결과";

const xlsx::Sheet& pick_sheet(const xlsx::Workbook& workbook, std::string_view preferred,
                              const std::filesystem::path& path) {
    if (const xlsx::Sheet* sheet = workbook.sheet(preferred)) {
        return *sheet;
    }
    // Checked before sheet_at(0), so a workbook without sheets gives an error naming the file
    // instead of an index to nothing.
    if (workbook.sheet_count() == 0) {
        throw xlsx::Error(fmt::format("\"{}\" has no worksheet", path_to_utf8(path)));
    }
    return workbook.sheet_at(0);
}

// A cell worth copying: a value, or a formula even when the workbook holds no cached result for it.
bool has_content(const xlsx::Cell& cell) {
    return !cell.is_empty() || cell.formula.has_value();
}

// Columns A.. of one row, without the empty cells at its end.
std::vector<xlsx::Cell> row_values(const xlsx::Sheet& sheet, int row) {
    std::vector<xlsx::Cell> values;
    // Up to this row's own last cell: one far cell elsewhere must not widen every row.
    const int last = sheet.last_column(row);
    values.reserve(static_cast<size_t>(last));
    for (int column = 1; column <= last; ++column) {
        const xlsx::Cell* cell = sheet.cell(row, column);
        // A gap becomes an empty cell, so index i always stands for column i + 1; write_run_input
        // relies on this when it writes the cells back.
        values.push_back(cell ? *cell : xlsx::Cell{});
    }
    // With text in A, nothing in B, an uncached formula in C and an empty D, three cells remain: D
    // goes, C stops the trimming, and B stays as a gap.
    while (!values.empty() && !has_content(values.back())) {
        values.pop_back();
    }
    return values;
}

// Writes a workbook through ".{name}.tmp.xlsx" beside the destination, then renames it over the
// destination; the temporary file is gone afterwards whatever happened.
template <typename Fill>
void save_workbook_replacing(const std::filesystem::path& destination, Fill fill) {
    // A bare file name has an empty parent path, so there is no folder to create.
    if (!destination.parent_path().empty()) {
        std::filesystem::create_directories(destination.parent_path());
    }
    // Being in the destination's own folder keeps the rename within one file system. "out.xlsx" is
    // written as ".out.xlsx.tmp.xlsx".
    const std::filesystem::path temporary =
        destination.parent_path() / utf8_to_path("." + path_to_utf8(destination.filename()) + ".tmp.xlsx");
    try {
        xlsx::WorkbookWriter writer(temporary);
        fill(writer);
        // The file must be complete before it takes the destination's name; an exception up to and
        // including this call leaves the old destination untouched.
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

// The worker reads the run input with the engine's rules; it must see exactly the picked rows.
bool engine_sees_item(const engine::InputRow& row, const InputItem& item) {
    // The row number is compared too, so equal texts on another row still count as a mismatch.
    return row.row_number == item.source_row && row.shop_name == item.shop_name &&
           row.keyword == item.keyword && row.mid == item.mid && row.product_url == item.product_url;
}

// A rank of whole-number text above 0 ("57", " 057 "); "57.5", "0" and "-" are not.
bool is_positive_whole_number(std::string_view text) {
    const std::string value = trim(text);
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Looks for a nonzero digit instead of converting, so "000" is refused and a very long number
    // cannot overflow.
    return value.find_first_not_of('0') != std::string::npos;
}

// "원본행" as a worksheet data row (2 and up); 0 for anything else.
int source_row_number(std::string_view text) {
    const std::string value = trim(text);
    // Nine digits give at most 999999999, which fits an int, so std::stoi below cannot overflow or
    // meet a non-digit. "2.0" gives 0 because of its point.
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const int row = std::stoi(value);
    return row >= 2 ? row : 0;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string normalize_mid(std::string_view text) {
    std::string digits;
    // Works byte by byte: in UTF-8 no byte of a multi-byte character equals an ASCII digit, so
    // Korean text drops out whole. "12-345" gives "12345".
    for (const char character : text) {
        if (character >= '0' && character <= '9') {
            digits.push_back(character);
        }
    }
    return digits;
}

std::string normalize_mid(const xlsx::Cell& cell) {
    // The finite test and the 1e18 limit keep the cast within long long. Going through an integer
    // matters because the digits of a text like "10.0" would give "100". A minus sign is dropped
    // with the other non-digits.
    if (cell.type == xlsx::Cell::Type::Number && std::isfinite(cell.number) &&
        cell.number == std::floor(cell.number) && std::fabs(cell.number) < 1e18) {
        return normalize_mid(fmt::format("{}", static_cast<long long>(cell.number)));
    }
    return normalize_mid(cell.as_text());
}

InputWorkbook load_input_items(const std::filesystem::path& path) {
    const xlsx::Workbook workbook = xlsx::Workbook::open(path);
    // The engine chooses the sheet, so the table and the worker cannot look at different ones.
    const xlsx::Sheet* sheet = engine::input_sheet(workbook);
    if (sheet == nullptr) {
        throw xlsx::Error(fmt::format("\"{}\" has no worksheet", path_to_utf8(path)));
    }

    InputWorkbook result;
    result.sheet_title = sheet->name();
    result.header = row_values(*sheet, 1);
    // Each row by the engine's own rules, so the table shows what the worker will search (cell
    // values, MIDs, cleaned texts); the rows it refuses are no items here either, silently.
    for (const int row_number : sheet->row_numbers()) {
        if (row_number < 2) {
            continue;
        }
        engine::InputRowReading reading = engine::read_input_row(*sheet, row_number);
        if (reading.outcome != engine::InputRowOutcome::Kept) {
            continue;
        }
        InputItem item;
        item.source_row = row_number;
        item.shop_name = std::move(reading.row.shop_name);
        item.keyword = std::move(reading.row.keyword);
        item.mid = std::move(reading.row.mid);
        item.product_url = std::move(reading.row.product_url);
        item.values = row_values(*sheet, row_number);
        result.items.push_back(std::move(item));
    }
    return result;
}

std::vector<InputItem> write_run_input(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       const std::vector<int>& selected_rows) {
    InputWorkbook input = load_input_items(source);
    // A set makes order and repeats in the selection irrelevant: {7, 3, 7} keeps rows 3 and 7 once
    // each. A selected number that is no item is ignored.
    const std::set<int> selected(selected_rows.begin(), selected_rows.end());
    std::vector<InputItem> kept;
    for (InputItem& item : input.items) {
        if (selected.contains(item.source_row)) {
            // The moved-from items are not read again; below, only the title and header of the
            // input are used.
            kept.push_back(std::move(item));
        }
    }

    save_workbook_replacing(destination, [&](xlsx::WorkbookWriter& writer) {
        xlsx::SheetWriter& sheet = writer.add_sheet(input.sheet_title);
        for (size_t column = 0; column < input.header.size(); ++column) {
            if (has_content(input.header[column])) {
                sheet.write_cell(1, static_cast<int>(column) + 1, input.header[column]);
            }
        }
        // Each row keeps its number, so the worker's results name the rows of the user's workbook.
        for (const InputItem& item : kept) {
            for (size_t column = 0; column < item.values.size(); ++column) {
                if (has_content(item.values[column])) {
                    sheet.write_cell(item.source_row, static_cast<int>(column) + 1, item.values[column]);
                }
            }
        }
    });

    const std::vector<engine::InputRow> written = engine::load_input(destination);
    // The four-iterator form also fails on different lengths, so a lost or extra row is caught as
    // well as a changed one.
    if (!std::equal(written.begin(), written.end(), kept.begin(), kept.end(), engine_sees_item)) {
        // The rename has already replaced any earlier file, so on a mismatch no run input is left
        // at all, rather than one with wrong rows.
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw std::runtime_error(fmt::format("the run input \"{}\" read back {} of {} rows differently",
                                             path_to_utf8(destination), written.size(), kept.size()));
    }
    return kept;
}

void write_bulk_input(const std::filesystem::path& destination, const std::vector<BulkEntry>& entries) {
    // All keywords are checked before the file is touched. The reader splits column B at its first
    // comma, so "a,b" with MID 123 would come back as keyword "a" and the rest "b,123".
    for (const BulkEntry& entry : entries) {
        if (entry.keyword.find(',') != std::string::npos) {
            throw std::invalid_argument(
                fmt::format("the keyword \"{}\" holds a comma, which would end it early", entry.keyword));
        }
    }
    save_workbook_replacing(destination, [&](xlsx::WorkbookWriter& writer) {
        xlsx::SheetWriter& sheet = writer.add_sheet(INPUT_SHEET);
        sheet.write_text(1, 1, "몰이름");
        sheet.write_text(1, 2, "키워드,MID");
        sheet.write_text(1, 3, "상품링크");
        int row = 2;
        for (const BulkEntry& entry : entries) {
            if (!entry.shop_name.empty()) {
                sheet.write_text(row, 1, entry.shop_name);
            }
            // The comma is written even when the MID has no digits, so the cell keeps its two-part
            // form.
            sheet.write_text(row, 2, entry.keyword + "," + normalize_mid(entry.mid));
            if (!entry.product_url.empty()) {
                sheet.write_text(row, 3, entry.product_url);
            }
            ++row;
        }
    });
}

ResultSummary summarize_result(const std::filesystem::path& path) {
    ResultSummary summary;
    std::error_code missing;
    // With the error_code overload a failed check also returns false, so an unreachable path gives
    // the empty summary instead of an exception.
    if (!std::filesystem::exists(path, missing)) {
        return summary;
    }
    const xlsx::Workbook workbook = xlsx::Workbook::open(path);
    const xlsx::Sheet& sheet = pick_sheet(workbook, RESULT_SHEET, path);

    std::map<std::string, int> columns;
    for (int column = 1; column <= sheet.last_column(1); ++column) {
        if (const xlsx::Cell* cell = sheet.cell(1, column)) {
            // try_emplace keeps the leftmost column when a header appears twice.
            columns.try_emplace(trim(cell->as_text()), column);
        }
    }
    for (const int row : sheet.row_numbers()) {
        if (row < 2) {
            continue;
        }
        // A missing column and a missing cell both read as empty text, so a workbook lacking a
        // header still loads.
        const auto field = [&](const std::string& name) -> std::string {
            const auto found = columns.find(name);
            const xlsx::Cell* cell = found == columns.end() ? nullptr : sheet.cell(row, found->second);
            return cell ? cell->as_text() : std::string();
        };
        const std::string status = trim(field("상태"));
        const std::string rank = trim(field("순위"));
        // The order of the tests decides: rank "57" counts as found even if the status contains
        // "보류", while "0" or "-" leaves it to the status. Each row raises exactly one of the
        // found, not found, incomplete and error counts, and only the first two also raise
        // completed.
        if (is_positive_whole_number(rank)) {
            ++summary.found_count;
            ++summary.completed_count;
        } else if (contains(status, "미발견")) {
            ++summary.not_found_count;
            ++summary.completed_count;
        } else if (contains(status, "불완전") || contains(status, "보류")) {
            ++summary.incomplete_count;
        } else {
            ++summary.error_count;
        }
        ResultRow record;
        record.source_row = source_row_number(field("원본행"));
        record.shop_name = trim(field("몰이름"));
        // Left untrimmed, unlike the shop name and status; the held-row functions compare it
        // exactly with the item's keyword.
        record.keyword = field("키워드");
        record.mid = normalize_mid(field("MID"));
        record.rank = rank.empty() ? "-" : rank;
        record.status = status.empty() ? "완료" : status;
        record.checked = field("확인상품수");
        record.time = field("조회시각");
        record.match = field("발견상품");
        if (record.match.empty()) {
            record.match = field("발견URL");
        }
        record.ad_slot = trim(field("광고위치"));
        summary.rows.push_back(std::move(record));
    }
    return summary;
}

int named_held_rows(const ResultSummary& summary, const std::vector<InputItem>& run_items,
                    const HeldRows& held) {
    std::set<std::pair<std::string, std::string>> answered;
    for (const ResultRow& row : summary.rows) {
        // Rows added by add_held_rows are not answers, so the count is the same before and after
        // that call.
        if (row.status != HELD_STATUS) {
            answered.emplace(row.keyword, row.mid);
        }
    }
    int named = 0;
    for (const InputItem& item : run_items) {
        std::pair<std::string, std::string> product{item.keyword, item.mid};
        // run_ended plays no part here. With keyword "a" held, MIDs 1, 2 and 3 in the run and a
        // result for 1, the count is 2.
        if (!answered.contains(product) &&
            (held.products.contains(product) || held.keywords.contains(item.keyword))) {
            ++named;
        }
    }
    return named;
}

int add_held_rows(ResultSummary& summary, const std::vector<InputItem>& run_items, const HeldRows& held) {
    std::set<std::pair<std::string, std::string>> answered;
    for (const ResultRow& row : summary.rows) {
        // Held rows count as answered here, so a second call with the same items adds nothing.
        answered.emplace(row.keyword, row.mid);
    }
    int added = 0;
    // The answered set is not extended in this loop, so two input rows with the same keyword and
    // MID each get their own held row.
    for (const InputItem& item : run_items) {
        std::pair<std::string, std::string> product{item.keyword, item.mid};
        if (answered.contains(product)) {
            continue;
        }
        if (!held.run_ended && !held.products.contains(product) && !held.keywords.contains(item.keyword)) {
            continue;
        }
        ResultRow row;
        row.source_row = item.source_row;
        row.keyword = item.keyword;
        row.mid = item.mid;
        row.rank = "-";
        row.status = std::string(HELD_STATUS);
        summary.rows.push_back(std::move(row));
        // Raised together with the new row, so the four outcome counts still add up to the number
        // of rows.
        ++summary.incomplete_count;
        ++added;
    }
    return added;
}

}  // namespace tallyo::client

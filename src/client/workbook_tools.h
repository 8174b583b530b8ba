// The input and result workbooks as the desktop client reads and writes them. The layouts are the
// engine's: input sheet "조회목록" (A shop, B "{keyword},{MID}", C URL under a header row) and the
// result sheet "조회결과" with its eleven fixed headers.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/xlsx.h"

namespace tallyo::client {

// One usable row of an input workbook.
struct InputItem {
    int source_row = 0;              // worksheet row number; the row's identity in the window's table
    std::string shop_name;           // column A, as the engine reads it
    std::string keyword;             // column B before its first comma, as the engine reads it
    std::string mid;                 // column B after its first comma, as the engine reads it
    std::string product_url;         // column C, as the engine reads it
    std::vector<xlsx::Cell> values;  // the whole row from column A, formulas kept, for copying it
};

// An input workbook as read by load_input_items.
struct InputWorkbook {
    std::string sheet_title;
    std::vector<xlsx::Cell> header;  // row 1 from column A
    std::vector<InputItem> items;    // in worksheet order
};

// One data row of a result workbook, as the table shows it.
struct ResultRow {
    int source_row = 0;  // "원본행": the input row it answers; 0 when missing or not a row number
    std::string keyword;
    std::string mid;      // digits only
    std::string rank;     // the cell's text, "-" when empty
    std::string status;   // trimmed, "완료" when empty
    std::string checked;  // products checked, empty when missing
    std::string time;
    std::string match;    // the found product, else the found URL, else empty
    std::string ad_slot;  // "광고위치"; empty in workbooks written before the column existed
    std::string shop_name;
};

// The counts and rows of a result workbook.
struct ResultSummary {
    int completed_count = 0;
    int found_count = 0;
    int not_found_count = 0;
    int incomplete_count = 0;
    int error_count = 0;
    std::vector<ResultRow> rows;
};

// One entry of a bulk-input workbook.
struct BulkEntry {
    std::string shop_name;
    std::string keyword;
    std::string mid;
    std::string product_url;
};

// The text with every character but the ASCII digits removed (empty for an empty text).
std::string normalize_mid(std::string_view text);
// A cell's MID: a whole number gives its digits (12345678901.0 gives "12345678901"), anything else
// the digits of its text.
std::string normalize_mid(const xlsx::Cell& cell);

// Reads the sheet "조회목록" (else the first sheet): its header and, as items, exactly the rows the
// engine reads from it, by the engine's own rules (cell values, a formula by its cached value; the
// formulas stay in `values` for copying only). Throws xlsx::Error when the workbook cannot be read.
InputWorkbook load_input_items(const std::filesystem::path& path);

// Copies the header and the items of `selected_rows` into a new workbook at `destination`, each at
// its own row number, then reads it back with the engine's reading rules; the destination is
// removed and std::runtime_error thrown when the engine would not see the same rows. Returns the
// copied items in worksheet order.
std::vector<InputItem> write_run_input(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       const std::vector<int>& selected_rows);

// Writes a new input workbook (sheet "조회목록", header "몰이름", "키워드,MID", "상품링크") with one row
// per entry. Throws on failure (std::invalid_argument for a keyword with a comma, which would move
// part of it into the MID); the destination then keeps its old content.
void write_bulk_input(const std::filesystem::path& destination, const std::vector<BulkEntry>& entries);

// The status shown for a row the worker held for the next run: it has no result row of its own.
inline constexpr std::string_view HELD_STATUS = "다음 실행 재시도";

// The rows a run held for the next run, as its output named them.
struct HeldRows {
    bool run_ended = false;  // the run reached its end: every row of it without a result was held
    std::set<std::pair<std::string, std::string>> products;  // keyword, MID
    std::set<std::string> keywords;
};

// Adds a row with the status HELD_STATUS (rank "-") for every item of the run that has no result row
// of its keyword and MID and that the run held: all of them when the run ended, else those named by
// product or keyword. Each counts as incomplete. Returns how many were added.
int add_held_rows(ResultSummary& summary, const std::vector<InputItem>& run_items, const HeldRows& held);

// How many items of the run without a result row the worker's own lines named as held (by product
// or keyword): rows it held for the next run on purpose, as opposed to rows a run left unanswered.
int named_held_rows(const ResultSummary& summary, const std::vector<InputItem>& run_items,
                    const HeldRows& held);

// Reads a result workbook back by header name and classifies each row: a rank that is a whole
// number above 0 is found; else a status containing "미발견" not found; else one containing "불완전"
// or "보류" incomplete; else an error. A missing file gives all counts 0.
ResultSummary summarize_result(const std::filesystem::path& path);

}  // namespace tallyo::client

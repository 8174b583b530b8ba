// The rows of the window's result table: the input items joined with the latest result rows.
#pragma once

#include <string>
#include <vector>

#include "client/workbook_tools.h"

namespace tallyo::client {

// How a table row is coloured.
enum class RowTag { None, Found, NotFound, Error };

// One shown row; `source_row` is its identity (the selection hands it back to a run).
struct TableRow {
    int source_row = 0;
    int number = 0;  // 1-based position among all items
    std::string shop_name;
    std::string keyword;
    std::string mid;
    std::string product_url;
    std::string rank;    // "-" without a result
    std::string status;  // "대기" without a result
    std::string checked;
    std::string time;
    std::string match;
    std::string change = "-";  // "변동" against this client's earlier runs (set by RankRecords)
    RowTag tag = RowTag::None;
    std::string ad_slot;  // "광고위치" of the result, empty without one
};

// The rows to show and the metrics, which always cover every item.
struct TableContents {
    std::vector<TableRow> rows;
    int total_count = 0;
    int completed_count = 0;  // found and not-found items
    int failed_count = 0;     // error items
};

// Joins every item with its result row: the one recorded for its source row when that row names the
// same keyword and MID, else the last one of its keyword and MID. With `failed_only` only error and
// not-found rows are shown.
TableContents table_contents(const std::vector<InputItem>& items, const std::vector<ResultRow>& results,
                             bool failed_only);

}  // namespace tallyo::client

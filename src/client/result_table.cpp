#include "client/result_table.h"

#include <map>

namespace tallyo::client {

TableContents table_contents(const std::vector<InputItem>& items, const std::vector<ResultRow>& results,
                             bool failed_only) {
    std::map<std::string, const ResultRow*> by_keyword;
    for (const ResultRow& result : results) {
        by_keyword[result.keyword] = &result;  // a later row of the same keyword wins
    }

    TableContents contents;
    contents.total_count = static_cast<int>(items.size());
    int number = 0;
    for (const InputItem& item : items) {
        TableRow row;
        row.source_row = item.source_row;
        row.number = ++number;
        row.shop_name = item.shop_name;
        row.keyword = item.keyword;
        row.mid = item.mid;
        row.product_url = item.product_url;
        row.rank = "-";
        row.status = "대기";
        if (const auto found = by_keyword.find(item.keyword); found != by_keyword.end()) {
            const ResultRow& result = *found->second;
            row.rank = result.rank;
            row.status = result.status;
            row.checked = result.checked;
            row.time = result.time;
            row.match = result.match;
        }

        if (!row.rank.empty() && row.rank != "-") {
            row.tag = RowTag::Found;
        } else if (row.status.find("미발견") != std::string::npos) {
            row.tag = RowTag::NotFound;
        } else if (row.status != "대기") {
            row.tag = RowTag::Error;
        }
        if (row.tag == RowTag::Found || row.tag == RowTag::NotFound) {
            ++contents.completed_count;
        } else if (row.tag == RowTag::Error) {
            ++contents.failed_count;
        }
        if (failed_only && row.tag != RowTag::Error && row.tag != RowTag::NotFound) {
            continue;
        }
        contents.rows.push_back(std::move(row));
    }
    return contents;
}

}  // namespace tallyo::client

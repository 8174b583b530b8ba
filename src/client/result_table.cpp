#include "client/result_table.h"

#include <map>
#include <utility>

namespace tallyo::client {
namespace {

// Result rows by the input row they answer and by their product. A result row's source row only
// fits an item that still names the same product there (the workbook may have changed since the
// run); otherwise the item takes the last result of its keyword and MID.
class ResultIndex {
  public:
    explicit ResultIndex(const std::vector<ResultRow>& results) {
        for (const ResultRow& result : results) {
            if (result.source_row > 0) {
                by_row_[result.source_row] = &result;
            }
            by_product_[{result.keyword, result.mid}] = &result;  // a later row wins
        }
    }

    const ResultRow* find(const InputItem& item) const {
        if (const auto row = by_row_.find(item.source_row); row != by_row_.end()) {
            const ResultRow& result = *row->second;
            if (result.keyword == item.keyword && result.mid == item.mid) {
                return &result;
            }
        }
        const auto product = by_product_.find({item.keyword, item.mid});
        return product == by_product_.end() ? nullptr : product->second;
    }

  private:
    std::map<int, const ResultRow*> by_row_;
    std::map<std::pair<std::string, std::string>, const ResultRow*> by_product_;
};

}  // namespace

TableContents table_contents(const std::vector<InputItem>& items, const std::vector<ResultRow>& results,
                             bool failed_only) {
    const ResultIndex index(results);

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
        if (const ResultRow* found = index.find(item)) {
            const ResultRow& result = *found;
            row.rank = result.rank;
            row.status = result.status;
            row.checked = result.checked;
            row.time = result.time;
            row.match = result.match;
            row.ad_slot = result.ad_slot;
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

// The ranks this client has seen in its finished runs, per keyword and MID: what the table's "변동"
// column compares a new result with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/result_table.h"
#include "client/workbook_tools.h"

namespace tallyo::client {

// One completed check of a product in one run; `rank` is 0 when it was not within the range.
struct RankRecord {
    std::string run_id;
    int rank = 0;
    std::string checked_at;
};

// The rank of a result row that was found (a whole number above 0), else 0.
int found_rank(const std::string& rank_text);

// "▲{n}" when the product moved up n places since `previous`, "▼{n}" when it moved down, "-" when
// it stayed or is not found now, "신규" when it is found now and was not (or never checked) before.
std::string rank_change_text(int current_rank, bool current_completed, const RankRecord* previous);

// rank_records.json in the client's data folder: for each keyword and MID its latest records, oldest
// first. A damaged or missing file starts empty.
class RankRecords {
  public:
    explicit RankRecords(std::filesystem::path path);

    // Adds the found and not-found rows of a finished run and saves the file atomically. Incomplete
    // and failed rows are no measurement and are left out. Throws when the file cannot be written.
    void record_run(const std::string& run_id, const std::vector<ResultRow>& rows);

    // The latest record of the product from a run other than `run_id`, or nullptr.
    const RankRecord* previous(const std::string& keyword, const std::string& mid,
                               const std::string& run_id) const;

    // Sets every row's `change` against the records from runs before `run_id`.
    void fill_changes(TableContents& contents, const std::string& run_id) const;

    // Every record with its product's keyword and MID, products in file order, records oldest
    // first (what the check history copies once).
    struct ProductRecord {
        std::string keyword;
        std::string mid;
        RankRecord record;
    };
    std::vector<ProductRecord> all_records() const;

  private:
    struct Product {
        std::string keyword;
        std::string mid;
        std::vector<RankRecord> records;
    };
    Product* find(const std::string& keyword, const std::string& mid);
    const Product* find(const std::string& keyword, const std::string& mid) const;

    std::filesystem::path path_;
    std::vector<Product> products_;
};

// The source rows of the shown rows whose last outcome was neither found nor not found.
std::vector<int> failed_source_rows(const TableContents& contents);

}  // namespace tallyo::client

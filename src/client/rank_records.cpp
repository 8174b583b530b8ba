/*
 * Keeps a short rank history per keyword and MID in memory and mirrors it in one JSON file. The
 * constructor loads the file, record_run merges a finished run and rewrites the file whole, and
 * previous and fill_changes read from memory only. Records stand in the order they were recorded,
 * which decides what counts as latest; the check time is carried along but never compared. Lookups
 * skip the run being compared, so the change column comes out the same before or after that run is
 * recorded.
 */
#include "client/rank_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/client_text.h"
#include "client/storage.h"

namespace tallyo::client {
namespace {

// Enough to compare with the last check; the file stays small however often a list is run.
constexpr size_t KEPT_RECORDS_PER_PRODUCT = 20;

bool is_completed(const ResultRow& row) {
    return found_rank(row.rank) > 0 || row.status.find("미발견") != std::string::npos;
}

}  // namespace

// Accepts digits only, so "12" gives 12 while "-", "12위" and an empty text give 0, the value the
// rest of the code reads as not found.
int found_rank(const std::string& rank_text) {
    const std::string value = trim(rank_text);
    // The limit of six characters keeps std::stoi within int range; without it a long digit string
    // would throw.
    if (value.empty() || value.size() > 6 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::stoi(value);
}

// A smaller rank is better: from 12 to 5 gives "▲7", from 5 to 12 gives "▼7".
std::string rank_change_text(int current_rank, bool current_completed, const RankRecord* previous) {
    // The rank is tested as well because table_contents tags a row as found for any rank text
    // other than empty or "-", even one that found_rank turns into 0.
    if (!current_completed || current_rank <= 0) {
        return "-";
    }
    if (previous == nullptr || previous->rank <= 0) {
        return "신규";
    }
    if (previous->rank > current_rank) {
        return fmt::format("▲{}", previous->rank - current_rank);
    }
    if (previous->rank < current_rank) {
        return fmt::format("▼{}", current_rank - previous->rank);
    }
    return "-";
}

RankRecords::RankRecords(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing)) {
        return;
    }
    // A discarded value cannot be mistaken for valid content such as null or an empty object.
    const nlohmann::ordered_json stored =
        read_json(path_, nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded));
    // What cannot be read is set aside whole, so that the next save cannot overwrite it; the
    // records that can be read are kept and saved with the next run.
    std::string damage;
    if (stored.is_discarded()) {
        damage = "not valid JSON";
    } else if (!stored.is_object() || !stored.contains("products") || !stored["products"].is_array()) {
        damage = "no \"products\" list";
    }
    // Guards the get<std::string>() calls below, which throw on another type. The callers test
    // is_object() first.
    const auto is_text = [](const nlohmann::ordered_json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string();
    };
    if (damage.empty()) {
        for (const nlohmann::ordered_json& entry : stored["products"]) {
            if (!entry.is_object() || !is_text(entry, "keyword") || !is_text(entry, "mid") ||
                !entry.contains("records") || !entry["records"].is_array()) {
                damage = "a product without keyword, MID and records";
                // Skips the whole product, whereas a bad record further down costs only that
                // record.
                continue;
            }
            Product product{entry["keyword"].get<std::string>(), entry["mid"].get<std::string>(), {}};
            for (const nlohmann::ordered_json& record : entry["records"]) {
                if (!record.is_object() || !is_text(record, "run_id") || !record.contains("rank") ||
                    !record["rank"].is_number_integer() || !is_text(record, "checked_at")) {
                    damage = "a record of \"" + product.keyword + "\" without run id, rank and check time";
                    continue;
                }
                // Read wide and range-checked before narrowing to int: a stored 250000 or -3
                // becomes 0, so it counts as not found.
                const long long rank = record["rank"].get<long long>();
                product.records.push_back({record["run_id"].get<std::string>(),
                                           rank > 0 && rank <= 100000 ? static_cast<int>(rank) : 0,
                                           record["checked_at"].get<std::string>()});
            }
            products_.push_back(std::move(product));
        }
    }
    if (!damage.empty()) {
        set_aside_damaged(path_, damage);
    }
}

// The pointer goes into products_ and is invalid once a product is added.
RankRecords::Product* RankRecords::find(const std::string& keyword, const std::string& mid) {
    const auto found = std::find_if(products_.begin(), products_.end(), [&](const Product& product) {
        return product.keyword == keyword && product.mid == mid;
    });
    return found == products_.end() ? nullptr : &*found;
}

const RankRecords::Product* RankRecords::find(const std::string& keyword, const std::string& mid) const {
    // The cast is sound because the non-const overload changes nothing itself.
    return const_cast<RankRecords*>(this)->find(keyword, mid);
}

// Memory is updated before the file is written, so the new records stay in memory if the write
// throws. Calling again with the same run replaces them instead of adding duplicates.
void RankRecords::record_run(const std::string& run_id, const std::vector<ResultRow>& rows) {
    for (const ResultRow& row : rows) {
        if (!is_completed(row) || row.mid.empty()) {
            continue;
        }
        Product* product = find(row.keyword, row.mid);
        if (product == nullptr) {
            products_.push_back({row.keyword, row.mid, {}});
            // Taken after push_back, which may have moved the elements.
            product = &products_.back();
        }
        // A product listed twice in one run keeps one record of that run: the last row's.
        std::erase_if(product->records, [&](const RankRecord& record) { return record.run_id == run_id; });
        product->records.push_back({run_id, found_rank(row.rank), row.time});
        if (product->records.size() > KEPT_RECORDS_PER_PRODUCT) {
            // Drops the oldest records: with 21 stored, the first goes. The size test above keeps
            // end() minus the limit from falling before begin().
            product->records.erase(product->records.begin(),
                                   product->records.end() - KEPT_RECORDS_PER_PRODUCT);
        }
    }

    nlohmann::ordered_json stored_products = nlohmann::ordered_json::array();
    for (const Product& product : products_) {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (const RankRecord& record : product.records) {
            nlohmann::ordered_json entry;
            entry["run_id"] = record.run_id;
            entry["rank"] = record.rank;
            entry["checked_at"] = record.checked_at;
            records.push_back(std::move(entry));
        }
        nlohmann::ordered_json entry;
        entry["keyword"] = product.keyword;
        entry["mid"] = product.mid;
        entry["records"] = std::move(records);
        stored_products.push_back(std::move(entry));
    }
    nlohmann::ordered_json stored;
    stored["products"] = std::move(stored_products);
    write_json_atomic(path_, stored);
}

// Walks from newest to oldest. With run A at 12 and then run B at 5, asking for B returns A's
// record and asking for a new run returns B's. A record with rank 0 is returned too, which
// rank_change_text shows as "신규". The pointer holds only until the next record_run.
const RankRecord* RankRecords::previous(const std::string& keyword, const std::string& mid,
                                        const std::string& run_id) const {
    const Product* product = find(keyword, mid);
    if (product == nullptr) {
        return nullptr;
    }
    for (auto record = product->records.rbegin(); record != product->records.rend(); ++record) {
        if (record->run_id != run_id) {
            return &*record;
        }
    }
    return nullptr;
}

void RankRecords::fill_changes(TableContents& contents, const std::string& run_id) const {
    for (TableRow& row : contents.rows) {
        const bool completed = row.tag == RowTag::Found || row.tag == RowTag::NotFound;
        row.change =
            rank_change_text(found_rank(row.rank), completed, previous(row.keyword, row.mid, run_id));
    }
}

std::vector<RankRecords::ProductRecord> RankRecords::all_records() const {
    std::vector<ProductRecord> all;
    for (const Product& product : products_) {
        for (const RankRecord& record : product.records) {
            all.push_back({product.keyword, product.mid, record});
        }
    }
    return all;
}

// Not-found rows are left out, although the failed_only filter of table_contents keeps them in
// view.
std::vector<int> failed_source_rows(const TableContents& contents) {
    std::vector<int> rows;
    for (const TableRow& row : contents.rows) {
        if (row.tag == RowTag::Error) {
            rows.push_back(row.source_row);
        }
    }
    return rows;
}

}  // namespace tallyo::client

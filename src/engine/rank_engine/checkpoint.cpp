#include "engine/rank_engine/checkpoint.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

std::string required_text(const nlohmann::json& record, const char* key) {
    return record.at(key).get<std::string>();
}

int required_integer(const nlohmann::json& record, const char* key) {
    const nlohmann::json& value = record.at(key);
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string(key) + " is not a whole number");
    }
    return value.get<int>();
}

}  // namespace

int checked_items_limit() {
    return std::max(1, settings().EXTENDED_MAX_RANK);
}

int clamp_checked_items(int checked_items) {
    return std::clamp(checked_items, 0, checked_items_limit());
}

nlohmann::ordered_json result_to_record(const Result& result) {
    nlohmann::ordered_json record;
    record["row_number"] = result.row_number;
    record["keyword"] = result.keyword;
    record["mid"] = result.mid;
    record["rank"] = result.rank;
    record["status"] = result.status;
    record["checked_items"] = result.checked_items;
    record["found_url"] = result.found_url;
    record["found_text"] = result.found_text;
    record["checked_at"] = result.checked_at;
    record["shop_name"] = result.shop_name;
    record["product_url"] = result.product_url;
    return record;
}

Result result_from_record(const nlohmann::json& record) {
    static const std::set<std::string> known{"row_number", "keyword",       "mid",        "rank",
                                             "status",     "checked_items", "found_url",  "found_text",
                                             "checked_at", "shop_name",     "product_url"};
    if (!record.is_object()) {
        throw std::invalid_argument("result record is not an object");
    }
    for (const auto& [key, value] : record.items()) {
        if (known.count(key) == 0) {
            throw std::invalid_argument("unknown result key " + key);
        }
    }
    Result result;
    result.row_number = required_integer(record, "row_number");
    result.keyword = required_text(record, "keyword");
    result.mid = required_text(record, "mid");
    result.rank = required_text(record, "rank");
    result.status = required_text(record, "status");
    result.checked_items = required_integer(record, "checked_items");
    result.found_url = required_text(record, "found_url");
    result.found_text = required_text(record, "found_text");
    result.checked_at = required_text(record, "checked_at");
    result.shop_name = record.contains("shop_name") ? required_text(record, "shop_name") : std::string();
    result.product_url =
        record.contains("product_url") ? required_text(record, "product_url") : std::string();
    return result;
}

Checkpoint load_checkpoint() {
    return load_checkpoint(settings().CHECKPOINT_FILE);
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return {};
        }
        const nlohmann::json document = nlohmann::json::parse(in);
        Checkpoint checkpoint;
        // A hand-made checkpoint may leave out either list; every value present must be valid.
        const nlohmann::json no_items = nlohmann::json::array();
        const nlohmann::json& completed =
            document.contains("completed") ? document.at("completed") : no_items;
        const nlohmann::json& records = document.contains("results") ? document.at("results") : no_items;
        if (!completed.is_array() || !records.is_array()) {
            return {};
        }
        for (const nlohmann::json& id : completed) {
            checkpoint.completed.insert(id.get<std::string>());
        }
        for (const nlohmann::json& record : records) {
            Result result = result_from_record(record);
            result.checked_items = clamp_checked_items(result.checked_items);
            checkpoint.results.push_back(std::move(result));
        }
        return checkpoint;
    } catch (const std::exception&) {
        return {};
    }
}

void save_checkpoint(const std::set<std::string>& completed, const std::vector<Result>& results) {
    save_checkpoint(settings().CHECKPOINT_FILE, completed, results);
}

void save_checkpoint(const std::filesystem::path& path, const std::set<std::string>& completed,
                     const std::vector<Result>& results) {
    nlohmann::ordered_json document;
    document["completed"] = nlohmann::ordered_json::array();
    for (const std::string& id : completed) {  // std::set keeps them sorted
        document["completed"].push_back(id);
    }
    document["results"] = nlohmann::ordered_json::array();
    for (const Result& result : results) {
        document["results"].push_back(result_to_record(result));
    }
    _write_json_atomic(path, document);
}

}  // namespace tallyo::engine

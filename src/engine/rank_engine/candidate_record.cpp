/*
 * Converts product-card records to and from JSON. Writing leaves out an unset identity or rank,
 * and reading gives a missing one its default again, so nothing is lost by leaving them out. The
 * list reader sends its object elements through from_json one at a time.
 */
#include "engine/rank_engine/candidate_record.h"

namespace tallyo::engine {
namespace {

std::string string_field(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& json, const CandidateRecord& record) {
    json = nlohmann::json::object();
    json["href"] = record.href;
    json["title"] = record.title;
    json["text"] = record.text;
    if (!record.page_identity.empty()) {
        json["pageIdentity"] = record.page_identity;
    }
    json["isAd"] = record.is_ad;
    json["matched"] = record.matched;
    json["matchSource"] = record.match_source;
    if (record.rank > 0) {
        json["rank"] = record.rank;
    }
}

void from_json(const nlohmann::json& json, CandidateRecord& record) {
    // Clears what a reused record held, so a field the JSON lacks cannot keep an older value.
    record = CandidateRecord{};
    if (!json.is_object()) {
        return;
    }
    record.href = string_field(json, "href");
    record.title = string_field(json, "title");
    record.text = string_field(json, "text");
    record.page_identity = string_field(json, "pageIdentity");
    record.match_source = string_field(json, "matchSource");
    const auto is_ad = json.find("isAd");
    record.is_ad = is_ad != json.end() && is_ad->is_boolean() && is_ad->get<bool>();
    const auto matched = json.find("matched");
    // Example: matchSource "link-mid-exact" with no matched key gives true; an explicit false
    // stays false.
    record.matched =
        matched != json.end() && matched->is_boolean() ? matched->get<bool>() : !record.match_source.empty();
    const auto rank = json.find("rank");
    if (rank != json.end() && rank->is_number_integer()) {
        record.rank = rank->get<int>();
    }
}

std::vector<CandidateRecord> candidate_records_from_json(const nlohmann::json& json) {
    std::vector<CandidateRecord> records;
    if (!json.is_array()) {
        return records;
    }
    records.reserve(json.size());
    for (const nlohmann::json& element : json) {
        // Skipping closes the gap: [{}, 5, {}] gives two records, so a position in the list may
        // differ from the array index.
        if (element.is_object()) {
            records.push_back(element.get<CandidateRecord>());
        }
    }
    return records;
}

}  // namespace tallyo::engine

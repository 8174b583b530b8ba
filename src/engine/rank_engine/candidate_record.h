// One product card of the results page, or one product of a captured search-API answer, as the
// page readers and the request meter hand it to the searches.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallyo::engine {

struct CandidateRecord {
    std::string href;           // the card's representative link, resolved; empty without a link
    std::string title;          // the product title shown on the card, trimmed
    std::string text;           // the card's collapsed visible text, cut by the reader
    std::string page_identity;  // stable identity (fast reader and API records); empty otherwise
    bool is_ad = false;         // the card is an advertisement
    bool matched = false;       // true exactly when match_source is not empty
    std::string match_source;   // "link-mid-exact", "compact-mid-exact" or empty
    int rank = 0;               // 1-based organic position a counting caller adds; 0 while unset

    bool operator==(const CandidateRecord&) const = default;
};

// Page-script keys: href, title, text, pageIdentity, isAd, matched, matchSource, rank.
// pageIdentity and rank are written only when set.
void to_json(nlohmann::json& json, const CandidateRecord& record);
// Tolerant: a missing or mistyped key leaves the field at its default; `matched` follows
// `matchSource` when the record carries no boolean of its own.
void from_json(const nlohmann::json& json, CandidateRecord& record);

// The records of a JSON array; an empty list for anything that is not an array, and
// non-object elements skipped.
std::vector<CandidateRecord> candidate_records_from_json(const nlohmann::json& json);

}  // namespace tallyo::engine

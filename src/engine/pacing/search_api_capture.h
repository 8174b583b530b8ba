// The results page's internal search API (`/api/search/all`) as the request meter keeps it:
// one parsed answer per page, its products turned into candidate records.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/rank_engine/candidate_record.h"

namespace tallyo::engine {

// The path of the search API the pagination bar calls.
inline constexpr std::string_view SEARCH_API_PATH = "/api/search/all";

namespace detail {

// Product keys that may hold the product's numeric id, in the order they are tried.
inline constexpr std::array<std::string_view, 16> SEARCH_API_ID_KEYS = {
    "nvMid",           "nvmid",         "mid",           "productId",     "productID",
    "productNo",       "productNumber", "catalogId",     "catalogID",     "catalogNo",
    "itemId",          "itemNo",        "mallProductId", "mallProductNo", "channelProductNo",
    "channelProductId"};

// Product keys that may hold the product's link, in the order they are tried.
inline constexpr std::array<std::string_view, 6> SEARCH_API_URL_KEYS = {
    "productUrl", "mallProductUrl", "crUrl", "link", "url", "detailUrl"};

}  // namespace detail

// One captured answer of the search API.
struct CapturedSearchApiPage {
    long long seq = 0;                        // sequence number of the response event that carried it
    int paging_index = 0;                     // pagingIndex of the response URL (0 when missing)
    int paging_size = 0;                      // pagingSize of the response URL (0 when missing)
    std::string query;                        // query, else origQuery, else empty
    int raw_count = 0;                        // entries in the answer's product list
    int organic_count = 0;                    // converted candidates that are not advertisements
    std::vector<CandidateRecord> candidates;  // in the answer's order
    double captured_at = 0.0;                 // monotonic time the body was parsed
};

// Candidates of an answer body and the length of its product list.
struct SearchApiProducts {
    std::vector<CandidateRecord> candidates;
    int raw_count = 0;
};

namespace detail {

// The products of an answer body; nullopt when the body has no `shoppingResult.products` list.
std::optional<SearchApiProducts> search_api_product_candidates(const nlohmann::json& body);

// The product ids of one product entry (6 to 15 digits each), each once, in the order found.
std::vector<std::string> search_api_product_ids(const nlohmann::json& product);

// The candidate record of one product entry (an object).
CandidateRecord search_api_candidate(const nlohmann::json& product);

// The title with blank runs made one blank, trimmed, cut to 100 characters, lower-cased.
std::string search_api_title_key(std::string_view title);

}  // namespace detail

}  // namespace tallyo::engine

// The simulated site's documents: results pages (with the embedded page state the page script
// renders from), the search-API answer, the temporary-restriction page and the security challenge.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "scenario.h"

namespace tallyo::site {

// The six temporary-restriction texts, as the site shows them (1-based in scenarios).
extern const std::array<std::string_view, 6> kRestrictionPhrases;

// The build id in the static asset names ("/static/js/search-app.<id>.js").
extern const std::string_view kBuildId;

// How one results document is rendered.
struct PageOptions {
    LazyOptions lazy;
    std::string bar_timing;           // "" for the variant's own
    bool challenge_leftover = false;  // a hidden remnant of a solved challenge stays in the markup
    PageTurnOptions page_turn;
};

// The results document of `layout`.
std::string results_document(const Catalogue& catalogue, const PageLayout& layout,
                             const PageOptions& options);

// The 200 answer of /api/search/all for `layout`.
nlohmann::ordered_json search_api_answer(const Catalogue& catalogue, const PageLayout& layout);

// The temporary-restriction page showing the texts numbered `phrases`.
std::string restriction_document(const std::vector<int>& phrases);

// The texts numbered `phrases`, joined by blanks (the in-page error view of an API restriction).
std::string restriction_message(const std::vector<int>& phrases);

// The security challenge page; `return_url` is where it sends the browser once solved.
std::string challenge_document(const std::string& return_url);

// A plain product page (/catalog/<mid>).
std::string catalog_document(const std::string& mid);

// A JSON text safe inside a <script> element ("<" written as \u003c).
std::string script_safe_json(const nlohmann::ordered_json& value);

}  // namespace tallyo::site

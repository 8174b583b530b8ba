// What the simulated site does beyond its deterministic catalogue: planted products, page limits,
// lazy-rendering and click timing, and faults (restriction pages, security challenges, HTTP 418,
// stalled transitions, slow answers), read from a JSON scenario.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue.h"

namespace tallyo::site {

// How the results page renders cards lazily.
struct LazyOptions {
    int initial = 0;    // cards rendered with the document (0: drawn from the keyword, 12..20)
    int batch_min = 6;  // cards per later batch
    int batch_max = 12;
    int delay_min_ms = 50;  // delay before each batch
    int delay_max_ms = 250;
    // Wide pages: cards whose bottom lies this many viewports above the viewport leave the list,
    // leaving a spacer of their height (0: never). Only on pages of at least `drop_min_size`.
    int drop_above_screens = 0;
    int drop_min_size = 80;
    bool drop_restore = false;  // a virtual list: dropped cards come back when scrolled near again
    // Each new card first shows as a fixed-height empty slot, filled this long after it comes into
    // view (0, 0: cards are drawn at once).
    int slot_fill_min_ms = 0;
    int slot_fill_max_ms = 0;
    int slot_min_size = 0;  // slots only on pages of at least this size (0: `drop_min_size`)
};

// How a page-number click plays out beyond the bar timing, and the bar's and cards' markup.
struct PageTurnOptions {
    int lag_min_ms = 100;  // lag between bar and list for "bar_first", "list_first", "together"
    int lag_max_ms = 900;
    std::string bar_form;        // "plain": a bar without the site's class names; empty: the site's own
    std::string card_form;       // "plain": cards are bare `li`/`article` elements; empty: the site's own
    bool number_decoys = false;  // every card holds a small number link (1 to 10)
    int api_size = 0;            // a click fetches this page size (40, 80, 120); 0: the document's

    bool operator==(const PageTurnOptions&) const = default;
};

// A planted product with the ranks it moves to after some requests of its keyword.
struct PlantSchedule {
    PlantedProduct product;
    std::vector<std::pair<int, int>> moves;  // after this many requests of the keyword, this rank
};

// Everything a scenario says about one keyword.
struct KeywordScenario {
    int total = 1200;
    std::optional<int> variant;
    std::vector<PlantSchedule> plants;
    std::vector<PlantedAd> ads;
    std::vector<PlantedDecoy> decoys;
    std::vector<PageLimit> page_limits;
    std::optional<LazyOptions> lazy;
    std::string bar_timing;  // "optimistic", "before_list", "after_list"; empty: the variant's own
    std::vector<PlantedTrap> traps;
    std::string framework;     // "react17" (props under "__reactProps$…", the default) or "react16"
                               // ("__reactEventHandlers$…")
    std::string state_layout;  // "flat" (the default) or "wrapped" (state entries {"item": record}
                               // with an explicit "exposeRank")
    PageTurnOptions page_turn;
    bool lone_surrogates = false;
};

enum class FaultKind { restriction, security, api_418, api_delay, document_delay, stall };

// One fault with the requests it applies to.
struct Fault {
    FaultKind kind = FaultKind::restriction;
    std::string keyword;               // empty: any keyword
    std::vector<int> documents;        // n-th results documents (of the keyword when given, else of all)
    std::vector<int> api_calls;        // n-th search-API calls, counted likewise
    int page = 0;                      // pagingIndex; 0: any
    int size = 0;                      // pagingSize; 0: any
    std::optional<long long> from_ms;  // time span since the scenario was loaded
    std::optional<long long> until_ms;
    int count = 0;                // most firings; 0: no limit
    std::vector<int> phrases{1};  // restriction: which of the six texts (1-based)
    int status = 403;             // restriction: HTTP status
    int delay_ms = 0;             // delays
    std::string mode = "hang";    // stall: "hang" (the answer never comes), "no_render" or "rerender"
};

// Whether a request is a results document or a search-API call, and its numbers.
struct RequestFacts {
    bool api = false;
    std::string keyword;
    int keyword_number = 0;  // 1-based number of this kind of request for the keyword
    int overall_number = 0;  // 1-based number of this kind of request for all keywords
    int page = 1;
    int size = 40;
    long long elapsed_ms = 0;  // since the scenario was loaded
};

// What the matching faults make of one request.
struct FaultDecision {
    std::optional<Fault> answer;  // the first matching restriction, security, 418 or stall
    int delay_ms = 0;             // the largest matching delay
};

// A parsed scenario. Faults keep their firing counts, so one object lives per loaded scenario.
class Scenario {
  public:
    // The empty scenario: deterministic catalogues, no faults.
    Scenario() = default;
    // Parses a scenario; throws std::runtime_error naming the offending field.
    static Scenario from_json(const nlohmann::json& document);
    // The scenario as JSON (as given).
    const nlohmann::json& source() const { return source_; }

    // The keyword's setup as its `request_number`-th results request (document or API) sees it.
    KeywordSetup setup_for(const std::string& keyword, int request_number) const;
    // The keyword's lazy-rendering options (the scenario's, else the defaults).
    LazyOptions lazy_for(const std::string& keyword) const;
    // The keyword's bar timing ("" for the variant's own).
    std::string bar_timing_for(const std::string& keyword) const;
    // The keyword's framework generation and page-state layout ("" for the defaults).
    std::string framework_for(const std::string& keyword) const;
    std::string state_layout_for(const std::string& keyword) const;
    // The keyword's page-turn options (defaults for a keyword the scenario does not name).
    PageTurnOptions page_turn_for(const std::string& keyword) const;
    // The answer to the security challenge.
    const std::string& security_answer() const { return security_answer_; }
    // A site that counts results documents by its own clock: the one that would be the
    // (documents + 1)-th within window_ms gets the restriction page. Nullopt: no such rule.
    struct DocumentLimit {
        int documents = 10;
        long long window_ms = 60000;
    };
    const std::optional<DocumentLimit>& document_limit() const { return document_limit_; }
    // Smallest and largest delay of a normal search-API answer.
    std::pair<int, int> api_delay_range() const { return api_delay_; }

    // Decides the faults of one request and counts the firings.
    FaultDecision decide(const RequestFacts& facts);

  private:
    nlohmann::json source_ = nlohmann::json::object();
    std::map<std::string, KeywordScenario> keywords_;
    std::optional<LazyOptions> lazy_;
    std::vector<Fault> faults_;
    std::vector<int> fired_;
    std::string security_answer_ = "7";
    std::pair<int, int> api_delay_{60, 220};
    std::optional<DocumentLimit> document_limit_;
};

// The name of a fault kind ("restriction", …).
const char* fault_kind_name(FaultKind kind);

}  // namespace tallyo::site

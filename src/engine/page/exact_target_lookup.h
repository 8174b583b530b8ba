// The second-stage lookup of the target on a page already read: a product whose card hides its
// MID (in other markup, in the UI framework's element properties, or only in the page's state
// data) is still found at its organic position before a search concludes that it is not there.
// Cheap first: a targeted scan, then a presence test, and the state walk only when the MID
// occurs somewhere in the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// Where a position on a page was counted. Only a place in the page list the collector
// accumulated is a rank: on a list that drops or virtualises cards, the tab shows a window of
// the page, and an index among its cards is no position on the page.
enum class PositionBasis {
    accumulated_list,  // the record's place in the accumulated list (or the state's, checked on it)
    live_dom,          // an index among the cards the tab shows now
};

// What the lookup found: the target's organic position on this page and the card's details.
struct HiddenHit {
    int local_rank = 0;  // 1-based, within 1 and the required count
    PositionBasis basis = PositionBasis::accumulated_list;
    std::string source;  // "card-dom-targeted", "card-runtime-targeted", "page-state-array-index", ...
    std::string href;
    std::string title;
    std::string text;
    std::string method;  // "targeted-card" or "page-state"

    // True when `local_rank` is a place in the accumulated list, so a rank may be made of it.
    bool placed() const { return basis == PositionBasis::accumulated_list; }
};

// The targeted scan's answer.
struct TargetedScanResult {
    int rank = 0;        // 1-based organic card index; 0 when not found
    std::string source;  // "card-dom-targeted", "card-runtime-targeted" or "none"
    std::string matched_id;
    std::string href;
    std::string title;
    std::string card_title;  // the title as the card readers take it, to find the card's record
    std::string text;
    int visited = 0;  // framework objects visited
};

// Where the target's ids occur in the page; all false (and no targets) when the test failed.
struct PresenceSignal {
    bool has_signal = false;
    bool html = false;
    bool script = false;
    bool next_data = false;
    bool known_state = false;
    std::vector<std::string> targets;
};

// The state walk's answer.
struct StateHit {
    int rank = 0;
    std::string title;
    std::string path;    // last 300 characters of the path in the state data
    std::string source;  // "page-state-array-index" or "page-state-explicit-rank"
    std::string match_key;
    std::string match_value;
    std::optional<int> score;             // array hits
    std::optional<std::string> rank_key;  // explicit-rank hits
    int confirmations = 0;
};

// The lookup's stages, reported to an observer as each one runs (tests count them).
enum class LookupStage { targeted_scan, presence_signal, state_walk };

// Registers, for the tab's later documents, the early main-world script that keeps the built-ins
// the lookup relies on before the page's own scripts can replace them. Once per tab; call it
// before the first navigation where possible (the lookup calls it too, for the next document).
// A failure leaves the lookup on the built-ins it finds.
QCoro::Task<> prepare_exact_target_lookup(std::shared_ptr<cdp::Page> page);

// The second-stage lookup on the current page: the targeted scan, then the presence test, then
// the state walk confirmed by the title of the visible organic record at that position.
// `page_index` is for the log lines, `required_count` the organic positions the page covers,
// `organic_records` the page's organic records in order as the collector accumulated them. A
// card the scan finds in the tab is placed by finding its record in that list; one that is not
// there comes back unplaced (`placed()` false) unless the state walk places it. Null rather than
// a doubtful rank.
QCoro::Task<std::optional<HiddenHit>> resolve_hidden_mid_on_current_page(
    std::shared_ptr<cdp::Page> page, InputRow row, int page_index, int required_count,
    std::vector<CandidateRecord> organic_records, std::function<void(LookupStage)> on_stage = {});

// The targeted scan over the organic cards (markup, then framework properties under a shared
// visit budget); null when the MID is not 6 to 15 digits or the evaluation failed.
QCoro::Task<std::optional<TargetedScanResult>> find_exact_mid_in_card_runtime_fast(
    std::shared_ptr<cdp::Page> page, std::string target_mid, std::string product_url = {});

// Whether the target's ids occur in the markup, scripts or state globals; never throws.
QCoro::Task<PresenceSignal> page_target_mid_signal(std::shared_ptr<cdp::Page> page, std::string target_mid,
                                                   std::string product_url);

// The state walk with the rank limit `required_count` (1..120); null when nothing was found.
// A failing evaluation raises the DevTools client's error.
QCoro::Task<std::optional<StateHit>> find_exact_rank_from_page_state(std::shared_ptr<cdp::Page> page,
                                                                     std::string target_mid,
                                                                     std::string product_url = {},
                                                                     int required_count = 40);

// The page script of one lookup stage ("find_exact_mid_in_card_runtime_fast",
// "page_target_mid_signal", "find_exact_rank_from_page_state") as one expression giving a
// function of one argument; the same text whichever world evaluates it.
const std::string& exact_lookup_script(std::string_view name);

namespace detail {

// The 1-based place of the card with this first link and title among `records` (at most
// `required_count` of them): the one record with both, else the one with the link alone; nullopt
// when no record, or more than one, fits.
std::optional<int> place_in_records(const std::vector<CandidateRecord>& records, int required_count,
                                    std::string_view href, std::string_view card_title);

// The text with every character but ASCII letters, digits and Hangul syllables removed,
// lower-cased.
std::string normalize_title_probe(std::string_view text);

// Whether a title from the page state names the visible record (its title and text).
bool state_title_matches_candidate(std::string_view state_title, const CandidateRecord& candidate);

// The answers of the page scripts, read tolerantly (a mistyped key keeps its default).
std::optional<TargetedScanResult> targeted_scan_from_json(const nlohmann::json& value);
PresenceSignal presence_signal_from_json(const nlohmann::json& value);
std::optional<StateHit> state_hit_from_json(const nlohmann::json& value);

}  // namespace detail

}  // namespace tallyo::engine

/*
 * Turns a JSON scenario into checked settings, then tells for a keyword and request what the
 * simulated site shows and which faults strike. Small readers give a fallback for an absent key
 * and throw through fail, naming the path of the field, on a wrong value; from_json drives them
 * from the top level down. The lookups ending in _for are const and depend only on the parsed data
 * and their arguments. decide is different: it raises the counts in fired_, so it has to run once
 * for each request, since a second call could use up a fault with a limited count.
 */
#include "scenario.h"

#include <algorithm>
#include <stdexcept>

namespace tallyo::site {
namespace {

using nlohmann::json;

// Builds the message from the path of the field and the complaint, as in "scenario:
// faults[0].kind: unknown fault kind ...". The noreturn mark lets read_kind end with this call and
// no return statement.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("scenario: " + where + ": " + what);
}

// The fallback stands for an absent key only. A key that is present but null, a fraction or text
// is an error, so a mistyped value can't pass as the default. Callers do their own range checks or
// clamping.
int read_int(const json& object, const char* key, int fallback, const std::string& where) {
    if (!object.contains(key)) {
        return fallback;
    }
    const json& value = object.at(key);
    if (!value.is_number_integer()) {
        fail(where + "." + key, "expected a whole number, got " + value.dump());
    }
    return value.get<int>();
}

// An absent key and an empty text give the same result, so callers test for empty to learn that
// nothing was chosen.
std::string read_text(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) {
        return {};
    }
    const json& value = object.at(key);
    if (!value.is_string()) {
        fail(where + "." + key, "expected text, got " + value.dump());
    }
    return value.get<std::string>();
}

// A MID given as text or as a number; it must be 6 to 15 digits.
std::string read_mid(const json& object, const std::string& where) {
    if (!object.contains("mid")) {
        fail(where, "\"mid\" is missing");
    }
    const json& value = object.at("mid");
    // The JSON parser stores a whole number without a minus sign as unsigned, so a negative
    // number, a fraction or another type ends up as an empty string and fails the check below.
    // Leading zeros survive only when the MID is given as text.
    std::string mid = value.is_number_unsigned() ? std::to_string(value.get<unsigned long long>())
                      : value.is_string()        ? value.get<std::string>()
                                                 : std::string();
    // The emptiness test is needed because all_of is true for an empty range.
    const bool digits =
        !mid.empty() && std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || mid.size() < 6 || mid.size() > 15) {
        fail(where + ".mid", "expected 6 to 15 digits, got " + value.dump());
    }
    return mid;
}

// Lets a scenario write 3 as shorthand for [3]. An absent key and an empty list both give an empty
// vector, which decide takes as no restriction on the request number.
std::vector<int> read_numbers(const json& object, const char* key, const std::string& where) {
    std::vector<int> numbers;
    if (!object.contains(key)) {
        return numbers;
    }
    const json& value = object.at(key);
    if (value.is_number_integer()) {
        numbers.push_back(value.get<int>());
    } else if (value.is_array()) {
        for (const json& item : value) {
            if (!item.is_number_integer()) {
                fail(where + "." + key, "expected whole numbers, got " + value.dump());
            }
            numbers.push_back(item.get<int>());
        }
    } else {
        fail(where + "." + key, "expected a number or a list of numbers, got " + value.dump());
    }
    return numbers;
}

// Returns a reference, not a copy, so the object passed in must outlive the use of the result. The
// shared empty array is static so that the reference stays valid when the key is absent.
const json& read_list(const json& object, const char* key, const std::string& where) {
    static const json empty = json::array();
    if (!object.contains(key)) {
        return empty;
    }
    if (!object.at(key).is_array()) {
        fail(where + "." + key, "expected a list");
    }
    return object.at(key);
}

// A lone number n stands for the range {n, n}, so 200 means exactly 200. In a pair, low must not
// be negative or above high: [50, 250] passes, [250, 50] fails. An empty list fails too, as only
// an absent key gives the fallback.
std::pair<int, int> read_range(const json& object, const char* key, std::pair<int, int> fallback,
                               const std::string& where) {
    if (!object.contains(key)) {
        return fallback;
    }
    const std::vector<int> numbers = read_numbers(object, key, where);
    if (numbers.size() == 1) {
        return {numbers[0], numbers[0]};
    }
    if (numbers.size() != 2 || numbers[0] > numbers[1] || numbers[0] < 0) {
        fail(where + "." + key, "expected [low, high]");
    }
    return {numbers[0], numbers[1]};
}

LazyOptions read_lazy(const json& object, const std::string& where) {
    // contains is false on anything but an object, so without this check a number or list here
    // would quietly give all the defaults.
    if (!object.is_object()) {
        fail(where, "expected an object");
    }
    // Starts from the struct's defaults, and the reads of batch, delay and drop_min_size use them
    // as fallbacks, so a scenario names only what it changes.
    LazyOptions lazy;
    lazy.initial = read_int(object, "initial", 0, where);
    const auto batch = read_range(object, "batch", {lazy.batch_min, lazy.batch_max}, where);
    // A batch must hold at least one card and its maximum must not fall below its minimum. A batch
    // of 0 gives {0, 0} from read_range and is raised to 1 and 1 here; batch_min has to be settled
    // first because batch_max is compared with it.
    lazy.batch_min = std::max(1, batch.first);
    lazy.batch_max = std::max(lazy.batch_min, batch.second);
    const auto delay = read_range(object, "delay_ms", {lazy.delay_min_ms, lazy.delay_max_ms}, where);
    lazy.delay_min_ms = delay.first;
    lazy.delay_max_ms = delay.second;
    // Negative values are raised to 0, which switches dropping off, instead of being refused.
    lazy.drop_above_screens = std::max(0, read_int(object, "drop_above_screens", 0, where));
    lazy.drop_min_size = std::max(1, read_int(object, "drop_min_size", lazy.drop_min_size, where));
    if (object.contains("drop_restore")) {
        if (!object.at("drop_restore").is_boolean()) {
            fail(where + ".drop_restore", "expected true or false");
        }
        lazy.drop_restore = object.at("drop_restore").get<bool>();
    }
    const auto fill = read_range(object, "slot_fill_ms", {0, 0}, where);
    lazy.slot_fill_min_ms = fill.first;
    lazy.slot_fill_max_ms = fill.second;
    lazy.slot_min_size = std::max(0, read_int(object, "slot_min_size", 0, where));
    return lazy;
}

// Reads one entry under "keywords". The order of the reads decides which error is reported when
// several fields are wrong, since the first failure throws and ends the whole load.
KeywordScenario read_keyword(const json& object, const std::string& where) {
    if (!object.is_object()) {
        fail(where, "expected an object");
    }
    KeywordScenario keyword;
    keyword.total = read_int(object, "total", keyword.total, where);
    if (keyword.total < 0 || keyword.total > 5000) {
        fail(where + ".total", "expected 0 to 5000");
    }
    // Read only when present, so that the optional stays empty for a keyword without a variant and
    // can be told from an explicit variant 0.
    if (object.contains("variant")) {
        const int variant = read_int(object, "variant", 0, where);
        if (variant < 0 || variant >= kVariantCount) {
            fail(where + ".variant", "expected 0 to " + std::to_string(kVariantCount - 1));
        }
        keyword.variant = variant;
    }
    const json& plants = read_list(object, "plants", where);
    for (std::size_t index = 0; index < plants.size(); ++index) {
        const std::string here = where + ".plants[" + std::to_string(index) + "]";
        const json& plant = plants[index];
        PlantSchedule schedule;
        schedule.product.mid = read_mid(plant, here);
        schedule.product.rank = read_int(plant, "rank", 0, here);
        // The fallback of 0 above makes a missing rank fail here along with zero and negative
        // ones: a plant has no default place.
        if (schedule.product.rank < 1) {
            fail(here + ".rank", "expected a rank from 1");
        }
        const std::string carrier = read_text(plant, "carrier", here);
        // An absent carrier leaves the product's field unset; a name that carrier_from_name
        // doesn't know is an error, so a typing mistake can't pass as no carrier.
        if (!carrier.empty()) {
            schedule.product.carrier = carrier_from_name(carrier);
            if (!schedule.product.carrier) {
                fail(here + ".carrier", "unknown carrier \"" + carrier + "\"");
            }
        }
        schedule.product.title = read_text(plant, "title", here);
        const json& moves = read_list(plant, "moves", here);
        for (std::size_t move = 0; move < moves.size(); ++move) {
            const std::string there = here + ".moves[" + std::to_string(move) + "]";
            // Both fallbacks lie outside the accepted ranges, so a move that lacks either field is
            // refused below. An "after" of 0 is allowed and makes the move hold from the first
            // request.
            const int after = read_int(moves[move], "after", -1, there);
            const int rank = read_int(moves[move], "rank", 0, there);
            if (after < 0 || rank < 1) {
                fail(there, "expected \"after\" (requests, from 0) and \"rank\" (from 1)");
            }
            schedule.moves.emplace_back(after, rank);
        }
        // setup_for applies the moves in this order and lets the last matching one win, so they
        // must be sorted by request count whatever order the scenario lists them in. For two moves
        // with the same "after", the pair ordering puts the larger rank last, and that one wins.
        std::sort(schedule.moves.begin(), schedule.moves.end());
        keyword.plants.push_back(std::move(schedule));
    }
    const json& ads = read_list(object, "ads", where);
    for (std::size_t index = 0; index < ads.size(); ++index) {
        const std::string here = where + ".ads[" + std::to_string(index) + "]";
        // Braced initialisers are evaluated left to right, so the values must follow the member
        // order of the struct and a bad MID is reported before a bad page or size.
        keyword.ads.push_back({read_mid(ads[index], here), read_int(ads[index], "page", 1, here),
                               read_int(ads[index], "size", 0, here)});
    }
    const json& decoys = read_list(object, "decoys", where);
    for (std::size_t index = 0; index < decoys.size(); ++index) {
        const std::string here = where + ".decoys[" + std::to_string(index) + "]";
        keyword.decoys.push_back({read_mid(decoys[index], here), read_int(decoys[index], "rank", 1, here)});
    }
    const json& limits = read_list(object, "page_limits", where);
    for (std::size_t index = 0; index < limits.size(); ++index) {
        const std::string here = where + ".page_limits[" + std::to_string(index) + "]";
        keyword.page_limits.push_back({read_int(limits[index], "page", 1, here),
                                       read_int(limits[index], "size", 0, here),
                                       read_int(limits[index], "organic", 0, here)});
    }
    const json& traps = read_list(object, "traps", where);
    for (std::size_t index = 0; index < traps.size(); ++index) {
        const std::string here = where + ".traps[" + std::to_string(index) + "]";
        PlantedTrap trap{read_text(traps[index], "kind", here), read_mid(traps[index], here),
                         read_int(traps[index], "rank", 1, here)};
        // A trap has no default kind: an absent one is read as empty text and refused here.
        if (trap.kind != "recommend" && trap.kind != "cross_sell") {
            fail(here + ".kind", "expected \"recommend\" or \"cross_sell\"");
        }
        keyword.traps.push_back(std::move(trap));
    }
    keyword.framework = read_text(object, "framework", where);
    if (!keyword.framework.empty() && keyword.framework != "react17" && keyword.framework != "react16") {
        fail(where + ".framework", "expected \"react17\" or \"react16\"");
    }
    keyword.state_layout = read_text(object, "state_layout", where);
    if (!keyword.state_layout.empty() && keyword.state_layout != "flat" &&
        keyword.state_layout != "wrapped") {
        fail(where + ".state_layout", "expected \"flat\" or \"wrapped\"");
    }
    // Left unset when absent, which lets lazy_for fall back to the options given for the whole
    // scenario.
    if (object.contains("lazy")) {
        keyword.lazy = read_lazy(object.at("lazy"), where + ".lazy");
    }
    keyword.bar_timing = read_text(object, "bar_timing", where);
    static const std::vector<std::string> timings{"optimistic", "before_list", "after_list",
                                                  "bar_first",  "list_first",  "together"};
    if (!keyword.bar_timing.empty() &&
        std::find(timings.begin(), timings.end(), keyword.bar_timing) == timings.end()) {
        fail(where + ".bar_timing",
             "expected \"optimistic\", \"before_list\", \"after_list\", \"bar_first\", \"list_first\" or "
             "\"together\"");
    }
    if (object.contains("lag_ms")) {
        // Uses read_numbers instead of read_range because both ends are required here: a lone
        // number, which read_range would widen to a pair, is refused.
        const std::vector<int> lag = read_numbers(object, "lag_ms", where);
        if (lag.size() != 2 || lag[0] < 0 || lag[1] < lag[0]) {
            fail(where + ".lag_ms", "expected [low, high] milliseconds");
        }
        keyword.page_turn.lag_min_ms = lag[0];
        keyword.page_turn.lag_max_ms = lag[1];
    }
    keyword.page_turn.bar_form = read_text(object, "bar_form", where);
    if (!keyword.page_turn.bar_form.empty() && keyword.page_turn.bar_form != "plain") {
        fail(where + ".bar_form", "expected \"plain\"");
    }
    keyword.page_turn.card_form = read_text(object, "card_form", where);
    if (!keyword.page_turn.card_form.empty() && keyword.page_turn.card_form != "plain") {
        fail(where + ".card_form", "expected \"plain\"");
    }
    if (object.contains("number_decoys")) {
        if (!object.at("number_decoys").is_boolean()) {
            fail(where + ".number_decoys", "expected true or false");
        }
        keyword.page_turn.number_decoys = object.at("number_decoys").get<bool>();
    }
    keyword.page_turn.api_size = read_int(object, "api_size", 0, where);
    // 0 is the value for an absent key, so it has to pass; writing 0 in the scenario means the
    // same as leaving the key out.
    if (keyword.page_turn.api_size != 0 && keyword.page_turn.api_size != 40 &&
        keyword.page_turn.api_size != 80 && keyword.page_turn.api_size != 120) {
        fail(where + ".api_size", "expected 40, 80 or 120");
    }
    if (object.contains("lone_surrogates")) {
        if (!object.at("lone_surrogates").is_boolean()) {
            fail(where + ".lone_surrogates", "expected true or false");
        }
        keyword.lone_surrogates = object.at("lone_surrogates").get<bool>();
    }
    return keyword;
}

// Compares against fault_kind_name, so the spelling of each kind is kept in one place. A new kind
// must also be added to the list in this loop, or scenarios can't name it.
FaultKind read_kind(const std::string& name, const std::string& where) {
    for (FaultKind kind : {FaultKind::restriction, FaultKind::security, FaultKind::api_418,
                           FaultKind::api_delay, FaultKind::document_delay, FaultKind::stall}) {
        if (name == fault_kind_name(kind)) {
            return kind;
        }
    }
    fail(where + ".kind", "unknown fault kind \"" + name + "\"");
}

// Reads one fault and refuses combinations that decide would misread. Selectors left out keep
// their neutral value (empty, 0 or unset), which decide takes as matching any request.
Fault read_fault(const json& object, const std::string& where) {
    if (!object.is_object()) {
        fail(where, "expected an object");
    }
    Fault fault;
    fault.kind = read_kind(read_text(object, "kind", where), where);
    fault.keyword = read_text(object, "keyword", where);
    fault.documents = read_numbers(object, "document", where);
    fault.api_calls = read_numbers(object, "api_call", where);
    fault.page = read_int(object, "page", 0, where);
    fault.size = read_int(object, "size", 0, where);
    // The time limits are optional values because 0 is a meaningful time: an until_ms of 0 matches
    // no request, while an absent one sets no end.
    if (object.contains("from_ms")) {
        fault.from_ms = read_int(object, "from_ms", 0, where);
    }
    if (object.contains("until_ms")) {
        fault.until_ms = read_int(object, "until_ms", 0, where);
    }
    fault.count = read_int(object, "count", 0, where);
    // A given phrase list replaces the default {1}, so it must hold at least one entry; without
    // the check for empty, a restriction would have no text to show.
    if (object.contains("phrase")) {
        fault.phrases = read_numbers(object, "phrase", where);
        for (int phrase : fault.phrases) {
            if (phrase < 1 || phrase > 6) {
                fail(where + ".phrase", "expected 1 to 6");
            }
        }
        if (fault.phrases.empty()) {
            fail(where + ".phrase", "expected at least one phrase");
        }
    }
    fault.status = read_int(object, "status", fault.status, where);
    fault.delay_ms = read_int(object, "delay_ms", 0, where);
    // delay_ms is 0 when absent, so a delay fault without it is refused instead of matching
    // requests to no effect.
    if ((fault.kind == FaultKind::api_delay || fault.kind == FaultKind::document_delay) &&
        fault.delay_ms <= 0) {
        fail(where + ".delay_ms", "a delay needs a positive delay_ms");
    }
    // Read only when present, so the default "hang" stands otherwise. An explicit empty text is
    // refused.
    if (object.contains("mode")) {
        fault.mode = read_text(object, "mode", where);
        if (fault.mode != "hang" && fault.mode != "no_render" && fault.mode != "rerender") {
            fail(where + ".mode", "expected \"hang\", \"no_render\" or \"rerender\"");
        }
    }
    const bool api_only = fault.kind == FaultKind::api_418 || fault.kind == FaultKind::api_delay ||
                          fault.kind == FaultKind::stall;
    // applies_to looks only at the kind for these faults, and decide then reads api_calls. An
    // api_418 with document 2 and no api_call would find an empty list there and strike every API
    // call, so the mismatch is stopped at load time. The next check does the same for
    // document_delay.
    if (api_only && !fault.documents.empty()) {
        fail(where + ".document",
             std::string(fault_kind_name(fault.kind)) + " applies to search-API calls only");
    }
    if (fault.kind == FaultKind::document_delay && !fault.api_calls.empty()) {
        fail(where + ".api_call", "document_delay applies to documents only");
    }
    return fault;
}

// Whether the fault's kind and its request selectors cover a request of this type.
bool applies_to(const Fault& fault, bool api) {
    // Restriction and security can strike both types of request. Numbers for one type alone
    // confine the fault to that type; numbers for both, or for neither, leave it open to both, and
    // decide then picks the list that fits the request. For example, document [2] with no api_call
    // never touches an API call.
    switch (fault.kind) {
        case FaultKind::api_418:
        case FaultKind::api_delay:
        case FaultKind::stall:
            return api;
        case FaultKind::document_delay:
            return !api;
        case FaultKind::restriction:
        case FaultKind::security:
            if (!fault.documents.empty() && fault.api_calls.empty()) {
                return !api;
            }
            if (fault.documents.empty() && !fault.api_calls.empty()) {
                return api;
            }
            return true;
    }
    return false;
}

bool contains(const std::vector<int>& numbers, int number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

}  // namespace

// These names are the spelling accepted in scenarios through read_kind, and the API side of the
// site also writes them to its log. The last return is reached only by a value outside the enum.
const char* fault_kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::restriction:
            return "restriction";
        case FaultKind::security:
            return "security";
        case FaultKind::api_418:
            return "api_418";
        case FaultKind::api_delay:
            return "api_delay";
        case FaultKind::document_delay:
            return "document_delay";
        case FaultKind::stall:
            return "stall";
    }
    return "restriction";
}

// Fills a local object and returns it only when everything has been read, so a failure part of the
// way leaves no half-loaded scenario with the caller.
Scenario Scenario::from_json(const json& document) {
    if (!document.is_object()) {
        fail("top level", "expected an object");
    }
    Scenario scenario;
    scenario.source_ = document;
    if (document.contains("keywords")) {
        const json& keywords = document.at("keywords");
        if (!keywords.is_object()) {
            fail("keywords", "expected an object keyed by keyword");
        }
        for (const auto& [keyword, setup] : keywords.items()) {
            scenario.keywords_[keyword] = read_keyword(setup, "keywords[\"" + keyword + "\"]");
        }
    }
    if (document.contains("lazy")) {
        scenario.lazy_ = read_lazy(document.at("lazy"), "lazy");
    }
    scenario.api_delay_ = read_range(document, "api_delay_ms", scenario.api_delay_, "top level");
    if (document.contains("security_answer")) {
        scenario.security_answer_ = read_text(document, "security_answer", "top level");
    }
    if (document.contains("document_limit")) {
        const json& limit = document.at("document_limit");
        if (!limit.is_object()) {
            fail("document_limit", "expected an object");
        }
        DocumentLimit rule;
        // Values below 1 are raised to 1 instead of refused, so the rule lets at least one
        // document through and its window is never empty.
        rule.documents = std::max(1, read_int(limit, "documents", rule.documents, "document_limit"));
        rule.window_ms =
            std::max(1, read_int(limit, "window_ms", static_cast<int>(rule.window_ms), "document_limit"));
        scenario.document_limit_ = rule;
    }
    const json& faults = read_list(document, "faults", "top level");
    for (std::size_t index = 0; index < faults.size(); ++index) {
        scenario.faults_.push_back(read_fault(faults[index], "faults[" + std::to_string(index) + "]"));
    }
    // One count per fault, at the same index as in faults_. decide indexes both vectors together,
    // so this has to come after the last fault is added.
    scenario.fired_.assign(scenario.faults_.size(), 0);
    return scenario;
}

// The catalogue settings as they stand at one request. A keyword the scenario doesn't name gets
// the default setup. Only the ranks of planted products depend on request_number, and
// cached_catalogue in the site relies on that.
KeywordSetup Scenario::setup_for(const std::string& keyword, int request_number) const {
    KeywordSetup setup;
    const auto found = keywords_.find(keyword);
    if (found == keywords_.end()) {
        return setup;
    }
    const KeywordScenario& scenario = found->second;
    setup.total = scenario.total;
    setup.variant = scenario.variant;
    setup.lone_surrogates = scenario.lone_surrogates;
    for (const PlantSchedule& schedule : scenario.plants) {
        // Works on a copy so that the starting rank stays in the schedule for other requests.
        PlantedProduct product = schedule.product;
        for (const auto& [after, rank] : schedule.moves) {
            // The move takes hold on the request after the given count. With a start at rank 5 and
            // moves (2, 9) and (4, 1), requests 1 and 2 see rank 5, requests 3 and 4 see rank 9,
            // and later ones see rank 1.
            if (request_number > after) {
                product.rank = rank;
            }
        }
        setup.products.push_back(std::move(product));
    }
    setup.ads = scenario.ads;
    setup.decoys = scenario.decoys;
    setup.page_limits = scenario.page_limits;
    setup.traps = scenario.traps;
    return setup;
}

// The first source that exists is taken whole: the keyword's options, then the scenario's, then
// the defaults. They aren't merged, so a field left out of the keyword's block gets the built-in
// default and not the scenario-wide value.
LazyOptions Scenario::lazy_for(const std::string& keyword) const {
    const auto found = keywords_.find(keyword);
    if (found != keywords_.end() && found->second.lazy) {
        return *found->second.lazy;
    }
    return lazy_.value_or(LazyOptions{});
}

std::string Scenario::bar_timing_for(const std::string& keyword) const {
    const auto found = keywords_.find(keyword);
    return found == keywords_.end() ? std::string() : found->second.bar_timing;
}

PageTurnOptions Scenario::page_turn_for(const std::string& keyword) const {
    const auto found = keywords_.find(keyword);
    return found == keywords_.end() ? PageTurnOptions{} : found->second.page_turn;
}

// Passes all faults in scenario order and skips one as soon as a selector doesn't fit. The first
// fitting fault that isn't a delay becomes the answer, while delays are gathered over the whole
// list, so a request can be both slowed and refused.
FaultDecision Scenario::decide(const RequestFacts& facts) {
    FaultDecision decision;
    for (std::size_t index = 0; index < faults_.size(); ++index) {
        const Fault& fault = faults_[index];
        if (!applies_to(fault, facts.api)) {
            continue;
        }
        if (!fault.keyword.empty() && fault.keyword != facts.keyword) {
            continue;
        }
        // A fault bound to a keyword counts that keyword's requests; one without counts across all
        // keywords. So document 3 without a keyword strikes the third document of the site,
        // whichever keyword it is for.
        const int number = fault.keyword.empty() ? facts.overall_number : facts.keyword_number;
        const std::vector<int>& numbers = facts.api ? fault.api_calls : fault.documents;
        if (!numbers.empty() && !contains(numbers, number)) {
            continue;
        }
        // A fault selecting only the other kind's numbers never reaches here (applies_to).
        if ((fault.page != 0 && fault.page != facts.page) || (fault.size != 0 && fault.size != facts.size)) {
            continue;
        }
        // The span includes its start and excludes its end: from_ms 1000 with until_ms 2000 covers
        // 1000 to 1999.
        if ((fault.from_ms && facts.elapsed_ms < *fault.from_ms) ||
            (fault.until_ms && facts.elapsed_ms >= *fault.until_ms)) {
            continue;
        }
        if (fault.count > 0 && fired_[index] >= fault.count) {
            continue;
        }
        const bool is_delay = fault.kind == FaultKind::api_delay || fault.kind == FaultKind::document_delay;
        if (is_delay) {
            // Delays don't add up: matching delays of 300 and 500 give 500. Both count as fired,
            // even the shorter one that has no effect.
            decision.delay_ms = std::max(decision.delay_ms, fault.delay_ms);
            ++fired_[index];
        } else if (!decision.answer) {
            decision.answer = fault;
            ++fired_[index];
        }
    }
    return decision;
}

}  // namespace tallyo::site

namespace tallyo::site {

std::string Scenario::framework_for(const std::string& keyword) const {
    const auto found = keywords_.find(keyword);
    return found == keywords_.end() ? std::string() : found->second.framework;
}

std::string Scenario::state_layout_for(const std::string& keyword) const {
    const auto found = keywords_.find(keyword);
    return found == keywords_.end() ? std::string() : found->second.state_layout;
}

}  // namespace tallyo::site

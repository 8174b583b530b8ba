/*
 * Looks for one product id in a results tab and turns what it finds into a rank on that page.
 * resolve_hidden_mid_on_current_page drives the search: a card scan and a presence test share one
 * page call, and only a presence signal leads on to the walk through the page's state. A scanned
 * card gets its rank from the caller's record list, and a state rank counts only if its title
 * agrees with the record at that rank. The JSON converters, the composed script texts and the
 * process-wide list of prepared tabs all serve this path.
 */
#include "engine/page/exact_target_lookup.h"

#include "engine/browser/session_errors.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/ranges.h>
#include <QString>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/page_scripts.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/rank_engine/text.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds SCAN_TIMEOUT{10000};
constexpr milliseconds SIGNAL_TIMEOUT{10000};
constexpr milliseconds STATE_WALK_TIMEOUT{20000};
constexpr milliseconds PREPARE_TIMEOUT{5000};
// Below this the not-found line stays out of the log, which keeps it quiet on fast pages.
constexpr double QUIET_NOT_FOUND_SECONDS = 0.35;

// A missing key or a value of another type gives an empty string, so one odd field does not throw
// away the whole answer.
std::string string_at(const nlohmann::json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A fraction is cut towards zero, so 3.7 gives 3. A missing or non-numeric value gives 0, which
// the callers take as "no rank" because ranks start at 1.
int int_at(const nlohmann::json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) {
        return 0;
    }
    return found->is_number_integer() ? found->get<int>() : static_cast<int>(found->get<double>());
}

// Strict about the type: 1 or "true" from the page counts as false.
bool bool_at(const nlohmann::json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

// Tabs whose later documents get the early built-ins script.
struct PreparedTabs {
    std::mutex lock;
    // Weak, so being listed here does not keep a tab alive.
    std::vector<std::weak_ptr<cdp::Page>> pages;

    // True when `page` was not yet prepared; it counts as prepared from now on.
    bool claim(const std::shared_ptr<cdp::Page>& page) {
        // The search and the insertion share one lock, so two lookups starting on the same tab
        // cannot both claim it.
        std::lock_guard guard(lock);
        std::erase_if(pages, [](const std::weak_ptr<cdp::Page>& known) { return known.expired(); });
        for (const std::weak_ptr<cdp::Page>& known : pages) {
            // Neither pointer ordering before the other means that both share one owner. This
            // compares tabs without locking the weak pointers, and a new tab at an old address is
            // not mistaken for the old one.
            if (!known.owner_before(page) && !page.owner_before(known)) {
                return false;
            }
        }
        pages.push_back(page);
        return true;
    }

    // Forgets `page`, so that the next lookup on it tries again.
    void release(const std::shared_ptr<cdp::Page>& page) {
        std::lock_guard guard(lock);
        std::erase_if(pages, [&page](const std::weak_ptr<cdp::Page>& known) {
            return !known.owner_before(page) && !page.owner_before(known);
        });
    }
};

PreparedTabs& prepared_tabs() {
    static PreparedTabs tabs;
    return tabs;
}

double seconds_since(double started) {
    return std::max(0.0, engine_clock().monotonic() - started);
}

void report(const std::function<void(LookupStage)>& on_stage, LookupStage stage) {
    // Calling an empty std::function would throw, so a caller may leave the callback out.
    if (on_stage) {
        on_stage(stage);
    }
}

// Reduces text to lower-case ASCII letters, digits and Hangul syllables and drops everything else,
// spaces and accented letters included: "Air 에어-270" becomes "air에어270". The result is UTF-32, so
// the length limits of the title match count characters rather than bytes; this example has 8.
std::u32string probe_characters(std::string_view text) {
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    std::u32string result;
    for (const char32_t code : value.toUcs4()) {
        if (code >= 'A' && code <= 'Z') {
            result.push_back(code - 'A' + 'a');
        } else if ((code >= 'a' && code <= 'z') || (code >= '0' && code <= '9') ||
                   (code >= 0xAC00 && code <= 0xD7A3)) {
            result.push_back(code);
        }
    }
    return result;
}

std::string utf8_of(const std::u32string& text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

}  // namespace

namespace detail {

// Gives the 1-based place of a scanned card in the record list, or nullopt when the match is
// ambiguous. With one link at places 3 and 8 under the titles "A" and "B", a card titled "B" gets
// 8, while a card without a title gets nothing.
std::optional<int> place_in_records(const std::vector<CandidateRecord>& records, int required_count,
                                    std::string_view href, std::string_view card_title) {
    // An empty link would equal that of every record read without one.
    if (href.empty()) {
        return std::nullopt;
    }
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge span.
    // Records past the required count are not looked at.
    const std::size_t span = std::min(records.size(), static_cast<std::size_t>(std::max(0, required_count)));
    std::optional<int> by_both;
    std::optional<int> by_link;
    int both = 0;
    int links = 0;
    for (std::size_t index = 0; index < span; ++index) {
        if (records[index].href != href) {
            continue;
        }
        ++links;
        by_link = static_cast<int>(index) + 1;
        // A record read before its title was drawn has the link alone.
        if (!card_title.empty() && records[index].title == card_title) {
            ++both;
            by_both = static_cast<int>(index) + 1;
        }
    }
    // A single record with both link and title wins even when other records share the link.
    if (both == 1) {
        return by_both;
    }
    // The link alone is enough when just one record has it, even if that record's title differs
    // from the card's.
    if (both == 0 && links == 1) {
        return by_link;
    }
    return std::nullopt;
}

std::string normalize_title_probe(std::string_view text) {
    return utf8_of(probe_characters(text));
}

// Tells whether a title from the page's state and a record describe the same product, comparing
// only the characters probe_characters keeps. The record's title and text are joined, so the state
// title may be found in either or run across both.
bool state_title_matches_candidate(std::string_view state_title, const CandidateRecord& candidate) {
    const std::u32string a = probe_characters(state_title);
    const std::u32string b = probe_characters(candidate.title + " " + candidate.text);
    // An empty string is found inside any other, so without this test a blank title or an empty
    // record would match.
    if (a.empty() || b.empty()) {
        return false;
    }
    // Titles shorter than 6 kept characters never match, because so short a piece turns up in
    // unrelated cards too easily.
    if (a.size() >= 6) {
        if (b.find(a) != std::u32string::npos) {
            return true;
        }
        // The reverse case, the card's text inside the state title. For a title of 20 characters
        // up to 38 of the card are sought, so this holds only when the whole card text is no
        // longer than the title.
        if (a.find(b.substr(0, a.size() + 18)) != std::u32string::npos) {
            return true;
        }
    }
    // The first 14 characters are enough, which accepts titles that differ only in their tails. A
    // title of 6 to 14 characters is its own head and was already sought above.
    const std::u32string head = a.substr(0, 14);
    return head.size() >= 6 && b.find(head) != std::u32string::npos;
}

// Only an answer that is not an object gives nullopt. An object without a rank gives a result with
// rank 0, so callers must test the rank as well.
std::optional<TargetedScanResult> targeted_scan_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    TargetedScanResult result;
    result.rank = int_at(value, "rank");
    result.source = string_at(value, "source");
    result.matched_id = string_at(value, "matchedId");
    result.href = string_at(value, "href");
    result.title = string_at(value, "title");
    result.card_title = string_at(value, "cardTitle");
    result.text = string_at(value, "text");
    result.visited = int_at(value, "visited");
    return result;
}

PresenceSignal presence_signal_from_json(const nlohmann::json& value) {
    PresenceSignal signal;
    if (!value.is_object()) {
        return signal;
    }
    signal.html = bool_at(value, "html");
    signal.script = bool_at(value, "script");
    signal.next_data = bool_at(value, "nextData");
    signal.known_state = bool_at(value, "knownState");
    // Derived from the four flags here rather than read from the answer, so it cannot disagree
    // with them.
    signal.has_signal = signal.html || signal.script || signal.next_data || signal.known_state;
    const auto targets = value.find("targets");
    if (targets != value.end() && targets->is_array()) {
        for (const nlohmann::json& target : *targets) {
            // Entries that are not strings are skipped and the rest keep their order.
            if (target.is_string()) {
                signal.targets.push_back(target.get<std::string>());
            }
        }
    }
    return signal;
}

std::optional<StateHit> state_hit_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    StateHit hit;
    hit.rank = int_at(value, "rank");
    hit.title = string_at(value, "title");
    hit.path = string_at(value, "path");
    hit.source = string_at(value, "source");
    hit.match_key = string_at(value, "matchKey");
    hit.match_value = string_at(value, "matchValue");
    // The contains test must come first: operator[] on a const object may not be given a missing
    // key. A score or rank key that is absent or of another type leaves the field at its default.
    if (value.contains("score") && value["score"].is_number()) {
        hit.score = int_at(value, "score");
    }
    if (value.contains("rankKey") && value["rankKey"].is_string()) {
        hit.rank_key = value["rankKey"].get<std::string>();
    }
    hit.confirmations = int_at(value, "confirmations");
    return hit;
}

}  // namespace detail

// Composes each script on first use and keeps it. Entries are never erased and map nodes do not
// move, so the returned reference stays valid after the lock is released.
const std::string& exact_lookup_script(std::string_view name) {
    static std::mutex lock;
    static std::map<std::string, std::string, std::less<>> composed;
    const std::string& lookup_rules = script_resource(":/scripts/lookup_rules.js");
    const std::string& card_rules = script_resource(":/scripts/card_rules.js");
    const std::string& body = script_resource(":/scripts/" + std::string(name) + ".js");
    std::lock_guard guard(lock);
    auto found = composed.find(name);
    if (found == composed.end()) {
        // Only the targeted scan finds cards; the other two need the lookup rules alone.
        const bool needs_cards = name == "find_exact_mid_in_card_runtime_fast";
        // The wrapper returns the body as a function that closes over the rules, so the rules' own
        // declarations stay out of the page's global scope.
        std::string source = "(() => {\n";
        if (needs_cards) {
            source += card_rules + "\n";
        }
        source += lookup_rules + "\nconst run = (\n" + body + "\n);\nreturn run;\n})()";
        found = composed.emplace(std::string(name), std::move(source)).first;
    }
    return found->second;
}

namespace {

// The targeted scan and, unless it found the target within the page's span, the presence test,
// in one call: the usual page (the target absent) costs one round trip, and after the document's
// first call no source. Either part that throws gives its neutral value, as its own evaluation
// would.
const std::string& cheap_stages_script() {
    // Both functions close over one copy of the rules. With 40 cards required, a scan rank of 12
    // skips the presence test and a rank of 45 still runs it. A null signal therefore means
    // skipped or failed, and the lookup has to tell these apart from a test that found nothing.
    static const std::string source = [] {
        const std::string& card_rules = script_resource(":/scripts/card_rules.js");
        const std::string& lookup_rules = script_resource(":/scripts/lookup_rules.js");
        const std::string& scan = script_resource(":/scripts/find_exact_mid_in_card_runtime_fast.js");
        const std::string& signal = script_resource(":/scripts/page_target_mid_signal.js");
        return "(() => {\n" + card_rules + "\n" + lookup_rules + "\nconst scan = (\n" + scan +
               "\n);\nconst signal = (\n" + signal + "\n);\n" + R"(return (arg) => {
  // The function lasts as long as the document; its markup is read anew by every call.
  pelkDocumentMarkup = null;
  let scanned = null;
  try {
    scanned = scan(arg);
  } catch (error) {
    scanned = null;
  }
  if (scanned && scanned.rank >= 1 && scanned.rank <= arg.requiredCount) return { scan: scanned, signal: null };
  let signalled = null;
  try {
    signalled = signal(arg);
  } catch (error) {
    signalled = null;
  }
  return { scan: scanned, signal: signalled };
};
})())";
    }();
    return source;
}

}  // namespace

QCoro::Task<> prepare_exact_target_lookup(std::shared_ptr<cdp::Page> page) {
    // The tab is claimed before the await, so another lookup that starts while the command is out
    // does not send it again.
    if (!page || !prepared_tabs().claim(page)) {
        co_return;
    }
    nlohmann::json params = nlohmann::json::object();
    // The browser runs this script in documents loaded later, not in the current one, and each
    // registration adds another copy. One successful registration per tab is therefore enough.
    params["source"] = script_resource(":/scripts/lookup_builtins.js");
    try {
        co_await page->send("Page.addScriptToEvaluateOnNewDocument", params, PREPARE_TIMEOUT);
    } catch (const cdp::Error&) {
        // Until a later try succeeds, the lookup uses the built-ins it finds in the page.
        prepared_tabs().release(page);
    }
}

QCoro::Task<std::optional<TargetedScanResult>> find_exact_mid_in_card_runtime_fast(
    std::shared_ptr<cdp::Page> page, std::string target_mid, std::string product_url) {
    (void)product_url;
    if (!page) {
        co_return std::nullopt;
    }
    nlohmann::json argument = nlohmann::json::object();
    argument["targetMid"] = target_mid;
    nlohmann::json value;
    try {
        value = co_await page->evaluate(exact_lookup_script("find_exact_mid_in_card_runtime_fast"), argument,
                                        SCAN_TIMEOUT);
    } catch (const cdp::Error&) {
        // A failed scan looks the same to the caller as an answer that is not an object.
        co_return std::nullopt;
    }
    co_return detail::targeted_scan_from_json(value);
}

QCoro::Task<PresenceSignal> page_target_mid_signal(std::shared_ptr<cdp::Page> page, std::string target_mid,
                                                   std::string product_url) {
    if (!page) {
        co_return PresenceSignal{};
    }
    nlohmann::json argument = nlohmann::json::object();
    argument["targetMid"] = target_mid;
    argument["targetUrl"] = product_url;
    argument["searchHost"] = search_host();
    nlohmann::json value;
    try {
        value =
            co_await page->evaluate(exact_lookup_script("page_target_mid_signal"), argument, SIGNAL_TIMEOUT);
    } catch (const cdp::Error&) {
        // A failed test reads as "no signal", which makes the lookup below stop before the state
        // walk.
        co_return PresenceSignal{};
    }
    co_return detail::presence_signal_from_json(value);
}

// Unlike the scan and the presence test, this lets browser errors through; the lookup below
// catches and logs them.
QCoro::Task<std::optional<StateHit>> find_exact_rank_from_page_state(std::shared_ptr<cdp::Page> page,
                                                                     std::string target_mid,
                                                                     std::string product_url,
                                                                     int required_count) {
    (void)product_url;
    if (!page) {
        co_return std::nullopt;
    }
    nlohmann::json argument = nlohmann::json::object();
    argument["targetMid"] = target_mid;
    argument["rankLimit"] = required_count;
    const nlohmann::json value = co_await page->evaluate(
        exact_lookup_script("find_exact_rank_from_page_state"), argument, STATE_WALK_TIMEOUT);
    co_return detail::state_hit_from_json(value);
}

// Tries its evidence in order and returns the first rank it can confirm: the card's place in
// organic_records, then a state rank with an agreeing title. A card that was seen but not placed
// is kept in `unplaced` and returned when the later stages confirm nothing. nullopt means that
// none of them gave a usable rank.
QCoro::Task<std::optional<HiddenHit>> resolve_hidden_mid_on_current_page(
    std::shared_ptr<cdp::Page> page, InputRow row, int page_index, int required_count,
    std::vector<CandidateRecord> organic_records, std::function<void(LookupStage)> on_stage) {
    if (!page) {
        co_return std::nullopt;
    }
    // Named so that it lives until the coroutine ends; a temporary would be destroyed on this
    // line.
    const StageScope looking(Stage::exact_lookup);
    const double started = engine_clock().monotonic();
    co_await prepare_exact_target_lookup(page);

    report(on_stage, LookupStage::targeted_scan);
    nlohmann::json argument = nlohmann::json::object();
    argument["targetMid"] = row.mid;
    argument["targetUrl"] = row.product_url;
    argument["searchHost"] = search_host();
    argument["requiredCount"] = required_count;
    nlohmann::json cheap;
    try {
        // One call does the work of two stages, so it gets the sum of their limits: 10 s + 10 s =
        // 20 s.
        cheap = co_await page->call_held("exact_lookup_cheap_stages", cheap_stages_script(), argument,
                                         SCAN_TIMEOUT + SIGNAL_TIMEOUT);
    } catch (const cdp::Error&) {
        cheap = nullptr;  // both stages then give their neutral values
    }
    // A default json value is null. It is a named object because the two references below may bind
    // to it and are read further down.
    const nlohmann::json no_answer;
    // contains is asked first because operator[] on a non-const object would insert the missing
    // key.
    const nlohmann::json& scanned = cheap.is_object() && cheap.contains("scan") ? cheap["scan"] : no_answer;
    const nlohmann::json& signalled =
        cheap.is_object() && cheap.contains("signal") ? cheap["signal"] : no_answer;
    const std::optional<TargetedScanResult> scan = detail::targeted_scan_from_json(scanned);
    // The scan counts the cards the tab shows; the card's place on the page is that of its record
    // in the accumulated list.
    std::optional<HiddenHit> unplaced;
    // Rank 0 stands for "not found", so a scan without a usable rank goes straight on to the
    // presence signal.
    if (scan && scan->rank >= 1) {
        HiddenHit hit;
        hit.source = scan->source.empty() ? std::string("targeted-card") : scan->source;
        hit.href = scan->href;
        hit.title = scan->title;
        hit.text = scan->text;
        hit.method = "targeted-card";
        const std::optional<int> place =
            detail::place_in_records(organic_records, required_count, scan->href, scan->card_title);
        if (place) {
            hit.local_rank = *place;
            log_fmt("  [MID경량매칭] {}p {}번째 / source={} / visited={} / {:.2f}초", page_index, *place,
                    hit.source, scan->visited, seconds_since(started));
            co_return hit;
        }
        // Keeps the card's rank in the tab as a fallback if it lies within the required count or
        // the list is still shorter than that. With 40 required, rank 45 is dropped when the list
        // holds 40 records and kept when it holds 32.
        if (scan->rank <= required_count ||
            organic_records.size() < static_cast<std::size_t>(required_count)) {
            hit.local_rank = scan->rank;
            // Marks the rank as counted from the cards in the tab, not taken from the record list.
            hit.basis = PositionBasis::live_dom;
            log_fmt("  [MID위치미확정] {}p 화면 {}번째 카드 / 누적목록에 같은 카드 없음 / source={}",
                    page_index, scan->rank, hit.source);
            unplaced = std::move(hit);
        }
    }

    // The test has usually run already inside the combined call, so this report marks the point
    // where its answer is taken up.
    report(on_stage, LookupStage::presence_signal);
    PresenceSignal signal = detail::presence_signal_from_json(signalled);
    // Only a card without a place pays for this second round trip. If nothing was scanned, a null
    // answer simply reads as no signal.
    if (unplaced && signalled.is_null()) {
        // The combined evaluation skipped the test for a card it found in the page's span.
        signal = co_await page_target_mid_signal(page, row.mid, row.product_url);
    }
    // Without any trace of the id in the page the state walk is not worth its time, so the lookup
    // ends with the fallback card, if there is one.
    if (!signal.has_signal) {
        const double seconds = seconds_since(started);
        if (!unplaced && seconds >= QUIET_NOT_FOUND_SECONDS) {
            log_fmt("  [MID경량검사] {}p 미발견 / visited={} / {:.2f}초", page_index,
                    scan ? scan->visited : 0, seconds);
        }
        co_return unplaced;
    }
    // Names the places where the id was seen, for the log: html and next_data set gives
    // "html+nextData".
    std::vector<std::string> sources;
    for (const auto& [present, name] :
         {std::pair{signal.html, "html"}, std::pair{signal.script, "script"},
          std::pair{signal.next_data, "nextData"}, std::pair{signal.known_state, "knownState"}}) {
        if (present) {
            sources.emplace_back(name);
        }
    }
    const std::string named =
        sources.empty() ? std::string("unknown") : fmt::format("{}", fmt::join(sources, "+"));
    log_fmt("  [MID상태신호] {}p / {}", page_index, named);

    report(on_stage, LookupStage::state_walk);
    std::optional<StateHit> state;
    try {
        state = co_await find_exact_rank_from_page_state(page, row.mid, row.product_url, required_count);
    } catch (const cdp::Error& error) {
        log_fmt("  [MID상태검사] page-state 실패: {}", browser_error_type(error));
        // A failed walk does not fail the lookup: a card seen earlier is still returned.
        co_return unplaced;
    }
    // Ranks outside 1 to required_count belong to no place on this page and are ignored.
    if (!state || state->rank < 1 || state->rank > required_count) {
        co_return unplaced;
    }
    const std::size_t position = static_cast<std::size_t>(state->rank - 1);
    // Rank 1 is index 0. A rank past the end of the list gives an empty record, which the title
    // test then refuses.
    const CandidateRecord visible =
        position < organic_records.size() ? organic_records[position] : CandidateRecord{};
    // The page's state may order or count its products differently from the visible cards, so a
    // rank from it needs this agreement before it is used.
    if (!detail::state_title_matches_candidate(state->title, visible)) {
        log_fmt("  [MID상태매칭거절] {}p {}번째 / 상태제목과 현재카드 불일치", page_index, state->rank);
        co_return unplaced;
    }
    log_fmt("  [MID상태매칭] {}p {}번째 / source={} / {:.2f}초", page_index, state->rank, state->source,
            seconds_since(started));
    HiddenHit hit;
    hit.local_rank = state->rank;
    hit.source = state->source.empty() ? std::string("page-state") : state->source;
    // Link and text come from the visible record, since the state supplied only the rank and
    // perhaps a title. The state's title fills in when the record was read without one.
    hit.href = visible.href;
    hit.title = visible.title.empty() ? state->title : visible.title;
    hit.text = visible.text;
    hit.method = "page-state";
    co_return hit;
}

}  // namespace tallyo::engine

/*
 * Gathers what the tab, the fingerprints and the request meter show about a page move and writes
 * it as log lines. Three coroutines do the gathering: one reports a stalled transition, one dumps
 * the number elements, and one describes the pagination box after a click. The latter two hand the
 * script's JSON to formatters in detail, which throw on a wrong shape, and the coroutines turn
 * that into a single failure line. The small helpers above them make missing values printable, so
 * a partly filled record still gives a readable line.
 */
#include "engine/page/transition_diagnostics.h"

#include "engine/browser/session_errors.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <QString>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/pace_context.h"
#include "engine/page/page_scripts.h"
#include "engine/page/pagination_state.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/log.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds DIAGNOSTIC_TIMEOUT{8000};
constexpr size_t NETWORK_LINES = 14;
constexpr size_t CARDS_SHOWN = 6;

const char* yes_no(bool value) {
    return value ? "true" : "false";
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& text, int count) {
    // The text is widened to code points before the cut, so a Korean letter or an emoji is not
    // split into broken UTF-8.
    const QList<uint> characters = QString::fromStdString(text).toUcs4();
    if (characters.size() <= count) {
        return text;
    }
    const QList<uint> kept = characters.mid(0, count);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size()).toStdString();
}

// Makes a JSON field printable without throwing for a missing key: a non-object, an absent key and
// null all give an empty text. Strings come back without quotes and booleans as words, while
// numbers and nested values use their JSON form, so 12 prints as 12 and a list as [1,2].
std::string text_of(const json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if (found->is_boolean()) {
        return yes_no(found->get<bool>());
    }
    return found->dump();
}

// The object test is needed because json::value() throws on null, and a brief may be null when an
// element has no such relative. If "attributes" is itself not an object, text_of() gives the empty
// text.
std::string attribute(const json& brief, const char* name) {
    if (!brief.is_object()) {
        return {};
    }
    return text_of(brief.value("attributes", json::object()), name);
}

// Entries that are not integers are dropped: [1,"x",3] prints as [1,3], and a value that is no
// array prints as [].
std::string numbers_text(const json& numbers) {
    std::vector<int> values;
    if (numbers.is_array()) {
        for (const json& number : numbers) {
            if (number.is_number_integer()) {
                values.push_back(number.get<int>());
            }
        }
    }
    return fmt::format("[{}]", fmt::join(values, ","));
}

// An empty address lets the rest of the stalled block go on; url_page_hint() then finds no page in
// it and the hint prints as "-".
QCoro::Task<std::string> address_or_empty(std::shared_ptr<cdp::Page> page) {
    try {
        const std::string address = co_await page->url();
        co_return address;
    } catch (const cdp::Error&) {
        co_return std::string();
    }
}

// Gives nullopt both when the script returns something other than an object and when the browser
// call fails; the caller then leaves out the click line.
QCoro::Task<std::optional<json>> last_click_record(std::shared_ptr<cdp::Page> page) {
    try {
        const json record = co_await page->evaluate(script_resource(":/scripts/last_pagination_click.js"),
                                                    nullptr, DIAGNOSTIC_TIMEOUT);
        if (record.is_object()) {
            co_return record;
        }
    } catch (const cdp::Error&) {
        // no record to show
    }
    co_return std::nullopt;
}

// The card's text stands in when the title is empty. The two parts have separate limits, 52 and 92
// characters, so a long title cannot push the link out of the line.
std::string card_text(const CandidateRecord& record) {
    const std::string& shown = record.title.empty() ? record.text : record.title;
    return detail::short_transition_identity(shown, 52) + " | " +
           detail::short_transition_identity(record.href, 92);
}

// A key absent from a snapshot counts as 0, so one that first appears afterwards with 7 gives 7.
// The result is negative when a value fell, as from 3 to 1, which gives -2.
long long difference(const TrafficSnapshot& before, const TrafficSnapshot& after, const char* key) {
    const auto then = before.find(key);
    const auto now = after.find(key);
    return (now == after.end() ? 0 : now->second) - (then == before.end() ? 0 : then->second);
}

}  // namespace

namespace detail {

std::string fingerprint_entries_text(const PageFingerprint& fingerprint) {
    if (fingerprint.empty()) {
        return "-";
    }
    std::vector<std::string> entries;
    // Printed positions start at 1, so index 0 appears as "1:", and a fingerprint of 36 entries
    // stops after "10:".
    for (size_t index = 0; index < fingerprint.size() && index < 10; ++index) {
        entries.push_back(fmt::format("{}:{}", index + 1, short_transition_identity(fingerprint[index], 86)));
    }
    return fmt::format("{}", fmt::join(entries, " || "));
}

std::vector<std::string> pagination_dom_lines(const json& dump, const std::string& stage) {
    std::vector<std::string> lines;
    lines.push_back(
        fmt::format("  [페이지DOM진단:{}] target={} / 숫자후보={} / scrollY={} / viewport={} / bodyH={}",
                    stage, text_of(dump, "target"), text_of(dump, "total"), text_of(dump, "scrollY"),
                    text_of(dump, "viewportHeight"), text_of(dump, "bodyHeight")));
    lines.push_back(fmt::format("  [페이지DOM진단:{}] URL={}", stage, text_of(dump, "url")));
    // at() throws a json::exception when "entries" is absent, and the calling coroutine reports
    // that as a failed collection. The two header lines built so far are lost with it.
    const json& entries = dump.at("entries");
    int number = 0;
    for (const json& entry : entries) {
        ++number;
        // The element is required, unlike its relatives below: an entry without one abandons the
        // whole dump.
        const json& element = entry.at("element");
        // These three may be absent. The null default makes text_of() and attribute() return empty
        // texts, so an element without a grandparent or a clickable ancestor still gets its three
        // lines.
        const json parent = entry.value("parent", json());
        const json grand = entry.value("grand", json());
        const json ancestor = entry.value("clickAncestor", json());
        lines.push_back(fmt::format(
            "  [페이지후보 {:02d}] n={} tag={} visible={} xywh=({},{},{},{}) cursor={} role={} href={} "
            "class={} id={} "
            "aria-current={} aria-selected={} tabindex={}",
            number, text_of(entry, "n"), text_of(element, "tag"), text_of(element, "visible"),
            text_of(element, "x"), text_of(element, "y"), text_of(element, "w"), text_of(element, "h"),
            text_of(element, "cursor"), attribute(element, "role"), attribute(element, "href"),
            attribute(element, "class"), attribute(element, "id"), attribute(element, "aria-current"),
            attribute(element, "aria-selected"), attribute(element, "tabindex")));
        lines.push_back(fmt::format(
            "    parent={} class={} id={} role={} siblings={} descendants={}", text_of(parent, "tag"),
            attribute(parent, "class"), attribute(parent, "id"), attribute(parent, "role"),
            numbers_text(entry.value("siblings", json())), numbers_text(entry.value("descendants", json()))));
        lines.push_back(fmt::format(
            "    grand={} class={} id={} role={} clickAncestorDepth={} tag={} role={} href={} class={}",
            text_of(grand, "tag"), attribute(grand, "class"), attribute(grand, "id"),
            attribute(grand, "role"), text_of(entry, "clickAncestorDepth"), text_of(ancestor, "tag"),
            attribute(ancestor, "role"), attribute(ancestor, "href"), attribute(ancestor, "class")));
    }
    return lines;
}

std::vector<std::string> page_click_lines(const json& record, const std::string& stage, int target_page) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  [페이지클릭진단:{}] target={} / URL={} / scrollY={} / bodyH={}", stage,
                                target_page, text_of(record, "url"), text_of(record, "scrollY"),
                                text_of(record, "bodyHeight")));
    // Kept in a variable because an empty marker is printed as "-", which sets "no marker found"
    // apart from a lost field.
    const std::string marker = text_of(record, "marker");
    lines.push_back(fmt::format("  [페이지클릭진단:{}] box={}.{} / text={} / 현재DOM={} ({})", stage,
                                text_of(record, "boxTag"), text_of(record, "boxClass"),
                                text_of(record, "boxText"), marker.empty() ? std::string("-") : marker,
                                text_of(record, "markerText")));
    std::vector<std::string> controls;
    // A record without "controls" throws here, while an empty list is valid and is reported as
    // none below.
    for (const json& control : record.at("controls")) {
        // The class is cut to 34 characters because the controls share one line. The short labels
        // ac, as, vis and pe are the aria-current, aria-selected, visible and pointer-events
        // values.
        controls.push_back(fmt::format(
            "{}:{}:{}:href={}:ac={}:as={}:vis={}:y={}:pe={}", text_of(control, "n"), text_of(control, "tag"),
            first_characters(text_of(control, "className"), 34), text_of(control, "href"),
            text_of(control, "ariaCurrent"), text_of(control, "ariaSelected"), text_of(control, "visible"),
            text_of(control, "y"), text_of(control, "pointerEvents")));
    }
    lines.push_back(
        fmt::format("  [페이지클릭진단:{}] controls={}", stage,
                    controls.empty() ? std::string("없음") : fmt::format("{}", fmt::join(controls, " | "))));
    return lines;
}

}  // namespace detail

// Writes the stalled block from three fresh tab reads plus the evidence the caller collected. The
// fingerprints, signals and cards are taken by value, so the coroutine owns them across its
// suspensions; `run` is a reference and must outlive the returned task.
QCoro::Task<> log_stalled_transition_diagnostic(std::shared_ptr<cdp::Page> page, const PaceContext& run,
                                                InputRow row, PageFingerprint previous,
                                                PageFingerprint latest, int from_page, int target_page,
                                                TransitionSignals click_signals,
                                                std::vector<CandidateRecord> visible_organic) {
    (void)row;  // the row names the search in the lines around this block
    // These reads turn a cdp::Error into a neutral value, so a tab that closes midway leaves
    // dashes and not a lost block. They run one after another, so the bar and the address can come
    // from slightly different moments.
    const PaginationState state = co_await get_current_pagination_state(page, target_page);
    const std::optional<json> click = co_await last_click_record(page);
    const std::string address = co_await address_or_empty(page);
    const FingerprintStats stats = detail::fingerprint_debug_stats(previous, latest);
    // Worked out from the address just read, independently of the script's own url_page, so the
    // log can show a disagreement between the address and the marker.
    const std::optional<int> hint = detail::url_page_hint(address);

    log_fmt("  [전환상세] {}p→{}p / 현재URL={} / URL힌트={} / 현재DOM={} / 선택={} / 목표버튼={}개",
            from_page, target_page, detail::short_transition_identity(address, 180),
            hint ? std::to_string(*hint) : "-",
            state.current_marker_page ? std::to_string(*state.current_marker_page) : "-",
            yes_no(state.target_selected), state.target_count);
    if (click) {
        log_fmt("  [전환클릭] target={} / href={} / 클릭전URL={} / class={}", text_of(*click, "target"),
                detail::short_transition_identity(text_of(*click, "href"), 180),
                detail::short_transition_identity(text_of(*click, "beforeUrl"), 160),
                detail::short_transition_identity(text_of(*click, "className"), 80));
    }
    // The ratios are printed beside the verdict on the same two fingerprints, so a reader can see
    // how close the comparison was. An overlap of 9/10 with 2/10 in the same position, for
    // instance, means mostly the same products in a new order.
    log_fmt("  [전환지문비교] 이전 {}개 / 현재 {}개 / 교집합 {}/{} / 같은위치 {}/{} / 변경판정={}",
            previous.size(), latest.size(), stats.overlap, stats.base, stats.same_positions, stats.base,
            yes_no(detail::fingerprint_confirms_page_change(previous, latest)));
    log_fmt("  [전환지문-이전] {}", detail::fingerprint_entries_text(previous));
    log_fmt("  [전환지문-현재] {}", detail::fingerprint_entries_text(latest));
    std::vector<std::string> cards;
    // With six shown at most, a list of 40 cards still gives one line, and an empty list gives
    // "-".
    for (size_t index = 0; index < visible_organic.size() && index < CARDS_SHOWN; ++index) {
        cards.push_back(fmt::format("{}:{}", index + 1, card_text(visible_organic[index])));
    }
    log_fmt("  [전환상품현재] {}",
            cards.empty() ? std::string("-") : fmt::format("{}", fmt::join(cards, " || ")));
    if (run.request_meter) {
        // The sequence taken before the click is the floor, so earlier traffic is not blamed on
        // it; NETWORK_LINES limits how many events are asked for.
        const std::vector<SearchHostEvent> events =
            run.request_meter->recent_events_since(click_signals.event_seq, static_cast<int>(NETWORK_LINES));
        // An explicit line for no events tells a quiet network apart from a run without a meter,
        // which prints no network line at all.
        if (events.empty()) {
            log_fmt("  [전환네트워크] 클릭 이후 {} 활성 요청/응답 기록 없음", search_host());
        }
        for (const SearchHostEvent& event : events) {
            log_fmt("  [전환네트워크] #{} {} {} status={} / {}", event.seq, event.kind, event.type,
                    event.status ? std::to_string(*event.status) : "-",
                    detail::short_transition_identity(event.url, 190));
        }
    }
}

// Formats the complete dump first and logs it afterwards. The stage is both sent to the script and
// used as the label of the header or failure line, so blocks from different moments can be told
// apart.
QCoro::Task<> dump_pagination_dom_diagnostics(std::shared_ptr<cdp::Page> page, std::string stage,
                                              int target_page) {
    std::vector<std::string> lines;
    try {
        const json argument = {{"stage", stage}, {"target", target_page}};
        const json dump = co_await page->evaluate(script_resource(":/scripts/pagination_dom_diagnostics.js"),
                                                  argument, DIAGNOSTIC_TIMEOUT);
        // If the formatter throws halfway, this assignment never happens and a handler below
        // supplies a single line, so no half-finished dump reaches the log.
        lines = detail::pagination_dom_lines(dump, stage);
    } catch (const cdp::Error& error) {
        lines = {fmt::format("  [페이지DOM진단:{}] 진단 수집 실패: {}: {}", stage, browser_error_type(error),
                             error.what())};
    } catch (const json::exception& error) {
        // Reached when the script answered but its value had the wrong shape, for example null
        // where an object with "entries" is expected.
        lines = {fmt::format("  [페이지DOM진단:{}] 진단 수집 실패: JsonError: {}", stage, error.what())};
    }
    for (const std::string& line : lines) {
        log_line(line);
    }
}

// Describes the box through the tab and the traffic through the meter, two sources that fail
// independently. `before` must come from the same run's meter, or the differences mean nothing.
QCoro::Task<> log_page_click_transition_diagnostics(std::shared_ptr<cdp::Page> page, const PaceContext& run,
                                                    std::string stage, int target_page,
                                                    std::optional<TrafficSnapshot> before) {
    std::vector<std::string> lines;
    try {
        const json argument = {{"target", target_page}};
        const json record = co_await page->evaluate(script_resource(":/scripts/page_click_diagnostics.js"),
                                                    argument, DIAGNOSTIC_TIMEOUT);
        lines = detail::page_click_lines(record, stage, target_page);
    } catch (const cdp::Error& error) {
        lines = {fmt::format("  [페이지클릭진단:{}] 수집 실패: {}: {}", stage, browser_error_type(error),
                             error.what())};
    } catch (const json::exception& error) {
        lines = {fmt::format("  [페이지클릭진단:{}] 수집 실패: JsonError: {}", stage, error.what())};
    }
    // Stands outside the try block, so the traffic line is added even when the page read failed;
    // it needs the meter and not the tab.
    if (before && run.request_meter) {
        // Taken after the page read, so the differences also include requests that arrived while
        // the script was running.
        const TrafficSnapshot after = run.request_meter->snapshot();
        lines.push_back(fmt::format(
            "  [페이지클릭진단:{}] 클릭후요청 +네이버 {} / 활성 {} / 검색호스트 {} / 검색활성 {} / "
            "document {}",
            stage, difference(*before, after, "total"), difference(*before, after, "active"),
            difference(*before, after, "search"), difference(*before, after, "search_active"),
            difference(*before, after, "document")));
    }
    for (const std::string& line : lines) {
        log_line(line);
    }
}

}  // namespace tallyo::engine

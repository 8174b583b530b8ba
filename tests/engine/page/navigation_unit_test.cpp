// The pure pieces of page-number navigation: the address's page hint, shortened texts, the
// signal text and pass mark of a change, the pagination record read tolerantly, and the lines
// the diagnostics print from their page records.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/page/page_change_wait.h"
#include "engine/page/pagination_state.h"
#include "engine/page/transition_diagnostics.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;

// The keys are tried as pagingIndex, then pageIndex, then page, wherever they stand in the
// address. An unusable value does not end the search: "pagingIndex=3x&page=6" yields 6 and
// "pagingIndex=&pageIndex=4" yields 4.
TEST(UrlPageHint, ReadsThePagingKeysInOrderOfPreference) {
    struct Case {
        const char* address;
        std::optional<int> hint;
    };
    // An empty optional means no usable hint, which differs from page=0, whose hint is 0. "xpage"
    // must not match as "page", and the eleven-digit value does not fit a 32-bit int, so it gives
    // no hint instead of a wrapped number.
    const Case cases[] = {
        {"https://s.example/search/all?query=a&pagingIndex=3&pagingSize=80", 3},
        {"https://s.example/search/all?PAGINGINDEX=3", 3},  // keys in any case
        {"https://s.example/search/all?page=0", 0},
        {"https://s.example/search/all?xpage=4", std::nullopt},
        {"https://s.example/search/all?query=a&pageIndex=5&page=7", 5},
        {"https://s.example/search/all?page=7&pagingIndex=2", 2},   // pagingIndex wins over an earlier page
        {"https://s.example/search/all?pagingIndex=3x&page=6", 6},  // digits must end at "&" or the end
        {"https://s.example/search/all?pagingIndex=&pageIndex=4", 4},
        {"https://s.example/search/all?pagingIndex=2#pagingIndex=9", 2},  // the fragment is no query
        {"https://s.example/search/all", std::nullopt},
        {"", std::nullopt},
        {"https://s.example/search/all?pagingIndex=99999999999", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.address);
        EXPECT_EQ(detail::url_page_hint(item.address), item.hint);
    }
}

TEST(ShortTransitionIdentity, CollapsesAndCutsByCharacters) {
    EXPECT_EQ(detail::short_transition_identity("  a \n\t b  "), "a b");
    EXPECT_EQ(detail::short_transition_identity("abcdef", 6), "abcdef");
    // The ellipsis counts towards the limit: seven characters against a limit of 6 keep five and
    // the mark, while the six above fit whole.
    EXPECT_EQ(detail::short_transition_identity("abcdefg", 6), "abcde…");
    // Hangul counts one character per syllable, never cut inside its UTF-8 bytes.
    EXPECT_EQ(detail::short_transition_identity("무선 마우스 블루투스", 5), "무선 마…");
    // Without a second argument the limit is 86 characters, so 86 pass untouched and 87 become 85
    // plus the ellipsis.
    EXPECT_EQ(detail::short_transition_identity(std::string(86, 'x')), std::string(86, 'x'));
    EXPECT_EQ(detail::short_transition_identity(std::string(87, 'x')), std::string(85, 'x') + "…");
}

// The flags stand for fingerprint, DOM change and search response, in that order. Those set are
// joined with "+", and none set gives a word of its own rather than an empty text.
TEST(PageChangeSignals, NamesTheSignalsSeenInTheirOrder) {
    EXPECT_EQ(detail::page_change_signal_text(false, false, false), "없음");
    EXPECT_EQ(detail::page_change_signal_text(true, false, false), "지문");
    EXPECT_EQ(detail::page_change_signal_text(false, true, true), "DOM변경+검색응답");
    EXPECT_EQ(detail::page_change_signal_text(true, true, true), "지문+DOM변경+검색응답");
}

// The mark is 95 percent of the page size: 40 * 0.95 = 38. The site tests lean on this value,
// where 38 organic records confirm a move by the captured answer and 37 do not.
TEST(PageChangeSignals, PassMarkOfACapturedAnswer) {
    EXPECT_EQ(detail::passing_organic_count(40), 38);
    EXPECT_EQ(detail::passing_organic_count(80), 76);
    EXPECT_EQ(detail::passing_organic_count(120), 114);
}

TEST(PageChangeOutcomeName, EveryOutcomeHasItsText) {
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::changed), "changed");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::api_ready), "api_ready");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::ui_stalled), "ui_stalled");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::timeout), "timeout");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::restricted), "restricted");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::api_418), "api_418");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::security_done), "security_done");
    EXPECT_EQ(page_change_outcome_name(PageChangeOutcome::closed), "closed");
}

TEST(PaginationStateRecord, ReadsKeysAndStaysNeutralOnWrongTypes) {
    const json record = {{"currentPage", 3},
                         {"currentMarkerPage", 3},
                         {"markerText", "현재 페이지 3"},
                         {"linkSelectedPage", nullptr},
                         {"urlPage", 2},
                         {"targetSelected", true},
                         {"targetVisible", false},
                         {"targetCount", 0}};
    const PaginationState state = pagination_state_from_json(record);
    EXPECT_EQ(state.current_page, 3);
    EXPECT_EQ(state.current_marker_page, 3);
    EXPECT_EQ(state.marker_text, "현재 페이지 3");
    // A JSON null reads as an empty optional, so a missing page stays distinct from page 0.
    EXPECT_EQ(state.link_selected_page, std::nullopt);
    EXPECT_EQ(state.url_page, 2);
    EXPECT_TRUE(state.target_selected);
    EXPECT_FALSE(state.target_visible);

    // A number in quotes, a boolean in quotes and a fraction where a count belongs: none is
    // converted or rounded. Each field keeps its default, so the whole state equals a fresh one.
    const json wrong = {{"currentPage", "3"}, {"targetSelected", "true"}, {"targetCount", 2.5}};
    EXPECT_EQ(pagination_state_from_json(wrong), PaginationState{});
    EXPECT_EQ(pagination_state_from_json(json("not a record")), PaginationState{});
}

TEST(TransitionDiagnosticLines, FingerprintEntriesNumberedAndShortened) {
    EXPECT_EQ(detail::fingerprint_entries_text({}), "-");
    const PageFingerprint two = {"ids:id:1|t:a", "txt:" + std::string(100, 'b') + "|"};
    // The second entry has 105 characters: "txt:", 100 times b and "|". Cut at 86 it keeps 85, the
    // four of "txt:" and 81 times b, and then the ellipsis.
    EXPECT_EQ(detail::fingerprint_entries_text(two), "1:ids:id:1|t:a || 2:txt:" + std::string(81, 'b') + "…");
    PageFingerprint twelve;
    for (int index = 1; index <= 12; ++index) {
        twelve.push_back("id:" + std::to_string(index));
    }
    const std::string text = detail::fingerprint_entries_text(twelve);
    EXPECT_NE(text.find("10:id:10"), std::string::npos);
    // Only the first ten entries are printed. "11:" could come only from an entry's number, since
    // the eleventh text ends in "11" without a colon.
    EXPECT_EQ(text.find("11:"), std::string::npos);
}

TEST(TransitionDiagnosticLines, NumberDumpPrintsEachEntryInThreeLines) {
    // nlohmann::json makes an object of a brace list whose items are all pairs starting with a
    // string, and otherwise an array. The extra braces around the one entry therefore make
    // "entries" an array.
    const json dump = {
        {"stage", "v1.83실패"},
        {"target", 3},
        {"url", "http://h/search/all?pagingIndex=2"},
        {"scrollY", 120},
        {"viewportHeight", 900},
        {"bodyHeight", 4000},
        {"total", 1},
        {"entries",
         {{{"n", 3},
           {"element",
            {{"tag", "a"},
             {"visible", true},
             {"x", 10},
             {"y", 20},
             {"w", 30},
             {"h", 40},
             {"cursor", "pointer"},
             {"attributes", {{"href", "?pagingIndex=3"}, {"class", "btn"}, {"aria-current", "page"}}}}},
           {"parent", {{"tag", "div"}, {"attributes", {{"class", "num"}}}}},
           {"grand", nullptr},
           {"siblings", {1, 2, 3, 4}},
           {"descendants", {1, 2, 3, 4}},
           {"clickAncestorDepth", 0},
           {"clickAncestor", {{"tag", "a"}, {"attributes", {{"href", "?pagingIndex=3"}}}}}}}}};
    const std::vector<std::string> lines = detail::pagination_dom_lines(dump, "v1.83실패");
    // Two heading lines plus three for the single entry. ASSERT stops here because the indexing
    // below would run past a shorter vector.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "  [페이지DOM진단:v1.83실패] target=3 / 숫자후보=1 / scrollY=120 / viewport=900 / bodyH=4000");
    EXPECT_EQ(lines[1], "  [페이지DOM진단:v1.83실패] URL=http://h/search/all?pagingIndex=2");
    // Attributes the element lacks, such as role and id, keep their label with nothing after it.
    EXPECT_EQ(lines[2],
              "  [페이지후보 01] n=3 tag=a visible=true xywh=(10,20,30,40) cursor=pointer role= "
              "href=?pagingIndex=3 "
              "class=btn id= aria-current=page aria-selected= tabindex=");
    EXPECT_EQ(lines[3], "    parent=div class=num id= role= siblings=[1,2,3,4] descendants=[1,2,3,4]");
    // A null grandparent prints as blanks, and the same line goes on with the click ancestor's
    // depth, tag and attributes.
    EXPECT_EQ(lines[4],
              "    grand= class= id= role= clickAncestorDepth=0 tag=a role= href=?pagingIndex=3 class=");
    // Unlike pagination_state_from_json, this printer does not tolerate missing keys: an empty
    // object throws, so a caller must be ready to catch.
    EXPECT_THROW(detail::pagination_dom_lines(json::object(), "x"), json::exception);
}

TEST(TransitionDiagnosticLines, ClickBlockControlsAndMissingMarker) {
    const json record = {{"url", "http://h/p"},
                         {"scrollY", 0},
                         {"bodyHeight", 900},
                         {"boxTag", "div"},
                         {"boxClass", "pagination_num__x"},
                         {"boxText", "1 2 3"},
                         {"marker", nullptr},
                         {"markerText", ""},
                         {"controls",
                          {{{"n", 2},
                            {"tag", "a"},
                            {"className", "pagination_btn_page__abcdefghijklmnopqrstuvwxyz0123"},
                            {"href", "?pagingIndex=2"},
                            {"ariaCurrent", ""},
                            {"ariaSelected", ""},
                            {"visible", true},
                            {"y", 800},
                            {"pointerEvents", "auto"}}}}};
    const std::vector<std::string> lines = detail::page_click_lines(record, "1차실패", 2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  [페이지클릭진단:1차실패] target=2 / URL=http://h/p / scrollY=0 / bodyH=900");
    EXPECT_EQ(lines[1], "  [페이지클릭진단:1차실패] box=div.pagination_num__x / text=1 2 3 / 현재DOM=- ()");
    // The class name of 51 characters is cut to its first 34 with no ellipsis, unlike the
    // fingerprint entries. Empty ariaCurrent and ariaSelected leave "ac=" and "as=" bare.
    EXPECT_EQ(lines[2],
              "  [페이지클릭진단:1차실패] "
              "controls=2:a:pagination_btn_page__abcdefghijklm:href=?pagingIndex=2:ac=:as=:"
              "vis=true:y=800:pe=auto");
    // Only the controls change in this copy. An empty list still yields the third line, with a
    // word in place of the entries.
    json empty = record;
    empty["controls"] = json::array();
    EXPECT_EQ(detail::page_click_lines(empty, "s", 2)[2], "  [페이지클릭진단:s] controls=없음");
}

}  // namespace
}  // namespace tallyo::engine

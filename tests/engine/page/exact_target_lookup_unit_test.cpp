// The exact lookup's pure parts: the title probes that confirm a state hit, and the reading of
// the page scripts' answers.
#include "engine/page/exact_target_lookup.h"

#include <gtest/gtest.h>

namespace tallyo::engine {
namespace {

TEST(TitleProbe, KeepsOnlyAsciiLettersDigitsAndHangulSyllablesLowerCased) {
    const std::pair<const char*, const char*> cases[] = {
        {"[무료배송] 스텐-텀블러 (대용량) 900ML", "무료배송스텐텀블러대용량900ml"},
        {"ＡＢＣ 텀블러", "텀블러"},   // full-width letters are not ASCII
        {"ㅋㅋ 텀블러 ㄱ", "텀블러"},  // jamo are not syllables
        {"Café·Mug_2", "cafmug2"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(detail::normalize_title_probe(text), expected) << text;
    }
}

TEST(TitleProbe, StateTitleMatchesTheVisibleRecordOnlyWhenItNamesIt) {
    struct Case {
        const char* state_title;
        const char* title;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        // The same words, with and without blanks, hyphens and brackets.
        {"[무료배송] 스텐-텀블러 (대용량) 900ml", "무료배송 스텐 텀블러 대용량 900ml", "", true},
        // The state title inside the card's title and text.
        {"스텐 텀블러 900ml", "스텐 텀블러 900ml 블랙", "17,000원 무료배송", true},
        // The card's title (and the start of its text) inside a longer state title.
        {"스텐 텀블러 900ml 블랙 대용량 보온보냉 사은품 증정", "스텐 텀블러 900ml", "", true},
        // Only the first 14 characters shared.
        {"스텐텀블러900ml블랙대용량세트상품", "스텐텀블러900ml블랙대용 외", "", true},
        // Another product.
        {"전혀 다른 상품 이름입니다", "진공 보냉병 750ml", "18,000원", false},
        // Too short to say: fewer than 6 characters after the probe.
        {"텀블러", "텀블러", "", false},
        // An empty record (the caller read fewer cards).
        {"스텐 텀블러 900ml", "", "", false},
        {"", "스텐 텀블러", "", false},
    };
    for (const Case& item : cases) {
        CandidateRecord record;
        record.title = item.title;
        record.text = item.text;
        EXPECT_EQ(detail::state_title_matches_candidate(item.state_title, record), item.matches)
            << item.state_title << " / " << item.title;
    }
}

// A card the scan finds in the tab takes the place of its record in the accumulated list, never
// its index among the cards the tab still shows.
TEST(PlaceInRecords, FindsTheCardsRecordByLinkAndTitle) {
    const auto record = [](std::string href, std::string title) {
        CandidateRecord made;
        made.href = std::move(href);
        made.title = std::move(title);
        return made;
    };
    const std::vector<CandidateRecord> list = {
        record("https://s.test/a", "가방 A"), record("https://s.test/b", "가방 B"),
        record("https://s.test/c", ""),  // read before its title was drawn
        record("https://s.test/d", "가방 D"), record("https://s.test/d", "가방 D2"),
        record("https://s.test/e", "가방 E"), record("https://s.test/e", "가방 E"),
    };
    struct Case {
        const char* name;
        const char* href;
        const char* title;
        int required;
        std::optional<int> place;
    };
    const Case cases[] = {
        {"link and title", "https://s.test/b", "가방 B", 80, 2},
        {"link alone, title drawn late", "https://s.test/c", "가방 C", 80, 3},
        {"one link, two records, the title tells", "https://s.test/d", "가방 D2", 80, 5},
        {"two records alike", "https://s.test/e", "가방 E", 80, std::nullopt},
        {"not in the list", "https://s.test/z", "가방 Z", 80, std::nullopt},
        {"beyond the required count", "https://s.test/b", "가방 B", 1, std::nullopt},
        {"no link", "", "가방 A", 80, std::nullopt},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(detail::place_in_records(list, item.required, item.href, item.title), item.place)
            << item.name;
    }
}

TEST(LookupAnswers, ReadToleranceOfThePageScriptsValues) {
    EXPECT_FALSE(detail::targeted_scan_from_json(nullptr).has_value());
    const auto scan = detail::targeted_scan_from_json({{"rank", 3}, {"source", 7}, {"visited", 12}});
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->rank, 3);
    EXPECT_EQ(scan->source, "");
    EXPECT_EQ(scan->visited, 12);

    const PresenceSignal signal = detail::presence_signal_from_json(
        {{"hasSignal", true}, {"script", true}, {"targets", {"123456", 5}}});
    EXPECT_TRUE(signal.has_signal);
    EXPECT_TRUE(signal.script);
    EXPECT_FALSE(signal.html);
    EXPECT_EQ(signal.targets, std::vector<std::string>{"123456"});
    // A claimed signal with no true source is no signal.
    EXPECT_FALSE(detail::presence_signal_from_json({{"hasSignal", true}}).has_signal);
    EXPECT_FALSE(detail::presence_signal_from_json("x").has_signal);

    const auto hit = detail::state_hit_from_json({{"rank", 4},
                                                  {"source", "page-state-explicit-rank"},
                                                  {"rankKey", "exposeRank"},
                                                  {"confirmations", 2}});
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->rank_key, "exposeRank");
    EXPECT_FALSE(hit->score.has_value());
    EXPECT_EQ(hit->confirmations, 2);
    EXPECT_FALSE(detail::state_hit_from_json(nullptr).has_value());
}

}  // namespace
}  // namespace tallyo::engine

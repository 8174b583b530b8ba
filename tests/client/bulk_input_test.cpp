/*
 * Feeds pasted text to parse_bulk_input and checks the three things it returns: the entries, one
 * error for each refused line and a message for the user. Most inputs stand in tables whose
 * expected texts are compared literally, so rewording a message means changing the table too. The
 * last test covers the steps around parsing: the line counter, joining the parsed entries with
 * loaded ones, and the closing message.
 */
#include "client/bulk_input.h"

#include <gtest/gtest.h>

namespace tallyo::client {
namespace {

// Errors are compared in order and in full, including the line number they start with.
struct Expected {
    std::vector<std::vector<std::string>> entries;  // shop, keyword, MID, URL
    std::vector<std::string> errors;
};

// A failing ASSERT leaves only this helper, so the caller goes on with the next case. The size
// check must come before the loop, which indexes both lists by the same position.
void expect_parse(const std::string& pasted, const Expected& expected) {
    SCOPED_TRACE(pasted);
    const BulkParseResult result = parse_bulk_input(pasted);
    ASSERT_EQ(result.entries.size(), expected.entries.size());
    for (size_t index = 0; index < expected.entries.size(); ++index) {
        const BulkEntry& entry = result.entries[index];
        // Putting the four fields into a vector gives one comparison that prints all of them on
        // failure.
        EXPECT_EQ((std::vector<std::string>{entry.shop_name, entry.keyword, entry.mid, entry.product_url}),
                  expected.entries[index]);
    }
    EXPECT_EQ(result.errors, expected.errors);
}

TEST(ClientBulkInput, ParsesTabAndCommaLines) {
    const std::pair<std::string, Expected> cases[] = {
        {"몰A\t무선 이어폰\t123-45\thttps://a.example/1",
         {{{"몰A", "무선 이어폰", "12345", "https://a.example/1"}}, {}}},
        {" 몰B , 키보드 , 678 , https://b.example ", {{{"몰B", "키보드", "678", "https://b.example"}}, {}}},
        // A tab line keeps the commas of its shop and URL; a comma line cuts the URL at its first comma.
        {"몰, C\t양말\t9\thttps://c.example/?a=1,2",
         {{{"몰, C", "양말", "9", "https://c.example/?a=1,2"}}, {}}},
        // A comma in the keyword would move its rest into the MID ("shoes" for 27055555): refused.
        {"shop\tshoes, size 270\t55555\turl\n몰L\t모자\t1\tu",
         {{{"몰L", "모자", "1", "u"}}, {"1행: 키워드에 쉼표(,)를 쓸 수 없습니다 (shoes, size 270)"}}},
        {"몰D,가방,10,https://d.example/?a=1,2", {{{"몰D", "가방", "10", "https://d.example/?a=1"}}, {}}},
        // Tabs at the ends are empty columns: no shop, no URL.
        {"\t모자\t11\t", {{{"", "모자", "11", ""}}, {}}},
        {"몰K\t모자\t11\t\r", {{{"몰K", "모자", "11", ""}}, {}}},
        {"\t모자\t11\thttps://k.example/22\t메모", {{{"", "모자", "11", "https://k.example/22"}}, {}}},
        // Headers, in either separation and with blanks inside.
        {"몰이름\t키워드\tMID\t상품링크\n몰E\t신발\t12\tu", {{{"몰E", "신발", "12", "u"}}, {}}},
        {"몰 이름,키 워드,x,y\n몰,키워드\n몰F,모자,13,u", {{{"몰F", "모자", "13", "u"}}, {}}},
        // Errors name the line; blank lines count but are skipped.
        {"\n\n몰G,셔츠,14\n  \n몰H,,15,u\n몰I,바지,MID없음,u\r\n몰J,바지,16,u\r\n",
         {{{"몰J", "바지", "16", "u"}},
          {"3행: 4개 항목이 필요합니다", "5행: 키워드 또는 MID가 없습니다",
           "6행: 키워드 또는 MID가 없습니다"}}},
        {"몰이름\t키워드,MID\t상품링크", {{}, {"1행: 4개 항목이 필요합니다"}}},
    };
    for (const auto& [pasted, expected] : cases) {
        expect_parse(pasted, expected);
    }
}

TEST(ClientBulkInput, MessageShowsTenErrorsAndTheRest) {
    struct Case {
        int bad_lines;
        int good_lines;
        std::string expected_tail;  // the message's last line
        size_t expected_lines;
    };
    // At most ten errors are listed and the rest are counted: 12 errors give ten lines plus "외
    // 2건", 11 in all. Exactly ten need no closing line. Good lines add nothing to the message, as
    // the last case shows.
    const Case cases[] = {
        {12, 1, "외 2건", 11},
        {11, 0, "외 1건", 11},
        {10, 0, "10행: 4개 항목이 필요합니다", 10},
        {1, 5, "1행: 4개 항목이 필요합니다", 1},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.bad_lines);
        std::string pasted;
        for (int line = 0; line < item.bad_lines; ++line) {
            pasted += "몰,키워드만\n";
        }
        for (int line = 0; line < item.good_lines; ++line) {
            pasted += "몰A,키워드,1,u\n";
        }
        const BulkParseResult result = parse_bulk_input(pasted);
        // The limit of ten applies to the message only; the list itself keeps every error.
        EXPECT_EQ(result.errors.size(), static_cast<size_t>(item.bad_lines));
        EXPECT_EQ(result.entries.size(), static_cast<size_t>(item.good_lines));
        std::vector<std::string> lines;
        size_t start = 0;
        // With <= a message ending in a line break would yield one more, empty line and so fail
        // the count below. The position may equal the size, for which substr returns an empty
        // string.
        while (start <= result.message.size()) {
            const size_t end = result.message.find('\n', start);
            lines.push_back(
                result.message.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        ASSERT_EQ(lines.size(), item.expected_lines);
        EXPECT_EQ(lines.front(), "1행: 4개 항목이 필요합니다");
        EXPECT_EQ(lines.back(), item.expected_tail);
    }
}

TEST(ClientBulkInput, NothingToAddHasItsOwnMessage) {
    // Empty text, blank lines and a lone header are no errors, but they leave nothing to add
    // either.
    for (const std::string pasted : {"", "\n \n\t\n", "몰이름\t키워드\tMID\t상품링크\n"}) {
        const BulkParseResult result = parse_bulk_input(pasted);
        EXPECT_TRUE(result.entries.empty());
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(result.message, "추가할 정상 데이터가 없습니다.") << pasted;
    }
    // With an entry and no error there is nothing to report, so the message is empty.
    EXPECT_EQ(parse_bulk_input("몰,키,1,u").message, "");
}

TEST(ClientBulkInput, LineCounterAndApplying) {
    EXPECT_EQ(bulk_line_count_text(""), "0줄");
    // Only lines with something other than blanks count: here "a" and "b".
    EXPECT_EQ(bulk_line_count_text("a\n\n  \nb\n"), "2줄");
    std::string many;
    for (int line = 0; line < 1234; ++line) {
        many += "x\n\n";
    }
    // The text has 2468 lines, half of them empty; the other 1234 are shown with a thousands
    // separator.
    EXPECT_EQ(bulk_line_count_text(many), "1,234줄");

    const std::vector<InputItem> loaded = {{2, "몰A", "신발", "1", "u1", {}},
                                           {5, "몰B", "가방", "2", "", {}}};
    const std::vector<BulkEntry> parsed = {{"몰C", "모자", "3", "u3"}};
    // Without replacing, the loaded items come first and the parsed ones follow, 2 + 1 = 3. With
    // replacing, only the parsed one remains.
    const std::vector<BulkEntry> appended = bulk_input_entries(loaded, parsed, false);
    ASSERT_EQ(appended.size(), 3u);
    EXPECT_EQ(appended[0].keyword, "신발");
    EXPECT_EQ(appended[1].mid, "2");
    EXPECT_EQ(appended[2].keyword, "모자");
    const std::vector<BulkEntry> replaced = bulk_input_entries(loaded, parsed, true);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].shop_name, "몰C");
    // The flag chooses the verb: added to the list, or registered in its place.
    EXPECT_EQ(bulk_input_done_message(3, false), "일괄 입력 3건을 추가했습니다.");
    EXPECT_EQ(bulk_input_done_message(1, true), "일괄 입력 1건을 등록했습니다.");
}

}  // namespace
}  // namespace tallyo::client

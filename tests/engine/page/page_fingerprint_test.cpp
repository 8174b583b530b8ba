/*
 * Checks how two lists of result identities are judged to be a new page or the same page again,
 * and how a candidate record becomes such an identity. The list builders produce a chosen overlap,
 * which goes through the change test, the same-page test and the statistics. Handmade records go
 * through the identity, text-cutting and fingerprint functions, and last through the accumulation
 * key, which must stay equal while a card is still rendering. The tests share no state, so their
 * order does not matter.
 */
#include "engine/page/page_fingerprint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallyo::engine {
namespace {

// "p0".."p{n-1}": a list of n distinct identities.
PageFingerprint identities(const std::string& prefix, int count) {
    PageFingerprint list;
    for (int index = 0; index < count; ++index) {
        list.push_back(prefix + std::to_string(index));
    }
    return list;
}

// A list of ten that shares `shared` identities with identities("a", 10), `same` of them in place.
PageFingerprint sharing(int shared, int same) {
    // Starts from ten identities that are foreign to the "a" list, so whatever the loops leave
    // untouched counts as not shared. Callers keep same <= shared <= 10, because both loops write
    // by index without a bounds check.
    PageFingerprint list = identities("b", 10);
    for (int index = 0; index < same; ++index) {
        list[index] = "a" + std::to_string(index);
    }
    // The rest of the shared entries sit one place off: present in both, never in the same place.
    for (int index = same; index < shared; ++index) {
        // Takes the next identity instead of its own. sharing(5, 3) gives a0 a1 a2 a4 a5 b5 to b9:
        // five shared, three in place. At index 9 there is no next one, so the first identity not
        // yet used, a{same}, fills the slot.
        list[index] = "a" + std::to_string(index + 1 < 10 ? index + 1 : same);
    }
    return list;
}

struct ChangeCase {
    const char* name;
    PageFingerprint previous;
    PageFingerprint latest;
    bool changed;
    // In order: the base, which is the length of the shorter list, the identities found in both
    // lists, and those at the same index in both. If either list is empty, all three are 0.
    FingerprintStats stats;
};

// Pins both sides of the limits for lists of ten. Six shared with one in place is still a change,
// but a second one in place turns it into a rerender. An empty latest list is no evidence of a
// change, while an empty previous list lets any readable list count as one.
TEST(PageFingerprint, ChangeTestTellsANewResultSetFromARerender) {
    const PageFingerprint ten = identities("a", 10);
    const std::vector<ChangeCase> cases{
        {"nothing readable yet", ten, {}, false, {0, 0, 0}},
        {"no reference", {}, identities("a", 3), true, {0, 0, 0}},
        {"equal lists of one", {"x"}, {"x"}, false, {1, 1, 1}},
        {"equal lists of ten", ten, ten, false, {10, 10, 10}},
        {"five shared at three places", ten, sharing(5, 3), true, {10, 5, 3}},
        {"six shared at one place", ten, sharing(6, 1), true, {10, 6, 1}},
        {"six shared at two places", ten, sharing(6, 2), false, {10, 6, 2}},
        {"disjoint lists", ten, identities("c", 10), true, {10, 0, 0}},
        {"still rendering, three all shared", ten, {"a0", "a1", "a2"}, false, {3, 3, 3}},
        {"still rendering, three shared elsewhere", ten, {"a5", "a6", "a7"}, false, {3, 3, 0}},
        {"still rendering, two shared", ten, {"a5", "a6", "c1"}, true, {3, 2, 0}},
        {"one title re-rendered",
         ten,
         [&] {
             PageFingerprint list = ten;
             // One replaced entry leaves nine shared and nine in place, so a title that renders
             // late must not look like a new result set.
             list[4] = "late-title";
             return list;
         }(),
         false,
         {10, 9, 9}},
    };
    for (const ChangeCase& each : cases) {
        // Adds the row's name to a failure message, since the expectations below are the same
        // source lines for every row.
        SCOPED_TRACE(each.name);
        EXPECT_EQ(detail::fingerprint_confirms_page_change(each.previous, each.latest), each.changed);
        EXPECT_EQ(detail::fingerprint_debug_stats(each.previous, each.latest), each.stats);
    }
}

// Walks the base from 1 to 10 because the allowed overlap does not grow evenly with it: it stays
// at 2 for bases 2 to 5, then jumps to 4 at base 6.
TEST(PageFingerprint, ChangeLimitsFollowTheBase) {
    // For every base, the largest overlap that still passes with no entry in place (step 5 or 6).
    const std::vector<std::pair<int, int>> largest_passing_overlap{{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                                   {6, 4}, {7, 4}, {8, 5}, {9, 6}, {10, 7}};
    for (const auto& [base, overlap] : largest_passing_overlap) {
        SCOPED_TRACE("base " + std::to_string(base));
        const PageFingerprint previous = identities("a", base);
        // Shared entries rotated by one place so none stays in its position.
        auto latest_with = [&](int shared) {
            // The "n" entries match nothing in the previous list, so the overlap is exactly the
            // number of entries overwritten below.
            PageFingerprint latest = identities("n", base);
            for (int index = 0; index < shared; ++index) {
                // Base 5 with two shared gives a1 a2 n2 n3 n4: two shared, none in place. Without
                // the shift the in-place count would rise too, and the test would no longer
                // measure the overlap alone.
                latest[index] = "a" + std::to_string((index + 1) % base);
            }
            return latest;
        };
        if (overlap < base) {
            EXPECT_TRUE(detail::fingerprint_confirms_page_change(previous, latest_with(overlap)));
        }
        // One more shared identity must tip the answer: at base 10, seven shared pass and eight do
        // not. A complete overlap is left out, so base 3 is checked at two shared only.
        if (overlap + 1 < base) {
            EXPECT_FALSE(detail::fingerprint_confirms_page_change(previous, latest_with(overlap + 1)));
        }
    }
}

// This is not the plain opposite of the change test: an empty latest list confirms neither a
// change nor the same page. For lists of ten, six shared in any position or four in place are
// enough, while five shared with three in place are not.
TEST(PageFingerprint, SameTestFindsTheReferenceListAgain) {
    const PageFingerprint ten = identities("a", 10);
    struct Case {
        const char* name;
        PageFingerprint latest;
        bool same;
    };
    const std::vector<Case> cases{
        {"six shared anywhere", sharing(6, 0), true},
        {"five shared at three places", sharing(5, 3), false},
        {"four in place", sharing(4, 4), true},
        {"three in place", sharing(3, 3), false},
        {"the list itself", ten, true},
        {"empty", {}, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(detail::fingerprint_confirms_same_page(ten, each.latest), each.same);
    }
    // Without a reference there is nothing to find again, even when the latest list is full.
    EXPECT_FALSE(detail::fingerprint_confirms_same_page({}, ten));
    // Small lists: three shared, or two in place.
    EXPECT_TRUE(detail::fingerprint_confirms_same_page({"a", "b", "c"}, {"c", "a", "b"}));
    // Only two are shared here, but both are in place. The next line shares two as well, with
    // their positions swapped, and that is not enough.
    EXPECT_TRUE(detail::fingerprint_confirms_same_page({"a", "b", "c"}, {"a", "b", "x"}));
    EXPECT_FALSE(detail::fingerprint_confirms_same_page({"a", "b", "c"}, {"b", "a", "x"}));
}

CandidateRecord record(std::string href, std::string title, std::string text = {}, std::string identity = {},
                       bool is_ad = false) {
    CandidateRecord made;
    made.href = std::move(href);
    made.title = std::move(title);
    made.text = std::move(text);
    made.page_identity = std::move(identity);
    made.is_ad = is_ad;
    return made;
}

// The rows fix the order of sources: the reader's own identity first, then a number from the link
// path, then one from the query, and last the title and text joined by "|". A number of unsuitable
// length is passed over rather than cut, so a 7-digit catalogue id or a 16-digit mid falls through
// to the text form.
TEST(PageFingerprint, IdentityOfARecord) {
    struct Case {
        const char* name;
        CandidateRecord record;
        std::string identity;
    };
    // Ten characters over the title limit of 90, so the cut shows. The capital T also shows that
    // the title is lower-cased.
    const std::string long_title(100, 'T');
    const std::vector<Case> cases{
        {"reader's identity, trimmed", record("", "", "", "  ids:id:123|t:mouse "), "ids:id:123|t:mouse"},
        {"catalogue link", record("https://s.test/catalog/12345678?x=1", "Mouse"), "id:12345678"},
        {"catalogue id too short", record("https://s.test/catalog/1234567", "Mouse", "Text"),
         "txt:mouse|text"},
        {"product link at the end", record("https://s.test/products/987654", "M"), "id:987654"},
        {"query key in capitals", record("https://s.test/x?a=1&NVMID=11223344&b=2", "M"), "id:11223344"},
        {"query key inside another name", record("https://s.test/x?xmid=11223344", "M", "t"), "txt:m|t"},
        {"id too long", record("https://s.test/x?mid=1234567890123456", "M", "t"), "txt:m|t"},
        {"catalogue before query key", record("https://s.test/catalog/12345678?mid=999999", "M"),
         "id:12345678"},
        {"text form collapses, lower-cases and cuts", record("", "  Blue \t Shoes ", "Price\n 1,000"),
         "txt:blue shoes|price 1,000"},
        {"title cut at 90", record("", long_title, "x"), "txt:" + std::string(90, 't') + "|x"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(detail::candidate_page_identity(each.record), each.identity);
    }
}

TEST(PageFingerprint, TextIsCutByCharactersAndNeverSplitsAPair) {
    // 120 Korean syllables are 120 characters, not 360 bytes.
    std::string korean;
    // Ten syllables more than the limit, so a cut has to happen. Each one takes three bytes in
    // UTF-8, which makes the expected size 360 bytes.
    for (int index = 0; index < 130; ++index) {
        korean += "가";
    }
    EXPECT_EQ(detail::normalized_identity_text(korean, 120).size(), 120u * 3);
    // An emoji is two UTF-16 units: a cut between them drops the whole emoji.
    EXPECT_EQ(detail::normalized_identity_text("ab\xF0\x9F\x98\x80z", 3), "ab");
    // A limit of 4 covers a, b and both units of the emoji, so it stays whole and only the z is
    // dropped. The hex escape in the literal ends at z because z is no hex digit.
    EXPECT_EQ(detail::normalized_identity_text("ab\xF0\x9F\x98\x80z", 4), "ab\xF0\x9F\x98\x80");
    // Lower-casing reaches letters outside ASCII, and the double space shrinks to one.
    EXPECT_EQ(detail::normalized_identity_text("ÄB  Ç"), "äb ç");
}

// The ad comes first in the list, so a fingerprint that failed to skip it would start with
// id:100001.
TEST(PageFingerprint, FingerprintSkipsAdsAndRepeatsAndStopsAtTheLimit) {
    std::vector<CandidateRecord> records;
    records.push_back(record("https://s.test/products/100001", "ad", "", "", true));
    for (int index = 0; index < 14; ++index) {
        // The remainder makes records 12 and 13 repeat ids 200000 and 200001, which leaves twelve
        // distinct ids among fourteen records.
        records.push_back(record("https://s.test/products/" + std::to_string(200000 + index % 12), "p"));
    }
    const PageFingerprint fingerprint = page_fingerprint_from_candidates(records);
    // Ten is the limit when the caller gives none. ASSERT stops the test here if the size is
    // wrong, so front and back are not called on an empty list.
    ASSERT_EQ(fingerprint.size(), 10u);
    EXPECT_EQ(fingerprint.front(), "id:200000");
    EXPECT_EQ(fingerprint.back(), "id:200009");
    EXPECT_EQ(page_fingerprint_from_candidates(records, 3).size(), 3u);
    // Repeats are skipped rather than counted: twelve distinct among fourteen organic records.
    EXPECT_EQ(page_fingerprint_from_candidates(records, 20).size(), 12u);
}

// The key has to be found again for a card seen twice, so it is built from parts that do not
// change while rendering. It prefers the reader's ids, then a number from the link, then title
// with link, and falls back to the text form.
TEST(PageFingerprint, AccumulationKeySurvivesLateRendering) {
    // A fast-reader card before and after its title rendered: identities differ, the key does not.
    const CandidateRecord before = record("https://s.test/a", "", "", "ids:id:555|t:");
    const CandidateRecord after = record("https://s.test/a", "Blue Shoes", "", "ids:id:555|t:blue shoes");
    EXPECT_NE(detail::candidate_page_identity(before), detail::candidate_page_identity(after));
    // The key stops before "|t:", because what follows is the title, which is empty in the first
    // reading and filled in the second.
    EXPECT_EQ(wide_candidate_accumulation_key(before), "ids:id:555");
    EXPECT_EQ(wide_candidate_accumulation_key(after), "ids:id:555");

    // A card without ids before and after its price rendered.
    const CandidateRecord unpriced = record(" https://s.test/b ", "Red  Hat", "Red Hat");
    const CandidateRecord priced = record("https://s.test/b", "Red Hat", "Red Hat 9,900원");
    // The text is left out because the price arrives there later. Trimming the link and collapsing
    // the spaces in the title make both readings give one key.
    EXPECT_EQ(wide_candidate_accumulation_key(unpriced), "title:red hat|href:https://s.test/b");
    EXPECT_EQ(wide_candidate_accumulation_key(priced), wide_candidate_accumulation_key(unpriced));

    EXPECT_EQ(wide_candidate_accumulation_key(record("https://s.test/products/123456", "x")), "id:123456");
    // With neither title nor link, the text is the last thing left to tell cards apart, and the
    // empty title still keeps its place before the "|".
    EXPECT_EQ(wide_candidate_accumulation_key(record("", "", "only text")), "txt:|only text");
}

}  // namespace
}  // namespace tallyo::engine

/*
 * Checks that candidate records survive conversion to the page script's JSON keys and back, and
 * that badly typed script output still yields usable records.
 */
#include "engine/rank_engine/candidate_record.h"

#include <gtest/gtest.h>

namespace tallyo::engine {
namespace {

TEST(CandidateRecord, RoundTripsThroughPageScriptKeys) {
    CandidateRecord record;
    record.href = "https://example.test/p/1";
    record.title = "무선 마우스";
    record.text = "무선 마우스 12,900원";
    record.page_identity = "ids:id:12345678|t:무선 마우스";
    record.is_ad = true;
    record.matched = true;
    record.match_source = "link-mid-exact";
    record.rank = 4;
    // The conversion maps snake_case fields to camelCase keys, such as is_ad to isAd.
    const nlohmann::json json = record;
    EXPECT_EQ(json.at("pageIdentity"), "ids:id:12345678|t:무선 마우스");
    EXPECT_EQ(json.at("isAd"), true);
    EXPECT_EQ(json.at("matchSource"), "link-mid-exact");
    EXPECT_EQ(json.get<CandidateRecord>(), record);

    // A default record leaves out its unset identity and rank, so readers must accept a record
    // without these keys.
    const nlohmann::json bare = CandidateRecord{};
    EXPECT_FALSE(bare.contains("pageIdentity"));
    EXPECT_FALSE(bare.contains("rank"));
}

// A value of the wrong type falls back to the field's default, and an entry that is no object is
// skipped. Three entries therefore give two records, and records[1] is the third entry.
TEST(CandidateRecord, ReadsLooseScriptOutputWithoutFailing) {
    const nlohmann::json input = nlohmann::json::parse(R"([
        {"href": null, "title": 5, "text": "t", "isAd": "yes", "matchSource": "compact-mid-exact"},
        "not a record",
        {"href": "h", "matched": false, "matchSource": "", "rank": 2.5}
    ])");
    const std::vector<CandidateRecord> records = candidate_records_from_json(input);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].href, "");
    EXPECT_EQ(records[0].title, "");
    EXPECT_FALSE(records[0].is_ad);
    EXPECT_TRUE(records[0].matched);  // follows matchSource when no boolean is given
    EXPECT_EQ(records[1].href, "h");
    // 2.5 is no whole number, so the rank stays 0 rather than becoming 2.
    EXPECT_EQ(records[1].rank, 0);
    EXPECT_TRUE(candidate_records_from_json(nlohmann::json::object()).empty());
    EXPECT_TRUE(candidate_records_from_json(nullptr).empty());
}

}  // namespace
}  // namespace tallyo::engine

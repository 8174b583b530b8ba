// The partial recheck against the site simulator: short wide pages read again as pages of 40,
// each loaded as a document, a target found there ranked by the 40-page geometry.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cdp/page.h"
#include "collector_site_support.h"
#include "engine/pacing/pace_context.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/search/partial_recheck.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// A test sets up the simulated site first, then runs the recheck through page_, and finally
// compares three views of the same run: the returned outcome, the log lines and the documents the
// site says it served.
class PartialRecheckSiteTest : public test::CollectorSiteTest {
  protected:
    // The documents the site served for `keyword`: (page, size) in order.
    std::vector<std::pair<int, int>> documents(const std::string& keyword) const {
        std::vector<std::pair<int, int>> pages;
        // Filtering by kind leaves out other requests for the same keyword, so the result counts
        // page loads only.
        for (const site::LogEntry& entry : site_.site().log().entries()) {
            if (entry.kind == "document" && entry.query == keyword) {
                // Reading the list also checks the form of the URLs, so a test that calls this
                // fails on a non-canonical document address even if page and size are right.
                EXPECT_TRUE(entry.canonical) << entry.url;
                pages.emplace_back(entry.page, entry.size);
            }
        }
        return pages;
    }

    // Handed by pointer to the searches. GoogleTest builds a new fixture for each test, so no
    // pacing state carries over.
    PaceContext run_;
};

TEST_F(PartialRecheckSiteTest, TargetOnTheSecondPageOf40RanksByThe40Geometry) {
    const std::string keyword = "부분확인 발견";
    // Rank 285 sits at position 5 of page 8 in pages of 40, as 7 * 40 + 5 = 285. In pages of 80 it
    // would be position 45 of page 4.
    const std::string mid = "830000000285";
    use_keywords({{keyword,
                   {{"variant", 0},
                    {"total", 400},
                    {"lazy", test::quick_lazy()},
                    {"plants", json::array({{{"mid", mid}, {"rank", 285}, {"carrier", "catalog_link"}}})}}}});
    LogCapture log;
    ExtendedSearchStats stats;
    // The answer is carried out of the coroutine and checked afterwards, because a fatal ASSERT
    // expands to a plain return, which a coroutine cannot contain. Still being empty means that
    // the search never finished.
    std::optional<PartialRecheckOutcome> outcome;
    // The same wide page is named twice and must still lead to one load each of pages 7 and 8. The
    // list is declared outside the lambda, so it outlives the suspended search.
    const std::vector<int> twice = {4, 4};
    run_coro([&]() -> QCoro::Task<> {
        PartialRecheckOutcome answer =
            co_await search_partial_40_pages(page_, row_for(keyword, mid), twice, 300, &run_, &stats);
        outcome = std::move(answer);
    });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ(outcome->result->status, "발견");
    EXPECT_EQ(outcome->result->rank, "285");
    EXPECT_NE(outcome->result->found_url.find(mid), std::string::npos);
    // Page 7 contributes its 40 items. Page 8 adds at least the 5 needed to reach the target and
    // at most 20, since the rank limit of 300 ends it there.
    EXPECT_GE(outcome->checked_items, 40 + 5);
    EXPECT_LE(outcome->checked_items, 40 + 20);
    EXPECT_EQ(outcome->result->checked_items, outcome->checked_items);
    EXPECT_TRUE(outcome->incomplete.empty());
    EXPECT_TRUE(stats.partial_recheck_used);
    EXPECT_TRUE(stats.fallback_used);
    // The count is in pages of 40, so one short wide page adds 2.
    EXPECT_EQ(stats.pages_used, 2);
    const std::vector<std::pair<int, int>> expected_documents = {{7, 40}, {8, 40}};
    EXPECT_EQ(documents(keyword), expected_documents);
    EXPECT_TRUE(
        log.contains("  [40부분확인] 부족한 80개 페이지 4p만 재검증 / 40개 페이지 7→8p (241~280,281~300위) / "
                     "전체 10페이지 재검색 없음 / "));
    EXPECT_TRUE(log.contains("    [부분확인 2/2] 40개 8p (281~300위)"));
    EXPECT_TRUE(log.contains("    [부분확인발견] 285위 / 40개 8p 5번째 / "));
    // Page 7 logs a normal completion before the target turns up on page 8: a page without the
    // target is judged against its pass mark of 38.
    EXPECT_TRUE(log.contains("    [부분확인완료] MID 미발견 / 40/40개 / 통과기준 38 / "));
}

TEST_F(PartialRecheckSiteTest, PagesThatStayShortAreReported) {
    const std::string keyword = "부분확인 부족";
    // Page 7 stays below its pass mark; page 8 needs 19 of its 20 ranks and shows 19.
    use_keywords({{keyword,
                   {{"variant", 2},
                    {"total", 400},
                    {"lazy", test::quick_lazy()},
                    {"page_limits", json::array({{{"page", 7}, {"size", 40}, {"organic", 30}},
                                                 {{"page", 8}, {"size", 40}, {"organic", 19}}})}}}});
    LogCapture log;
    ExtendedSearchStats stats;
    std::optional<PartialRecheckOutcome> outcome;
    const std::vector<int> fourth = {4};
    run_coro([&]() -> QCoro::Task<> {
        PartialRecheckOutcome answer =
            co_await search_partial_40_pages(page_, row_for(keyword), fourth, 300, &run_, &stats);
        outcome = std::move(answer);
    });
    ASSERT_TRUE(outcome.has_value());
    // Without a find there is no result at all. The caller has to draw its conclusion from the
    // item count and the list of incomplete pages.
    EXPECT_FALSE(outcome->result.has_value());
    // The items of the short page count as well, so the total tells what was seen, not what
    // passed.
    EXPECT_EQ(outcome->checked_items, 30 + 19);
    // Only page 7 is listed: 30 is below its mark of 38, while the 19 items on page 8 are enough
    // for its 20 ranks.
    EXPECT_EQ(outcome->incomplete, std::vector<std::string>{"40개 7p:30개"});
    EXPECT_TRUE(log.contains("    [부분확인불완전] 30/40개 / 통과기준 38 / "));
    EXPECT_TRUE(log.contains("    [부분확인완료] MID 미발견 / 19/20개 / 통과기준 19 / "));
    EXPECT_TRUE(log.contains("  [40부분확인결과] 일부 구간도 불완전: 40개 7p:30개"));
}

// A lookup that finds the target at position 3 of page 9 only.
QCoro::Task<std::optional<HiddenHit>> lookup_on_page_9(std::shared_ptr<cdp::Page>, InputRow, int page,
                                                       int required, std::vector<CandidateRecord> records) {
    // The size check guards the access to records[2] below; the other two conditions keep the hit
    // to page 9 and to pages that ask for at least 3 ranks.
    if (page != 9 || required < 3 || records.size() < 3) {
        co_return std::nullopt;
    }
    HiddenHit hit;
    // Local ranks count from 1, so 3 belongs to records[2]. The recheck turns it into 8 * 40 + 3 =
    // 323.
    hit.local_rank = 3;
    hit.source = "card-runtime-targeted";
    hit.href = records[2].href;
    hit.title = records[2].title;
    hit.text = records[2].text;
    co_return hit;
}

TEST_F(PartialRecheckSiteTest, AHiddenTargetFoundByTheLookupRanksOnItsPage) {
    const std::string keyword = "부분확인 숨김";
    // No target is planted here, so the hit has to come from the lookup passed to the search. Wide
    // page 5 maps to pages 9 and 10.
    use_keywords({{keyword, {{"variant", 1}, {"total", 400}, {"lazy", test::quick_lazy()}}}});
    LogCapture log;
    std::optional<PartialRecheckOutcome> outcome;
    const std::vector<int> fifth = {5};
    run_coro([&]() -> QCoro::Task<> {
        // The stats pointer is null, so this run also shows that the recheck works without a place
        // for its counters.
        PartialRecheckOutcome answer = co_await search_partial_40_pages(page_, row_for(keyword), fifth, 400,
                                                                        &run_, nullptr, lookup_on_page_9);
        outcome = std::move(answer);
    });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ(outcome->result->rank, "323");
    // The whole page is counted although the target is third on it: the lookup runs on records
    // that were already collected.
    EXPECT_EQ(outcome->checked_items, 40);
    EXPECT_TRUE(log.contains("    [부분확인발견] 323위 / 40개 9p 3번째 / "));
    EXPECT_TRUE(log.contains(" / 2차매칭: card-runtime-targeted"));
    EXPECT_EQ(documents(keyword).size(), 1u);  // page 10 is never loaded
}

TEST_F(PartialRecheckSiteTest, ARestrictionRaisesAfterTheCapture) {
    const std::string keyword = "부분확인 제한";
    // The fault hits the second document of this keyword. Wide page 1 maps to pages 1 and 2, so
    // the first loads normally and the restriction meets the entry to page 2, which the message
    // must name.
    const json scenario = {
        {"keywords", {{keyword, {{"variant", 0}, {"total", 400}, {"lazy", test::quick_lazy()}}}}},
        {"faults", json::array({{{"kind", "restriction"}, {"keyword", keyword}, {"document", 2}}})}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
    std::string message;
    const std::vector<int> first = {1};
    run_coro([&]() -> QCoro::Task<> {
        // The error is caught inside the coroutine and only its text is kept. If nothing is thrown
        // the text stays empty and the search for the expected words fails.
        try {
            co_await search_partial_40_pages(page_, row_for(keyword), first, 400, &run_);
        } catch (const TemporaryRestrictionError& error) {
            message = error.what();
        }
    });
    EXPECT_NE(message.find("부분확인 제한 / 40개 부분확인 2페이지 진입"), std::string::npos) << message;
}

TEST_F(PartialRecheckSiteTest, NothingToRecheckLoadsNothing) {
    ExtendedSearchStats stats;
    std::optional<PartialRecheckOutcome> outcome;
    // At 400 ranks wide page 6 would map to pages 11 and 12 of 10, and 0 is no page, so the list
    // to recheck ends up empty.
    const std::vector<int> outside = {6, 0};
    run_coro([&]() -> QCoro::Task<> {
        PartialRecheckOutcome answer =
            co_await search_partial_40_pages(page_, row_for("아무것도"), outside, 400, &run_, &stats);
        outcome = std::move(answer);
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->result.has_value());
    EXPECT_EQ(outcome->checked_items, 0);
    // The flag has to stay false, or a summary would report a recheck that loaded nothing. The
    // site log then confirms that no request of any kind was made.
    EXPECT_FALSE(stats.partial_recheck_used);
    EXPECT_TRUE(site_.site().log().entries().empty());
}

}  // namespace
}  // namespace tallyo::engine

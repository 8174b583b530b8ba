// The request meter against the site simulator in Chromium: its counts equal the site's own
// request log, it sees a refused page-API call with its page number, and a captured answer
// converts to the site's ground truth.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "engine/pacing/meter_access.h"
#include "engine/pacing/request_meter.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// Not ASCII and with a blank in it, so each lookup by keyword also depends on the query surviving
// its encoding in the URL.
const std::string KEYWORD = "무선 마우스";
// Every card is drawn with its list: a lazy batch arriving mid-click would push the bar away.
const json WHOLE_PAGES = {{"total", 400}, {"lazy", {{"initial", 120}}}};

// Joins a browser page, the simulated site and a meter attached to that page. The meter hangs in a
// PaceContext, so the tests go through the same context functions as a run does.
class MeterSiteTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        // The origin is read from the running server, so a failed start ends the set-up here,
        // before the settings point at it.
        ASSERT_NE(site_.start(), 0);
        // The settings are shared by the whole process, so TearDown has to put the default origin
        // back or later tests would aim at a stopped server.
        settings().SEARCH_ORIGIN = site_.origin().toStdString();
        // The simulator's address is the search host and no other portal domain is given, so
        // whatever the meter counts at all is search-host traffic.
        run_.request_meter = std::make_unique<NaverRequestMeter>("127.0.0.1", std::vector<std::string>{});
        run_.request_meter->attach(*page_);
    }

    // The meter is detached while the page still exists; the base class then takes the browser
    // down.
    void TearDown() override {
        run_.request_meter->detach();
        BrowserTest::TearDown();
        settings().SEARCH_ORIGIN = EngineSettings{}.SEARCH_ORIGIN;
    }

    void load_scenario(const json& scenario) {
        site_.site().set_scenario(site::Scenario::from_json(scenario));
    }

    // Clicks the pagination bar's number `page` with the mouse, as a user would.
    QCoro::Task<> click_page_number(int page) {
        // The page number is a script property of the node, which a CSS selector cannot see. The
        // script therefore copies it into an attribute, and the click can then go through the
        // browser's normal mouse path. It returns false when the bar has no such number.
        const json tagged = co_await page_->evaluate(R"(function (n) {
              for (const node of document.getElementById('search-pagination').querySelectorAll('*')) {
                if (node.__page === n) { node.setAttribute('data-test-page', String(n)); return true; }
              }
              return false;
            })",
                                                     page);
        EXPECT_EQ(tagged, json(true)) << "no button for page " << page;
        co_await page_->click(fmt::format("[data-test-page=\"{}\"]", page));
    }

    // Waits until the page shows the list of `page` (its bar is drawn anew at that moment).
    QCoro::Task<bool> wait_for_list(int page) {
        // Up to 250 looks 20 ms apart, so about 5 s plus the time the evaluations take.
        for (int attempt = 0; attempt < 250; ++attempt) {
            // Yields 0 until the page's state object exists, which matches no real page number and
            // simply leads to another look.
            const json shown = co_await page_->evaluate(
                "() => (window.__INITIAL_STATE__ && window.__INITIAL_STATE__.search.pagingIndex) || 0");
            if (shown == json(page)) {
                co_return true;
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        }
        co_return false;
    }

    // Counts only entries for the test keyword, so other traffic in the site's log does not enter
    // the comparison.
    int logged(const std::string& kind) const { return site_.site().log().count(kind, KEYWORD); }

    site::SiteServer site_;
    PaceContext run_;
};

// Looks before it sleeps, so a refusal already in the log is returned at once; otherwise it gives
// up after 150 rounds of 20 ms, about 3 s. The context is passed by pointer and must outlive the
// task.
QCoro::Task<std::optional<SearchHostEvent>> wait_for_418(PaceContext* run, long long floor, int page) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        if (auto event = search_api_418_since(*run, floor, page)) {
            co_return event;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return std::nullopt;
}

// Page 1 arrives as a document and pages 2 to 4 as page-API calls, hence one document and three
// calls in the site's log. The meter has to reach the same numbers from browser events alone.
TEST_F(MeterSiteTest, CountsAfterADocumentAndThreeClicksEqualTheSitesLog) {
    load_scenario({{"keywords", {{KEYWORD, WHOLE_PAGES}}}});
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        for (int page = 2; page <= 4; ++page) {
            // The floor must be taken before the click. Taken afterwards, a fast answer could
            // already lie at or below it and the wait would miss it.
            const long long floor = traffic_snapshot(run_).at("event_seq");
            co_await click_page_number(page);
            const auto captured = co_await wait_for_cached_search_api_page(&run_, floor, page, KEYWORD, 5.0);
            EXPECT_TRUE(captured.has_value()) << "page " << page;
            // A captured answer does not mean that the page has drawn it. The next click needs the
            // new pagination bar, so the loop waits for the list as well.
            EXPECT_TRUE(co_await wait_for_list(page));
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));  // beacons and side fetches settle

        const TrafficSnapshot counts = traffic_snapshot(run_);
        EXPECT_EQ(logged("document"), 1);
        EXPECT_EQ(logged("api"), 3);
        EXPECT_EQ(counts.at("document"), logged("document"));
        EXPECT_EQ(counts.at("search_document"), logged("document"));
        EXPECT_EQ(counts.at("search_api"), logged("api"));
        // Active requests (documents, fetches) each reach the site; images may come from the cache
        // and beacons may still be on their way, so "search" only bounds the site's log.
        int side_fetches = 0;
        int answered_active = 0;
        for (const site::LogEntry& entry : site_.site().log().entries()) {
            if (entry.path == "/api/search/related") {
                ++side_fetches;
            }
            // Collects the documents, page-API calls and related-search fetches, and leaves out
            // the other entries of kind "other", such as images and beacons.
            if (entry.kind != "other" || entry.path == "/api/search/related") {
                ++answered_active;
            }
        }
        EXPECT_GE(counts.at("search"), counts.at("search_active"));
        // Equal because the simulator is the only host this meter counts.
        EXPECT_EQ(counts.at("total"), counts.at("search"));
        EXPECT_EQ(counts.at("search_active"), logged("document") + logged("api") + side_fetches);
        EXPECT_EQ(counts.at("search_response_active"), answered_active);
        // The event number rises once for an active request and once for its answer. With one
        // document, three calls and n side fetches, all answered, it is 2 * (4 + n).
        EXPECT_EQ(counts.at("event_seq"), counts.at("search_active") + counts.at("search_response_active"));
    });
}

// Only page 3 is set to be refused. Page 2 goes through first and proves that the capture works
// before its absence is tested.
TEST_F(MeterSiteTest, RefusedPageApiCallIsSeenWithItsPageNumber) {
    load_scenario({{"keywords", {{KEYWORD, WHOLE_PAGES}}},
                   {"faults", {{{"kind", "api_418"}, {"keyword", KEYWORD}, {"page", 3}}}}});
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        const long long before_two = traffic_snapshot(run_).at("event_seq");
        co_await click_page_number(2);
        EXPECT_TRUE(
            (co_await wait_for_cached_search_api_page(&run_, before_two, 2, KEYWORD, 5.0)).has_value());
        EXPECT_TRUE(co_await wait_for_list(2));
        const long long before_three = traffic_snapshot(run_).at("event_seq");
        co_await click_page_number(3);
        const auto refused = co_await wait_for_418(&run_, before_three, 3);
        // An EXPECT followed by an if, because the ASSERT macros contain a plain return, which a
        // coroutine does not allow.
        EXPECT_TRUE(refused.has_value());
        if (refused) {
            EXPECT_EQ(refused->status, 418);
            EXPECT_NE(refused->url.find("pagingIndex=3"), std::string::npos) << refused->url;
        }
        EXPECT_FALSE(search_api_418_since(run_, before_three, 2).has_value());
        // This floor lies before both clicks, so the refusal of page 3 is within reach; asking for
        // page 2 must still find nothing.
        EXPECT_FALSE(search_api_418_since(run_, before_two, 2).has_value());
        // The refused answer is in the event log but must not have become a captured page.
        EXPECT_FALSE(search_api_page_since(run_, before_three, 3, KEYWORD).has_value());
    });
}

TEST_F(MeterSiteTest, CapturedPageMatchesTheGroundTruthAndOnlyPagesAfterTheFloorCount) {
    load_scenario({{"keywords", {{KEYWORD, WHOLE_PAGES}}}});
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(build_search_url(KEYWORD, 1, 40));
        const long long before_two = traffic_snapshot(run_).at("event_seq");
        co_await click_page_number(2);
        const auto page_two = co_await wait_for_cached_search_api_page(&run_, before_two, 2, KEYWORD, 5.0);
        EXPECT_TRUE(page_two.has_value());
        EXPECT_TRUE(co_await wait_for_list(2));
        if (!page_two) {
            co_return;
        }
        // The simulator's own account of page 2 at 40 products per page, with advertisements and
        // products in the order the answer lists them.
        const json truth = site_.site().catalogue(KEYWORD).page_truth_json(2, 40);
        const json& entries = truth.at("entries");
        EXPECT_EQ(page_two->paging_size, 40);
        EXPECT_EQ(page_two->organic_count, truth.at("organic_count").get<int>());
        EXPECT_EQ(page_two->raw_count, static_cast<int>(entries.size()));
        EXPECT_EQ(page_two->candidates.size(), entries.size());
        int with_id = 0;
        // The size check above does not stop the test, so the loop runs only to the shorter of the
        // two lists.
        for (size_t index = 0; index < std::min(entries.size(), page_two->candidates.size()); ++index) {
            const CandidateRecord& candidate = page_two->candidates[index];
            const bool ad = entries[index].at("type") == "ad";
            EXPECT_EQ(candidate.is_ad, ad) << "entry " << index;
            // Advertisements are compared by their flag alone. A product without an id has a
            // "txt:" identity and is passed over here; the total below limits how many may be.
            if (!ad && candidate.page_identity.starts_with("ids:")) {
                ++with_id;
                // rfind from position 0 tests for a prefix. The closing bar keeps an id from
                // matching a longer one: "ids:id:1234567|" is no prefix of "ids:id:12345678|".
                EXPECT_EQ(candidate.page_identity.rfind(
                              "ids:id:" + entries[index].at("mid").get<std::string>() + "|", 0),
                          0u)
                    << candidate.page_identity;
            }
        }
        EXPECT_GE(with_id, page_two->organic_count - 2);  // a rare product carries no id at all

        // Back to page 1 and on to page 2 again: only the newer answer lies after the new floor.
        co_await click_page_number(1);
        EXPECT_TRUE(co_await wait_for_list(1));
        const long long before_again = traffic_snapshot(run_).at("event_seq");
        // The first capture of page 2 is still held, but it lies at or below this floor and must
        // not pass for the result of a click that has not happened yet.
        EXPECT_FALSE(search_api_page_since(run_, before_again, 2, KEYWORD).has_value());
        co_await click_page_number(2);
        const auto again = co_await wait_for_cached_search_api_page(&run_, before_again, 2, KEYWORD, 5.0);
        EXPECT_TRUE(again.has_value());
        if (again) {
            EXPECT_GT(again->seq, page_two->seq);
        }
        // A page captured without a query would match any keyword, so this also shows that the
        // real request's query was read from its URL.
        EXPECT_FALSE(search_api_page_since(run_, before_two, 2, "다른 키워드").has_value());
    });
}

}  // namespace
}  // namespace tallyo::engine

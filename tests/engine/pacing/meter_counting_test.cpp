// The request meter's counting on a fake clock: which requests count as what, search-document
// identity and de-duplication, the event log and its 418 lookup, and the sliding-window counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pacing/meter_access.h"
#include "engine/pacing/request_meter.h"
#include "pacing_test_support.h"

namespace tallyo::engine {
namespace {

using test::PacingFixture;

// Scheme and host only; each case adds its own path and query.
const std::string SEARCH = "https://search.shopping.naver.com";

// The two closing flags say that the request is a navigation and that it belongs to the main
// frame. Cases that need one of them off spell the request out instead of using this helper.
MeterRequest navigation(const std::string& url, const std::string& tab = "tab-1") {
    return {url, "Document", tab, true, true};
}

struct CountingCase {
    const char* name;
    MeterRequest request;
    TrafficSnapshot expected;  // the counters that change; all others stay 0
};

// The counters build on each other. A portal host gives total; a document, XHR or fetch adds
// active; the search host adds search, and search_active when both hold. Only that last
// combination takes an event number. A search document further needs a main-frame navigation to
// the results path with a query that is not blank. Host matching must respect the dot, or
// evilnaver.com would pass as naver.com. A trailing slash is accepted on the results path but not
// on the page API's path.
TEST(MeterCounting, EachRequestCountsByHostTypeAndPath) {
    const std::vector<CountingCase> cases = {
        {"outside host", {"https://analytics.example.com/collect", "XHR", "tab-1", false, true}, {}},
        {"look-alike host", {"https://evilnaver.com/x", "Document", "tab-1", true, true}, {}},
        {"portal image",
         {"https://shopping-phinf.pstatic.naver.net/a.jpg", "Image", "tab-1", false, true},
         {{"total", 1}}},
        {"portal xhr elsewhere",
         {"https://lcs.naver.com/m", "Fetch", "tab-1", false, true},
         {{"total", 1}, {"active", 1}}},
        {"search host script",
         {SEARCH + "/_next/app.js", "Script", "tab-1", false, true},
         {{"total", 1}, {"search", 1}}},
        {"search host xhr",
         {SEARCH + "/api/other", "XHR", "tab-1", false, true},
         {{"total", 1}, {"active", 1}, {"search", 1}, {"search_active", 1}, {"event_seq", 1}}},
        {"page API",
         {SEARCH + "/api/search/all?pagingIndex=2", "Fetch", "tab-1", false, true},
         {{"total", 1},
          {"active", 1},
          {"search", 1},
          {"search_active", 1},
          {"search_api", 1},
          {"event_seq", 1}}},
        {"page API with a trailing slash is not it",
         {SEARCH + "/api/search/all/", "XHR", "tab-1", false, true},
         {{"total", 1}, {"active", 1}, {"search", 1}, {"search_active", 1}, {"event_seq", 1}}},
        {"results document",
         navigation(SEARCH + "/search/all?query=%EB%A7%88%EC%9A%B0%EC%8A%A4&pagingIndex=1"),
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search_document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"results document in a frame",
         {SEARCH + "/search/all?query=a", "Document", "tab-1", true, false},
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"not a navigation",
         {SEARCH + "/search/all?query=a", "Document", "tab-1", false, true},
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"no query",
         navigation(SEARCH + "/search/all?pagingIndex=2"),
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"blank query",
         navigation(SEARCH + "/search/all?query=+++"),
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"origQuery counts",
         navigation(SEARCH + "/search/all/?origQuery=a"),
         {{"total", 1},
          {"active", 1},
          {"document", 1},
          {"search_document", 1},
          {"search", 1},
          {"search_active", 1},
          {"event_seq", 1}}},
        {"portal document elsewhere",
         navigation("https://www.naver.com/search/all?query=a"),
         {{"total", 1}, {"active", 1}, {"document", 1}}},
    };
    for (const CountingCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        fixture.meter.on_request(entry.request);
        // A context without a meter yields each counter at zero. Laying the case's values over
        // that makes the comparison exact, so a counter that rises unexpectedly fails the case
        // too.
        TrafficSnapshot expected = traffic_snapshot(PaceContext{});
        for (const auto& [key, value] : entry.expected) {
            expected[key] = value;
        }
        EXPECT_EQ(fixture.meter.snapshot(), expected);
        // The count of the key is 0 or 1, which is also the number of log entries one request may
        // leave.
        EXPECT_EQ(fixture.meter.recent_events_since(0).size(), entry.expected.count("event_seq"));
    }
}

// The repeat at 0.3 s raises document but not search_document, and the second tab is judged on its
// own. The request at 0.7 s counts although the suppressed repeat was only 0.4 s earlier, so the
// 0.6 s run from the last counted request and a suppressed one must not renew them.
TEST(MeterCounting, SearchDocumentCountsOncePerTabAndPageWithinSixTenths) {
    PacingFixture fixture;
    const std::string url = SEARCH + "/search/all?query=mouse&pagingIndex=1&pagingSize=80";
    fixture.meter.on_request(navigation(url));
    fixture.clock.advance(0.3);
    fixture.meter.on_request(navigation(url));  // a redirect or reload of the same page
    fixture.meter.on_request(navigation(url, "tab-2"));
    EXPECT_EQ(fixture.meter.snapshot()["document"], 3);
    EXPECT_EQ(fixture.meter.snapshot()["search_document"], 2);
    fixture.clock.advance(0.4);  // 0.7 s after the first
    fixture.meter.on_request(navigation(url));
    EXPECT_EQ(fixture.meter.snapshot()["search_document"], 3);
}

// No expected value means that the request is not a search document at all.
struct IdentityCase {
    const char* name;
    MeterRequest request;
    std::optional<std::string> expected;
};

// The identity is the folded query, then the page, then the page size, as in "mouse|p2|s80". A
// missing or unreadable page index becomes 1 and a missing size becomes 0. Folding decodes the
// query, trims and collapses blanks, lower-cases it and turns full-width letters into plain ones.
// The type is compared without regard to case.
TEST(MeterCounting, SearchDocumentIdentityFoldsSpellingsOfOneQuery) {
    const std::vector<IdentityCase> cases = {
        {"plain", navigation(SEARCH + "/search/all?query=Mouse&pagingIndex=2&pagingSize=80"), "mouse|p2|s80"},
        {"doubled blanks and case",
         navigation(SEARCH + "/search/all?query=%20Wireless++MOUSE%20&pagingSize=80"),
         "wireless mouse|p1|s80"},
        {"full-width letters fold",
         navigation(SEARCH + "/search/all?query=%EF%BC%AD%EF%BD%8F%EF%BD%95%EF%BD%93%EF%BD%85"),
         "mouse|p1|s0"},
        {"origQuery when query is absent",
         navigation(SEARCH + "/search/all?origQuery=%EB%A7%88%EC%9A%B0%EC%8A%A4"), "마우스|p1|s0"},
        {"page index that is not a number",
         navigation(SEARCH + "/search/all?query=a&pagingIndex=x&pagingSize=40"), "a|p1|s40"},
        {"upper-case host", navigation("https://SEARCH.shopping.naver.com/search/all?query=a"), "a|p1|s0"},
        {"other path", navigation(SEARCH + "/search/category?query=a"), std::nullopt},
        {"frame", {SEARCH + "/search/all?query=a", "document", "tab-1", true, false}, std::nullopt},
        {"sub-resource", {SEARCH + "/search/all?query=a", "xhr", "tab-1", true, true}, std::nullopt},
    };
    // The cases only ask for an identity and report no request, so they can share one meter.
    PacingFixture fixture;
    for (const IdentityCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fixture.meter.search_document_identity(entry.request), entry.expected);
    }
}

// The clock stands still, so all three requests fall within the 0.6 s. The first two both fold to
// "wireless mouse|p1|s80" and count once; the third ends in s40 and is a different document.
TEST(MeterCounting, SpellingsOfOneQueryShareACountButPageSizesDoNot) {
    PacingFixture fixture;
    fixture.meter.on_request(navigation(SEARCH + "/search/all?query=wireless%20mouse&pagingSize=80"));
    fixture.meter.on_request(navigation(SEARCH + "/search/all?query=Wireless++Mouse&pagingSize=80"));
    EXPECT_EQ(fixture.meter.snapshot()["search_document"], 1);
    fixture.meter.on_request(navigation(SEARCH + "/search/all?query=wireless%20mouse&pagingSize=40"));
    EXPECT_EQ(fixture.meter.snapshot()["search_document"], 2);
}

TEST(MeterCounting, Api418IsFoundAfterItsFloorForItsPageUntilPushedOutOfTheLog) {
    PacingFixture fixture;
    NaverRequestMeter& meter = fixture.meter;
    // This refusal takes event number 1, which becomes the floor. It is there to prove that an
    // older refusal is not reported again.
    meter.on_response({SEARCH + "/api/search/all?pagingIndex=2", "Fetch", 418});
    const long long floor = meter.snapshot()["event_seq"];
    meter.on_request({SEARCH + "/api/search/all?pagingIndex=3", "Fetch", "tab-1", false, true});
    meter.on_response({SEARCH + "/api/search/all?pagingIndex=3", "Fetch", 418});
    // Refused on the search host but not by the page API: it enters the log as number 4, yet the
    // lookup must pass over it.
    meter.on_response({SEARCH + "/api/other?pagingIndex=3", "XHR", 418});
    // The right path on another portal host. It takes no event number, which the arithmetic on the
    // 40 newest events below depends on.
    meter.on_response({"https://other.naver.com/api/search/all?pagingIndex=3", "XHR", 418});

    const auto any_page = meter.search_api_418_since(floor);
    ASSERT_TRUE(any_page.has_value());
    // The page 3 request is floor + 1 and its refusal floor + 2. The two later refusals must not
    // displace it.
    EXPECT_EQ(any_page->seq, floor + 2);
    EXPECT_EQ(any_page->kind, "RES");
    // Reported as "Fetch" and stored in lower case, so readers of the log can compare types
    // directly.
    EXPECT_EQ(any_page->type, "fetch");
    EXPECT_EQ(any_page->status, 418);
    EXPECT_TRUE(meter.search_api_418_since(floor, 3).has_value());
    EXPECT_FALSE(meter.search_api_418_since(floor, 2).has_value());  // that one came before the floor
    EXPECT_TRUE(meter.search_api_418_since(0, 2).has_value());
    // The floor is exclusive, so passing the refusal's own number finds nothing.
    EXPECT_FALSE(meter.search_api_418_since(floor + 2).has_value());

    // Four events are logged so far, so these 38 bring the log to number 42. The refusal is number
    // 3 and thus the 40th newest, the last place still searched. One more event makes it the 41st
    // and it is gone.
    for (int event = 0; event < 38; ++event) {
        meter.on_request({SEARCH + "/api/other", "XHR", "tab-1", false, true});
    }
    EXPECT_TRUE(meter.search_api_418_since(floor, 3).has_value());  // 40th newest
    meter.on_request({SEARCH + "/api/other", "XHR", "tab-1", false, true});
    EXPECT_FALSE(meter.search_api_418_since(floor, 3).has_value());
}

// Each page leaves a request with an odd number and an answer with an even one, ten in all. Above
// floor 4 lie 5 to 10; a limit of 3 keeps the newest, 8 to 10, and returns them in rising order.
// Number 9 is therefore a request and has no status.
TEST(MeterCounting, RecentEventsAreTheNewestAboveTheFloorOldestFirst) {
    PacingFixture fixture;
    for (int page = 1; page <= 5; ++page) {
        fixture.meter.on_request(
            {SEARCH + "/api/search/all?pagingIndex=" + std::to_string(page), "xhr", "t", false, true});
        fixture.meter.on_response(
            {SEARCH + "/api/search/all?pagingIndex=" + std::to_string(page), "xhr", 200});
    }
    const std::vector<SearchHostEvent> events = fixture.meter.recent_events_since(4, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].seq, 8);
    EXPECT_EQ(events[2].seq, 10);
    EXPECT_EQ(events[1].kind, "REQ");
    EXPECT_FALSE(events[1].status.has_value());
    EXPECT_EQ(events[2].status, 200);
    EXPECT_EQ(fixture.meter.recent_events_since(4, 0).size(), 1u);  // at least one
    // Answers have a counter of their own, one for each of the five responses.
    EXPECT_EQ(fixture.meter.snapshot()["search_response_active"], 5);
}

// limit is the number of stamps allowed in the window, predicted the number about to be added, and
// expected the wait in seconds until they fit.
struct CapacityCase {
    const char* name;
    int limit;
    int predicted;
    double expected;
};

// The excess is the stamps in the window plus the predicted ones, less the limit, and the wait
// lasts until that many of the oldest have aged out. With 10 stamps, limit 10 and 2 predicted the
// excess is 2; the second oldest, 1001, leaves at 1061, which is 51 s after 1010. Limit 0 with 3
// predicted gives an excess of 13, more than there are stamps, so the wait ends with the newest:
// 1009 + 60 - 1010 = 59. Nothing predicted means no wait, even at the limit.
TEST(MeterCounting, CapacityWaitUntilTheExcessStampLeavesTheWindow) {
    const std::vector<CapacityCase> cases = {
        {"nothing predicted", 10, 0, 0.0},
        {"one predicted: oldest leaves", 10, 1, 50.0},
        {"two predicted: second oldest leaves", 10, 2, 51.0},
        {"room to spare", 12, 2, 0.0},
        {"no room at all: the newest leaves", 0, 3, 59.0},
    };
    for (const CapacityCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        for (int serial = 0; serial < 10; ++serial) {
            fixture.search_document(serial, 1.0);
        }  // stamps 1000..1009, now 1010
        EXPECT_NEAR(
            fixture.meter.rolling_capacity_wait_seconds(60, "search_document", entry.limit, entry.predicted),
            entry.expected, 1e-9);
    }
}

// The helper's second argument moves the clock on after the request is recorded. At the end the
// four requests are 300, 120, 40 and 0 s old.
TEST(MeterCounting, RollingCountsCoverEachWindowAndForgetOldStamps) {
    PacingFixture fixture;
    fixture.search_document(1, 180.0);    // 300 s before the end
    fixture.search_api_request(2, 80.0);  // 120 s before
    fixture.search_document(2, 40.0);     // 40 s before
    fixture.search_api_request(3, 0.0);
    RollingCounts counts = fixture.meter.rolling_request_counts();
    EXPECT_EQ(counts[60]["search_document"], 1);
    EXPECT_EQ(counts[60]["search_api"], 1);
    EXPECT_EQ(counts[180]["search_api"], 2);
    // The first document is exactly 300 s old and still counted, so the far edge of a window
    // belongs to it.
    EXPECT_EQ(counts[300]["search_document"], 2);
    EXPECT_EQ(counts[300]["total"], 4);
    EXPECT_EQ(counts[300]["active"], 4);
    EXPECT_EQ(counts[300]["search_active"], 4);
    EXPECT_EQ(counts[300]["document"], 2);
    EXPECT_EQ(format_rolling_counts(counts),
              "1분 T2/A2/S2/P1/D1/SD1 · 3분 T3/A3/S3/P2/D1/SD1 · 5분 T4/A4/S4/P2/D2/SD2");
    // The page-API requests are 0 and 120 s old, so even the widest of these three windows holds
    // just the newer one.
    const auto api = fixture.meter.search_api_recent_counts();
    EXPECT_EQ(api.at(30), 1);
    EXPECT_EQ(api.at(60), 1);
    EXPECT_EQ(api.at(90), 1);
    // This makes the newest stamp 700 s old, beyond even the 600 s window asked for next. The
    // windows fall to zero while the running counters keep their totals.
    fixture.clock.advance(700);
    counts = fixture.meter.rolling_request_counts({600});
    EXPECT_EQ(counts[600]["total"], 0);
    EXPECT_EQ(fixture.meter.snapshot()["total"], 4);  // counters are never reset
    // An unknown metric name reads as zero instead of failing, so a misspelt name shows up only as
    // a count that never rises.
    EXPECT_EQ(fixture.meter.count_in_window("no_such_metric", 60), 0);
}

// An empty map still produces all three windows, each missing entry being written as 0.
TEST(MeterCounting, RollingCountTextOfNothingIsAllZeros) {
    EXPECT_EQ(format_rolling_counts({}),
              "1분 T0/A0/S0/P0/D0/SD0 · 3분 T0/A0/S0/P0/D0/SD0 · 5분 T0/A0/S0/P0/D0/SD0");
}

// The result has the same seven keys whatever the inputs hold, and a key missing on either side
// counts as 0: active gives 4 - 0 = 4 and search gives 0. The event number is left out because it
// marks a position in the log and not an amount of traffic.
TEST(MeterCounting, DeltaCoversTheSevenTrafficCounters) {
    const TrafficSnapshot before = {{"total", 3}, {"document", 1}, {"event_seq", 5}};
    const TrafficSnapshot after = {{"total", 10}, {"active", 4}, {"document", 2}, {"event_seq", 9}};
    const TrafficSnapshot expected = {{"total", 7},          {"active", 4},     {"search", 0},
                                      {"search_active", 0},  {"search_api", 0}, {"document", 1},
                                      {"search_document", 0}};
    EXPECT_EQ(NaverRequestMeter::delta(before, after), expected);
}

TEST(MeterCounting, WithoutAMeterEverythingReadsAsNothing) {
    PaceContext run;
    const TrafficSnapshot zeros = traffic_snapshot(run);
    // The seven traffic counters plus search_response_active and event_seq. The keys are present
    // even without a meter, so callers can read them with at().
    EXPECT_EQ(zeros.size(), 9u);
    for (const auto& [key, value] : zeros) {
        EXPECT_EQ(value, 0) << key;
    }
    EXPECT_FALSE(search_api_418_since(run, 0).has_value());
    EXPECT_FALSE(search_api_page_since(run, 0, 2).has_value());
}

// A document's stamp is the moment its answer proves it reached the site, not the earlier moment the
// browser announced it: the sliding limit then errs on the safe side of the site's own clock.
TEST(MeterCounting, ASearchDocumentIsStampedWhenItsAnswerArrives) {
    PacingFixture fixture;
    MeterRequest first = navigation(SEARCH + "/search/all?query=a&pagingIndex=1&pagingSize=80");
    // The request id, together with the tab, is what later ties an answer to this request's stamp.
    first.request_id = "req-1";
    fixture.meter.on_request(first);
    const double announced = fixture.clock.monotonic();
    fixture.clock.advance(0.4);
    MeterRequest second = navigation(SEARCH + "/search/all?query=b&pagingIndex=1&pagingSize=80");
    second.request_id = "req-2";
    fixture.meter.on_request(second);
    fixture.clock.advance(0.3);
    int heard = 0;
    // Set only after both requests were reported, so the one call expected below can come only
    // from the moved stamp.
    fixture.meter.set_stamp_listener([&heard]() { ++heard; });
    // The first document's answer comes 0.7 s after it was announced.
    fixture.meter.on_response(
        {SEARCH + "/search/all?query=a&pagingIndex=1&pagingSize=80", "Document", 200, "req-1", "tab-1"});
    // The stamps come back in rising order. Moving the first document from +0 to +0.7 s carries it
    // past the second at +0.4 s, so the two change places; a window calculation that takes the
    // oldest first relies on this.
    const std::vector<double> stamps = fixture.meter.stamps_within("search_document", 60.0);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_DOUBLE_EQ(stamps[0], announced + 0.4);  // the second, still as announced
    EXPECT_DOUBLE_EQ(stamps[1], announced + 0.7);  // the first, moved to its answer
    EXPECT_EQ(heard, 1);
    // Moving a stamp changes when the document counts, not how often: the total stays at two.
    EXPECT_EQ(fixture.meter.snapshot().at("search_document"), 2);
    // Another tab's answer with the same request id, or a second answer, moves nothing.
    fixture.clock.advance(1.0);
    // The id matches the second document but the tab does not. Matching by id alone would move
    // that stamp from +0.4 to +1.7 s.
    fixture.meter.on_response(
        {SEARCH + "/search/all?query=b&pagingIndex=1&pagingSize=80", "Document", 200, "req-2", "tab-9"});
    fixture.meter.on_response(
        {SEARCH + "/search/all?query=a&pagingIndex=1&pagingSize=80", "Document", 200, "req-1", "tab-1"});
    EXPECT_EQ(fixture.meter.stamps_within("search_document", 60.0), stamps);
}

}  // namespace
}  // namespace tallyo::engine

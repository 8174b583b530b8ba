// The search-API answers the meter captures: the conversion of a body into candidate records, the
// background body reads it owns, and finding the page an action caused.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "engine/pacing/meter_access.h"
#include "engine/pacing/request_meter.h"
#include "pacing_test_support.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using test::PacingFixture;

// The one host and path whose answers the meter turns into captured pages; the cases append a
// query string or swap in another address to step outside it.
const std::string API = "https://search.shopping.naver.com/api/search/all";

// A QCoro task starts running as soon as it is called, so this one is already finished when the
// meter receives it. The capture then completes inside on_response, and tests can look at
// captured_pages without running an event loop.
QCoro::Task<json> ready_body(json body) {
    co_return body;
}

QCoro::Task<json> missing_body() {
    throw std::runtime_error("No resource with given identifier found");
    // Never reached, but a co_return is what makes this function a coroutine. Without it the throw
    // would leave the call itself instead of being stored in the task and raised where the task is
    // awaited.
    co_return json{};
}

// Takes the body by value because the coroutine frame must own it across the sleep. The sleep is a
// real Qt timer, so the task only finishes while an event loop runs.
QCoro::Task<json> late_body(json body, int milliseconds) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds));
    co_return body;
}

// The reader holds its own copy of the body, so it stays usable after the caller's json is gone,
// and each call starts a fresh task.
ResponseBodyReader body_of(json body) {
    return [body] { return ready_body(body); };
}

ResponseBodyReader failing_body() {
    return [] { return missing_body(); };
}

// The lambda is an ordinary function that hands copies to late_body. Were it a coroutine itself,
// its captures would dangle if the reader were destroyed during the sleep.
ResponseBodyReader delayed_body(json body, int milliseconds) {
    return [body, milliseconds] { return late_body(body, milliseconds); };
}

// Wraps the products in the nesting the converter expects. An empty vector becomes an empty JSON
// array, which is still a product list, not a missing one.
json answer(std::vector<json> products) {
    return json{{"shoppingResult", {{"products", products}}}};
}

struct ConversionCase {
    const char* name;
    json product;
    CandidateRecord expected;
};

// The title is copied into the title field before it is moved into text; the other order would
// copy from a moved-from string. Fields not set here keep their defaults, so the equality check
// also covers them.
CandidateRecord record(std::string href, std::string title, std::string identity, bool is_ad) {
    CandidateRecord result;
    result.href = std::move(href);
    result.title = title;
    result.text = std::move(title);
    result.page_identity = std::move(identity);
    result.is_ad = is_ad;
    return result;
}

// A product with a usable id gets the identity "ids:id:<first id>|t:<title key>", any other gets
// "txt:<title key>|". The key is lower-cased with its blanks collapsed, while the shown title is
// only trimmed. The cases accept ids of 6 and 7 digits, but pass over 5 digits, 16 digits, a
// float, a boolean and text with a letter in it. The ftp link is passed over for the https one.
TEST(MeterCapture, ProductsBecomeCandidateRecords) {
    // 120 letters against a key limit of 100: the record keeps all 120 in its title, and only the
    // identity is shortened.
    const std::string long_title(120, 'A');
    const std::vector<ConversionCase> cases = {
        {"id, link and title",
         json{{"nvMid", "82736451234"},
              {"adId", nullptr},
              {"productTitle", "  Wireless   Mouse  "},
              {"productUrl", "ftp://mirror/1"},
              {"mallProductUrl", "https://smartstore.naver.com/shop/products/1"}},
         record("https://smartstore.naver.com/shop/products/1", "Wireless   Mouse",
                "ids:id:82736451234|t:wireless mouse", false)},
        {"numbers and lists",
         json{{"mid", 12345},
              {"productId", json::array({0, "1234567", 987654321})},
              {"title", "B"},
              {"url", "http://x/b"}},
         record("http://x/b", "B", "ids:id:1234567|t:b", false)},
        {"no usable id",
         json{{"nvMid", "1234567890123456"},
              {"mid", false},
              {"productNo", 12345678.0},
              {"itemId", "12a4567"},
              {"name", "Name  Only"},
              {"adId", "ad-1"}},
         record("", "Name  Only", "txt:name only|", true)},
        {"empty product title falls back", json{{"productTitle", ""}, {"title", " T2 "}, {"adId", 5}},
         record("", "T2", "txt:t2|", true)},
        {"title key is cut to 100 characters", json{{"title", long_title}, {"catalogId", 111111}},
         record("", long_title, "ids:id:111111|t:" + std::string(100, 'a'), false)},
        {"Korean title", json{{"title", "무선 마우스"}, {"channelProductNo", "5555555"}},
         record("", "무선 마우스", "ids:id:5555555|t:무선 마우스", false)},
    };
    for (const ConversionCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(detail::search_api_candidate(entry.product), entry.expected);
    }
}

// Null, an empty string, false and numeric zero all read as no advertisement, but the string "0"
// is not empty and therefore counts as set.
TEST(MeterCapture, AdvertisementFlagNeedsASetAdId) {
    const std::vector<std::pair<json, bool>> cases = {
        {json::object(), false},     {json{{"adId", nullptr}}, false}, {json{{"adId", ""}}, false},
        {json{{"adId", 0}}, false},  {json{{"adId", false}}, false},   {json{{"adId", 0.0}}, false},
        {json{{"adId", "0"}}, true}, {json{{"adId", 77}}, true},       {json{{"adId", true}}, true},
    };
    for (const auto& [product, expected] : cases) {
        SCOPED_TRACE(product.dump());
        EXPECT_EQ(detail::search_api_candidate(product).is_ad, expected);
    }
}

// A json object keeps its keys sorted by name, which would put channelProductId first. The
// expected result puts it last, so the order has to come from the converter's own key list. The
// padded mid is trimmed to 1234567, found equal to nvMid and dropped; true and null inside the
// list are skipped.
TEST(MeterCapture, ProductIdsAreTakenOnceInKeyOrder) {
    const json product = {{"channelProductId", "3333333"},
                          {"nvMid", "1234567"},
                          {"mid", " 1234567 "},
                          {"productId", json::array({"7654321", true, nullptr})},
                          {"itemNo", 123456789012345}};
    EXPECT_EQ(detail::search_api_product_ids(product),
              (std::vector<std::string>{"1234567", "7654321", "123456789012345", "3333333"}));
}

TEST(MeterCapture, OnlyAnAnswerWithAProductListConverts) {
    EXPECT_FALSE(detail::search_api_product_candidates(json::array()).has_value());
    EXPECT_FALSE(detail::search_api_product_candidates(json{{"products", json::array()}}).has_value());
    EXPECT_FALSE(
        detail::search_api_product_candidates(json{{"shoppingResult", {{"products", "none"}}}}).has_value());
    // An empty list is a real answer with zero products and must stay distinct from no value,
    // which means the body was not a product answer at all.
    const auto empty = detail::search_api_product_candidates(answer({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->raw_count, 0);
    const auto mixed = detail::search_api_product_candidates(
        answer({json{{"title", "a"}}, "junk", 5, json{{"title", "b"}}}));
    ASSERT_TRUE(mixed.has_value());
    // The raw count covers all four list items, while only the two objects become candidates, in
    // their original order. The string and the number are skipped without spoiling the rest.
    EXPECT_EQ(mixed->raw_count, 4);
    ASSERT_EQ(mixed->candidates.size(), 2u);
    EXPECT_EQ(mixed->candidates[1].title, "b");
}

TEST(MeterCapture, SuccessfulAnswerIsCapturedWithItsUrlValues) {
    PacingFixture fixture;
    // This request takes event number 1, so the answer below is number 2, and the captured page
    // carries the number of its answer.
    fixture.meter.on_request({API + "?pagingIndex=3", "fetch", "tab-1", false, true});
    fixture.clock.advance(0.5);
    const json body = answer({json{{"title", "ad"}, {"adId", "x"}, {"nvMid", "1111111"}},
                              json{{"title", "one"}, {"nvMid", "2222222"}}, json{{"title", "two"}}});
    fixture.meter.on_response(
        {API + "?query=%EB%AC%B4%EC%84%A0+%EB%A7%88%EC%9A%B0%EC%8A%A4&pagingIndex=3&pagingSize=40", "Fetch",
         200},
        body_of(body));
    ASSERT_EQ(fixture.meter.captured_pages().size(), 1u);
    const CapturedSearchApiPage& page = fixture.meter.captured_pages().front();
    EXPECT_EQ(page.seq, 2);
    EXPECT_EQ(page.paging_index, 3);
    EXPECT_EQ(page.paging_size, 40);
    EXPECT_EQ(page.query, "무선 마우스");
    EXPECT_EQ(page.raw_count, 3);
    // Three products less the one with a set adId. Advertisements stay in candidates and only the
    // organic count leaves them out.
    EXPECT_EQ(page.organic_count, 2);
    ASSERT_EQ(page.candidates.size(), 3u);
    EXPECT_TRUE(page.candidates[0].is_ad);
    EXPECT_EQ(page.candidates[1].page_identity, "ids:id:2222222|t:one");
    // The clock moved 0.5 s after the request, so this holds only if the page is stamped when its
    // answer is captured.
    EXPECT_DOUBLE_EQ(page.captured_at, fixture.clock.monotonic());
}

struct NoCaptureCase {
    const char* name;
    MeterResponse response;
    ResponseBodyReader body;
};

// Rejected responses come with a perfectly good body, so only the status, path, host or type can
// be what stops them. The first two cases do start a read and must still leave nothing in flight
// when it throws or yields no product list.
TEST(MeterCapture, NothingIsCapturedFromFailedOrForeignAnswers) {
    const json good = answer({json{{"title", "a"}}});
    const std::vector<NoCaptureCase> cases = {
        {"body gone", {API + "?pagingIndex=2", "xhr", 200}, failing_body()},
        {"body without products",
         {API + "?pagingIndex=2", "xhr", 200},
         body_of(json{{"shoppingResult", json::object()}})},
        {"HTTP 418", {API + "?pagingIndex=2", "xhr", 418}, body_of(good)},
        {"other path", {"https://search.shopping.naver.com/api/search/other", "xhr", 200}, body_of(good)},
        {"other host", {"https://shopping.naver.com/api/search/all", "xhr", 200}, body_of(good)},
        {"a script, not an active type", {API + "?pagingIndex=2", "script", 200}, body_of(good)},
    };
    for (const NoCaptureCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        fixture.meter.on_response(entry.response, entry.body);
        EXPECT_TRUE(fixture.meter.captured_pages().empty());
        EXPECT_EQ(fixture.meter.captures_in_flight(), 0u);
    }
}

// The 41st to 45th captures each push out the oldest page, leaving 6 to 45 with the newest at the
// back. Pages with an empty product list are kept like others.
TEST(MeterCapture, KeepsTheNewestFortyPages) {
    PacingFixture fixture;
    for (int page = 1; page <= 45; ++page) {
        fixture.meter.on_response({API + "?pagingIndex=" + std::to_string(page), "xhr", 200},
                                  body_of(answer({})));
    }
    ASSERT_EQ(fixture.meter.captured_pages().size(), 40u);
    EXPECT_EQ(fixture.meter.captured_pages().front().paging_index, 6);
    EXPECT_EQ(fixture.meter.captured_pages().back().paging_index, 45);
}

// The floor is exclusive: a page matches only if its number is greater. An empty keyword accepts
// any query.
struct LookupCase {
    const char* name;
    long long floor;
    int page;
    const char* keyword;
    std::optional<long long> expected_seq;
};

// Only responses are reported here, so the captures are numbered 1 to 4 without gaps. For page 2
// and "mouse" from floor 0, number 4 fails on its keyword and number 3 wins because it names no
// query, ahead of the older exact match 1. Raising the floor to 3 leaves only the keyboard page,
// hence no result.
TEST(MeterCapture, PageSinceTakesTheNewestMatchingPageAfterTheFloor) {
    PacingFixture fixture;
    const auto capture = [&](int page, const std::string& query) {
        fixture.meter.on_response({API + "?pagingIndex=" + std::to_string(page) + query, "xhr", 200},
                                  body_of(answer({})));
    };
    capture(2, "&query=mouse");     // seq 1
    capture(3, "&query=mouse");     // seq 2
    capture(2, "");                 // seq 3
    capture(2, "&query=keyboard");  // seq 4
    const std::vector<LookupCase> cases = {
        {"any keyword", 0, 2, "", 4},
        {"a page without a query matches any keyword", 0, 2, "mouse", 3},
        {"only pages after the floor", 3, 2, "mouse", std::nullopt},
        {"keyword is trimmed", 0, 2, " keyboard ", 4},
        {"other page", 0, 3, "mouse", 2},
        {"floor excludes the page itself", 2, 3, "", std::nullopt},
        {"no such page", 0, 5, "", std::nullopt},
    };
    PaceContext run;
    for (const LookupCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto page = fixture.meter.search_api_page_since(entry.floor, entry.page, entry.keyword);
        EXPECT_EQ(page ? std::optional<long long>(page->seq) : std::nullopt, entry.expected_seq);
    }
}

TEST(MeterCapture, WaitForCachedPageSeesABodyThatArrivesLater) {
    PaceContext run;
    run.request_meter =
        std::make_unique<NaverRequestMeter>(test::TEST_SEARCH_HOST, std::vector<std::string>{"naver.com"});
    // Read before the response is reported, so that the response's number lies above it and the
    // later page can match.
    const long long floor = traffic_snapshot(run)["event_seq"];
    run.request_meter->on_response({API + "?pagingIndex=2&query=mouse", "xhr", 200},
                                   delayed_body(answer({json{{"title", "late"}}}), 60));
    // No event loop has run yet, so the 60 ms body must still be pending and the plain lookup must
    // find nothing.
    EXPECT_EQ(run.request_meter->captures_in_flight(), 1u);
    EXPECT_FALSE(search_api_page_since(run, floor, 2, "mouse").has_value());
    std::optional<CapturedSearchApiPage> page;
    std::optional<CapturedSearchApiPage> missing;
    test::run_coro([&]() -> QCoro::Task<> {
        page = co_await wait_for_cached_search_api_page(&run, floor, 2, "mouse");
        // Nothing for page 3 ever comes, so this wait can only end through its 0.1 s limit, and it
        // must then return empty.
        missing = co_await wait_for_cached_search_api_page(&run, floor, 3, "mouse", 0.1);
    });
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->candidates.at(0).title, "late");
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(run.request_meter->captures_in_flight(), 0u);
}

TEST(MeterCapture, MeterCanEndWhileABodyIsOnItsWay) {
    auto meter =
        std::make_unique<NaverRequestMeter>(test::TEST_SEARCH_HOST, std::vector<std::string>{"naver.com"});
    meter->on_response({API + "?pagingIndex=2", "xhr", 200}, delayed_body(answer({}), 20));
    // The read is still asleep here. Its continuation runs after the meter is destroyed, so it
    // must not reach the meter through a plain pointer.
    meter.reset();
    // Sleeping 60 ms keeps the event loop running past the body's 20 ms, so the late continuation
    // does run within this test.
    test::run_coro([]() -> QCoro::Task<> { co_await QCoro::sleepFor(std::chrono::milliseconds(60)); });
    SUCCEED();  // the late capture found the meter gone and touched nothing
}

}  // namespace
}  // namespace tallyo::engine

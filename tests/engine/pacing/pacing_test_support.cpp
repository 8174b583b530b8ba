/*
 * Feeds the fixture's request meter with made-up browser traffic. Each helper reports one request
 * at the current fake time and only then advances the clock, so `spacing` is the gap before
 * whatever comes next.
 */
#include "pacing_test_support.h"

#include <algorithm>

#include <fmt/format.h>

namespace tallyo::test {

void PacingFixture::search_document(int serial, double spacing) {
    meter.on_request({fmt::format("https://{}/search/all?query=item{}&pagingIndex=1&pagingSize=80",
                                  TEST_SEARCH_HOST, serial),
                      "Document", "tab-1", true, true});
    clock.advance(spacing);
}

// The query is fixed, so two calls with the same `page` report the same address.
void PacingFixture::search_api_request(int page, double spacing) {
    meter.on_request({fmt::format("https://{}/api/search/all?query=item&pagingIndex={}&pagingSize=40",
                                  TEST_SEARCH_HOST, page),
                      "XHR", "tab-1", false, true});
    clock.advance(spacing);
}

}  // namespace tallyo::test

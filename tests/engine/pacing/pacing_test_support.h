// Shared pieces of the pacing tests: a fake clock installed for the test, a meter on the default
// search host, and feeding it search documents and search-API requests at chosen times.
#pragma once

#include <functional>
#include <string>

#include <QTemporaryDir>

#include "engine/pacing/request_meter.h"
#include "engine/rank_engine/clock.h"
#include "support/fake_clock.h"

namespace tallyo::test {

inline constexpr const char* TEST_SEARCH_HOST = "search.shopping.naver.com";

// The clock, seeded draws and a fresh meter for one test.
struct PacingFixture {
    FakeClock clock;
    ScriptedRandom random;
    engine::ScopedClockOverride override_clock{clock, &random};
    engine::NaverRequestMeter meter{TEST_SEARCH_HOST, {"naver.com", "naver.net"}};
    QTemporaryDir folder;

    std::string state_file() const { return folder.filePath("restriction_state.json").toStdString(); }
    // One search-results navigation (distinct per `serial`), then the clock moves `spacing` on.
    void search_document(int serial, double spacing = 0.0);
    // One page-API request, then the clock moves `spacing` on.
    void search_api_request(int page = 2, double spacing = 0.0);
};

}  // namespace tallyo::test

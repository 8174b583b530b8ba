// The basic row search in a real Chromium: a page that cannot be read is not an empty page.
#include "engine/search/basic_row_search.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cdp/errors.h"
#include "engine/pacing/pace_context.h"
#include "engine/rank_engine/settings.h"
#include "support/browser_test.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

class BasicRowSearchTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        saved_ = settings();
        settings().SEARCH_ORIGIN = server().url("").toStdString();
    }
    void TearDown() override {
        BrowserTest::TearDown();
        settings() = saved_;
    }

    EngineSettings saved_;
    PaceContext pace_;
};

// The results document replaces itself every few milliseconds, so the card readers keep losing
// the document they read. That must reach the caller (which recovers and retries), not be stored
// as a final "조회 불완전 (0개)" for a product that was never looked at.
TEST_F(BasicRowSearchTest, ADocumentThatKeepsReplacingItselfIsNoEmptyPage) {
    server().add_page("/search/all",
                      "<!doctype html><title>results</title><p>loading</p>"
                      "<script>setTimeout(() => location.replace(location.href), 15);</script>");
    // The readiness poll finds nothing on such a page; let its 15 s pass in a few looks.
    test::FakeClock clock;
    clock.on_sleep = [&clock] { clock.advance(1.0); };
    ScopedClockOverride use_clock(clock);
    InputRow row;
    row.row_number = 2;
    row.keyword = "접이식 의자";
    row.mid = "88600000001";
    std::optional<Result> result;
    std::optional<std::string> failure;
    run_coro([&]() -> QCoro::Task<> {
        try {
            result = co_await search_row(page_, row, &pace_);
        } catch (const cdp::Error& error) {
            failure = error.what();
        }
    });
    EXPECT_FALSE(result.has_value()) << "stored as: " << (result ? result->status : std::string());
    EXPECT_TRUE(failure.has_value());
    EXPECT_NE(failure.value_or("").find("Page.call_resident"), std::string::npos) << failure.value_or("");
}

}  // namespace
}  // namespace tallyo::engine

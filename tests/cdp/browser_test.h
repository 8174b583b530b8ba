// A GoogleTest fixture for tests against a real headless Chromium: one browser and one fixture
// server per test program, a fresh tab per test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cdp/page.h"
#include "support/chromium.h"
#include "support/fixture_server.h"

namespace tallyo::cdp::test {

class BrowserTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The shared browser's client.
    static std::shared_ptr<Browser> browser();
    // The shared fixture server (tests/fixtures/pages/, plus routes a test adds).
    static tallyo::test::FixtureServer& server();
    // The address of a fixture under tests/fixtures/pages/cdp/.
    static QString fixture_url(const QString& name);

    // This test's own tab.
    std::shared_ptr<Page> page_;

  private:
    static std::unique_ptr<tallyo::test::Chromium> chromium_;
    static std::unique_ptr<tallyo::test::FixtureServer> server_;
    static std::string launch_error_;
};

}  // namespace tallyo::cdp::test

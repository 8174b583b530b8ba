// The GoogleTest fixture for tests against a real headless Chromium: one browser and one fixture
// server per test program, a fresh tab per test. Every browser suite derives from it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cdp/page.h"
#include "support/chromium.h"
#include "support/fixture_server.h"

namespace tallyo::test {

class BrowserTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The shared browser's client.
    static std::shared_ptr<cdp::Browser> browser();
    // The shared fixture server (tests/fixtures/pages/, plus routes a test adds).
    static FixtureServer& server();
    // The address of a fixture under tests/fixtures/pages/cdp/.
    static QString fixture_url(const QString& name);

    // This test's own tab.
    std::shared_ptr<cdp::Page> page_;

  private:
    static std::unique_ptr<Chromium> chromium_;
    static std::unique_ptr<FixtureServer> server_;
    static std::string launch_error_;
};

}  // namespace tallyo::test

// A GoogleTest fixture for results-page tests in a real headless Chromium: one browser and one
// fixture server (tests/fixtures/pages/) per test program, a fresh tab per test.
#pragma once

#include <memory>
#include <string>

#include <QString>
#include <gtest/gtest.h>

#include "cdp/page.h"
#include "support/chromium.h"
#include "support/fixture_server.h"

namespace tallyo::engine::test {

class PageBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The fixture server.
    static tallyo::test::FixtureServer& server();
    // The address of a file under tests/fixtures/pages/.
    static std::string fixture_url(const QString& name);
    // Opens one more tab in the shared browser (closed by the test or with the browser).
    static std::shared_ptr<cdp::Page> open_tab();

    // This test's own tab.
    std::shared_ptr<cdp::Page> page_;

private:
    static std::unique_ptr<tallyo::test::Chromium> chromium_;
    static std::unique_ptr<tallyo::test::FixtureServer> server_;
    static std::string launch_error_;
};

}  // namespace tallyo::engine::test

/*
 * Starts a fixture server and a Chromium before a suite's first test and drops both after its
 * last. Between them, each test gets a new tab in the shared browser and closes it at its end.
 * Browser calls are coroutines, run to completion through run_coro so that the GoogleTest hooks
 * stay synchronous.
 */
#include "page_browser_test.h"

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "support/coro_test.h"

namespace tallyo::engine::test {

std::unique_ptr<tallyo::test::Chromium> PageBrowserTest::chromium_;
std::unique_ptr<tallyo::test::FixtureServer> PageBrowserTest::server_;
std::string PageBrowserTest::launch_error_;

void PageBrowserTest::SetUpTestSuite() {
    if (!server_) {
        server_ = std::make_unique<tallyo::test::FixtureServer>();
    }
    if (!chromium_) {
        tallyo::test::run_coro([]() -> QCoro::Task<> {
            try {
                chromium_ = co_await tallyo::test::Chromium::launch();
            } catch (const std::exception& error) {
                // The text is kept for SetUp, which fails each test with this reason while there
                // is no browser.
                launch_error_ = error.what();
            }
        });
    }
}

void PageBrowserTest::TearDownTestSuite() {
    chromium_.reset();
    server_.reset();
}

void PageBrowserTest::SetUp() {
    ASSERT_NE(chromium_, nullptr) << "Chromium did not start: " << launch_error_;
    page_ = open_tab();
    ASSERT_NE(page_, nullptr);
}

void PageBrowserTest::TearDown() {
    if (page_ != nullptr && !page_->is_closed()) {
        auto page = page_;
        tallyo::test::run_coro([page]() -> QCoro::Task<> { co_await page->close(); });
    }
    page_.reset();
}

tallyo::test::FixtureServer& PageBrowserTest::server() { return *server_; }

std::string PageBrowserTest::fixture_url(const QString& name) {
    return server_->url(QStringLiteral("/") + name).toStdString();
}

std::shared_ptr<cdp::Page> PageBrowserTest::open_tab() {
    std::shared_ptr<cdp::Page> page;
    // The browser outlives single tests, so a connection lost in one is restored before the next
    // tab is opened.
    if (!chromium_->browser()->is_connected()) {
        tallyo::test::run_coro([]() -> QCoro::Task<> { co_await chromium_->connect(); });
    }
    tallyo::test::run_coro([&page]() -> QCoro::Task<> {
        page = co_await chromium_->browser()->default_context()->new_page();
    });
    return page;
}

}  // namespace tallyo::engine::test

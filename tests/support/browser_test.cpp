#include "support/browser_test.h"

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "support/coro_test.h"

namespace tallyo::test {

std::unique_ptr<Chromium> BrowserTest::chromium_;
std::unique_ptr<FixtureServer> BrowserTest::server_;
std::string BrowserTest::launch_error_;

void BrowserTest::SetUpTestSuite() {
    // Nothing may fail here: GoogleTest would report the suite's tests as skipped, not failed.
    // A failure is remembered and fails every test in SetUp instead.
    try {
        server_ = std::make_unique<FixtureServer>();
    } catch (const std::exception& error) {
        launch_error_ = error.what();
        return;
    }
    run_coro([]() -> QCoro::Task<> {
        try {
            chromium_ = co_await Chromium::launch();
        } catch (const std::exception& error) {
            launch_error_ = error.what();
        }
    });
}

void BrowserTest::TearDownTestSuite() {
    chromium_.reset();
    server_.reset();
}

void BrowserTest::SetUp() {
    ASSERT_TRUE(server_ != nullptr && chromium_ != nullptr) << "no browser for the test: " << launch_error_;
    ASSERT_NE(chromium_->browser(), nullptr);
    if (!chromium_->browser()->is_connected()) {
        // A test that broke the connection on purpose leaves a fresh one for the next.
        run_coro([]() -> QCoro::Task<> { co_await chromium_->connect(); });
    }
    run_coro(
        [this]() -> QCoro::Task<> { page_ = co_await chromium_->browser()->default_context()->new_page(); });
    ASSERT_NE(page_, nullptr);
}

void BrowserTest::TearDown() {
    if (page_ != nullptr && !page_->is_closed()) {
        auto page = page_;
        run_coro([page]() -> QCoro::Task<> { co_await page->close(); });
    }
    page_.reset();
}

std::shared_ptr<cdp::Browser> BrowserTest::browser() {
    return chromium_->browser();
}

FixtureServer& BrowserTest::server() {
    return *server_;
}

QString BrowserTest::fixture_url(const QString& name) {
    return server_->url(QStringLiteral("/cdp/") + name);
}

}  // namespace tallyo::test

// The restriction capture in a real Chromium: both files, and no failure reaching the caller.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/page/debug_capture.h"
#include "engine/rank_engine/settings.h"
#include "support/browser_test.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"

namespace tallyo::engine {
namespace {

using tallyo::test::run_coro;

// Both tests redirect the process-wide DEBUG_DIR into a temporary folder of their own; the old
// value goes back in TearDown so that later tests do not write there.
class DebugCaptureTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        ASSERT_TRUE(folder_.isValid());
        saved_ = settings().DEBUG_DIR;
    }
    void TearDown() override {
        BrowserTest::TearDown();
        settings().DEBUG_DIR = saved_;
    }

    std::filesystem::path root() const { return std::filesystem::path(folder_.path().toStdString()); }

    // Removes the folder and whatever was captured in it when the fixture is destroyed, which is
    // after TearDown.
    QTemporaryDir folder_;
    std::filesystem::path saved_;
};

TEST_F(DebugCaptureTest, WritesScreenshotAndHtmlSharingOneStem) {
    settings().DEBUG_DIR = root() / "debug";  // created on demand
    test::FakeClock clock;
    ScopedClockOverride use_clock(clock);
    // The stem ends in a time stamp, so it is worked out under the same clock override that
    // save_debug runs under; with the real clock the two names could differ by a second.
    const std::string stem = debug_capture_stem("무선 마우스", "restricted_p1", clock.wall_time());
    run_coro([this]() -> QCoro::Task<> {
        const std::string url = server().url(QStringLiteral("/cards_ads.html")).toStdString();
        co_await page_->goto_url(url);
        co_await save_debug(page_, "무선 마우스", "restricted_p1");
    });
    const std::filesystem::path png = settings().DEBUG_DIR / (stem + ".png");
    const std::filesystem::path html = settings().DEBUG_DIR / (stem + ".html");
    ASSERT_TRUE(std::filesystem::exists(png)) << png;
    ASSERT_TRUE(std::filesystem::exists(html)) << html;
    std::ifstream png_file(png, std::ios::binary);
    // A PNG file starts with one non-text byte and then the letters PNG, hence the offset of 1
    // below. The zero fill makes a short read fail the comparison instead of comparing garbage.
    char signature[4] = {};
    png_file.read(signature, 4);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
    std::stringstream content;
    content << std::ifstream(html).rdbuf();
    EXPECT_NE(content.str().find("무선광고상품"), std::string::npos);
}

TEST_F(DebugCaptureTest, NeverFailsTheCaller) {
    // A folder whose parent is missing cannot be made; a closed tab cannot be captured.
    settings().DEBUG_DIR = root() / "missing" / "debug";
    run_coro([this]() -> QCoro::Task<> {
        co_await save_debug(page_, "키워드", "restricted_p1");
        // The folder exists this time, so the closed tab is the only obstacle left.
        settings().DEBUG_DIR = root();
        co_await page_->close();
        co_await save_debug(page_, "키워드", "restricted_p1");
    });
    // Creating the folder recursively would have made "missing" too.
    EXPECT_FALSE(std::filesystem::exists(root() / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

}  // namespace
}  // namespace tallyo::engine

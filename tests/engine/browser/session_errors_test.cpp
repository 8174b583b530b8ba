#include "engine/browser/session_errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/browser/browser_session.h"

namespace tallyo::engine {
namespace {

TEST(SessionErrors, MarkersInAnyLetterCaseMeanALostSession) {
    const std::pair<const char*, bool> cases[] = {
        {"Browser Disconnected", true},
        {"BROWSER DISCONNECTED while reading", true},
        {"page.goto: browser disconnected", true},
        {"Target page, context or browser has been closed", true},
        {"Connection closed: Browser has been closed", true},
        {"Runtime.evaluate: Target closed", true},
        {"Page.navigate: Target Closed (tab went away)", true},
        {"connection CLOSED", true},
        {"Page closed", true},
        {"탭 오류: page closed", true},
        {"Page.navigate: Timeout 30000ms exceeded waiting for DOMContentLoaded", false},
        {"navigation timed out", false},
        {"net::ERR_CONNECTION_REFUSED", false},
        {"Runtime.evaluate: Cannot find context with specified id", false},
        {"browser closing soon", false},
        {"target is closing", false},
        {"", false},
    };
    for (const auto& [text, lost] : cases) {
        EXPECT_EQ(is_browser_session_error(std::string_view(text)), lost) << text;
        EXPECT_EQ(is_browser_session_error(std::runtime_error(text)), lost) << text;
    }
}

TEST(SessionErrors, FailingToReconnectIsNeverASessionLoss) {
    const BrowserConnectError error("크롬 연결 실패: Connection closed: Browser has been closed");
    EXPECT_FALSE(is_browser_session_error(error));
}

}  // namespace
}  // namespace tallyo::engine

/*
 * Checks how errors raised during browser work are sorted into those that mean the tab or
 * connection is gone and those that do not. A table of client errors goes through
 * is_browser_session_error and browser_error_type, and a second test passes in error types from
 * elsewhere. Several texts mention a closure while the expected result is false, so a classifier
 * that read messages would fail here.
 */
#include "engine/browser/session_errors.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cdp/errors.h"
#include "engine/browser/browser_session.h"

namespace tallyo::engine {
namespace {

// The kind decides, never the text: a message that merely mentions a closed target is no loss.
TEST(SessionErrors, OnlyAClosedTabOrConnectionIsASessionLoss) {
    struct Case {
        const char* name;
        std::shared_ptr<std::exception> error;
        bool lost;
        // The expected name can differ from the C++ class: a plain cdp::Error of kind
        // target_closed is reported as ConnectionClosedError.
        const char* type;
    };
    const Case cases[] = {
        {"closed tab",
         std::make_shared<cdp::ConnectionClosedError>(
             cdp::ConnectionClosedError::target_closed("Runtime.evaluate")),
         true, "ConnectionClosedError"},
        {"closed tab by kind",
         std::make_shared<cdp::Error>("gone", "Page.navigate", cdp::ErrorKind::target_closed), true,
         "ConnectionClosedError"},
        {"lost connection",
         std::make_shared<cdp::Error>("socket", "Runtime.evaluate", cdp::ErrorKind::browser_closed), true,
         "ConnectionClosedError"},
        {"time-out naming a closed target",
         std::make_shared<cdp::TimeoutError>("Target closed? no answer in 30000ms", "Page.navigate"), false,
         "TimeoutError"},
        {"page script failure",
         std::make_shared<cdp::EvaluationError>("Connection closed", "Runtime.evaluate"), false,
         "EvaluationError"},
        {"protocol refusal", std::make_shared<cdp::Error>("Browser has been closed", "Target.createTarget"),
         false, "Error"},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(is_browser_session_error(*item.error), item.lost) << item.name;
        // The table holds std::exception pointers but browser_error_type is given a cdp::Error.
        // The assertion ends the test before a failed cast could be dereferenced.
        const auto* client_error = dynamic_cast<const cdp::Error*>(item.error.get());
        ASSERT_NE(client_error, nullptr) << item.name;
        EXPECT_EQ(browser_error_type(*client_error), item.type) << item.name;
    }
}

TEST(SessionErrors, FailuresFromOutsideTheClientAreNeverASessionLoss) {
    EXPECT_FALSE(is_browser_session_error(
        BrowserConnectError("크롬 연결 실패: Connection closed: Browser has been closed")));
    EXPECT_FALSE(is_browser_session_error(std::runtime_error("Target closed")));
}

}  // namespace
}  // namespace tallyo::engine

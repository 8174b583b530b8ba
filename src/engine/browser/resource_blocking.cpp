/*
 * Sends the block list to a tab over a fresh DevTools session and hands that session back with a
 * line for the log. A disabled setting, a null page and a failed browser call all give a null
 * session, so the caller can go on without blocking.
 */
#include "engine/browser/resource_blocking.h"

#include "engine/browser/session_errors.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

QCoro::Task<ResourceBlocking> enable_selective_resource_blocking(std::shared_ptr<cdp::Page> page) {
    if (!settings().RESOURCE_BLOCKING_ENABLED) {
        co_return ResourceBlocking{"선택적 리소스 차단 비활성", nullptr};
    }
    std::string failure;
    try {
        if (!page) {
            // Thrown as a browser error so that a missing tab ends in the same failure note as a
            // refused command.
            throw cdp::Error("no tab to block resources in", "Network.setBlockedURLs");
        }
        std::shared_ptr<cdp::Session> session = co_await page->new_session();
        co_await session->send("Network.enable");
        nlohmann::json urls = nlohmann::json::array();
        for (std::string_view pattern : RESOURCE_BLOCK_PATTERNS) {
            urls.push_back(std::string(pattern));
        }
        nlohmann::json params{{"urls", std::move(urls)}};
        co_await session->send("Network.setBlockedURLs", std::move(params));
        ResourceBlocking applied;
        applied.note = fmt::format(
            "선택적 리소스 차단 {}패턴 적용 (외부 분석/폰트/미디어만; 네이버 자체 요청·DOM·XHR·CSS·JS 유지)",
            RESOURCE_BLOCK_PATTERNS.size());
        applied.session = std::move(session);
        co_return applied;
    } catch (const cdp::Error& error) {
        // Only cdp::Error becomes a note; another kind of exception passes on to the caller.
        failure = std::string(browser_error_type(error));
    }
    ResourceBlocking failed;
    failed.note = fmt::format("선택적 리소스 차단 적용 실패 → 기존 방식 유지 ({})", failure);
    co_return failed;
}

}  // namespace tallyo::engine

#include "engine/browser/resource_blocking.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

std::shared_ptr<cdp::Session> RESOURCE_BLOCK_CDP_SESSION;

namespace {

// The kind of a failure, for the note.
std::string error_kind(const std::exception& error) {
    if (dynamic_cast<const cdp::TimeoutError*>(&error) != nullptr) {
        return "TimeoutError";
    }
    if (dynamic_cast<const cdp::ConnectionClosedError*>(&error) != nullptr) {
        return "ConnectionClosedError";
    }
    if (dynamic_cast<const cdp::Error*>(&error) != nullptr) {
        return "ProtocolError";
    }
    return "Error";
}

}  // namespace

QCoro::Task<std::string> enable_selective_resource_blocking(std::shared_ptr<cdp::BrowserContext> context,
                                                            std::shared_ptr<cdp::Page> page) {
    (void)context;  // the list belongs to the tab; the context is named for the callers' symmetry
    if (!settings().RESOURCE_BLOCKING_ENABLED) {
        co_return "선택적 리소스 차단 비활성";
    }
    std::string failure;
    try {
        if (!page) {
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
        RESOURCE_BLOCK_CDP_SESSION = std::move(session);
        co_return fmt::format(
            "선택적 리소스 차단 {}패턴 적용 (외부 분석/폰트/미디어만; 네이버 자체 요청·DOM·XHR·CSS·JS 유지)",
            RESOURCE_BLOCK_PATTERNS.size());
    } catch (const std::exception& error) {
        failure = error_kind(error);
    }
    RESOURCE_BLOCK_CDP_SESSION.reset();
    co_return fmt::format("선택적 리소스 차단 적용 실패 → 기존 방식 유지 ({})", failure);
}

}  // namespace tallyo::engine

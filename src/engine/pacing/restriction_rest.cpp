#include "engine/pacing/restriction_rest.h"

#include <cmath>

#include <fmt/format.h>

#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "engine/browser/resource_blocking.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_context.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// The tab to go on with after the rest: the same one, or when the user closed it meanwhile the
// context's first open tab (a new one when there is none) with the blocking applied again.
QCoro::Task<std::shared_ptr<cdp::Page>> usable_tab(BrowserSession session) {
    if (session.page && !session.page->is_closed()) {
        co_return session.page;
    }
    std::shared_ptr<cdp::Page> tab = session.page;
    try {
        if (session.context) {
            std::vector<std::shared_ptr<cdp::Page>> open = co_await session.context->pages();
            if (!open.empty()) {
                tab = open.front();
            } else {
                tab = co_await session.context->new_page();
            }
            co_await enable_selective_resource_blocking(session.context, tab);
        }
    } catch (const std::exception&) {
        // The next session check rebuilds whatever is still broken.
    }
    co_return tab;
}

}  // namespace

std::string restriction_rest_text(double seconds) {
    const double minutes = seconds / 60.0;
    if (minutes == std::floor(minutes)) {
        return fmt::format("{}분", static_cast<long long>(minutes));
    }
    return fmt::format("{:.1f}분", minutes);
}

QCoro::Task<BrowserSession> wait_after_restriction(BrowserSession session, std::string reason,
                                                   RunContext& run) {
    const double rest = settings().RESTRICTION_REST_SECONDS;
    const std::string rest_text = restriction_rest_text(rest);
    log_line("");
    log_fmt("[{}] 결과 저장 → 크롬 유지 → 쿠키 유지 → {} 휴식", reason, rest_text);
    log_line("휴식 중에는 페이지 이동, 새로고침, 스크롤을 하지 않습니다.");
    if (run.rest_controller) {
        run.rest_controller->note_restriction_wait(rest);
    }
    co_await interruptible_sleep(rest);
    session.page = co_await usable_tab(session);
    log_fmt("{} 휴식 완료.", rest_text);
    co_return session;
}

}  // namespace tallyo::engine

#include "engine/pacing/restriction_rest.h"

#include <cmath>
#include <exception>
#include <vector>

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

// The context's first open tab, or a new one; null when neither can be had.
QCoro::Task<std::shared_ptr<cdp::Page>> replacement_tab(std::shared_ptr<cdp::BrowserContext> context) {
    if (!context) {
        co_return std::shared_ptr<cdp::Page>{};
    }
    const std::vector<std::shared_ptr<cdp::Page>> pages = co_await context->pages();
    for (const std::shared_ptr<cdp::Page>& candidate : pages) {
        if (candidate && !candidate->is_closed()) {
            co_return candidate;
        }
    }
    std::shared_ptr<cdp::Page> fresh = co_await context->new_page();
    co_return fresh;
}

}  // namespace

std::string restriction_rest_text(double seconds) {
    const double minutes = seconds / 60.0;
    if (std::fabs(minutes - std::round(minutes)) < 1e-9) {
        return fmt::format("{:.0f}분", minutes);
    }
    return fmt::format("{:.1f}분", minutes);
}

QCoro::Task<BrowserSession> wait_after_restriction(BrowserSession session, std::string reason, RunContext& run) {
    const double rest_seconds = settings().RESTRICTION_REST_SECONDS;
    const std::string rest_text = restriction_rest_text(rest_seconds);
    log_line("");
    log_fmt("[{}] 결과 저장 → 크롬 유지 → 쿠키 유지 → {} 휴식", reason, rest_text);
    log_line("휴식 중에는 페이지 이동, 새로고침, 스크롤을 하지 않습니다.");
    if (run.rest_controller) {
        run.rest_controller->note_restriction_wait(rest_seconds);
    }
    // The tab stays where it is: no navigation, reload or scroll while the portal cools off.
    co_await interruptible_sleep(rest_seconds);

    if (!session.page || session.page->is_closed()) {
        try {
            std::shared_ptr<cdp::Page> replacement = co_await replacement_tab(session.context);
            if (replacement) {
                session.page = replacement;
                const std::string note = co_await enable_selective_resource_blocking(session.context, replacement);
                (void)note;  // blocking reports its own failures in the note; the rest goes on either way
            }
        } catch (const std::exception&) {
            // the run loop's session check rebuilds whatever is still missing
        }
    }
    log_fmt("{} 휴식 완료.", rest_text);
    co_return session;
}

}  // namespace tallyo::engine

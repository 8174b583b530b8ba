// The rest after a burst of pages, waited on the tab's own timer.
#include <chrono>

#include "cdp/page.h"
#include "engine/pacing/pace_guards.h"

namespace tallyo::engine {

QCoro::Task<> burst_rest_after_page(std::shared_ptr<cdp::Page> page, RunContext& run, int processed_pages,
                                    int current_page) {
    const std::optional<double> rest = burst_rest_due(run, processed_pages, current_page);
    if (!rest) {
        co_return;
    }
    co_await page->wait_for_timeout(std::chrono::milliseconds(static_cast<long long>(*rest * 1000.0)));
}

}  // namespace tallyo::engine

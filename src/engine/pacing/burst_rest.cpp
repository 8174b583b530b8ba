// The rest after a burst of pages. The tab is not touched meanwhile; the rest is a rest of the
// run, so it goes through the stop-aware wait like every other one.
#include "engine/pacing/pace_guards.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {

QCoro::Task<> burst_rest_after_page(std::shared_ptr<cdp::Page> page, PaceContext& run, int processed_pages,
                                    int current_page) {
    const std::optional<double> rest = burst_rest_due(run, processed_pages, current_page);
    if (!rest) {
        co_return;
    }
    (void)page;  // named for the callers: the tab this rest leaves alone
    co_await interruptible_sleep(*rest);
}

}  // namespace tallyo::engine

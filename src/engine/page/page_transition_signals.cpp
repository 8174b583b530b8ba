/*
 * Takes the readings that a page move is later measured against. Control first asks the tab for
 * its mutation epoch and then reads the run's traffic snapshot, so one returned value holds both
 * halves for the caller to keep across the click. A browser error ends in a zero epoch here and
 * does not reach the caller. After the click, the second coroutine reads the epoch again for
 * comparison.
 */
#include "engine/page/page_transition_signals.h"

#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/meter_access.h"
#include "engine/page/page_scripts.h"

namespace tallyo::engine {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{4000};

// A script that returns null or text reads as 0, the same as a missing probe.
long long number_or_zero(const nlohmann::json& value) {
    return value.is_number() ? value.get<long long>() : 0;
}

long long counter(const TrafficSnapshot& snapshot, const char* key) {
    const auto found = snapshot.find(key);
    return found == snapshot.end() ? 0 : found->second;
}

}  // namespace

QCoro::Task<TransitionSignals> prepare_page_transition_signals(std::shared_ptr<cdp::Page> page,
                                                               const PaceContext& run) {
    TransitionSignals click_signals;
    if (page) {
        try {
            // The probe lives in the page's own window, where the site's scripts change the list.
            const nlohmann::json epoch = co_await page->evaluate(
                script_resource(":/scripts/page_sync_probe.js"), nullptr, kProbeTimeout);
            click_signals.mutation_epoch = number_or_zero(epoch);
        } catch (const cdp::Error&) {
            click_signals.mutation_epoch = 0;  // no mutation signal rather than a false one
        }
    }
    // The snapshot comes after the awaited probe, so requests that finished during that wait
    // already belong to the baseline and are not credited to the click.
    const TrafficSnapshot snapshot = traffic_snapshot(run);
    click_signals.search_response_active = counter(snapshot, "search_response_active");
    click_signals.event_seq = counter(snapshot, "event_seq");
    co_return click_signals;
}

QCoro::Task<long long> read_product_mutation_epoch(std::shared_ptr<cdp::Page> page) {
    if (!page) {
        co_return 0;
    }
    try {
        const nlohmann::json epoch = co_await page->evaluate(
            script_resource(":/scripts/read_mutation_epoch.js"), nullptr, kProbeTimeout);
        co_return number_or_zero(epoch);
    } catch (const cdp::Error&) {
        co_return 0;
    }
}

}  // namespace tallyo::engine

// Page moves on the site simulator in a headless Chromium: how long the engine takes to prove a
// page change after a page-number click, per bar timing, with the request meter (the captured
// answer usually decides) and without it (bar, list and mutations decide). Prints the outcomes
// and the median and 95th percentile of the confirmation time.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QTimer>

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/request_meter.h"
#include "engine/page/card_readers.h"
#include "engine/page/page_change_wait.h"
#include "engine/page/page_number_click.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "site_server.h"
#include "support/chromium.h"

namespace {

using namespace tallyo::engine;

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[index];
}

// Measures every bar timing twice, first with the meter lent to the engine and then without it. An
// outcome that proves no change turns the status to 1, yet the table is printed to its end.
QCoro::Task<int> run(int moves) {
    LogCapture quiet;  // the engine's lines are not the figures
    tallyo::site::SiteServer site;
    const std::vector<std::string> timings{"after_list", "bar_first", "list_first", "together"};
    nlohmann::json keywords = nlohmann::json::object();
    for (const std::string& timing : timings) {
        // 1,200 products at 40 to a page make 30 pages, so every page number clicked below exists.
        // The initial 40 draws a whole page at once, which keeps lazy drawing out of the figures.
        keywords["벤치 이동 " + timing] = {{"variant", 0},
                                           {"total", 1200},
                                           {"bar_timing", timing},
                                           {"lag_ms", {100, 900}},
                                           {"lazy", {{"initial", 40}}}};
    }
    site.site().set_scenario(tallyo::site::Scenario::from_json({{"keywords", keywords}}));
    site.start();
    // Set before the first build_search_url, after the server has started and has an origin to
    // give.
    settings().SEARCH_ORIGIN = site.origin().toStdString();

    std::unique_ptr<tallyo::test::Chromium> chromium = co_await tallyo::test::Chromium::launch();
    std::shared_ptr<tallyo::cdp::Page> page = co_await chromium->browser()->default_context()->new_page();
    PaceContext run;
    // The meter is attached once and then changes owner: it sits in this variable between moves
    // and in the pace context during a move.
    auto meter = std::make_unique<NaverRequestMeter>("127.0.0.1", std::vector<std::string>{});
    meter->attach(*page);

    std::printf(
        "page moves on the simulator, %d per line, seconds from the click to the proof (median / p95)\n",
        moves);
    int status = 0;
    for (const bool with_meter : {true, false}) {
        for (const std::string& timing : timings) {
            const std::string keyword = "벤치 이동 " + timing;
            // Each line of the table starts again from page 1, with a fingerprint taken from that
            // page's own cards.
            co_await page->goto_url(build_search_url(keyword, 1, 40));
            InputRow row;
            row.keyword = keyword;
            std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page, "");
            PageFingerprint fingerprint = page_fingerprint_from_candidates(records);
            int current = 1;
            std::vector<double> seconds;
            std::map<std::string, int> outcomes;
            for (int index = 0; index < moves; ++index) {
                // The targets go from 2 to 9 and begin again: index 7 gives page 9 and index 8
                // gives page 2. Consecutive moves therefore name different pages, and each click
                // has a change to prove.
                const int target = 2 + (index % 8) == current ? 10 : 2 + (index % 8);
                if (with_meter) {
                    // Lends the meter to the engine for this move. In the second half it stays in
                    // the local variable, so the context holds none and the page's own signs have
                    // to decide.
                    run.request_meter = std::move(meter);
                }
                // Taken before the click, because the wait needs the state of the old page to
                // compare with.
                const TransitionSignals before = co_await prepare_page_transition_signals(page, run);
                const bool clicked = co_await click_search_page_number(page, run, target);
                PageChangeResult result;
                if (clicked) {
                    result = co_await wait_for_actual_page_change(page, run, row, fingerprint, current,
                                                                  target, PAGE_CHANGE_BUDGET_SECONDS, before);
                }
                // Takes the meter back, since the next move lends it again and the detach at the
                // end expects it here.
                if (run.request_meter) {
                    meter = std::move(run.request_meter);
                }
                ++outcomes[clicked ? std::string(page_change_outcome_name(result.outcome)) : "no button"];
                seconds.push_back(result.seconds);
                // Wait for the list to follow, so that each move starts from a settled page.
                for (int look = 0; look < 60; ++look) {
                    records = co_await collect_candidates_fast_dom(page, "");
                    const PageFingerprint latest = page_fingerprint_from_candidates(records);
                    // Compares with the fingerprint of the last settled page, which is replaced
                    // only once the list has changed. Up to 60 looks with pauses of 50 ms allow at
                    // least 3 seconds for that, and none of it enters the measured time.
                    if (detail::fingerprint_confirms_page_change(fingerprint, latest)) {
                        fingerprint = latest;
                        break;
                    }
                    co_await page->wait_for_timeout(std::chrono::milliseconds(50));
                }
                current = target;
            }
            std::string outcome_text;
            for (const auto& [name, count] : outcomes) {
                outcome_text += fmt::format("{}{} {}", outcome_text.empty() ? "" : ", ", name, count);
                // Both names count as proof of a change. Any other, including "no button", fails
                // the benchmark.
                if (name != "changed" && name != "api_ready") {
                    status = 1;
                }
            }
            std::printf("%-10s %-13s %6.2f / %6.2f   %s\n", with_meter ? "meter" : "page only",
                        timing.c_str(), percentile(seconds, 0.5), percentile(seconds, 0.95),
                        outcome_text.c_str());
        }
    }
    std::printf("target: a quick in-place change is proven within a few tenths of a second of its list\n");
    // Detached explicitly while the page and the browser are still alive.
    if (meter) {
        meter->detach();
    }
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Without an argument 16 moves are made. A smaller or unreadable number is raised to 4.
    const int moves = argc > 1 ? std::max(4, std::atoi(argv[1])) : 16;
    // Starts as a failure, so an exception in the run leaves 1 as the exit code.
    int status = 1;
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, [&]() {
        // The values are passed as parameters and not captured: a coroutine copies its parameters
        // into its own frame, while captures would vanish with this temporary lambda at the first
        // suspension.
        task.emplace([](int moves, int* status) -> QCoro::Task<> {
            try {
                *status = co_await run(moves);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "benchmark failed: %s\n", error.what());
            }
            // Reached after success and after a caught failure alike; without it the event loop
            // would not return.
            QCoreApplication::quit();
        }(moves, &status));
    });
    app.exec();
    return status;
}

// The wide collector on the site simulator: an 80-card page already drawn, and 80- and 120-card
// pages that draw lazily in 120 ms batches and drop cards three screens above the viewport. Each
// run loads the page as a new document; the figures are the collector's own elapsed times.
#include "bench_collectors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cdp/page.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/records.h"
#include "engine/rank_engine/settings.h"
#include "engine/search/extended_collectors.h"
#include "scenario.h"
#include "site_server.h"

namespace {

// One page shape to measure. The size is used for the URL, the expected titles and the collector
// alike, so the three cannot drift apart.
struct Layout {
    const char* name;
    int size;
    // Seconds handed to the collector as its allowance, and also the limit a run must keep to
    // count as in order within time.
    double budget;
    double target;  // the most a single run may take; 0: a figure without a target
    // Passed unchanged into the simulator's scenario for this layout's keyword.
    nlohmann::json lazy;
};

// Picks the nearest sample without interpolation. With 20 values a share of 0.95 gives 0.95 * 19 +
// 0.5 = 18.55, so index 18, the second largest; a share of 1.0 gives the largest. The list must
// not be empty.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(share * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

// Gives each layout a keyword of its own on one simulator, loads that keyword's page anew for
// every run, and compares the collected titles with the simulator's catalogue. One layout that
// misses its target makes the result 1, but the remaining layouts are still measured.
QCoro::Task<int> run_collector_figures(std::shared_ptr<tallyo::cdp::Page> page, int runs) {
    // The environment overrides the caller's count. Text that is no number becomes 0 and is raised
    // to 1, so there is at least one sample for the percentiles.
    if (const char* only = std::getenv("TALLYO_BENCH_COLLECTOR_RUNS")) {
        runs = std::max(1, std::atoi(only));
    }
    // In the first layout the initial 200 exceeds the 80 cards, so nothing is left to draw later.
    // The others start with 12 or 16 cards and depend on scrolling and waiting.
    const Layout layouts[] = {
        {"80 cards drawn", 80, 6.0, 1.0, {{"initial", 200}}},
        {"80 cards dropping, 120 ms batches",
         80,
         6.0,
         6.0,
         {{"initial", 16}, {"batch", {6, 12}}, {"delay_ms", {120, 120}}, {"drop_above_screens", 3}}},
        {"120 cards dropping, 120 ms batches",
         120,
         8.0,
         8.0,
         {{"initial", 16}, {"batch", {6, 12}}, {"delay_ms", {120, 120}}, {"drop_above_screens", 3}}},
        {"80 cards in late slots, dropping",
         80,
         6.0,
         6.0,
         {{"initial", 16},
          {"batch", {6, 12}},
          {"delay_ms", {120, 120}},
          {"drop_above_screens", 3},
          {"slot_fill_ms", {80, 160}}}},
        // Batches slower than the 30 wheel steps of a bottom scroll, not slower than the collector
        // waits at the bottom.
        {"80 cards, 300 ms batches",
         80,
         6.0,
         6.0,
         {{"initial", 12}, {"batch", {6, 12}}, {"delay_ms", {300, 300}}}},
        // Slower than the collector waits at the bottom: the page stays short and is left to the
        // partial recheck.
        {"80 cards, 900 ms batches (no target)",
         80,
         6.0,
         0.0,
         {{"initial", 12}, {"batch", {6, 12}}, {"delay_ms", {900, 900}}}},
    };
    tallyo::site::SiteServer site;
    nlohmann::json scenario = {{"keywords", nlohmann::json::object()}};
    for (size_t index = 0; index < std::size(layouts); ++index) {
        // The index in the keyword ties a layout to its scenario, and the measuring loop below
        // rebuilds the same text. The six layouts get the variants 0, 1, 2, 3, 0 and 1.
        scenario["keywords"][fmt::format("벤치 수집 {}", index)] = {
            {"variant", static_cast<int>(index % 4)}, {"total", 400}, {"lazy", layouts[index].lazy}};
    }
    site.site().set_scenario(tallyo::site::Scenario::from_json(scenario));
    site.start();
    // The settings outlive this call, so the origin is kept here and put back after the last
    // layout.
    const std::string saved_origin = tallyo::engine::settings().SEARCH_ORIGIN;
    tallyo::engine::settings().SEARCH_ORIGIN = site.origin().toStdString();
    const nlohmann::json metrics = {
        {"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}};
    // A fixed window makes the scrolling distances equal on every machine: three screens of 900
    // pixels are 2,700 pixels.
    co_await page->send("Emulation.setDeviceMetricsOverride", metrics);

    std::printf("wide collector, %d runs per layout, seconds (median / p95 / worst), complete runs\n", runs);
    int status = 0;
    for (size_t index = 0; index < std::size(layouts); ++index) {
        const Layout& layout = layouts[index];
        const std::string keyword = fmt::format("벤치 수집 {}", index);
        // The titles of the page's entries that are not advertisements, in catalogue order. They
        // are what a complete run has to return.
        std::vector<std::string> truth;
        for (const auto& entry : site.site().catalogue(keyword).page(1, layout.size).entries) {
            if (!entry.ad) {
                truth.push_back(entry.product.title);
            }
        }
        tallyo::engine::InputRow row;
        row.keyword = keyword;
        row.mid = "999999999999";
        std::vector<double> seconds;
        int complete = 0;
        int within = 0;
        for (int run = 0; run < runs; ++run) {
            const std::string url = tallyo::engine::build_search_url(keyword, 1, layout.size);
            co_await page->goto_url(url);
            const tallyo::engine::PageCollection collection =
                co_await tallyo::engine::collect_wide_dom_page(page, row, layout.size, layout.budget);
            std::vector<std::string> titles;
            for (const auto& record : collection.organic) {
                titles.push_back(record.title);
            }
            // The vectors must be equal as a whole, so a missing, extra, repeated or misplaced
            // title makes the run incomplete.
            complete += titles == truth ? 1 : 0;
            within += (titles == truth && collection.info.elapsed <= layout.budget) ? 1 : 0;
            seconds.push_back(collection.info.elapsed);
        }
        const bool decided_in_time = percentile(seconds, 1.0) <= layout.target;
        // A layout with target 0 cannot miss. Otherwise every run must be in order within the
        // budget and the slowest must keep the target: on the first layout a correct run of 1.4 s
        // is within the 6 s budget but over the 1 s target.
        const bool missed = layout.target > 0.0 && (within < runs || !decided_in_time);
        const std::string target =
            layout.target > 0.0 ? fmt::format("target: worst <= {:.1f} s, all in order", layout.target) : "";
        std::printf("  %-40s %5.2f / %5.2f / %5.2f   complete %d/%d, in order within %.1f s: %d/%d   %s%s\n",
                    layout.name, percentile(seconds, 0.5), percentile(seconds, 0.95),
                    percentile(seconds, 1.0), complete, runs, layout.budget, within, runs, target.c_str(),
                    missed ? "   MISSES its target" : "");
        if (missed) {
            status = 1;
        }
    }
    std::printf(
        "targets: 80 cards drawn decided below 1.0 s; 80 dropping cards complete within 6 s on every run\n");
    tallyo::engine::settings().SEARCH_ORIGIN = saved_origin;
    co_return status;
}

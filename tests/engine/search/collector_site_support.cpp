/*
 * Serves search results from a site simulator and points the engine's search origin at it, so that
 * what the collectors read can be compared with known contents. A test sets a scenario, loads a
 * page of it in the tab, runs a collector and checks the outcome against titles or MIDs taken from
 * the simulator's own catalogue. The origin is a shared setting, replaced before a test and put
 * back after it.
 */
#include "collector_site_support.h"

#include <chrono>

#include <QCoro/QCoroTimer>

#include "cdp/page.h"
#include "engine/page/card_readers.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine::test {

void CollectorSiteTest::SetUp() {
    BrowserTest::SetUp();
    ASSERT_NE(site_.start(), 0);
    saved_origin_ = settings().SEARCH_ORIGIN;
    settings().SEARCH_ORIGIN = site_.origin().toStdString();
}

void CollectorSiteTest::TearDown() {
    BrowserTest::TearDown();
    settings().SEARCH_ORIGIN = saved_origin_;
}

void CollectorSiteTest::use_keywords(const nlohmann::json& keywords) {
    const nlohmann::json scenario = {{"keywords", keywords}};
    site_.site().set_scenario(site::Scenario::from_json(scenario));
}

QCoro::Task<> CollectorSiteTest::open(std::string keyword, int page, int size) {
    // The scroll steps are derived from the viewport height, so a fixed height keeps them the same
    // on each run.
    const nlohmann::json metrics = {
        {"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}};
    co_await page_->send("Emulation.setDeviceMetricsOverride", metrics);
    const std::string url = build_search_url(keyword, page, size);
    co_await page_->goto_url(url);
    // The sleeps add up to at most 3 s. If no card shows by then, the loop ends without an error
    // and the caller's own checks have to notice.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int cards = co_await count_visible_product_cards(page_);
        if (cards > 0) {
            break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
    }
}

std::vector<std::string> CollectorSiteTest::truth_titles(const std::string& keyword, int page,
                                                         int size) const {
    std::vector<std::string> titles;
    const site::PageLayout layout = site_.site().catalogue(keyword).page(page, size);
    for (const site::PageEntry& entry : layout.entries) {
        // Ads hold no organic rank, so index 0 of the result is rank 1.
        if (!entry.ad) {
            titles.push_back(entry.product.title);
        }
    }
    return titles;
}

std::string CollectorSiteTest::truth_mid(const std::string& keyword, int rank) const {
    return site_.site().catalogue(keyword).organic(rank).mid;
}

InputRow CollectorSiteTest::row_for(std::string keyword, std::string mid) {
    InputRow row;
    row.row_number = 2;
    row.keyword = std::move(keyword);
    row.mid = std::move(mid);
    return row;
}

std::vector<std::string> CollectorSiteTest::titles(const std::vector<CandidateRecord>& records) {
    std::vector<std::string> result;
    for (const CandidateRecord& record : records) {
        result.push_back(record.title);
    }
    return result;
}

nlohmann::json quick_lazy() {
    return {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
}

}  // namespace tallyo::engine::test

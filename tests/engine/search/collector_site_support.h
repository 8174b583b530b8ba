// A Chromium tab and the site simulator for the collector tests: scenarios, page loads, truth.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "cdp/browser_test.h"
#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"
#include "site_server.h"

namespace tallyo::engine::test {

class CollectorSiteTest : public cdp::test::BrowserTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the site's scenario with {"keywords": keywords}.
    void use_keywords(const nlohmann::json& keywords);
    // Loads a results page as a document in a 1280 x 900 viewport and waits for its first card.
    QCoro::Task<> open(std::string keyword, int page, int size);
    // The titles of the page's organic cards in the site's order.
    std::vector<std::string> truth_titles(const std::string& keyword, int page, int size) const;
    // The organic product of `keyword` at `rank`.
    std::string truth_mid(const std::string& keyword, int rank) const;

    static InputRow row_for(std::string keyword, std::string mid = "999999999999");
    static std::vector<std::string> titles(const std::vector<CandidateRecord>& records);

    site::SiteServer site_;

  private:
    std::string saved_origin_;
};

// Lazy rendering that draws a whole page quickly.
nlohmann::json quick_lazy();

}  // namespace tallyo::engine::test

// The advertisement slot end to end: products that the site also shows as advertisements, on page
// 1 and on a deep page, searched by the real extended run in Chromium. The slot must be the
// site's own (its page truth in display order) and the organic rank must stay the organic one.
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QUrl>

#include "e2e_support.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

constexpr int PAGE_SIZE = 80;  // the extended search's pages

class AdSlotRunTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override {
        if (port_ != 0) {
            end_debug_chrome(port_);
        }
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    // The site's slot of `mid` on a page: "{page}페이지 광고 {n}번째" from its cards in display order.
    std::string truth_slot(const std::string& keyword, const std::string& mid, int page) const {
        const QString query = QUrl::toPercentEncoding(QString::fromStdString(keyword));
        const HttpReply reply = http_request(
            "GET", site_->origin() + "/__control/truth?query=" + query.toStdString() +
                       "&pagingIndex=" + std::to_string(page) + "&pagingSize=" + std::to_string(PAGE_SIZE));
        const json truth = json::parse(reply.body);
        int position = 0;
        for (const json& entry : truth.at("entries")) {
            if (entry.value("type", "") != "ad") {
                continue;
            }
            ++position;
            if (entry.value("mid", "") == mid) {
                return std::to_string(page) + "페이지 광고 " + std::to_string(position) + "번째";
            }
        }
        return {};
    }

    const engine::Result* result_for(const engine::Checkpoint& saved, const std::string& keyword) const {
        for (const engine::Result& result : saved.results) {
            if (result.keyword == keyword) {
                return &result;
            }
        }
        return nullptr;
    }

    QTemporaryDir folder_;
    std::unique_ptr<SiteProcess> site_;
    engine::RunContext run_;
    int port_ = 0;
};

TEST_F(AdSlotRunTest, SlotIsTheSitesAndTheOrganicRankStaysOrganic) {
    struct Case {
        std::string keyword;
        std::string mid;
        int rank;              // organic
        int ad_page;           // 0: never an advertisement
        std::string other_ad;  // an advertisement shown before the target's on that page
    };
    const std::vector<Case> cases{
        {"접이식 캠핑 의자", "88500000001", 6, 1, "88500009001"},  // second advertisement of page 1
        {"스테인리스 보온병", "88500000002", 250, 4, ""},          // page 4's first advertisement
        {"린넨 앞치마", "88500000003", 30, 0, ""},                 // no advertisement at all
    };
    json scenario = {{"keywords", json::object()}};
    std::vector<InputLine> lines;
    for (const Case& entry : cases) {
        json& keyword = scenario["keywords"][entry.keyword];
        keyword["plants"].push_back({{"mid", entry.mid}, {"rank", entry.rank}, {"carrier", "catalog_link"}});
        if (entry.ad_page > 0) {
            if (!entry.other_ad.empty()) {
                keyword["ads"].push_back(
                    {{"mid", entry.other_ad}, {"page", entry.ad_page}, {"size", PAGE_SIZE}});
            }
            keyword["ads"].push_back({{"mid", entry.mid}, {"page", entry.ad_page}, {"size", PAGE_SIZE}});
        }
        lines.push_back({"테스트몰", entry.keyword + "," + entry.mid, ""});
    }
    scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
    site_ = std::make_unique<SiteProcess>(scenario, dir());
    port_ = configure_engine_against_site(dir(), site_->origin());
    engine::settings().RUN_MODE = engine::RunMode::extended400;
    engine::apply_extended_speed_profile("fast");
    write_input_workbook(engine::settings().INPUT_FILE, lines);

    engine::LogCapture log(true);
    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    log.set_listener([&](const std::string& line) {
        if (line.rfind("리소스 최적화: ", 0) == 0) {
            clock.set_speed(40.0);
        }
    });
    run_engine_main(run_, std::chrono::seconds(420));
    log.set_listener({});
    const engine::Checkpoint saved = engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);

    for (const Case& entry : cases) {
        const engine::Result* result = result_for(saved, entry.keyword);
        ASSERT_NE(result, nullptr) << entry.keyword;
        EXPECT_EQ(result->status, "발견") << entry.keyword;
        EXPECT_EQ(result->rank, std::to_string(entry.rank)) << entry.keyword;
        const std::string expected =
            entry.ad_page > 0 ? truth_slot(entry.keyword, entry.mid, entry.ad_page) : "";
        if (entry.ad_page > 0) {
            ASSERT_FALSE(expected.empty()) << "the site shows no advertisement of " << entry.mid;
        }
        EXPECT_EQ(result->ad_slot, expected) << entry.keyword;
    }
    const engine::Result* first = result_for(saved, cases[0].keyword);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ad_slot, "1페이지 광고 2번째");
}

}  // namespace
}  // namespace tallyo::test

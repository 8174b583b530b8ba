// Whole worker runs over hard pages: lists that draw cards late into their slots and drop the
// cards scrolled far above, MIDs that only markup, framework properties or a percent-encoded link
// carry, cards in plain markup, a site that answers clicks with pages of 40 — with a restriction,
// a challenge, a 418 and a stalled click on the way. Every run must rank every product exactly.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>

#include "e2e_support.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

struct HardRow {
    std::string keyword;
    std::string mid;
    int rank;  // 0: not in the results
    json setup;
};

json lazy_with(json extra) {
    json lazy = {{"initial", 16}, {"batch", {8, 12}}, {"delay_ms", {30, 70}}};
    lazy.update(extra);
    return lazy;
}

std::vector<HardRow> hard_rows() {
    const json dropping = lazy_with({{"drop_above_screens", 3}});
    const json late_slots = lazy_with({{"drop_above_screens", 3}, {"slot_fill_ms", {80, 160}}});
    return {
        // Page 2, position 70: the lookup finds the card after the first cards of the page left.
        {"드롭 숨은표시",
         "91230000001",
         150,
         {{"variant", 0}, {"lazy", dropping}, {"carrier", "markup_only"}}},
        // Page 4: MID only inside a percent-encoded redirect link, cards drawn late, far ones dropped.
        {"늦은슬롯 추적링크",
         "91230000002",
         300,
         {{"variant", 1}, {"lazy", late_slots}, {"carrier", "tracking_percent"}}},
        // Plain markup with the other bar; the MID only in the framework properties.
        {"평문 카드목록",
         "91230000003",
         230,
         {{"variant", 2},
          {"card_form", "plain"},
          {"bar_form", "plain"},
          {"lazy", dropping},
          {"carrier", "framework_props"}}},
        // Clicks answered with pages of 40: the row is searched again with pages of 40, in plain
        // markup with late slots; rank 199 is the 39th card of page 5.
        {"평문 사십폴백",
         "91230000004",
         199,
         {{"variant", 3},
          {"card_form", "plain"},
          {"api_size", 40},
          {"lazy", lazy_with({{"slot_fill_ms", {60, 140}}, {"slot_min_size", 40}})},
          {"carrier", "catalog_link"}}},
        // Not there at all, on a dropping list.
        {"드롭 없는상품", "91230000005", 0, {{"variant", 0}, {"lazy", dropping}}},
    };
}

class HardPagesRunTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override {
        if (port_ != 0) {
            end_debug_chrome(port_);
        }
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    QTemporaryDir folder_;
    std::unique_ptr<SiteProcess> site_;
    engine::RunContext run_;
    int port_ = 0;
};

TEST_P(HardPagesRunTest, EveryRankIsExactOnEveryRun) {
    const std::vector<HardRow> rows = hard_rows();
    json scenario = {{"keywords", json::object()}};
    std::vector<InputLine> lines;
    for (const HardRow& row : rows) {
        json setup = row.setup;
        const std::string carrier = setup.value("carrier", "catalog_link");
        setup.erase("carrier");
        if (row.rank > 0) {
            setup["plants"] = json::array({{{"mid", row.mid}, {"rank", row.rank}, {"carrier", carrier}}});
        }
        scenario["keywords"][row.keyword] = setup;
        lines.push_back({"테스트몰", row.keyword + "," + row.mid, ""});
    }
    scenario["faults"] = json::array({
        {{"kind", "restriction"}, {"keyword", "드롭 숨은표시"}, {"document", 1}},
        {{"kind", "security"}, {"keyword", "평문 카드목록"}, {"document", 1}},
        {{"kind", "api_418"}, {"keyword", "늦은슬롯 추적링크"}, {"api_call", 2}},
        {{"kind", "stall"}, {"keyword", "드롭 없는상품"}, {"api_call", 1}, {"mode", "no_render"}},
    });
    site_ = std::make_unique<SiteProcess>(scenario, dir());
    port_ = configure_engine_against_site(dir(), site_->origin());
    engine::settings().RUN_MODE = engine::RunMode::extended400;
    engine::settings().GUI_MODE = true;
    engine::apply_extended_speed_profile("fast");
    write_input_workbook(engine::settings().INPUT_FILE, lines);

    QNetworkAccessManager network;
    engine::LogCapture log(true);
    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    log.set_listener([&](const std::string& line) {
        if (line.rfind("리소스 최적화: ", 0) == 0) {
            clock.set_speed(40.0);
        }
        if (line == "__SECURITY_REQUIRED__") {
            QTimer::singleShot(500, &network, [&]() {
                QNetworkRequest request(
                    QUrl(QString::fromStdString(site_->origin() + "/__control/security/clear")));
                QNetworkReply* reply = network.post(request, QByteArray());
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            });
        }
    });
    run_engine_main(run_, std::chrono::seconds(600));
    log.set_listener({});

    const engine::Checkpoint saved = engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    for (const HardRow& row : rows) {
        const engine::Result* result = nullptr;
        for (const engine::Result& stored : saved.results) {
            if (stored.keyword == row.keyword) {
                result = &stored;
            }
        }
        ASSERT_NE(result, nullptr) << row.keyword;
        if (row.rank > 0) {
            EXPECT_EQ(result->rank, std::to_string(row.rank)) << row.keyword << " / " << result->status;
            EXPECT_EQ(result->status, "발견") << row.keyword;
        } else {
            EXPECT_EQ(result->rank, "") << row.keyword;
        }
    }
    EXPECT_TRUE(log.contains("[광폭페이지강등]"));  // the row answered with pages of 40 fell back
    EXPECT_TRUE(log.contains("이번 실행 완료: 5/5건 / 보류 없음"));
}

INSTANTIATE_TEST_SUITE_P(Repeated, HardPagesRunTest, ::testing::Range(0, 2));

}  // namespace
}  // namespace tallyo::test

// The extended run end to end: the hybrid scheduler and the 400-deep row search in a real headless
// Chromium against the site simulator, with ranks compared to the simulator's ground truth and
// the traffic read from its request log.
#include <iostream>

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
#include "engine/scheduler/hybrid_runtime_state.h"
#include "engine/scheduler/run_context.h"
#include "engine/search/rank_history.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

struct Planted {
    std::string keyword;
    std::string mid;
    int rank;  // 0: the product is not in the results
    std::string carrier = "catalog_link";
};

class ExtendedRunTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override {
        if (port_ != 0) {
            end_debug_chrome(port_);
        }
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    void prepare(const std::vector<Planted>& products, json extra = json::object()) {
        json scenario = {{"keywords", json::object()}};
        std::vector<InputLine> lines;
        for (const Planted& product : products) {
            if (product.rank > 0) {
                scenario["keywords"][product.keyword]["plants"].push_back(
                    {{"mid", product.mid}, {"rank", product.rank}, {"carrier", product.carrier}});
            } else {
                scenario["keywords"][product.keyword] = json::object();
            }
            lines.push_back({"테스트몰", product.keyword + "," + product.mid, ""});
        }
        // Cards render in quick batches, as the site's do on a machine that is not busy; the
        // collectors' own tests cover slow and dropping pages.
        scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
        scenario.update(extra);
        site_ = std::make_unique<SiteProcess>(scenario, dir());
        port_ = configure_engine_against_site(dir(), site_->origin());
        engine::settings().RUN_MODE = engine::RunMode::extended400;
        engine::apply_extended_speed_profile("fast");
        write_input_workbook(engine::settings().INPUT_FILE, lines);
    }

    std::exception_ptr run_engine(std::chrono::seconds watchdog = std::chrono::seconds(420)) {
        return run_engine_main(run_, watchdog);
    }

    // Runs the worker's engine on this loop with rests fast-forwarded once Chrome is connected, and
    // gives the checkpoint it leaves.
    engine::Checkpoint run_fast(engine::LogCapture& log) {
        FastForwardClock clock;
        engine::ScopedClockOverride use(clock);
        log.set_listener([&](const std::string& line) {
            if (line.rfind("리소스 최적화: ", 0) == 0) {
                clock.set_speed(40.0);
            }
        });
        EXPECT_FALSE(run_engine());
        log.set_listener({});
        return engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    }

    // The page numbers of the search-API calls (page clicks) made for `keyword`, in order, with the
    // status of each answer.
    std::vector<std::pair<int, int>> page_clicks(const std::string& keyword) const {
        std::vector<std::pair<int, int>> clicks;
        for (const json& entry : site_->log("api")) {
            if (entry.value("query", "") == keyword) {
                clicks.emplace_back(entry.value("page", 0), entry.value("status", 0));
            }
        }
        return clicks;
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

TEST_F(ExtendedRunTest, RanksOnEitherSideOfEveryPageBoundary) {
    const std::vector<Planted> products{
        {"원목 의자", "88400000001", 79},    {"스테인리스 텀블러", "88400000002", 80},
        {"극세사 이불", "88400000003", 81},  {"방수 등산화", "88400000004", 160},
        {"무선 충전기", "88400000005", 161}, {"세라믹 머그", "88400000006", 240},
        {"가죽 벨트", "88400000007", 320},   {"면 티셔츠", "88400000008", 321},
        {"캔버스 가방", "88400000009", 399}, {"나무 도마", "88400000010", 400},
        {"유리 화병", "88400000011", 401},
    };
    prepare(products);
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    ASSERT_EQ(saved.results.size(), products.size());
    int documents = 0;
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        if (product.rank <= 400) {
            EXPECT_EQ(result->status, "발견") << product.keyword;
            EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
        } else {
            EXPECT_NE(result->status, "발견") << product.keyword;
            EXPECT_EQ(result->rank, "") << product.keyword;
        }
        documents += site_->documents_for(product.keyword);
        // No later page is ever loaded as a document of 80: only page 1, or 40-pages to recheck.
        for (const json& entry : site_->log("document")) {
            if (entry.value("query", "") == product.keyword && entry.value("size", 0) == 80) {
                EXPECT_EQ(entry.value("page", 0), 1) << product.keyword;
            }
        }
    }
    // Rests are fast-forwarded here, so the document limit is checked where time is real.
    std::cout << "documents per row: " << static_cast<double>(documents) / products.size() << "\n";
    EXPECT_TRUE(log.contains("이번 실행 완료: 11/11건 / 보류 없음"));
    EXPECT_FALSE(std::filesystem::exists(engine::hybrid_runtime_state_path()));
}

TEST_F(ExtendedRunTest, A418WhileConfirmingPageThreeResumesAtPageThree) {
    const std::vector<Planted> products{{"접이식 테이블", "88410000001", 200},
                                        {"캠핑 랜턴", "88410000002", 5}};
    // The row's second page click (page 3, after page 2) is answered with HTTP 418.
    prepare(
        products,
        {{"faults", json::array({{{"kind", "api_418"}, {"keyword", "접이식 테이블"}, {"api_call", 2}}})}});
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    const engine::Result* result = result_for(saved, "접이식 테이블");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->rank, "200");
    EXPECT_TRUE(
        log.contains("[API418직전진단] 깊은 작업 / 접이식 테이블 / 3페이지 /api/search/all HTTP 418"));
    EXPECT_TRUE(log.contains("[418깊은냉각대기] 접이식 테이블 / 완료페이지 2 / 남은페이지 3,4,5"));
    // The next attempt skips the completed page 2 and clicks page 3 first.
    const std::vector<std::pair<int, int>> clicks = page_clicks("접이식 테이블");
    ASSERT_GE(clicks.size(), 3u);
    EXPECT_EQ(clicks[0], (std::pair<int, int>{2, 200}));
    EXPECT_EQ(clicks[1], (std::pair<int, int>{3, 418}));
    EXPECT_EQ(clicks[2].first, 3);
    EXPECT_EQ(result_for(saved, "캠핑 랜턴")->rank, "5");
}

TEST_F(ExtendedRunTest, HiddenCarriersAndStalledClicksStillGiveTheTrueRank) {
    const std::vector<Planted> products{
        {"스텐 밀폐용기", "88420000001", 150, "framework_props"},
        {"면 앞치마", "88420000002", 130},
    };
    // The first page click of the second row answers but the list stays: only the bar moves.
    prepare(products,
            {{"faults",
              json::array(
                  {{{"kind", "stall"}, {"keyword", "면 앞치마"}, {"api_call", 1}, {"mode", "no_render"}}})}});
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    ASSERT_NE(result_for(saved, "스텐 밀폐용기"), nullptr);
    EXPECT_EQ(result_for(saved, "스텐 밀폐용기")->rank, "150");
    ASSERT_NE(result_for(saved, "면 앞치마"), nullptr);
    EXPECT_EQ(result_for(saved, "면 앞치마")->rank, "130");
}

TEST_F(ExtendedRunTest, AMaximumRankOfEightyEndsWithPageOne) {
    const std::vector<Planted> products{{"실리콘 주걱", "88430000001", 50},
                                        {"대나무 채반", "88430000002", 120}};
    prepare(products);
    engine::settings().EXTENDED_MAX_RANK = 80;
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    EXPECT_EQ(result_for(saved, "실리콘 주걱")->rank, "50");
    const engine::Result* beyond = result_for(saved, "대나무 채반");
    ASSERT_NE(beyond, nullptr);
    EXPECT_EQ(beyond->rank, "");
    EXPECT_TRUE(beyond->status == "1~80위 내 미발견" || beyond->status == "1~80위 조회 불완전")
        << beyond->status;
    EXPECT_TRUE(page_clicks("대나무 채반").empty());
}

// The whole worker run through what the site does to it: a restriction page, a security challenge
// that the user clears, an HTTP 418 of the search API and a click whose list never changes.
TEST_F(ExtendedRunTest, EveryRowGetsItsTrueRankThroughRestrictionChallenge418AndStall) {
    const std::vector<Planted> products{
        {"원목 스툴", "88450000001", 30},  {"라탄 바구니", "88450000002", 130},
        {"유리 화병", "88450000003", 210}, {"면 슬리퍼", "88450000004", 170},
        {"도자기 컵", "88450000005", 0},   {"캔버스 앞치마", "88450000006", 5},
    };
    const json faults = json::array({
        {{"kind", "restriction"}, {"keyword", "원목 스툴"}, {"document", 1}},
        {{"kind", "security"}, {"keyword", "라탄 바구니"}, {"document", 1}},
        {{"kind", "api_418"}, {"keyword", "유리 화병"}, {"api_call", 1}},
        {{"kind", "stall"}, {"keyword", "면 슬리퍼"}, {"api_call", 1}, {"mode", "no_render"}},
    });
    prepare(products, {{"faults", faults}});
    engine::settings().GUI_MODE = true;
    QNetworkAccessManager network;
    engine::LogCapture log(true);
    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    log.set_listener([&](const std::string& line) {
        if (line.rfind("리소스 최적화: ", 0) == 0) {
            clock.set_speed(40.0);
        }
        if (line == "__SECURITY_REQUIRED__") {
            // The user answers the challenge a moment later.
            QTimer::singleShot(500, &network, [&]() {
                QNetworkRequest request(
                    QUrl(QString::fromStdString(site_->origin() + "/__control/security/clear")));
                QNetworkReply* reply = network.post(request, QByteArray());
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            });
        }
    });
    ASSERT_FALSE(run_engine());
    log.set_listener({});
    const engine::Checkpoint saved = engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, product.rank > 0 ? std::to_string(product.rank) : std::string())
            << product.keyword;
    }
    EXPECT_TRUE(log.contains("[제한직전진단] 얕은 작업 / 원목 스툴"));
    EXPECT_TRUE(log.contains("[얕은검색재시도대기] 원목 스툴"));
    EXPECT_TRUE(log.contains("__SECURITY_REQUIRED__"));
    EXPECT_TRUE(log.contains("__SECURITY_CLEARED__"));
    EXPECT_TRUE(log.contains("[API418직전진단] 깊은 작업 / 유리 화병"));
    EXPECT_TRUE(log.contains("이번 실행 완료: 6/6건 / 보류 없음"));
}

// Earlier ranks of 81 to 120 try one page of 120 first: a hit decides the row with that one document,
// a miss goes on with pages of 80, and the first restriction switches the probe off for the run.
TEST_F(ExtendedRunTest, TheFirstPageProbeOf120DecidesRowsLastSeenJustPastPageOne) {
    const std::vector<Planted> products{{"대나무 도마", "88460000001", 100},
                                        {"스텐 국자", "88460000002", 300},
                                        {"면 행주", "88460000003", 20}};
    prepare(products,
            {{"faults", json::array({{{"kind", "restriction"}, {"keyword", "면 행주"}, {"document", 1}}})}});
    engine::RankHistory history;
    const int remembered[] = {100, 90, 95};
    for (std::size_t index = 0; index < products.size(); ++index) {
        engine::Result earlier;
        earlier.row_number = static_cast<int>(index) + 2;
        earlier.keyword = products[index].keyword;
        earlier.mid = products[index].mid;
        earlier.rank = std::to_string(remembered[index]);
        earlier.status = "발견";
        earlier.checked_at = engine::now_text();
        history.note_rank_history(earlier);
    }
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    for (const Planted& product : products) {
        ASSERT_NE(result_for(saved, product.keyword), nullptr) << product.keyword;
        EXPECT_EQ(result_for(saved, product.keyword)->rank, std::to_string(product.rank)) << product.keyword;
    }
    // One document of 120 decided the first row.
    const std::vector<json> documents = site_->log("document");
    std::vector<int> sizes_first;
    for (const json& entry : documents) {
        if (entry.value("query", "") == "대나무 도마") {
            sizes_first.push_back(entry.value("size", 0));
        }
    }
    EXPECT_EQ(sizes_first, std::vector<int>{120});
    EXPECT_TRUE(log.contains("[120Probe발견] 100위"));
    // The second row's probe missed and the row was searched with pages of 80.
    EXPECT_GE(site_->documents_for("스텐 국자"), 2);
    // The third row's probe met the restriction: off for the rest of the run.
    EXPECT_TRUE(log.contains("[120Probe중단] 120 Probe document 진입 중 일반 접속 제한"));
    EXPECT_TRUE(log.contains("상태 중단(120 Probe document 진입 중 일반 접속 제한)"));
}

// A page click that fetches another page size than the document's: that row alone is searched again
// with pages of 40, and its rank is still the true one.
TEST_F(ExtendedRunTest, AStructureMismatchSearchesThatRowWithPagesOf40) {
    const std::vector<Planted> products{{"실리콘 뚜껑", "88470000001", 150},
                                        {"나무 수저", "88470000002", 130}};
    prepare(products,
            {{"keywords",
              {{"실리콘 뚜껑",
                {{"api_size", 40},
                 {"plants",
                  json::array({{{"mid", "88470000001"}, {"rank", 150}, {"carrier", "catalog_link"}}})}}},
               {"나무 수저",
                {{"plants",
                  json::array({{{"mid", "88470000002"}, {"rank", 130}, {"carrier", "catalog_link"}}})}}}}}});
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    EXPECT_EQ(result_for(saved, "실리콘 뚜껑")->rank, "150");
    EXPECT_EQ(result_for(saved, "나무 수저")->rank, "130");
    EXPECT_TRUE(log.contains("[광폭페이지강등] 2p 요청=80 / 응답 pagingSize=40"));
    // Only that row read pages of 40.
    for (const json& entry : site_->log("document")) {
        if (entry.value("query", "") == "나무 수저") {
            EXPECT_EQ(entry.value("size", 0), 80);
        }
    }
}

// A product that climbed onto page 1 between the shallow and the deep task is found by the deep
// task's quick read of page 1; with a maximum rank of 300 the search stops at rank 300.
TEST_F(ExtendedRunTest, AMovedProductAndAMaximumRankOf300) {
    const std::vector<Planted> products{{"스텐 집게", "88480000001", 150},
                                        {"유리 밀폐용기", "88480000002", 290},
                                        {"면 장갑", "88480000003", 310}};
    json keywords = json::object();
    for (const Planted& product : products) {
        keywords[product.keyword]["plants"] =
            json::array({{{"mid", product.mid}, {"rank", product.rank}, {"carrier", "catalog_link"}}});
    }
    // After its first results request the product sits at rank 3. Its deep task would continue at
    // once on the page 1 still shown; a 418 at its first page click sends it back, and its next
    // attempt loads page 1 anew and sees the move there.
    keywords["스텐 집게"]["plants"][0]["moves"] = json::array({{{"after", 1}, {"rank", 3}}});
    prepare(products,
            {{"keywords", keywords},
             {"faults", json::array({{{"kind", "api_418"}, {"keyword", "스텐 집게"}, {"api_call", 1}}})}});
    engine::settings().EXTENDED_MAX_RANK = 300;
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    EXPECT_EQ(result_for(saved, "스텐 집게")->rank, "3");
    EXPECT_TRUE(log.contains("[깊은준비중발견] 순위가 1페이지로 이동됨 → 3위"));
    EXPECT_EQ(result_for(saved, "유리 밀폐용기")->rank, "290");
    const engine::Result* beyond = result_for(saved, "면 장갑");
    ASSERT_NE(beyond, nullptr);
    EXPECT_EQ(beyond->rank, "");
    EXPECT_EQ(beyond->status.rfind("1~300위", 0), 0u) << beyond->status;
    for (const auto& [page, status] : page_clicks("면 장갑")) {
        EXPECT_LE(page, 4);  // rank 300 is on page 4 of 80
    }
}

// A keyword with fewer results than the maximum rank: its bar shows only pages 1 to 3, which are
// clicked like any other; the page past its last one fails the click, the search restarts once
// from page 1, fails again and ends incomplete, naming the page.
TEST_F(ExtendedRunTest, AShortResultSetIsPagedAndItsMissingPageEndsTheSearchIncomplete) {
    const std::vector<Planted> products{{"희귀 부품", "88490000001", 150}, {"희귀 나사", "88490000002", 0}};
    json keywords = {
        {"희귀 부품",
         {{"total", 200},
          {"plants", json::array({{{"mid", "88490000001"}, {"rank", 150}, {"carrier", "catalog_link"}}})}}},
        {"희귀 나사", {{"total", 200}}}};
    prepare(products, {{"keywords", keywords}});
    engine::LogCapture log(true);
    const engine::Checkpoint saved = run_fast(log);
    EXPECT_EQ(result_for(saved, "희귀 부품")->rank, "150");
    const engine::Result* result = result_for(saved, "희귀 나사");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, "1~400위 조회 불완전");
    EXPECT_NE(result->found_text.find("4페이지 링크를 찾거나 클릭하지 못함"), std::string::npos)
        << result->found_text;
    int restarts = 0;
    for (const std::string& line : log.lines()) {
        restarts +=
            line.find("[전체재동기화] 4페이지 링크를 찾거나 클릭하지 못함") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(restarts, 1);
}

// Real time throughout: the document limit and the page-API pause after a 418 are read from the
// simulator's own clock. The cool-down is shortened to 20 s so that the test stays short.
TEST_F(ExtendedRunTest, TrafficStaysWithinItsLimitsOverAWholeRun) {
    std::vector<Planted> products;
    for (int index = 0; index < 11; ++index) {
        products.push_back(
            {fmt::format("주방 수납 {}호", index + 1), fmt::format("8844000{:04d}", index), 3 + 3 * index});
    }
    products.push_back({"원목 트레이", "88449999999", 200});
    prepare(products,
            {{"faults", json::array({{{"kind", "api_418"}, {"keyword", "원목 트레이"}, {"api_call", 1}}})}});
    engine::settings().API_418_COOLDOWN_SECONDS = 20.0;
    engine::LogCapture log(true);
    ASSERT_FALSE(run_engine());
    const engine::Checkpoint saved = engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    int documents = 0;
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
        documents += site_->documents_for(product.keyword);
    }
    EXPECT_LE(site_->most_documents_in_window(60'000), 10);
    EXPECT_LE(static_cast<double>(documents) / products.size(), 1.15) << documents << " documents";

    // No page click of any row within the cool-down after the 418.
    long long answered_418_at = -1;
    for (const json& entry : site_->log("api")) {
        const long long at = entry.value("t_ms", 0LL);
        if (entry.value("status", 0) == 418) {
            answered_418_at = at;
        } else if (answered_418_at >= 0) {
            EXPECT_GE(at - answered_418_at, 20'000)
                << "a page click " << at - answered_418_at << " ms after a 418";
        }
    }
    EXPECT_GE(answered_418_at, 0);
}

}  // namespace
}  // namespace tallyo::test

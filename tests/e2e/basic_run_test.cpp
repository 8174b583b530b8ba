// The basic top-40 run end to end: the real engine in a real headless Chromium against the site
// simulator, with ranks compared to the simulator's ground truth.
#include <chrono>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QTimer>

#include "e2e_support.h"
#include "engine/engine_worker.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/basic_loop.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

struct Planted {
    std::string keyword;
    std::string mid;
    int rank;
    std::string carrier;
};

json plant_scenario(const std::vector<Planted>& products) {
    json scenario = {{"keywords", json::object()}};
    for (const Planted& product : products) {
        scenario["keywords"][product.keyword]["plants"].push_back(
            {{"mid", product.mid}, {"rank", product.rank}, {"carrier", product.carrier}});
    }
    return scenario;
}

std::vector<InputLine> input_lines(const std::vector<Planted>& products) {
    std::vector<InputLine> lines;
    for (const Planted& product : products) {
        lines.push_back({"테스트몰", product.keyword + "," + product.mid, ""});
    }
    return lines;
}

// Rests cost real seconds only at a fortieth once the engine is connected to its browser.
void fast_forward_once_connected(FastForwardClock& clock, CallbackObserver& observer) {
    observer.on_connected = [&clock] { clock.set_speed(40.0); };
}

class BasicRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        run_.observer = &observer_;
    }
    void TearDown() override {
        if (port_ != 0) {
            end_debug_chrome(port_);
        }
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    // Starts the simulator, points the engine at it in the basic mode and writes the input.
    void prepare(const json& scenario, const std::vector<InputLine>& lines) {
        site_ = std::make_unique<SiteProcess>(scenario, dir());
        port_ = configure_engine_against_site(dir(), site_->origin());
        engine::settings().RUN_MODE = engine::RunMode::normal;
        write_input_workbook(engine::settings().INPUT_FILE, lines);
    }

    std::exception_ptr run_engine(std::chrono::seconds watchdog = std::chrono::seconds(240),
                                  bool failure_expected = false) {
        return run_engine_main(run_, watchdog, failure_expected);
    }

    // Writes the stop file `after` from now and keeps the moment.
    void stop_in(std::chrono::milliseconds after) {
        QTimer::singleShot(after, [this] {
            std::ofstream(engine::settings().STOP_REQUEST_FILE) << "stop";
            stop_written_ = std::chrono::steady_clock::now();
        });
    }
    // Milliseconds from the stop file to now; -1 when none was written.
    long long since_stop_ms() const {
        if (!stop_written_) {
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     *stop_written_)
            .count();
    }
    // The run ended by the stop request within a second of the stop file, and the worker's
    // ending of it prints the summary (its exit status 2 is checked on the worker process).
    void expect_stopped_within_a_second(const std::exception_ptr& escaped, engine::LogCapture& log,
                                        const char* wait) const {
        const long long took = since_stop_ms();
        const engine::RunOutcome outcome = engine::run_outcome(escaped);
        EXPECT_EQ(outcome.ending, engine::RunEnding::stopped) << wait << ": " << outcome.text;
        EXPECT_GE(took, 0) << wait << ": no stop file was written";
        EXPECT_LT(took, 1000) << wait << " noticed the stop only after " << took << " ms";
        engine::print_summary_for(run_, outcome);
        EXPECT_TRUE(log.contains("[중간종료집계] 사유 사용자 작업 중지 요청 / 완료 0/1")) << wait;
        EXPECT_TRUE(log.contains("[중간종료시간] 전체 ")) << wait;
    }

    engine::Checkpoint checkpoint() const {
        return engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    }

    QTemporaryDir folder_;
    std::unique_ptr<SiteProcess> site_;
    engine::RunContext run_;
    CallbackObserver observer_;
    std::optional<std::chrono::steady_clock::time_point> stop_written_;
    int port_ = 0;
};

TEST_F(BasicRunTest, RanksEveryRowAsTheSimulatorPlacedIt) {
    const std::vector<Planted> products{
        {"무선 마우스", "88100000001", 1, "catalog_link"},
        {"블루투스 스피커", "88100000002", 7, "nvmid_param"},
        {"캠핑 랜턴", "88100000003", 15, "tracking_percent"},
        {"요가 매트", "88100000004", 23, "tracking_html"},
        {"전기 포트", "88100000005", 31, "data_nv_mid"},
        {"등산 양말", "88100000006", 40, "card_attr"},
        {"가죽 지갑", "88100000007", 55, "nvmid_param"},
        {"유리 화병", "88100000008", 60, "catalog_link"},
    };
    json scenario = plant_scenario(products);
    // An advertisement above the organic cards carries the target's MID: it must not count.
    scenario["keywords"]["블루투스 스피커"]["ads"] = json::array({{{"mid", "88100000002"}, {"page", 1}}});
    // This keyword's first page shows only 30 organic cards.
    scenario["keywords"]["유리 화병"]["page_limits"] =
        json::array({{{"page", 1}, {"size", 40}, {"organic", 30}}});
    prepare(scenario, input_lines(products));

    engine::LogCapture log(true);
    std::vector<size_t> results_after_each_row;
    observer_.on_row_saved = [&](const engine::InputRow&, int, int) {
        results_after_each_row.push_back(checkpoint().results.size());
    };
    const std::exception_ptr escaped = run_engine();
    ASSERT_FALSE(escaped);

    const std::vector<size_t> expected_counts{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(results_after_each_row, expected_counts);
    for (int row = 1; row <= 8; ++row) {
        EXPECT_TRUE(log.contains(fmt::format("저장 완료: {}/8행", row))) << row;
    }
    EXPECT_TRUE(log.contains("모드: 기본 40위 조회 / 대상 8행 / 실행 8행"));
    EXPECT_TRUE(log.contains("완료: 결과 내보내기 버튼을 눌러 Excel 파일로 저장하세요."));

    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 8u);
    for (size_t index = 0; index < 6; ++index) {
        const engine::Result& result = saved.results[index];
        EXPECT_EQ(result.status, "발견") << products[index].keyword;
        EXPECT_EQ(result.rank, std::to_string(products[index].rank)) << products[index].keyword;
        EXPECT_EQ(result.checked_items, products[index].rank);
        EXPECT_FALSE(result.found_url.empty());
        EXPECT_EQ(result.row_number, static_cast<int>(index) + 2);
    }
    EXPECT_EQ(saved.results[6].status, "40위 내 미발견");
    EXPECT_EQ(saved.results[6].rank, "");
    EXPECT_EQ(saved.results[6].checked_items, 40);
    EXPECT_EQ(saved.results[7].status, "조회 불완전 (30개)");
    EXPECT_EQ(saved.results[7].checked_items, 30);
    EXPECT_EQ(saved.completed.size(), 8u);

    // One results document per row, and never more than ten in any minute.
    for (const Planted& product : products) {
        EXPECT_EQ(site_->documents_for(product.keyword), 1) << product.keyword;
    }
    EXPECT_LE(site_->most_documents_in_window(60'000), 10);
}

TEST_F(BasicRunTest, RestrictionOnTheThirdRowRestsAndSearchesItAgain) {
    const std::vector<Planted> products{
        {"나무 도마", "88200000001", 4, "catalog_link"},
        {"유리 컵", "88200000002", 9, "nvmid_param"},
        {"면 수건", "88200000003", 12, "catalog_link"},
        {"철제 선반", "88200000004", 2, "data_nv_mid"},
    };
    json scenario = plant_scenario(products);
    scenario["faults"] = json::array({{{"kind", "restriction"}, {"keyword", "면 수건"}, {"document", {1}}}});
    prepare(scenario, input_lines(products));

    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    engine::LogCapture log(true);
    size_t results_at_second_search = 0;
    int searches_of_third = 0;
    fast_forward_once_connected(clock, observer_);
    log.set_listener([&](const std::string& line) {
        if (line.find("검색: 면 수건") != std::string::npos && ++searches_of_third == 2) {
            results_at_second_search = checkpoint().results.size();
        }
    });
    ASSERT_FALSE(run_engine());

    EXPECT_EQ(searches_of_third, 2);
    EXPECT_EQ(results_at_second_search, 2u);  // saved before the rest, with the two rows before it
    EXPECT_GE(clock.skipped(), 100.0);        // the two-minute rest was taken (fast-forwarded)
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 4u);
    EXPECT_EQ(saved.results[2].status, "발견");
    EXPECT_EQ(saved.results[2].rank, "12");
    EXPECT_EQ(site_->documents_for("면 수건"), 2);
}

// Giving up with rows unsearched is a failure, never a normal end that reads as success.
TEST_F(BasicRunTest, FiveRestrictionsOfOneRowEndTheRunAsAFailure) {
    const std::vector<Planted> products{
        {"양모 담요", "88300000001", 3, "catalog_link"},
        {"실리콘 주걱", "88300000002", 5, "catalog_link"},
        {"대나무 채반", "88300000003", 6, "catalog_link"},
    };
    json scenario = plant_scenario(products);
    scenario["faults"] =
        json::array({{{"kind", "restriction"}, {"keyword", "실리콘 주걱"}, {"phrase", {1, 2, 3, 4, 5, 6}}}});
    prepare(scenario, input_lines(products));

    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    engine::LogCapture log(true);
    fast_forward_once_connected(clock, observer_);
    const std::exception_ptr escaped = run_engine(std::chrono::seconds(240), true);
    ASSERT_TRUE(escaped);
    try {
        std::rethrow_exception(escaped);
    } catch (const engine::RestrictionGiveUpError& error) {
        EXPECT_NE(std::string(error.what()).find("남은 2행 미조회"), std::string::npos) << error.what();
    } catch (...) {
        ADD_FAILURE() << "another error ended the run";
    }
    EXPECT_TRUE(
        log.contains("같은 행에서 제한이 5회 발생해 중단합니다. 다음 실행에서 다시 시도할 수 있습니다."));
    EXPECT_EQ(site_->documents_for("실리콘 주걱"), 5);
    EXPECT_EQ(site_->documents_for("대나무 채반"), 0);
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 1u);
    EXPECT_EQ(saved.results[0].keyword, "양모 담요");
}

TEST_F(BasicRunTest, TabClosedDuringASearchIsRebuiltAndTheRowSearchedAgain) {
    const std::vector<Planted> products{
        {"스텐 냄비", "88400000001", 2, "catalog_link"},
        {"주물 팬", "88400000002", 33, "nvmid_param"},
        {"법랑 주전자", "88400000003", 5, "catalog_link"},
    };
    prepare(plant_scenario(products), input_lines(products));
    engine::LogCapture log(true);
    bool closed = false;
    // The close must land inside this row's search: once the tab shows its results document (the
    // address alone changes before the document comes), not while the session check or the slot
    // wait before the search runs, however slow the machine.
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&, port = port_] {
        const HttpReply list = http_request("GET", fmt::format("http://127.0.0.1:{}/json/list", port));
        for (const json& target : json::parse(list.body, nullptr, false)) {
            const bool shows_row = target.is_object() && target.value("type", "") == "page" &&
                                   target.value("title", "").find("주물 팬") != std::string::npos;
            if (shows_row) {
                watch.stop();
                // Closed the way a user would close the automation tab.
                http_request("GET", fmt::format("http://127.0.0.1:{}/json/close/{}", port,
                                                target.at("id").get<std::string>()));
                closed = true;
                return;
            }
        }
    });
    log.set_listener([&](const std::string& line) {
        if (!closed && !watch.isActive() && line.find("검색: 주물 팬") != std::string::npos) {
            watch.start();
        }
    });
    ASSERT_FALSE(run_engine());
    EXPECT_TRUE(closed);
    // Closed while the page was still getting ready, the search ends as "browser closed"; closed
    // later, the session loss is caught and named. Either way the connection is made anew.
    EXPECT_TRUE(log.contains("[브라우저자동복구] Chrome 연결이 끊겨 같은 프로필로 재연결합니다."));
    EXPECT_TRUE(log.contains("[브라우저자동복구] Chrome·쿠키·체크포인트 연결 복원 완료"));
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 3u);
    EXPECT_EQ(saved.results[1].status, "발견");
    EXPECT_EQ(saved.results[1].rank, "33");
    EXPECT_EQ(site_->documents_for("주물 팬"), 2);
    for (const engine::Result& result : saved.results) {
        EXPECT_NE(result.status, "브라우저종료");
    }
}

TEST_F(BasicRunTest, TabClosedWhileTheCardsAreCollectedIsCaughtNamedAndTheRowSearchedAgain) {
    const std::vector<Planted> products{
        {"무쇠 솥", "88400000011", 33, "nvmid_param"},
        {"유리 밀폐용기", "88400000012", 4, "catalog_link"},
    };
    json scenario = plant_scenario(products);
    // Slow batches keep the search collecting for seconds after the page got ready; every batch
    // the page draws sends an impression beacon to the site.
    scenario["keywords"]["무쇠 솥"]["lazy"] = {{"initial", 16}, {"batch", {4, 4}}, {"delay_ms", {600, 700}}};
    prepare(scenario, input_lines(products));
    engine::LogCapture log(true);
    bool closed = false;
    // The third beacon of the row's first document: two batches drawn as the search scrolls, so the
    // page's readiness is behind it and the collection has a few seconds to go.
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&, port = port_] {
        long long document = 0;
        int beacons = 0;
        for (const json& entry : site_->log()) {
            if (entry.value("kind", "") == "document" && entry.value("query", "") == "무쇠 솥") {
                document = entry.value("seq", 0LL);
                beacons = 0;
            } else if (document != 0 && entry.value("path", "") == "/beacon/imp") {
                ++beacons;
            }
        }
        if (beacons < 3) {
            return;
        }
        watch.stop();
        const HttpReply list = http_request("GET", fmt::format("http://127.0.0.1:{}/json/list", port));
        for (const json& target : json::parse(list.body, nullptr, false)) {
            if (target.is_object() && target.value("type", "") == "page") {
                http_request("GET", fmt::format("http://127.0.0.1:{}/json/close/{}", port,
                                                target.at("id").get<std::string>()));
                closed = true;
            }
        }
    });
    watch.start();
    ASSERT_FALSE(run_engine());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.contains("[브라우저연결예외복구] 무쇠 솥 / ")) << "the loss was not caught in the search";
    EXPECT_TRUE(log.contains("[브라우저자동복구] Chrome·쿠키·체크포인트 연결 복원 완료"));
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 2u);
    for (size_t index = 0; index < products.size(); ++index) {
        EXPECT_EQ(saved.results[index].status, "발견") << products[index].keyword;
        EXPECT_EQ(saved.results[index].rank, std::to_string(products[index].rank)) << products[index].keyword;
    }
    EXPECT_EQ(site_->documents_for("무쇠 솥"), 2);
}

TEST_F(BasicRunTest, ChromeKilledBetweenRowsIsRelaunchedWithTheSameProfile) {
    const std::vector<Planted> products{
        {"캔버스 가방", "88500000001", 8, "catalog_link"},
        {"가죽 벨트", "88500000002", 3, "nvmid_param"},
    };
    prepare(plant_scenario(products), input_lines(products));
    engine::LogCapture log(true);
    observer_.on_row_saved = [&](const engine::InputRow&, int saved, int) {
        if (saved == 1) {
            end_debug_chrome(port_);
        }
    };
    ASSERT_FALSE(run_engine());
    EXPECT_TRUE(log.contains("[브라우저자동복구] Chrome 연결이 끊겨 같은 프로필로 재연결합니다."));
    EXPECT_TRUE(log.contains("[브라우저자동복구] Chrome·쿠키·체크포인트 연결 복원 완료"));
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 2u);
    EXPECT_EQ(saved.results[1].rank, "3");
}

// A stop file written during each of the run's long waits ends the run within a second.
TEST_F(BasicRunTest, AStopDuringASlotWaitEndsTheRunWithinASecond) {
    const std::vector<Planted> products{{"접이식 의자", "88600000001", 4, "catalog_link"}};
    prepare(plant_scenario(products), input_lines(products));
    engine::LogCapture log(true);
    observer_.on_connected = [&] {
        // Ten results documents in the last minute: the first row's document must wait its slot.
        for (int serial = 0; serial < 10; ++serial) {
            run_.request_meter->on_request(
                {fmt::format("{}/search/all?query=item{}&pagingIndex=1&pagingSize=80", site_->origin(),
                             serial),
                 "Document", "other-tab", true, true});
        }
        stop_in(std::chrono::milliseconds(1200));
    };
    const std::exception_ptr escaped = run_engine();
    expect_stopped_within_a_second(escaped, log, "the slot wait");
    EXPECT_TRUE(log.contains("[document슬라이딩대기]"));
    EXPECT_EQ(site_->documents_for("접이식 의자"), 0);
    // The time waited until the stop is in the summary's total.
    EXPECT_GT(run_.rest_wait_totals().document_guard_wait_total, 0.8);
}

TEST_F(BasicRunTest, AStopDuringTheSecurityPauseEndsTheRunWithinASecond) {
    const std::vector<Planted> products{{"접이식 의자", "88600000001", 4, "catalog_link"}};
    json scenario = plant_scenario(products);
    scenario["faults"] = json::array({{{"kind", "security"}, {"document", {1}}}});
    prepare(scenario, input_lines(products));
    engine::settings().GUI_MODE = true;
    engine::LogCapture log(true);
    log.set_listener([&](const std::string& line) {
        if (line == "__SECURITY_REQUIRED__") {
            stop_in(std::chrono::milliseconds(800));
        }
    });
    const std::exception_ptr escaped = run_engine();
    expect_stopped_within_a_second(escaped, log, "the security pause");
    EXPECT_FALSE(log.contains("__SECURITY_CLEARED__"));
    EXPECT_GT(run_.security_wait_total_seconds, 0.5);
}

// The results document never answers: the navigation's own wait must notice the stop.
TEST_F(BasicRunTest, AStopDuringANavigationThatNeverAnswersEndsTheRunWithinASecond) {
    const std::vector<Planted> products{{"접이식 의자", "88600000001", 4, "catalog_link"}};
    json scenario = plant_scenario(products);
    scenario["faults"] = json::array({{{"kind", "document_delay"}, {"document", {1}}, {"delay_ms", 120000}}});
    prepare(scenario, input_lines(products));
    engine::LogCapture log(true);
    observer_.on_row_started = [&](const engine::InputRow&) { stop_in(std::chrono::milliseconds(1500)); };
    const std::exception_ptr escaped = run_engine();
    expect_stopped_within_a_second(escaped, log, "the navigation");
    EXPECT_EQ(site_->documents_for("접이식 의자"), 1);
    EXPECT_TRUE(checkpoint().results.empty());
}

}  // namespace
}  // namespace tallyo::test

namespace tallyo::test {
namespace {

TEST_F(BasicRunTest, FindsProductsWhoseCardsHideTheirMidAndCountsNoTrap) {
    const std::vector<Planted> products{
        {"보온 텀블러", "88200000001", 5, "markup_only"},
        {"캠핑 의자", "88200000002", 12, "framework_props"},
        {"등산 스틱", "88200000003", 27, "page_state"},
        {"무선 충전기", "88200000004", 55, "page_state"},
    };
    json scenario = plant_scenario(products);
    // Beyond the first 40, but advertised on page 1 and named by its recommendation shelf.
    scenario["keywords"]["무선 충전기"]["ads"] = json::array({{{"mid", "88200000004"}, {"page", 1}}});
    scenario["keywords"]["무선 충전기"]["traps"] =
        json::array({{{"kind", "recommend"}, {"mid", "88200000004"}}});
    prepare(scenario, input_lines(products));

    engine::LogCapture log(true);
    const std::exception_ptr escaped = run_engine();
    ASSERT_FALSE(escaped);
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 4u);
    for (size_t index = 0; index < 3; ++index) {
        const engine::Result& result = saved.results[index];
        EXPECT_EQ(result.status, "발견") << products[index].keyword;
        EXPECT_EQ(result.rank, std::to_string(products[index].rank)) << products[index].keyword;
        EXPECT_EQ(result.checked_items, products[index].rank);
        EXPECT_FALSE(result.found_text.empty());
    }
    EXPECT_EQ(saved.results[3].status, "40위 내 미발견");
    EXPECT_TRUE(log.contains("  [MID경량매칭] 1p 5번째 / source=card-dom-targeted"));
    EXPECT_TRUE(log.contains("  [MID경량매칭] 1p 12번째 / source=card-runtime-targeted"));
    EXPECT_TRUE(log.contains("  [MID상태매칭] 1p 27번째 / source=page-state-array-index"));
}

}  // namespace
}  // namespace tallyo::test

namespace tallyo::test {
namespace {

TEST_F(BasicRunTest, ADamagedRankHistoryIsReportedAndTheRunGoesOnWithItsCheckpoint) {
    const std::vector<Planted> products{
        {"보온 텀블러", "88300000001", 3, "catalog_link"},
        {"캠핑 의자", "88300000002", 8, "nvmid_param"},
    };
    prepare(plant_scenario(products), input_lines(products));
    // The first row was found by an earlier run; the history file was cut off mid-write.
    engine::Result earlier;
    earlier.row_number = 2;
    earlier.keyword = "보온 텀블러";
    earlier.mid = "88300000001";
    earlier.rank = "3";
    earlier.status = "발견";
    earlier.checked_items = 3;
    earlier.checked_at = engine::now_text();
    earlier.shop_name = "테스트몰";
    engine::save_checkpoint({"2|테스트몰|보온 텀블러|88300000001|"}, {earlier});
    const std::filesystem::path history = engine::settings().RANK_HISTORY_FILE;
    std::filesystem::create_directories(history.parent_path());
    std::ofstream(history, std::ios::binary) << R"({"version": 1, "items": {"보온 텀블러\t883)";

    engine::LogCapture log(true);
    const std::exception_ptr escaped = run_engine();
    ASSERT_FALSE(escaped);
    EXPECT_TRUE(log.contains("경고: 이전 순위 기록 읽기 실패: "));
    EXPECT_TRUE(log.contains("이전 순위 힌트: 최근 정상 순위 1건 로드"));
    const engine::Checkpoint saved = checkpoint();
    ASSERT_EQ(saved.results.size(), 2u);
    EXPECT_EQ(saved.results[0], earlier);
    EXPECT_EQ(saved.results[1].rank, "8");
    // The history was rebuilt from the checkpoint and written whole.
    std::ifstream in(history, std::ios::binary);
    const json rebuilt = json::parse(in, nullptr, false);
    ASSERT_TRUE(rebuilt.is_object());
    EXPECT_EQ(rebuilt["items"].size(), 1u);
}

}  // namespace
}  // namespace tallyo::test

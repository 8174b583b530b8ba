// Runs that lose nothing and always end, end to end: the worker's engine in a real headless
// Chromium against the site simulator, with rows the site never serves, a document that does not
// arrive in time, a stop and a start again, and copies in the runtime state file.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "e2e_support.h"
#include "engine/engine_worker.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/hybrid_runtime_state.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

struct Planted {
    std::string keyword;
    std::string mid;
    int rank;
};

constexpr const char* SHOP = "테스트몰";

class RunEndingsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override {
        if (port_ != 0) {
            end_debug_chrome(port_);
        }
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    void prepare(const std::vector<Planted>& products, const json& faults = json::array(),
                 const json& extra = json::object()) {
        json scenario = {{"keywords", json::object()}, {"faults", faults}};
        std::vector<InputLine> lines;
        for (const Planted& product : products) {
            scenario["keywords"][product.keyword]["plants"].push_back(
                {{"mid", product.mid}, {"rank", product.rank}, {"carrier", "catalog_link"}});
            lines.push_back({SHOP, product.keyword + "," + product.mid, ""});
        }
        scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
        scenario.update(extra);
        site_ = std::make_unique<SiteProcess>(scenario, dir());
        port_ = configure_engine_against_site(dir(), site_->origin());
        engine::settings().RUN_MODE = engine::RunMode::extended400;
        engine::apply_extended_speed_profile("fast");
        write_input_workbook(engine::settings().INPUT_FILE, lines);
    }

    // One worker run on this loop (rests fast-forwarded once Chrome is connected when `fast`);
    // true when it was stopped, false when it ended normally. Any other ending fails the test.
    bool run_once(engine::LogCapture& log, bool fast, std::function<void(const std::string&)> on_line = {}) {
        FastForwardClock clock;
        engine::ScopedClockOverride use(clock);
        log.set_listener([&](const std::string& line) {
            if (fast && line.rfind("리소스 최적화: ", 0) == 0) {
                clock.set_speed(40.0);
            }
            if (on_line) {
                on_line(line);
            }
        });
        engine::RunContext run;
        run.observer = &observer_;
        const std::exception_ptr escaped = run_engine_main(run, std::chrono::seconds(400));
        log.set_listener({});
        return engine::run_outcome(escaped).ending == engine::RunEnding::stopped;
    }

    void request_stop() const { std::ofstream(engine::settings().STOP_REQUEST_FILE) << "stop"; }

    static std::string task_id(int row, const Planted& product) {
        return fmt::format("{}|{}|{}|{}|", row, SHOP, product.keyword, product.mid);
    }

    const engine::Result* result_for(const engine::Checkpoint& saved, const std::string& keyword) const {
        for (const engine::Result& result : saved.results) {
            if (result.keyword == keyword) {
                return &result;
            }
        }
        return nullptr;
    }
    engine::Checkpoint checkpoint() const {
        return engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    }

    QTemporaryDir folder_;
    std::unique_ptr<SiteProcess> site_;
    CallbackObserver observer_;
    int port_ = 0;
};

// Two keywords the site refuses on every document, first among ordinary rows: the run ends by
// itself with both held, and every other row has its true rank.
TEST_F(RunEndingsTest, KeywordsRefusedOnEveryDocumentAreHeldAndTheRunEnds) {
    const std::vector<Planted> products{{"성인 인증 상품", "88510000001", 4},
                                        {"연령 확인 상품", "88510000002", 9},
                                        {"원목 수납장", "88510000003", 12},
                                        {"면 쿠션", "88510000004", 30},
                                        {"유리 볼", "88510000005", 7}};
    prepare(products, json::array({{{"kind", "restriction"}, {"keyword", products[0].keyword}},
                                   {{"kind", "restriction"}, {"keyword", products[1].keyword}}}));
    engine::LogCapture log(true);
    EXPECT_FALSE(run_once(log, true));
    const engine::Checkpoint saved = checkpoint();
    EXPECT_EQ(result_for(saved, products[0].keyword), nullptr);
    EXPECT_EQ(result_for(saved, products[1].keyword), nullptr);
    for (std::size_t index = 2; index < products.size(); ++index) {
        const engine::Result* result = result_for(saved, products[index].keyword);
        ASSERT_NE(result, nullptr) << products[index].keyword;
        EXPECT_EQ(result->rank, std::to_string(products[index].rank)) << products[index].keyword;
    }
    EXPECT_TRUE(log.contains("이번 실행 완료: 3/5건 / 다음 실행 재시도 2건"));
    EXPECT_LE(site_->documents_for(products[0].keyword), 2);
    EXPECT_LE(site_->documents_for(products[1].keyword), 2);
}

// Stopped right after a row was held (as a kill then would leave the files) and started again: the
// held row is still listed at the end, never searched again by that run, and never "보류 없음".
TEST_F(RunEndingsTest, AHeldRowIsStillListedAfterAStopAndAStartAgain) {
    const std::vector<Planted> products{{"차단 상품 하나", "88520000001", 4},
                                        {"차단 상품 둘", "88520000002", 5},
                                        {"스텐 컵", "88520000003", 6},
                                        {"면 매트", "88520000004", 8}};
    prepare(products, json::array({{{"kind", "restriction"}, {"keyword", products[0].keyword}},
                                   {{"kind", "restriction"}, {"keyword", products[1].keyword}}}));
    engine::LogCapture first(true);
    const bool stopped = run_once(first, true, [this](const std::string& line) {
        if (line.rfind("[재시도보류] ", 0) == 0) {
            request_stop();
        }
    });
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(first.contains("[재시도보류] " + products[1].keyword));
    const int held_documents = site_->documents_for(products[1].keyword);

    engine::LogCapture second(true);
    EXPECT_FALSE(run_once(second, true));
    EXPECT_EQ(site_->documents_for(products[1].keyword), held_documents);
    bool listed = false;
    for (const std::string& line : second.lines()) {
        if (line.rfind("[다음실행재시도] ", 0) == 0) {
            listed = line.find(products[1].keyword) != std::string::npos &&
                     line.find(products[0].keyword) != std::string::npos;
        }
        EXPECT_EQ(line.find("보류 없음"), std::string::npos) << line;
    }
    EXPECT_TRUE(listed);
    EXPECT_TRUE(second.contains("이번 실행 완료: 2/4건 / 다음 실행 재시도 2건"));
    const engine::Checkpoint saved = checkpoint();
    EXPECT_EQ(result_for(saved, products[2].keyword)->rank, "6");
    EXPECT_EQ(result_for(saved, products[3].keyword)->rank, "8");
}

// A results document that does not arrive within the navigation's time is that row's failure: the
// row is put back and searched again later, and the run goes on (it used to end with exit 1).
TEST_F(RunEndingsTest, ADelayedDocumentIsARowFailureAndTheRunGoesOn) {
    const std::vector<Planted> products{
        {"느린 상품", "88530000001", 11}, {"빠른 상품", "88530000002", 3}, {"보통 상품", "88530000003", 25}};
    prepare(products, json::array({{{"kind", "document_delay"},
                                    {"keyword", products[0].keyword},
                                    {"document", 1},
                                    {"delay_ms", 65000}}}));
    engine::LogCapture log(true);
    EXPECT_FALSE(run_once(log, true));
    const engine::Checkpoint saved = checkpoint();
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
    }
    EXPECT_TRUE(log.contains("[작업실패재배치] " + products[0].keyword + " / TimeoutError"));
    EXPECT_TRUE(log.contains("이번 실행 완료: 3/3건 / 보류 없음"));
}

// A runtime state file that names each row several times, across its queues: each row is searched
// once, as the site's log shows.
TEST_F(RunEndingsTest, CopiesInTheStateFileAreSearchedOnce) {
    const std::vector<Planted> products{
        {"원목 트레이", "88540000001", 5}, {"면 앞치마", "88540000002", 9}, {"유리 물병", "88540000003", 14}};
    prepare(products);
    json ids = json::array();
    for (std::size_t index = 0; index < products.size(); ++index) {
        ids.push_back(task_id(static_cast<int>(index) + 2, products[index]));
    }
    json file = {{"version", 225},
                 {"input_task_ids", ids},
                 {"shallow_queue", {ids[0], ids[1], ids[0], ids[2], ids[1], ids[0]}},
                 {"deep_queue", json::array()},
                 {"retry_shallow_queue", {ids[2], ids[0], ids[2]}},
                 {"retry_deep_queue", json::array()},
                 {"completed_task_ids", json::array()},
                 {"restriction_attempts", json::object()},
                 {"recent_shallow_outcomes", json::array()},
                 {"shallow_miss_count", 0},
                 {"shallow_found_count", 0},
                 {"saved_at", "2026-12-19 05:00:00"}};
    std::filesystem::create_directories(engine::hybrid_runtime_state_path().parent_path());
    std::ofstream(engine::hybrid_runtime_state_path()) << file.dump(2);
    engine::LogCapture log(true);
    EXPECT_FALSE(run_once(log, true));
    for (const Planted& product : products) {
        EXPECT_EQ(site_->documents_for(product.keyword), 1) << product.keyword;
        const engine::Result* result = result_for(checkpoint(), product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, std::to_string(product.rank));
    }
    EXPECT_TRUE(log.contains("이번 실행 완료: 3/3건 / 보류 없음"));
}

// Real time: stopped after ten documents and started again at once, the new worker waits for its
// slot, so the site never sees more than ten documents in any 60 s of its own clock.
TEST_F(RunEndingsTest, AStartRightAfterAStopKeepsTheDocumentLimit) {
    std::vector<Planted> products;
    for (int index = 0; index < 13; ++index) {
        products.push_back(
            {fmt::format("수납 바구니 {}호", index + 1), fmt::format("8855000{:04d}", index), 2 + index});
    }
    prepare(products);
    observer_.on_row_saved = [this](const engine::InputRow&, int saved, int) {
        if (saved == 10) {
            request_stop();
        }
    };
    engine::LogCapture first(true);
    ASSERT_TRUE(run_once(first, false));
    observer_.on_row_saved = {};
    ASSERT_GE(static_cast<int>(site_->log("document").size()), 10);

    engine::LogCapture second(true);
    EXPECT_FALSE(run_once(second, false));
    EXPECT_TRUE(second.contains("[document슬라이딩대기] 최근 1분 검색document 10+예측1/10"));
    EXPECT_LE(site_->most_documents_in_window(60'000), 10);
    const engine::Checkpoint saved = checkpoint();
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
    }
}

}  // namespace
}  // namespace tallyo::test

namespace tallyo::test {
namespace {

// Real time: a site that counts documents as they arrive by its own clock and refuses the 11th in
// any 60 s never has to refuse one over a run of twenty rows.
TEST_F(RunEndingsTest, ASiteCountingDocumentsByItsOwnClockNeverRefusesOne) {
    std::vector<Planted> products;
    for (int index = 0; index < 20; ++index) {
        products.push_back(
            {fmt::format("주방 정리함 {}호", index + 1), fmt::format("8856000{:04d}", index), 3 + index});
    }
    prepare(products, json::array(), {{"document_limit", {{"documents", 10}, {"window_ms", 60000}}}});
    engine::LogCapture log(true);
    EXPECT_FALSE(run_once(log, false));
    for (const json& entry : site_->log("document")) {
        EXPECT_NE(entry.value("fault", ""), "document_limit") << entry.dump();
    }
    EXPECT_FALSE(log.contains("[제한직전진단]"));
    const engine::Checkpoint saved = checkpoint();
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
    }
}

}  // namespace
}  // namespace tallyo::test

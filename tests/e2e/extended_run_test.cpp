// The extended run end to end: the hybrid scheduler and the 400-deep row search in a real headless
// Chromium against the site simulator, with ranks compared to the simulator's ground truth and
// the traffic read from its request log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "e2e_support.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_context.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/hybrid_runtime_state.h"
#include "support/coro_test.h"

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
        scenario.update(extra);
        site_ = std::make_unique<SiteProcess>(scenario, dir());
        port_ = configure_engine_against_site(dir(), site_->origin());
        engine::settings().RUN_MODE = "extended400";
        engine::apply_extended_speed_profile("fast");
        write_input_workbook(engine::settings().INPUT_FILE, lines);
    }

    std::exception_ptr run_engine(std::chrono::seconds watchdog = std::chrono::seconds(420)) {
        std::exception_ptr escaped;
        run_coro(
            [&]() -> QCoro::Task<> {
                try {
                    co_await engine::engine_main(&run_);
                } catch (const std::exception& error) {
                    escaped = std::current_exception();
                    ADD_FAILURE() << "the run ended with: " << error.what();
                }
            },
            watchdog);
        return escaped;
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
        {"원목 의자", "88400000001", 5},     {"스테인리스 텀블러", "88400000002", 80},
        {"극세사 이불", "88400000003", 81},  {"방수 등산화", "88400000004", 160},
        {"무선 충전기", "88400000005", 161}, {"세라믹 머그", "88400000006", 240},
        {"가죽 벨트", "88400000007", 321},   {"면 티셔츠", "88400000008", 400},
        {"캔버스 가방", "88400000009", 0},
    };
    prepare(products);
    FastForwardClock clock;
    engine::ScopedClockOverride use(clock);
    engine::LogCapture log(true);
    log.set_listener([&](const std::string& line) {
        if (line.rfind("리소스 최적화: ", 0) == 0) {
            clock.set_speed(1.0);
        }
    });
    ASSERT_FALSE(run_engine());

    const engine::Checkpoint saved = engine::load_checkpoint(engine::settings().CHECKPOINT_FILE);
    ASSERT_EQ(saved.results.size(), products.size());
    for (const Planted& product : products) {
        const engine::Result* result = result_for(saved, product.keyword);
        ASSERT_NE(result, nullptr) << product.keyword;
        if (product.rank > 0) {
            EXPECT_EQ(result->status, "발견") << product.keyword;
            EXPECT_EQ(result->rank, std::to_string(product.rank)) << product.keyword;
        } else {
            EXPECT_EQ(result->status, "1~400위 내 미발견") << product.keyword;
        }
        // Page 1 is the only results document a row loads when nothing fails.
        EXPECT_EQ(site_->documents_for(product.keyword), 1) << product.keyword;
    }
    EXPECT_LE(site_->most_documents_in_window(60'000), 10);
    EXPECT_TRUE(log.contains("이번 실행 완료: 9/9건 / 보류 없음"));
    EXPECT_FALSE(std::filesystem::exists(engine::hybrid_runtime_state_path()));
}

}  // namespace
}  // namespace tallyo::test

#include "client/run_control.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/client_text.h"

namespace tallyo::client {
namespace {

using nlohmann::ordered_json;

TEST(ClientRunControl, WorkerLinesGiveProgressAndSecurityEvents) {
    struct Case {
        std::string line;
        int row_count;
        std::optional<int> completed;
        bool required;
        bool cleared;
    };
    const Case cases[] = {
        {"저장 완료: 3/10행", 10, 3, false, false},
        {"  저장 완료:  4 /  10행 \r", 10, 4, false, false},
        {"저장 완료: 7/10행", 5, 5, false, false},
        {"  __SECURITY_REQUIRED__", 10, std::nullopt, true, false},
        {"__SECURITY_CLEARED__", 10, std::nullopt, false, true},
        // Cell text quoted inside other lines (a keyword "가짜⏎저장 완료: 99/99행") is no report.
        {"  [행] 저장 완료:  4 /  10행 (57위)  ", 10, std::nullopt, false, false},
        {"입력 건너뜀 3행: 가짜 저장 완료: 99/99행", 10, std::nullopt, false, false},
        {"저장 완료: 2/10행 __SECURITY_REQUIRED__", 10, std::nullopt, false, false},
        {"키워드 __SECURITY_REQUIRED__", 10, std::nullopt, false, false},
        {"__SECURITY_REQUIRED__ __SECURITY_CLEARED__", 10, std::nullopt, false, false},
        {"__SECURITY_CLEARED__!", 10, std::nullopt, false, false},
        {"저장 완료 3/10행", 10, std::nullopt, false, false},
        {"저장 완료: 3/10", 10, std::nullopt, false, false},
        {"[418API냉각대기] 120초", 10, std::nullopt, false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line);
        const WorkerLineEvent event = parse_worker_line(item.line, item.row_count);
        EXPECT_EQ(event.completed, item.completed);
        EXPECT_EQ(event.security_required, item.required);
        EXPECT_EQ(event.security_cleared, item.cleared);
    }
}

TEST(ClientRunControl, FinishStatusAndTexts) {
    struct FinishCase {
        int exit_code;
        int completed;
        int rows;
        std::string expected;
    };
    const FinishCase finishes[] = {
        {0, 5, 5, "completed"}, {0, 4, 5, "error"}, {2, 5, 5, "stopped"},
        {2, 1, 5, "stopped"},   {1, 5, 5, "error"}, {-1, 0, 5, "error"},
    };
    for (const FinishCase& item : finishes) {
        EXPECT_EQ(finish_status(item.exit_code, item.completed, item.rows), item.expected)
            << item.exit_code << " " << item.completed << "/" << item.rows;
    }

    const std::pair<std::string, std::optional<int>> ranks[] = {
        {"1", 1},
        {"400", 400},
        {" 120 ", 120},
        {"0", std::nullopt},
        {"401", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12.5", std::nullopt},
        {"-3", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, expected] : ranks) {
        EXPECT_EQ(parse_max_rank(text), expected) << text;
    }

    EXPECT_EQ(mode_text(400, "fast"), "작업모드: 최대 400위 · 빠른 조회");
    EXPECT_EQ(mode_text(120, "slow"), "작업모드: 최대 120위 · 느린 조회");
    EXPECT_EQ(mode_text(40, "other"), "작업모드: 최대 40위 · 보통 조회");

    EXPECT_EQ(elapsed_text(1000.0, 1000.9), "경과시간 00:00:00");
    EXPECT_EQ(elapsed_text(1000.0, 1000.0 + 3 * 3600 + 25 * 60 + 7.5), "경과시간 03:25:07");
    EXPECT_EQ(elapsed_text(1000.0, 990.0), "경과시간 00:00:00");

    const ProgressView full = progress_view(5, 5);
    EXPECT_EQ(full.count_text, "5 / 5");
    EXPECT_EQ(full.percent_text, "100%");
    const ProgressView part = progress_view(1, 3);
    EXPECT_NEAR(part.percent, 33.333, 0.001);
    EXPECT_EQ(part.percent_text, "33%");
    EXPECT_EQ(part.message, "상품 순위를 확인하고 있습니다. 1건 완료");
    EXPECT_EQ(progress_view(0, 0).percent_text, "0%");
}

TEST(ClientRunControl, WorkerCommandLaunchAndStopFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path base = utf8_to_path(dir.path().toStdString());
    const ordered_json run = {
        {"request_id", "0123456789abcdef0123456789abcdef"},
        {"requested_count", 2},
        {"input_path", path_to_utf8(base / "run" / "run_input.xlsx")},
        {"source_input_path", path_to_utf8(base / "목록.xlsx")},
        {"result_path", path_to_utf8(base / "docs" / "results" / "탈리오_결과_20250304_090507.xlsx")},
        {"checkpoint_path", path_to_utf8(base / "run" / "checkpoint.json")},
        {"debug_path", path_to_utf8(base / "run" / "support")},
        {"stop_file", path_to_utf8(base / "run" / "stop_request.flag")},
        {"profile_path", path_to_utf8(base / "chrome_profile")},
        {"speed_profile", "slow"},
        {"max_rank", 120},
        {"started_at", 1.5},
        {"status", "prepared"},
        {"selected_keywords", {"a", "b"}},
    };
    EXPECT_EQ(worker_arguments(run),
              (std::vector<std::string>{"--engine-worker", "--input", run["input_path"], "--result",
                                        run["result_path"], "--checkpoint", run["checkpoint_path"], "--debug",
                                        run["debug_path"], "--profile", run["profile_path"], "--stop-file",
                                        run["stop_file"], "--mode", "extended400", "--speed-profile", "slow",
                                        "--max-rank", "120"}));

    const std::filesystem::path stop = base / "run" / "stop_request.flag";
    request_stop(stop);
    std::ifstream stream(stop, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    EXPECT_EQ(content.str(), "stop");

    prepare_worker_launch(run);
    EXPECT_FALSE(std::filesystem::exists(stop));
    EXPECT_TRUE(std::filesystem::is_directory(base / "docs" / "results"));
    EXPECT_NO_THROW(prepare_worker_launch(run));
}

}  // namespace
}  // namespace tallyo::client

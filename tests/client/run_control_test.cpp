/*
 * Checks the client's side of a worker run: its command line, the lines it prints, the time left,
 * the final status and the texts shown. parse_worker_line turns one line into an event, and
 * note_held_rows gathers such events into one HeldRows over the run. The estimate takes its times
 * as arguments instead of reading a clock, so the tests can replay a run with exact numbers.
 * Stopping goes through a flag file, which prepare_worker_launch clears before a start.
 */
#include "client/run_control.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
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
    // A report counts only if it fills the whole line, apart from surrounding blanks and a
    // carriage return. The count is capped by the caller's row count, not by the total in the
    // line: 7/10 with 5 rows gives 5. Lines that report nothing leave completed empty, which
    // differs from a report of 0.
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

TEST(ClientRunControl, HeldRowLinesAndTheClosingLine) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> product;
        std::vector<std::string> keywords;
        bool closed;
    };
    // A product line needs its fixed tail, and the last MID before that tail is the real one. In
    // the list of keywords a comma separates entries only when a new label and colon follow, so
    // "가방, 백팩" stays one keyword. The trailing dots are cut for 9 held rows but kept for 1, where
    // the list cannot have been shortened and they belong to the keyword.
    const Case cases[] = {
        {"[재시도보류] 원목 스툴 / MID 88500000001 / 같은 실행 두 번째 제한 → 이번 실행 추가 시도 중단 / "
         "다음 실행 대상 유지",
         std::make_pair("원목 스툴", "88500000001"),
         {},
         false},
        // The fixed tail after the MID decides where a keyword holding " / " ends.
        {"[재시도보류] 컵 / MID 12 / 세트 / MID 345 / 같은 실행 두 번째 제한 → 이번 실행 추가 시도 중단",
         std::make_pair("컵 / MID 12 / 세트", "345"),
         {},
         false},
        {"[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 3건 / 얕은:키워드3, 깊은 회복확인:가방, "
         "백팩, "
         "깊은:모자",
         std::nullopt,
         {"키워드3", "가방, 백팩", "모자"},
         false},
        // More than eight held rows: the preview ends in " ...", which belongs to no keyword.
        {"[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 9건 / 얕은:a, 깊은:b ...",
         std::nullopt,
         {"a", "b"},
         false},
        {"[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:끝이 ...",
         std::nullopt,
         {"끝이 ..."},
         false},
        {"이번 실행 완료: 2/3건 / 다음 실행 재시도 1건", std::nullopt, {}, true},
        {"  이번 실행 완료: 5/5건 / 보류 없음 ", std::nullopt, {}, true},
        // Quoted inside other lines, or cut short, they mean nothing.
        {"[행] [재시도보류] 컵 / MID 12 / 같은 실행 두 번째 제한", std::nullopt, {}, false},
        {"[재시도보류] 컵 / MID 12", std::nullopt, {}, false},
        {"입력 건너뜀: 이번 실행 완료: 1/1건 / 보류 없음", std::nullopt, {}, false},
        {"[하이브리드최종] 완료 2/3 / 실행보류 1", std::nullopt, {}, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line);
        const WorkerLineEvent event = parse_worker_line(item.line, 10);
        EXPECT_EQ(event.held_product, item.product);
        EXPECT_EQ(event.held_keywords, item.keywords);
        EXPECT_EQ(event.run_closed, item.closed);
        // The closing line also holds a count such as 2/3, which must not be taken for save
        // progress.
        EXPECT_FALSE(event.completed.has_value());
    }

    // One object collects over several lines: the first adds a product, the second a keyword, and
    // the progress line changes nothing. Only the closing line sets run_ended, which table code
    // takes as leave to treat each row without a result as held.
    HeldRows held;
    for (const char* line :
         {"[재시도보류] 컵 / MID 12 / 같은 실행 두 번째 제한 → 이번 실행 추가 시도 중단",
          "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:컵", "저장 완료: 1/2행"}) {
        note_held_rows(held, parse_worker_line(line, 2));
    }
    EXPECT_FALSE(held.run_ended);
    EXPECT_EQ(held.products, (std::set<std::pair<std::string, std::string>>{{"컵", "12"}}));
    EXPECT_EQ(held.keywords, (std::set<std::string>{"컵"}));
    note_held_rows(held, parse_worker_line("이번 실행 완료: 1/2건 / 다음 실행 재시도 1건", 2));
    EXPECT_TRUE(held.run_ended);
}

// The estimate on a fake clock: a run started at 0 whose rows are saved at the given times.
TEST(ClientRunControl, TimeLeftFollowsThePaceAndTheTrafficRules) {
    struct Case {
        const char* name;
        std::vector<double> finished_at;
        int total;
        double now;
        double expected;
    };
    // The estimate is rows left times pace, less the time since the last save, but at most one
    // row's worth. With 2 s a row and two rows left it goes 4, then 3 after a second, and stops at
    // 2 however late the row is. When the last row is late it rests at 1, half a row, instead of
    // claiming that nothing is left. Before a pace is known the same limit applies with 6 s a row:
    // 5 rows at 40 s give 30 - 6 = 24.
    const Case cases[] = {
        // Before two rows are saved: one document slot (6 s) a row.
        {"nothing saved yet", {}, 5, 0.0, 30.0},
        {"start-up under way", {}, 5, 4.0, 26.0},
        {"start-up longer than a row", {}, 5, 40.0, 24.0},
        {"first row after a long start-up", {35.0}, 5, 35.0, 24.0},
        // Rows every 2 s after a 10 s start-up: the start-up is not the pace.
        {"three of five saved", {10.0, 12.0, 14.0}, 5, 14.0, 4.0},
        {"a second later", {10.0, 12.0, 14.0}, 5, 15.0, 3.0},
        {"the next row is late", {10.0, 12.0, 14.0}, 5, 30.0, 2.0},
        {"the last row is late", {10.0, 12.0, 14.0}, 4, 30.0, 1.0},
        // Ten rows in ten seconds used the minute's ten documents: twenty more take two minutes.
        {"the traffic rules bind", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 30, 10.0, 120.0},
        {"every row saved", {1.0, 2.0, 3.0}, 3, 3.0, 0.0},
        {"more saves than rows", {1.0, 2.0, 3.0}, 2, 9.0, 0.0},
        {"no rows", {}, 0, 5.0, 0.0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_NEAR(estimate_time_left(0.0, item.finished_at, item.total, item.now), item.expected, 1e-9);
    }

    // A clock that jumped back, saves "after" now, a start in the future: finite and not negative.
    for (const double started_at : {-1e12, 0.0, 50.0, 1e12}) {
        for (const double now : {0.0, 5.0, 1e9}) {
            // The save times are out of order on purpose, so a pace taken from their differences
            // could turn negative.
            const double left = estimate_time_left(started_at, {3.0, 60.0, 2.0}, 8, now);
            EXPECT_TRUE(std::isfinite(left)) << started_at << " " << now;
            EXPECT_GE(left, 0.0) << started_at << " " << now;
        }
    }
}

// A steady run: after three rows the estimate is near what is really left, it only falls while no
// row is saved, and it settles as rows finish.
TEST(ClientRunControl, TimeLeftSettlesAsRowsFinish) {
    const int total = 12;
    std::vector<double> saves;
    for (int row = 0; row < total; ++row) {
        // The offsets make the gaps uneven while the times still rise: the first saves are at
        // 21.5, 27.5, 35.5 and 45.5, so the gaps are 6, 8 and 10 s.
        saves.push_back(20.0 + row * 8.0 + (row % 3 == 0 ? 1.5 : -0.5));  // start-up 20 s, ~8 s a row
    }
    std::vector<double> done;
    double previous_error = 1e9;
    for (int row = 0; row < total; ++row) {
        done.push_back(saves[static_cast<size_t>(row)]);
        // The real time left is known because the whole run is laid out in advance: after row 3 it
        // is 107.5 - 35.5 = 72 s.
        const double truth = saves.back() - done.back();
        const double estimate = estimate_time_left(0.0, done, total, done.back());
        if (row + 1 >= 3) {
            // The tolerance is a quarter of the real time, 18 s at row 3, but not below 4 s, as
            // near the end a quarter would be less than the unevenness of the gaps.
            EXPECT_NEAR(estimate, truth, std::max(4.0, truth * 0.25)) << "after " << row + 1 << " rows";
        }
        if (row + 1 >= 6) {
            // From row 6 on the error may not grow from one save to the next, except within 8 s,
            // about one row.
            EXPECT_LE(std::abs(estimate - truth), std::max(previous_error, 8.0)) << row + 1;
        }
        previous_error = std::abs(estimate - truth);
        double last = estimate;
        // Steps through 30 s without a save, far past the time the next row is due, to show that
        // the estimate never climbs while waiting. The last row is left out because nothing
        // follows it.
        for (double now = done.back(); row + 1 < total && now < done.back() + 30.0; now += 0.5) {
            const double left = estimate_time_left(0.0, done, total, now);
            EXPECT_LE(left, last + 1e-9) << "at " << now;
            last = left;
        }
    }
    EXPECT_EQ(estimate_time_left(0.0, done, total, done.back()), 0.0);

    EXPECT_EQ(time_left_text(0.0), "예상 남은시간 00:00:00");
    // Time left rounds up, so 3661.2 s shows as 3662 s. Negative values show as zero and huge ones
    // stop at 99:59:59, which keeps the text at a fixed width.
    EXPECT_EQ(time_left_text(3661.2), "예상 남은시간 01:01:02");
    EXPECT_EQ(time_left_text(-5.0), "예상 남은시간 00:00:00");
    EXPECT_EQ(time_left_text(1e12), "예상 남은시간 99:59:59");
}

TEST(ClientRunControl, FinishStatusAndTexts) {
    struct FinishCase {
        int exit_code;
        int completed;
        int rows;
        int held;
        std::string expected;
    };
    // Exit code 2 means stopped whatever the counts, and other nonzero codes are errors even with
    // all rows saved. With code 0 the saved and held rows together must cover the run: 4 + 1 of 5
    // is completed, 3 + 1 is an error. A negative held count is taken as 0, otherwise 5 - 3 would
    // turn a full run into an error.
    const FinishCase finishes[] = {
        {0, 5, 5, 0, "completed"}, {0, 4, 5, 0, "error"},      {2, 5, 5, 0, "stopped"},
        {2, 1, 5, 0, "stopped"},   {1, 5, 5, 0, "error"},      {-1, 0, 5, 0, "error"},
        {0, 4, 5, 1, "completed"}, {0, 3, 5, 1, "error"},      {1, 4, 5, 1, "error"},
        {2, 4, 5, 1, "stopped"},   {0, 5, 5, -3, "completed"},
    };
    for (const FinishCase& item : finishes) {
        EXPECT_EQ(finish_status(item.exit_code, item.completed, item.rows, item.held), item.expected)
            << item.exit_code << " " << item.completed << "/" << item.rows;
    }

    // Only whole numbers from 1 to 400 pass, with blanks around them allowed. The last entry does
    // not fit an int and must be refused, not wrapped into range or thrown as an exception.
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
    // An unknown speed falls back to the normal text.
    EXPECT_EQ(mode_text(40, "other"), "작업모드: 최대 40위 · 보통 조회");

    // Elapsed time drops the fraction, unlike time left, so a second is shown only once it has
    // passed. A clock that went back gives zero.
    EXPECT_EQ(elapsed_text(1000.0, 1000.9), "경과시간 00:00:00");
    EXPECT_EQ(elapsed_text(1000.0, 1000.0 + 3 * 3600 + 25 * 60 + 7.5), "경과시간 03:25:07");
    EXPECT_EQ(elapsed_text(1000.0, 990.0), "경과시간 00:00:00");

    const ProgressView full = progress_view(5, 5);
    EXPECT_EQ(full.count_text, "5 / 5");
    EXPECT_EQ(full.percent_text, "100%");
    const ProgressView part = progress_view(1, 3);
    // The percentage keeps its fraction for the bar, while the text shows a whole number.
    EXPECT_NEAR(part.percent, 33.333, 0.001);
    EXPECT_EQ(part.percent_text, "33%");
    EXPECT_EQ(part.message, "상품 순위를 확인하고 있습니다. 1건 완료");
    // No rows must give 0% rather than a division by zero.
    EXPECT_EQ(progress_view(0, 0).percent_text, "0%");
}

TEST(ClientRunControl, WorkerCommandLaunchAndStopFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path base = utf8_to_path(dir.path().toStdString());
    // The run record holds more than the worker is told: the request id, status, start time and
    // chosen keywords do not appear among the arguments below.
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
    // The order is fixed, and the numeric max_rank must arrive as text. The mode stays
    // "extended400" even with a limit of 120, as the limit travels in its own option.
    EXPECT_EQ(worker_arguments(run),
              (std::vector<std::string>{"--engine-worker", "--input", run["input_path"], "--result",
                                        run["result_path"], "--checkpoint", run["checkpoint_path"], "--debug",
                                        run["debug_path"], "--profile", run["profile_path"], "--stop-file",
                                        run["stop_file"], "--mode", "extended400", "--speed-profile", "slow",
                                        "--max-rank", "120"}));

    const std::filesystem::path stop = base / "run" / "stop_request.flag";
    // The run folder does not exist yet, so request_stop has to create it before writing the flag.
    request_stop(stop);
    std::ifstream stream(stop, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    EXPECT_EQ(content.str(), "stop");

    prepare_worker_launch(run);
    // A flag left by an earlier stop would end the new run at once, so preparing removes it.
    EXPECT_FALSE(std::filesystem::exists(stop));
    EXPECT_TRUE(std::filesystem::is_directory(base / "docs" / "results"));
    // The second call finds no flag to remove and the results folder already there, and neither
    // may count as an error.
    EXPECT_NO_THROW(prepare_worker_launch(run));
}

}  // namespace
}  // namespace tallyo::client

// The window's run control without widgets: the worker's command line, reading its output lines,
// the stop request, and the texts and figures the window shows for a run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/workbook_tools.h"

namespace tallyo::client {

// The program the window starts as its worker: the program's own executable, or the one named by
// TALLYO_WORKER_PROGRAM when that is set and not blank (tests point it at a stand-in).
std::filesystem::path worker_program(const std::filesystem::path& own_executable);

// The arguments after the program's own executable that start the worker for a prepared run.
std::vector<std::string> worker_arguments(const nlohmann::ordered_json& run_state);

// Before the worker starts: creates the result workbook's folder and deletes a stale stop file.
void prepare_worker_launch(const nlohmann::ordered_json& run_state);

// What one worker output line means to the window.
struct WorkerLineEvent {
    std::optional<int> completed;    // "저장 완료: {n}/{total}행", capped at the run's row count
    bool security_required = false;  // "__SECURITY_REQUIRED__"
    bool security_cleared = false;   // "__SECURITY_CLEARED__"
    // "[재시도보류] {keyword} / MID {mid} / ...": a row held for the next run (keyword, MID).
    std::optional<std::pair<std::string, std::string>> held_product;
    // "[다음실행재시도] ... / {label}:{keyword}, ...": the keywords of the first held rows.
    std::vector<std::string> held_keywords;
    // "이번 실행 완료: {done}/{rows}건 / ...": the run's closing line, so the run reached its end.
    bool run_closed = false;
};

// Reads one output line of a run of `row_count` rows. Each kind must be the whole line (blanks at
// its ends aside): a progress or marker text inside another line means nothing.
WorkerLineEvent parse_worker_line(std::string_view line, int row_count);

// Gathers what the run's output lines say of the rows held for the next run.
void note_held_rows(HeldRows& held, const WorkerLineEvent& event);

// Asks the worker to stop: writes "stop" into the run's stop file, creating its folder.
void request_stop(const std::filesystem::path& stop_file);

// How a run ended: "completed" (exit 0 and every row completed or named by the worker as held for
// the next run), "stopped" (exit 2) or "error".
std::string finish_status(int exit_code, int completed_count, int row_count, int held_count = 0);

// The maximum rank typed by the user, when it is a whole number from 1 to 400.
std::optional<int> parse_max_rank(std::string_view text);

// "작업모드: 최대 {max_rank}위 · {빠른|보통|느린} 조회".
std::string mode_text(int max_rank, std::string_view speed_profile);

// "경과시간 HH:MM:SS" since `started_at` (seconds since 1970), never negative.
std::string elapsed_text(double started_at, double now);

// The progress card's figures for `completed` of `total` rows.
struct ProgressView {
    std::string count_text;    // "{completed} / {total}"
    double percent = 0.0;      // 0 to 100, for the bar
    std::string percent_text;  // "{percent}%" without decimals
    std::string message;       // "상품 순위를 확인하고 있습니다. {completed}건 완료"
};
// The progress card's figures; a total of 0 counts as 1.
ProgressView progress_view(int completed, int total);

// The pace the portal's traffic rules allow: search documents in any sliding window (the engine's
// safe-mode document limit). A row decided on page 1 costs about one document.
struct TrafficPace {
    int documents = 10;
    double window_seconds = 60.0;
};

// Seconds until a run of `total` rows is likely to end, at `now`: the rows left at the pace of the
// rows saved so far (`finished_at`, oldest first; the start-up before the first row is not part of
// the pace), never faster than the traffic rules let the remaining documents go. Before two rows
// are saved the pace is one document slot per row. Always finite: at least 1 while a row is left,
// 0 once every row is saved.
double estimate_time_left(double started_at, const std::vector<double>& finished_at, int total, double now,
                          TrafficPace pace = {});

// "예상 남은시간 HH:MM:SS" (whole seconds, rounded up; at most 99:59:59).
std::string time_left_text(double seconds);

}  // namespace tallyo::client

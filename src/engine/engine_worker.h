// The engine worker's command line: what the desktop window starts once per run.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

namespace tallyo::engine {

struct RunContext;

// The worker's options, paths made absolute.
struct WorkerOptions {
    std::filesystem::path input;
    std::filesystem::path result;
    std::filesystem::path checkpoint;
    std::filesystem::path debug;
    std::filesystem::path profile;
    std::filesystem::path stop_file;
    std::string mode = "extended400";
    std::string speed_profile = "normal";
    int max_rank = 400;  // already clamped to 1..400
};

// The options, or the reason they are wrong (the usage error's text).
std::variant<WorkerOptions, std::string> parse_worker_arguments(const std::vector<std::string>& arguments);

// The line that refuses the run's file targets before any work, or nothing when they are sound:
// result and checkpoint must be regular files or absent, and no two of input, result and
// checkpoint may be the same file.
std::optional<std::string> refuse_file_targets(const WorkerOptions& options);

// The usage text printed with a command-line error and for --help.
std::string worker_usage();

// The worker's exit statuses. A refused command line has a status of its own, so that the window
// never takes it for a stop.
inline constexpr int WORKER_EXIT_FINISHED = 0;
inline constexpr int WORKER_EXIT_FAILED = 1;
inline constexpr int WORKER_EXIT_STOPPED = 2;
inline constexpr int WORKER_EXIT_USAGE = 64;

// Runs one worker run with the arguments after "--engine-worker" and gives the exit status:
// 0 finished (or another engine holds the lock), 2 stopped, 1 failed, 64 bad command line;
// --help and --version print and give 0.
// Needs a QCoreApplication; runs its event loop until the run ends.
int run_worker(const std::vector<std::string>& arguments);

// Runs the engine's main on the application's event loop until it ends; gives what escaped.
std::exception_ptr run_engine_on_event_loop(RunContext* run);

// How a run on the event loop ended, from what escaped it.
enum class RunEnding { finished, stopped, keyboard_interrupt, failed };

struct RunOutcome {
    RunEnding ending = RunEnding::finished;
    std::string text;  // the stop's reason or the failure's message; empty when finished
};

// Tells apart a normal end, a stop request, a Ctrl+C and a failure.
RunOutcome run_outcome(const std::exception_ptr& escaped);

// The three summary lines of a run that did not finish, with the reason its ending gives
// ("사용자 작업 중지 요청", "키보드 중지", "오류 종료"); nothing for a finished run.
void print_summary_for(const RunContext& run, const RunOutcome& outcome);

// Loads the checkpoint and writes the result workbook from it (header only when there is none).
void export_checkpoint_results();

}  // namespace tallyo::engine

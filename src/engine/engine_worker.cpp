/*
 * Turns a command line into one engine run and its exit status. The arguments are parsed into
 * options, the file targets are checked, and then the options are copied into the shared settings,
 * from which the export later takes the checkpoint path. The engine's coroutine runs on the
 * application's event loop, and whatever escapes it is carried out as an exception pointer and
 * sorted into an outcome. The checkpoint is exported to the result workbook however the run ended,
 * and the outcome then decides the summary and the status.
 */
#include "engine/engine_worker.h"

#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QMetaObject>

#include "engine/rank_engine/atomic_file.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/result_workbook.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/hybrid_runtime_state.h"
#include "engine/scheduler/run_context.h"
#include "platform/platform.h"
#include "tallyo_version.h"

namespace tallyo::engine {
namespace {

enum class OptionKind { Path, Mode, SpeedProfile, MaxRank };

// The kind selects how the parser checks and stores the value; a required option that was not
// given is reported once all arguments are read.
struct OptionRule {
    OptionKind kind;
    bool required;
};

// The one table of accepted options: a name not listed here is refused. The map is ordered by
// name, so missing options are reported alphabetically, for example "--checkpoint, --debug".
const std::map<std::string, OptionRule>& option_rules() {
    static const std::map<std::string, OptionRule> rules{
        {"--input", {OptionKind::Path, true}},        {"--result", {OptionKind::Path, true}},
        {"--checkpoint", {OptionKind::Path, true}},   {"--debug", {OptionKind::Path, true}},
        {"--profile", {OptionKind::Path, true}},      {"--stop-file", {OptionKind::Path, true}},
        {"--mode", {OptionKind::Mode, false}},        {"--speed-profile", {OptionKind::SpeedProfile, false}},
        {"--max-rank", {OptionKind::MaxRank, false}},
    };
    return rules;
}

// A whole number in decimal with an optional sign, clamped to 1..400 (any size is accepted).
std::optional<int> parse_max_rank(const std::string& text) {
    size_t position = 0;
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // Nothing is left after the optional sign, so an empty text, "+" and "-" are all refused.
    if (position == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; position < text.size(); ++position) {
        const char digit = text[position];
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        // Capping at every digit keeps the product far from overflow however long the text is. For
        // "12345678" the value reaches 123456, then 1234567 becomes 1000000 and stays there, which
        // the final clamp turns into 400.
        value = std::min<long long>(value * 10 + (digit - '0'), 1'000'000);
    }
    if (negative) {
        value = -value;
    }
    // Zero and negative numbers are accepted and end as 1: "-5" gives -5 and then 1.
    return static_cast<int>(std::clamp<long long>(value, 1, 400));
}

// A relative path is resolved against the current directory at the time of parsing. The
// normalising is purely textual: "out/../r.xlsx" loses its "out/.." without a look at the disk.
void assign_path(WorkerOptions& options, const std::string& name, const std::string& value) {
    const std::filesystem::path absolute =
        std::filesystem::absolute(platform::path_from_utf8(value)).lexically_normal();
    if (name == "--input") {
        options.input = absolute;
    } else if (name == "--result") {
        options.result = absolute;
    } else if (name == "--checkpoint") {
        options.checkpoint = absolute;
    } else if (name == "--debug") {
        options.debug = absolute;
    } else if (name == "--profile") {
        options.profile = absolute;
    } else {
        // Takes every name not matched above, which today is only --stop-file. A new option of
        // kind Path needs its own branch before this one, or its value would land in stop_file.
        options.stop_file = absolute;
    }
}

// Wraps the engine's main so that no exception leaves the coroutine: it is stored in `escaped` for
// the caller instead. `done` is set on both ways out and before the quit is posted, so the
// caller's loop sees it as soon as exec() returns. The shared pointers are taken by value, which
// keeps both cells alive in the coroutine frame across suspensions.
QCoro::Task<> run_engine_and_quit(RunContext* run, std::shared_ptr<std::exception_ptr> escaped,
                                  std::shared_ptr<bool> done) {
    try {
        co_await engine_main(run);
    } catch (...) {
        *escaped = std::current_exception();
    }
    *done = true;
    // Queued: the run may end before the loop has even started.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

// Decides in two ways. When both files exist the file system is asked, which also recognises one
// file under two names, such as a hard link. When either is absent, or that question fails, the
// resolved paths are compared.
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right) {
    std::error_code error;
    if (std::filesystem::exists(left, error) && std::filesystem::exists(right, error)) {
        const bool same = std::filesystem::equivalent(left, right, error);
        if (!error) {
            return same;
        }
    }
    // Resolves the part of each path that exists and appends the rest, so a result not yet written
    // can still be compared. If /link points to /data, /link/r.xlsx and /data/r.xlsx both become
    // /data/r.xlsx.
    const std::filesystem::path left_path = std::filesystem::weakly_canonical(left, error);
    const std::filesystem::path right_path = std::filesystem::weakly_canonical(right, error);
    return !error && left_path == right_path;
}

// Exports the checkpoint; a failure is reported and given back as false so that it never
// replaces how the run itself ended.
bool export_reporting_failure() {
    try {
        export_checkpoint_results();
        return true;
    } catch (const std::exception& error) {
        // Reported twice on purpose of reach: once in the engine's log and once on stderr for
        // whoever started the process.
        log_fmt("결과 엑셀을 저장하지 못했습니다: {}", error.what());
        std::fprintf(stderr, "Tallyo engine worker: the result workbook was not written: %s\n", error.what());
        std::fflush(stderr);
        return false;
    }
}

}  // namespace

RunOutcome run_outcome(const std::exception_ptr& escaped) {
    if (!escaped) {
        return {};
    }
    // Rethrowing is the way to get at the type behind an exception_ptr. The specific handlers must
    // stay ahead of std::exception, because the first matching handler wins and a base class would
    // take its derived types.
    try {
        std::rethrow_exception(escaped);
    } catch (const GracefulStopRequested& stop) {
        const std::string reason = stop.what();
        // A stop without a reason gets a fixed text, so the summary does not show an empty one.
        return {RunEnding::stopped, reason.empty() ? "사용자 중지" : reason};
    } catch (const KeyboardInterrupt&) {
        return {RunEnding::keyboard_interrupt, "키보드 중지"};
    } catch (const std::exception& exception) {
        return {RunEnding::failed, exception.what()};
    } catch (...) {
        return {RunEnding::failed, "unknown error"};
    }
}

void print_summary_for(const RunContext& run, const RunOutcome& outcome) {
    switch (outcome.ending) {
        case RunEnding::finished:
            return;
        case RunEnding::stopped:
        case RunEnding::keyboard_interrupt:
            print_interrupted_summary(run, outcome.text);
            return;
        case RunEnding::failed:
            // The summary gets this fixed text, not the exception's message; run_worker prints
            // outcome.text on stderr.
            print_interrupted_summary(run, "오류 종료");
            return;
    }
}

// Written by hand, so it has to be kept in step with option_rules(), the choices checked in the
// parser and the exit statuses.
std::string worker_usage() {
    return "usage: Tallyo --engine-worker --input PATH --result PATH --checkpoint PATH --debug PATH "
           "--profile PATH --stop-file PATH [--mode extended400] [--speed-profile {fast,normal,slow}] "
           "[--max-rank N]\n"
           "       Tallyo --engine-worker --help | --version\n"
           "exit status: 0 finished, 1 failed, 2 stopped, 64 bad command line";
}

// Accepts "--name value" and "--name=value" and stops at the first error, whose text it returns. A
// repeated option is not an error: the later value overwrites the earlier one.
std::variant<WorkerOptions, std::string> parse_worker_arguments(const std::vector<std::string>& arguments) {
    WorkerOptions options;
    std::set<std::string> seen;
    for (size_t index = 0; index < arguments.size(); ++index) {
        std::string name = arguments[index];
        std::optional<std::string> value;
        // Only the first "=" separates, so "--result=a=b.xlsx" gives the name --result and the
        // value a=b.xlsx. Arguments without the leading "--" are not split; they fail the table
        // lookup below.
        if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const auto rule = option_rules().find(name);
        if (rule == option_rules().end()) {
            return fmt::format("unrecognized argument: {}", arguments[index]);
        }
        if (!value) {
            if (index + 1 >= arguments.size()) {
                return fmt::format("argument {}: expected one argument", name);
            }
            // Advancing the index here consumes the value, so the loop does not read it as an
            // option name.
            value = arguments[++index];
        }
        // "--input --result r.xlsx" lost the input's value; the next option is no path.
        if (value->rfind("--", 0) == 0) {
            return fmt::format("argument {}: expected one argument, got the option-like \"{}\"", name,
                               *value);
        }
        switch (rule->second.kind) {
            case OptionKind::Path:
                // An empty path can come from "--input=" or an empty argument. It is refused
                // before assign_path makes it absolute.
                if (value->empty()) {
                    return fmt::format("argument {}: expected a path", name);
                }
                assign_path(options, name, *value);
                break;
            case OptionKind::Mode:
                if (*value != "extended400") {
                    return fmt::format("argument --mode: invalid choice: '{}' (choose from 'extended400')",
                                       *value);
                }
                options.mode = *value;
                break;
            case OptionKind::SpeedProfile:
                if (*value != "fast" && *value != "normal" && *value != "slow") {
                    return fmt::format(
                        "argument --speed-profile: invalid choice: '{}' (choose from 'fast', 'normal', "
                        "'slow')",
                        *value);
                }
                options.speed_profile = *value;
                break;
            case OptionKind::MaxRank: {
                // A negative number written as a separate argument gets this far, since "-5"
                // starts with one dash only; it is clamped to 1.
                const std::optional<int> rank = parse_max_rank(*value);
                if (!rank) {
                    return fmt::format("argument --max-rank: invalid int value: '{}'", *value);
                }
                options.max_rank = *rank;
                break;
            }
        }
        seen.insert(name);
    }
    // Missing options are collected after the loop so that one message can name them all.
    std::vector<std::string> missing;
    for (const auto& [name, rule] : option_rules()) {
        if (rule.required && seen.count(name) == 0) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        return fmt::format("the following arguments are required: {}", fmt::join(missing, ", "));
    }
    return options;
}

// Blocks until the coroutine has set `done`. `run` is used by reference throughout, so the caller
// must keep it alive until this returns. A null result means that nothing escaped.
std::exception_ptr run_engine_on_event_loop(RunContext* run) {
    auto escaped = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    // The task begins running at this call, up to its first real suspension, so `done` may already
    // be true when the loop below is reached.
    QCoro::Task<> task = run_engine_and_quit(run, escaped, done);
    // Something other than this run may also quit the application's loop. Entering it again until
    // `done` is set keeps the run from being abandoned half way.
    while (!*done) {
        QCoreApplication::exec();
    }
    return *escaped;
}

// Works from the options alone, because the settings are not filled in yet at this point. The
// first problem found is returned: file kinds and a readable checkpoint come first, then the
// pairwise comparisons.
std::optional<std::string> refuse_file_targets(const WorkerOptions& options) {
    const auto path_text = [](const std::filesystem::path& path) { return platform::path_to_utf8(path); };
    const FileKind result = file_kind(options.result);
    // Missing is accepted because a first run has no result or checkpoint yet. Anything else that
    // is not a regular file, such as a directory, is refused.
    if (result != FileKind::Missing && result != FileKind::Regular) {
        return fmt::format("실행 중단: 결과 엑셀(--result)이 일반 파일이 아니라 {}입니다: {}",
                           file_kind_name(result), path_text(options.result));
    }
    const FileKind checkpoint = file_kind(options.checkpoint);
    if (checkpoint != FileKind::Missing && checkpoint != FileKind::Regular) {
        return fmt::format("실행 중단: 체크포인트(--checkpoint)가 일반 파일이 아니라 {}입니다: {}",
                           file_kind_name(checkpoint), path_text(options.checkpoint));
    }
    if (const std::optional<std::string> unreadable = checkpoint_read_refusal(options.checkpoint)) {
        return "실행 중단: " + *unreadable + " / 덮어쓰지 않고 그대로 둡니다.";
    }
    // This path is derived from the checkpoint's and is not on the command line, which is why its
    // message tells the user to move or delete the file.
    const std::filesystem::path state_file = hybrid_runtime_state_path(options.checkpoint);
    const FileKind state = file_kind(state_file);
    if (state != FileKind::Missing && state != FileKind::Regular) {
        return fmt::format(
            "실행 중단: 실행 상태 파일이 일반 파일이 아니라 {}입니다. 옮기거나 지운 뒤 다시 실행하세요: {}",
            file_kind_name(state), path_text(state_file));
    }
    if (same_file(options.result, options.input)) {
        return fmt::format("실행 중단: 결과 엑셀(--result)이 입력 엑셀(--input)과 같은 파일입니다: {}",
                           path_text(options.result));
    }
    if (same_file(options.checkpoint, options.input)) {
        return fmt::format("실행 중단: 체크포인트(--checkpoint)가 입력 엑셀(--input)과 같은 파일입니다: {}",
                           path_text(options.checkpoint));
    }
    if (same_file(options.checkpoint, options.result)) {
        return fmt::format("실행 중단: 체크포인트(--checkpoint)가 결과 엑셀(--result)과 같은 파일입니다: {}",
                           path_text(options.checkpoint));
    }
    return std::nullopt;
}

// Takes the checkpoint path from settings(), so run_worker must have filled in the settings first.
void export_checkpoint_results() {
    // A checkpoint that cannot be read would export as an empty workbook over the last good one.
    if (const std::optional<std::string> unreadable = checkpoint_read_refusal(settings().CHECKPOINT_FILE)) {
        throw std::runtime_error(*unreadable);
    }
    save_results_xlsx(load_checkpoint().results);
}

int run_worker(const std::vector<std::string>& arguments) {
    // Done before any output, since the messages contain Korean text.
    platform::configure_utf8_stdio();
    // Help and version count only as the sole argument. Together with others they reach the
    // parser, which does not know them and gives the usage status.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::printf("%s\n", worker_usage().c_str());
        return WORKER_EXIT_FINISHED;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("Tallyo %s\n", TALLYO_VERSION);
        return WORKER_EXIT_FINISHED;
    }
    const auto parsed = parse_worker_arguments(arguments);
    if (const std::string* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\nTallyo --engine-worker: error: %s\n", worker_usage().c_str(),
                     error->c_str());
        return WORKER_EXIT_USAGE;
    }
    const WorkerOptions& options = std::get<WorkerOptions>(parsed);
    // Before anything is created, deleted or started: a wrong target must not be touched at all.
    if (const std::optional<std::string> refusal = refuse_file_targets(options)) {
        log_line(*refusal);
        // A refused target shares status 1 with a failed run; the logged line is what tells them
        // apart.
        return 1;
    }

    // Must come before the assignments below, which replace individual settings with the values of
    // this command line.
    initialize_settings(platform::path_from_utf8(QCoreApplication::applicationDirPath().toStdString()));
    EngineSettings& config = settings();
    config.INPUT_FILE = options.input;
    config.RESULT_FILE = options.result;
    config.CHECKPOINT_FILE = options.checkpoint;
    config.DEBUG_DIR = options.debug;
    config.PROFILE_DIR = options.profile;
    config.STOP_REQUEST_FILE = options.stop_file;
    // Kept next to the result workbook, so it follows --result: /data/r.xlsx gives
    // /data/latest_result.txt.
    config.LATEST_RESULT_POINTER = options.result.parent_path() / "latest_result.txt";
    // Set without looking at options.mode, because the parser accepts no other mode.
    config.RUN_MODE = RunMode::extended400;
    apply_extended_speed_profile(options.speed_profile);
    config.EXTENDED_MAX_RANK = options.max_rank;

    std::filesystem::create_directories(config.DEBUG_DIR);
    std::filesystem::create_directories(config.PROFILE_DIR);
    // Placed after the stop file's path is set and before the engine starts, so that a request
    // left from an earlier run does not end this one.
    reset_stop_request();

    // Lives on this stack frame until after the summary, which still reads it once the engine has
    // ended.
    RunContext run;
    const RunOutcome outcome = run_outcome(run_engine_on_event_loop(&run));
    if (outcome.ending == RunEnding::finished) {
        // A run that finished but whose workbook could not be written counts as failed.
        return export_reporting_failure() ? 0 : 1;
    }
    // Saves what the checkpoint holds so far. The return value is dropped on purpose: the status
    // below tells how the run ended, not how the export went.
    export_reporting_failure();
    print_summary_for(run, outcome);
    // Only a stop request gives 2. A keyboard interrupt goes on to the lines below and gives 1,
    // like a failure.
    if (outcome.ending == RunEnding::stopped) {
        reset_stop_request();
        return 2;
    }
    std::fprintf(stderr, "Tallyo engine worker failed: %s\n", outcome.text.c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace tallyo::engine

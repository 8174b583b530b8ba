// The engine on its own, outside the desktop client: the basic top-40 mode with the default files
// in the engine's own folder. Handy for a quick check of a list from a console.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <QCoreApplication>

#include "engine/engine_worker.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/run_context.h"
#include "platform/platform.h"
#include "tallyo_version.h"

namespace {

constexpr const char* USAGE =
    "usage: tallyo-engine            the basic top-40 run with input.xlsx, checkpoint.json and\n"
    "                                stop_request.flag beside the executable\n"
    "       tallyo-engine --help | --version\n";

// The handler only passes the request on. The run ends through its normal path and reaches main as
// RunEnding::keyboard_interrupt.
extern "C" void on_interrupt(int) {
    tallyo::engine::request_keyboard_interrupt();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tallyo::engine;
    // Help and version are answered before the application object and the settings are set up.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("%s", USAGE);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("tallyo-engine %s\n", TALLYO_VERSION);
        return 0;
    }
    // This also catches --help or --version followed by more arguments, and then names the first
    // one. Exit code 2 sets wrong usage apart from a failed run, which gives 1.
    if (argc > 1) {
        std::fprintf(stderr, "%stallyo-engine: error: unexpected argument: %s\n", USAGE, argv[1]);
        return 2;
    }
    // Has to exist before applicationDirPath() is asked for and before the event loop runs.
    QCoreApplication app(argc, argv);
    tallyo::platform::configure_utf8_stdio();
    initialize_settings(
        tallyo::platform::path_from_utf8(QCoreApplication::applicationDirPath().toStdString()));
    // Set after initialize_settings, so that initializing cannot replace the mode.
    settings().RUN_MODE = RunMode::normal;
    std::signal(SIGINT, on_interrupt);

    // Declared out here because the summary still reads it after the event loop has ended.
    RunContext run;
    const RunOutcome outcome = run_outcome(run_engine_on_event_loop(&run));
    print_summary_for(run, outcome);
    // A stop or an interrupt is an ordinary ending and gives 0 like a finished run; only a failure
    // gives 1.
    switch (outcome.ending) {
        case RunEnding::finished:
            return 0;
        case RunEnding::stopped:
            // The stop has been carried out, so the request is cleared before leaving.
            reset_stop_request();
            return 0;
        case RunEnding::keyboard_interrupt:
            log_line("사용자가 중단했습니다. 다음 실행 때 이어서 진행합니다.");
            return 0;
        case RunEnding::failed:
            break;
    }
    log_line("오류: " + outcome.text);
    std::fprintf(stderr, "tallyo-engine failed: %s\n", outcome.text.c_str());
    return 1;
}

// The engine on its own, outside the desktop client: the basic top-40 mode with the default files
// in the engine's own folder. Handy for a quick check of a list from a console.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <QCoreApplication>

#include "engine/engine_worker.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_context.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "platform/platform.h"

namespace {

extern "C" void on_interrupt(int) {
    tallyo::engine::request_keyboard_interrupt();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tallyo::engine;
    QCoreApplication app(argc, argv);
    tallyo::platform::configure_utf8_stdio();
    initialize_settings(
        tallyo::platform::path_from_utf8(QCoreApplication::applicationDirPath().toStdString()));
    settings().RUN_MODE = "normal";
    std::signal(SIGINT, on_interrupt);

    RunContext run;
    const std::exception_ptr escaped = run_engine_on_event_loop(&run);
    if (!escaped) {
        return 0;
    }
    try {
        std::rethrow_exception(escaped);
    } catch (const GracefulStopRequested& stop) {
        const std::string reason = stop.what();
        print_interrupted_summary(run, reason.empty() ? "사용자 중지" : reason);
        reset_stop_request();
        return 0;
    } catch (const KeyboardInterrupt&) {
        print_interrupted_summary(run, "키보드 중지");
        log_line("사용자가 중단했습니다. 다음 실행 때 이어서 진행합니다.");
        return 0;
    } catch (const std::exception& error) {
        print_interrupted_summary(run, "오류 종료");
        log_line(std::string("오류: ") + error.what());
        std::fprintf(stderr, "tallyo-engine failed: %s\n", error.what());
        return 1;
    }
}

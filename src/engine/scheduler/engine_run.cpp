/*
 * Takes a run from the lock to its last row. engine_main holds the lock while
 * detail::main_unlocked resets the run's state, loads rows and checkpoint, starts and connects
 * Chrome, sets up metering and hands over to the basic loop or the hybrid scheduler. Each step
 * relies on earlier ones: the checkpoint decides which rows are pending, and the rest controller
 * needs the meter. Objects passed on by pointer live in the coroutine frame or in run, and must
 * last until the awaited search ends.
 */
#include "engine/scheduler/engine_run.h"

#include <filesystem>

#include "cdp/browser.h"
#include "engine/browser/browser_session.h"
#include "engine/browser/chrome_launcher.h"
#include "engine/browser/resource_blocking.h"
#include "engine/browser/shared_profile.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/response_speed_sensor.h"
#include "engine/pacing/rest_controller.h"
#include "engine/pacing/restriction_rest.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/input_workbook.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/run_lock.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/scheduler/basic_loop.h"
#include "engine/scheduler/extended_run.h"
#include "engine/scheduler/hybrid_runtime_state.h"
#include "engine/scheduler/hybrid_scheduler.h"
#include "engine/scheduler/opening_lines.h"
#include "engine/scheduler/session_hooks.h"

namespace tallyo::engine {
namespace {

// Closes the DevTools client however the run ends; Chrome keeps running.
class BrowserClientCloser {
  public:
    explicit BrowserClientCloser(BasicRunState* state) : state_(state) {}
    // Reads the session only now, so it disconnects the newest browser even after reconnects.
    // Without a connected browser there is nothing to do.
    ~BrowserClientCloser() {
        if (state_->session.browser) {
            state_->session.browser->disconnect();
        }
    }
    BrowserClientCloser(const BrowserClientCloser&) = delete;
    BrowserClientCloser& operator=(const BrowserClientCloser&) = delete;

  private:
    BasicRunState* state_;
};

}  // namespace

QCoro::Task<> engine_main(RunContext* run) {
    // Comes first, so a second engine ends before it touches the stop request, the checkpoint or
    // the Chrome of the first.
    std::unique_ptr<EngineRunLock> lock = acquire_engine_run_lock();
    if (!lock) {
        log_line("[중복실행차단] PELK 검색 엔진이 이미 실행 중이므로 새 실행을 종료합니다.");
        co_return;
    }
    // The lock's destructor releases it however the run ends.
    co_await detail::main_unlocked(run);
}

QCoro::Task<> detail::main_unlocked(RunContext* run) {
    const EngineSettings& config = settings();
    // The context comes from the caller, so values of an earlier run are cleared here.
    run->security_wait_total_seconds = 0.0;
    run->targeted_probe.reset();

    reset_stop_request();
    std::filesystem::create_directories(config.DEBUG_DIR);

    const std::vector<InputRow> rows = load_input();
    Checkpoint checkpoint = load_run_checkpoint();
    // Adds the ids found from the saved results to those the checkpoint lists as completed; the
    // set absorbs duplicates.
    for (const std::string& id : completed_ids_from_results(rows, checkpoint.results)) {
        checkpoint.completed.insert(id);
    }
    // Must come before the results are moved out of the checkpoint below.
    run->rank_history.initialize_rank_history(checkpoint.results);

    const bool extended = config.RUN_MODE == RunMode::extended400;
    BasicRunState state;
    state.completed = std::move(checkpoint.completed);
    state.results = std::move(checkpoint.results);
    for (const InputRow& row : rows) {
        // The basic mode skips completed rows, while the extended mode takes all of them and hands
        // the completed ids to the scheduler separately. With 10 rows and 4 completed, basic has 6
        // pending and extended 10.
        if (extended || state.completed.count(row.task_id()) == 0) {
            state.pending.push_back(row);
        }
    }
    std::optional<HybridRuntimeState> restored;
    if (extended) {
        restored = load_hybrid_runtime_state_v225(state.pending);
    }

    const std::string mode =
        extended ? fmt::format("최대 {}위 검색", config.EXTENDED_MAX_RANK) : std::string("기본 40위 조회");
    log_fmt("모드: {} / 대상 {}행 / 실행 {}행", mode, rows.size(), state.pending.size());
    // Returns before Chrome is touched, so a run with no work leaves a running one alone.
    if (state.pending.empty()) {
        log_line("실행할 작업이 없습니다. 결과 내보내기 버튼으로 저장하세요.");
        co_return;
    }
    log_line(
        "초기 보안확인 안내: 새 공용 Chrome 프로필을 처음 만드는 경우에만 보안키 절차가 나타날 수 있습니다. "
        "최초 실행 "
        "여부와 관계없이 모든 접속 제한·API 418은 실제 제한으로 기록하고 동일하게 대응합니다.");

    // A Chrome still running would hold the profile and the debug port, so it is ended before the
    // profile is prepared and the new one launched.
    kill_debug_chrome();
    log_line("Chrome 프로필: " + prepare_shared_profile());
    launch_debug_chrome();

    // Created before connecting, so every later exit passes through it, and after state, so it is
    // destroyed while state still exists.
    BrowserClientCloser closer(&state);
    state.session = co_await connect_browser();
    ResourceBlocking blocking = co_await enable_selective_resource_blocking(state.session.page);
    // Moves only the session member out; the note is still intact for the log line.
    state.session.blocking = std::move(blocking.session);
    log_line("리소스 최적화: " + blocking.note);

    run->request_meter = std::make_unique<NaverRequestMeter>();
    meter_attach_hook(run)(state.session.context);
    run->first_page_response_sensor = std::make_unique<ResponseSpeedSensor>();
    run->pagination_response_sensor = std::make_unique<ResponseSpeedSensor>();
    // Keeps company with the meter by raw pointer, so the meter has to be created first.
    run->rest_controller = std::make_unique<PreventiveRestController>(run->request_meter.get());
    const std::string controller_note = run->rest_controller->begin();

    run->progress = RunProgressSummary{};
    // Set once Chrome is connected, so launching does not count towards the run's time. The stage
    // totals restart right after it and so cover the same span.
    run->progress.started_at = engine_clock().monotonic();
    reset_stage_times();
    run->progress.total = static_cast<int>(state.pending.size());
    run->progress.shallow_remaining = static_cast<int>(state.pending.size());
    if (!controller_note.empty()) {
        log_line("제한 회복상태: " + controller_note);
    }
    run->observe().connected();

    if (!extended) {
        co_await run_basic_loop(run, &state);
        co_return;
    }
    for (const std::string& line : extended_opening_lines()) {
        log_line(line);
    }
    // Read after begin() has run. Only the extended mode gets here, so the basic mode does not
    // take this wait.
    const double startup_wait = run->rest_controller->state().startup_wait_seconds;
    if (startup_wait > 0.0) {
        log_fmt(
            "[시작전회복휴식] 최근 제한 후 2분이 아직 지나지 않아 {:.1f}초 동안 about:blank에서 완전 휴식",
            startup_wait);
        co_await rest_after_restriction(*run, startup_wait);
    }
    HybridRunInput input;
    // Rows, results and completed ids are copied, so state keeps its own; the restored state is
    // moved because nothing below needs it.
    input.rows = state.pending;
    input.results = state.results;
    input.checkpoint_completed = state.completed;
    input.restored = std::move(restored);
    HybridResultHooks hooks;
    // The hooks capture the run pointer, so the context must outlive the scheduler.
    hooks.note_rank_history = [run](const Result& result) { run->rank_history.note_rank_history(result); };
    hooks.print_history_summary = [run]() { run->rank_history.print_history_hint_summary(); };
    // Search and keeper point to the same session, so a replacement stored there by one is seen by
    // the other and by the closer. Both are declared before the scheduler and are therefore
    // destroyed after it.
    ExtendedHybridSearch search(run, &state.session);
    BrowserSessionKeeper keeper(run, &state.session);
    HybridScheduler scheduler(*run, search, keeper, std::move(input), std::move(hooks));
    co_await scheduler.run();
}

}  // namespace tallyo::engine

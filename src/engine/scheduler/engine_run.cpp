#include "engine/scheduler/engine_run.h"

#include <filesystem>

#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/input_workbook.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/run_lock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

QCoro::Task<> engine_main(RunContext* run) {
    std::unique_ptr<EngineRunLock> lock = acquire_engine_run_lock();
    if (!lock) {
        log_line("[중복실행차단] PELK 검색 엔진이 이미 실행 중이므로 새 실행을 종료합니다.");
        co_return;
    }
    // The lock's destructor releases it however the run ends.
    co_await _main_unlocked(run);
}

QCoro::Task<> _main_unlocked(RunContext* run) {
    const EngineSettings& config = settings();
    run->security_wait_total_seconds = 0.0;
    run->targeted_probe.reset();

    reset_stop_request();
    std::filesystem::create_directories(config.DEBUG_DIR);

    const std::vector<InputRow> rows = load_input();
    Checkpoint checkpoint = load_checkpoint();
    for (const std::string& id : completed_ids_from_results(rows, checkpoint.results)) {
        checkpoint.completed.insert(id);
    }

    const bool extended = config.RUN_MODE == "extended400";
    std::vector<InputRow> pending;
    for (const InputRow& row : rows) {
        if (extended || checkpoint.completed.count(row.task_id()) == 0) {
            pending.push_back(row);
        }
    }

    const std::string mode =
        extended ? fmt::format("최대 {}위 검색", config.EXTENDED_MAX_RANK) : std::string("기본 40위 조회");
    log_fmt("모드: {} / 대상 {}행 / 실행 {}행", mode, rows.size(), pending.size());
    if (pending.empty()) {
        log_line("실행할 작업이 없습니다. 결과 내보내기 버튼으로 저장하세요.");
        co_return;
    }

    // Browser start-up and the run loops join here; until then a run ends after reading its work.
    check_stop_requested();
}

}  // namespace tallyo::engine

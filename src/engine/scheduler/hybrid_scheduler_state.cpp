#include "engine/scheduler/hybrid_scheduler_state.h"

#include <cmath>
#include <filesystem>
#include <numeric>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/pacing/meter_access.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"

namespace tallyo::engine::detail {

HybridSchedulerState::HybridSchedulerState(RunContext& run_context, HybridRowSearch& row_search,
                                           HybridSessionKeeper& session_keeper, HybridRunInput input,
                                           HybridResultHooks result_hooks)
    : run(run_context),
      controller(*run_context.rest_controller),
      search(row_search),
      sessions(session_keeper),
      hooks(std::move(result_hooks)),
      rows(std::move(input.rows)),
      results(std::move(input.results)),
      checkpoint_completed(std::move(input.checkpoint_completed)),
      duplicates(duplicate_product_signatures(rows)) {
    if (input.restored) {
        queues = std::move(*input.restored);
        // A row stored just before a kill is in the checkpoint but may still stand in the saved
        // queues, which are written only after the checkpoint: never search it twice.
        std::set<std::string> row_ids;
        for (const InputRow& row : rows) {
            row_ids.insert(row.task_id());
        }
        for (const std::string& id : checkpoint_completed) {
            if (row_ids.count(id) != 0) {
                queues.completed_task_ids.insert(id);
            }
        }
        auto open_row = [&](const InputRow& row) {
            return queues.completed_task_ids.count(row.task_id()) == 0;
        };
        auto open_task = [&](const DeepSearchState& task) { return open_row(task.row); };
        std::erase_if(queues.shallow_queue, [&](const InputRow& row) { return !open_row(row); });
        std::erase_if(queues.retry_shallow_queue, [&](const InputRow& row) { return !open_row(row); });
        std::erase_if(queues.deep_queue, [&](const DeepSearchState& task) { return !open_task(task); });
        std::erase_if(queues.retry_deep_queue, [&](const DeepSearchState& task) { return !open_task(task); });
        completed_count = static_cast<int>(queues.completed_task_ids.size());
    } else {
        queues.shallow_queue.assign(rows.begin(), rows.end());
    }
    largest_deep_backlog = deep_backlog();
    cooldown_was_active = controller.api_cooldown_active();
    restriction_seen = controller.state().mode == PacingMode::guarded || controller.api_guard_active();
    efficiency_start_traffic = traffic_snapshot(run);
    efficiency_start_time = engine_clock().monotonic();
}

bool HybridSchedulerState::work_remains() const {
    return probe.has_value() || !queues.shallow_queue.empty() || !queues.deep_queue.empty() ||
           !queues.retry_shallow_queue.empty() || !queues.retry_deep_queue.empty();
}

bool HybridSchedulerState::retry_phase() const {
    return queues.shallow_queue.empty() && queues.deep_queue.empty();
}

std::deque<InputRow>& HybridSchedulerState::active_shallow() {
    return retry_phase() ? queues.retry_shallow_queue : queues.shallow_queue;
}

std::deque<DeepSearchState>& HybridSchedulerState::active_deep() {
    return retry_phase() ? queues.retry_deep_queue : queues.deep_queue;
}

double HybridSchedulerState::miss_rate() const {
    const std::deque<int>& outcomes = queues.recent_shallow_outcomes;
    if (outcomes.empty()) {
        return 0.0;
    }
    return static_cast<double>(std::accumulate(outcomes.begin(), outcomes.end(), 0)) /
           static_cast<double>(outcomes.size());
}

int HybridSchedulerState::sample_count() const {
    return static_cast<int>(queues.recent_shallow_outcomes.size());
}

int HybridSchedulerState::deep_backlog() const {
    return static_cast<int>(queues.deep_queue.size() + queues.retry_deep_queue.size());
}

void HybridSchedulerState::note_deep_backlog() {
    largest_deep_backlog = std::max(largest_deep_backlog, deep_backlog());
}

void HybridSchedulerState::reset_ratio_counters() {
    shallow_since_deep = 0;
    deep_since_shallow = 0;
}

void HybridSchedulerState::clear_catch_up() {
    catch_up_remaining = 0;
    catch_up_probe_passed = false;
}

void HybridSchedulerState::update_progress() {
    RunProgressSummary& progress = run.progress;
    progress.completed = completed_count;
    progress.total = static_cast<int>(rows.size());
    progress.retry_wait =
        static_cast<int>(queues.retry_shallow_queue.size() + queues.retry_deep_queue.size());
    progress.held = held_count;
    progress.shallow_remaining = static_cast<int>(queues.shallow_queue.size());
    progress.deep_remaining = static_cast<int>(queues.deep_queue.size());
}

void HybridSchedulerState::persist(const ChosenTask* active) {
    ActiveHybridTask task;
    if (active != nullptr) {
        if (active->kind == TaskKind::shallow) {
            task.shallow_row = active->row;
        } else if (active->deep) {
            task.deep_task = *active->deep;
        }
    }
    // A failing save must not end the run: the checkpoint still holds every result.
    try {
        save_hybrid_runtime_state_v225(rows, queues, task);
    } catch (const std::system_error& error) {  // file system errors included
        log_fmt("[하이브리드상태저장경고] {}: {}", "IoError", error.what());
    } catch (const nlohmann::json::exception& error) {
        log_fmt("[하이브리드상태저장경고] {}: {}", "JsonError", error.what());
    }
}

void HybridSchedulerState::save_results_checkpoint() {
    save_checkpoint(checkpoint_completed, results);
}

void HybridSchedulerState::record_outcome(int outcome) {
    queues.recent_shallow_outcomes.push_back(outcome);
    while (queues.recent_shallow_outcomes.size() > RECENT_SHALLOW_OUTCOMES_KEPT) {
        queues.recent_shallow_outcomes.pop_front();
    }
}

std::string percent_text(double fraction) {
    return std::to_string(static_cast<int>(std::nearbyint(fraction * 100.0))) + "%";
}

std::string phase_label(const ChosenTask& task) {
    const std::string base = task.kind == TaskKind::shallow ? "얕은" : "깊은";
    return task.probe ? base + " 회복확인" : base;
}

}  // namespace tallyo::engine::detail

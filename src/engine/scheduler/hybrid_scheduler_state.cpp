/*
 * Builds and keeps the bookkeeping of one run: which rows are finished, queued or held, and the
 * counters beside them. The constructor reconciles the checkpoint's results with a restored state,
 * so that each unfinished row sits in a queue or among the held rows. After that the small queries
 * derive the phase, backlog and miss rate from the queues at every call, so a changed queue shows
 * at once. Two files are written from here: persist() mirrors the queues, and
 * save_results_checkpoint() stores the results.
 */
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

// The rest controller is dereferenced here, so it must be set before construction. duplicates is
// computed from the member rows, not from the moved-out input, which works because rows is
// declared before it in the struct.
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
    // Rows the checkpoint holds a final result for are complete on every start, resumed or not: a
    // lost or discarded state file must not turn a resume into a full re-search, and a completed
    // mark without a stored result (a damaged checkpoint set aside, a hostile state file) must
    // not skip a row that has none.
    const std::set<std::string> finished = rows_with_final_results(rows, results, checkpoint_completed);
    // Without a restored state the queues start empty, and the placement loop further down puts
    // every unfinished row into the shallow queue.
    if (input.restored) {
        queues = std::move(*input.restored);
    }
    // These ids must be collected before the completed set is replaced below. Afterwards nothing
    // would tell a row whose mark had no result from a row that was never searched.
    std::set<std::string> marked_without_result;
    for (const std::string& id : queues.completed_task_ids) {
        if (finished.count(id) == 0) {
            marked_without_result.insert(id);
        }
    }
    // Replaced, not merged: this drops marks that have no result and adds finished rows that the
    // restored state did not know about.
    queues.completed_task_ids = finished;
    // The tests read the set just replaced, so the erasing must come after it. A finished row left
    // in a queue would be searched a second time.
    auto open_row = [&](const InputRow& row) { return queues.completed_task_ids.count(row.task_id()) == 0; };
    auto open_task = [&](const DeepSearchState& task) { return open_row(task.row); };
    std::erase_if(queues.shallow_queue, [&](const InputRow& row) { return !open_row(row); });
    std::erase_if(queues.retry_shallow_queue, [&](const InputRow& row) { return !open_row(row); });
    std::erase_if(queues.deep_queue, [&](const DeepSearchState& task) { return !open_task(task); });
    std::erase_if(queues.retry_deep_queue, [&](const DeepSearchState& task) { return !open_task(task); });
    std::erase_if(queues.held_rows, [&](const HeldRow& held) { return !open_row(held.row); });
    // Every other row of the input is somewhere: queued, held, or searched (again) now.
    std::set<std::string> placed;
    for (const InputRow& row : queues.shallow_queue) {
        placed.insert(row.task_id());
    }
    for (const InputRow& row : queues.retry_shallow_queue) {
        placed.insert(row.task_id());
    }
    for (const DeepSearchState& task : queues.deep_queue) {
        placed.insert(task.row.task_id());
    }
    for (const DeepSearchState& task : queues.retry_deep_queue) {
        placed.insert(task.row.task_id());
    }
    // Held rows count as placed too; otherwise the loop below would queue them for searching in
    // this run.
    for (const HeldRow& held : queues.held_rows) {
        placed.insert(held.row.task_id());
    }
    int requeued = 0;
    for (const InputRow& row : rows) {
        // insert().second is false for an id that is already placed, so a row is never queued
        // twice, even if its id occurs twice in the input. With A finished, B in the deep queue
        // and C nowhere, only C is appended.
        if (open_row(row) && placed.insert(row.task_id()).second) {
            queues.shallow_queue.push_back(row);
            requeued += marked_without_result.count(row.task_id()) != 0 ? 1 : 0;
        }
    }
    if (requeued > 0) {
        log_fmt("[하이브리드이어하기보정] 저장된 결과가 없는 완료 표시 {}건은 다시 검색합니다", requeued);
    }
    // The counters are seeded only now, after the queues have been repaired, so that they match
    // what the run really starts with.
    completed_count = static_cast<int>(queues.completed_task_ids.size());
    held_count = static_cast<int>(queues.held_rows.size());
    largest_deep_backlog = deep_backlog();
    cooldown_was_active = controller.api_cooldown_active();
    restriction_seen = controller.state().mode == PacingMode::guarded || controller.api_guard_active();
    efficiency_start_traffic = traffic_snapshot(run);
    efficiency_start_time = engine_clock().monotonic();
}

// The probe is asked for separately because it is in no queue. Held rows do not count as work, so
// a run can end while some are still held.
bool HybridSchedulerState::work_remains() const {
    return probe.has_value() || !queues.shallow_queue.empty() || !queues.deep_queue.empty() ||
           !queues.retry_shallow_queue.empty() || !queues.retry_deep_queue.empty();
}

// Derived, not stored: a task pushed into either first-pass queue ends the retry phase again. It
// is also true when nothing is left at all, so it does not say that retries exist.
bool HybridSchedulerState::retry_phase() const {
    return queues.shallow_queue.empty() && queues.deep_queue.empty();
}

// Fetch the reference again after changing a queue. Once the last first-pass task is popped, an
// older reference still points to the emptied queue and not to the retry queue.
std::deque<InputRow>& HybridSchedulerState::active_shallow() {
    return retry_phase() ? queues.retry_shallow_queue : queues.shallow_queue;
}

std::deque<DeepSearchState>& HybridSchedulerState::active_deep() {
    return retry_phase() ? queues.retry_deep_queue : queues.deep_queue;
}

double HybridSchedulerState::miss_rate() const {
    const std::deque<int>& outcomes = queues.recent_shallow_outcomes;
    // Avoids dividing by zero. A rate of 0.0 can therefore mean no samples as well as no misses,
    // and sample_count() tells the two apart. Outcomes 1, 0, 1, 1 give 0.75.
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

// Keeps a maximum, so a peak is recorded only if this is called while the backlog stands at it,
// before a task is taken out again.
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
    // The completed and held figures come from counters, not from the queues, so code that
    // finishes or holds a row must keep those counters in step.
    progress.completed = completed_count;
    progress.total = static_cast<int>(rows.size());
    progress.retry_wait =
        static_cast<int>(queues.retry_shallow_queue.size() + queues.retry_deep_queue.size());
    progress.held = held_count;
    progress.shallow_remaining = static_cast<int>(queues.shallow_queue.size());
    progress.deep_remaining = static_cast<int>(queues.deep_queue.size());
}

// The state file takes one task besides the queues: the active one if given, otherwise the probe.
// With neither, the task stays empty and only the queues are saved. A deep task without its search
// state also leaves it empty.
void HybridSchedulerState::persist(const ChosenTask* active) {
    ActiveHybridTask task;
    if (active == nullptr && probe) {
        // The recovery check is in no queue while it is set; the file keeps it in front.
        if (probe->kind == TaskKind::shallow) {
            task.shallow_row = probe->row;
        } else if (probe->deep) {
            task.deep_task = *probe->deep;
        }
    }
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
        // This handler must stay ahead of the runtime_error one, because system_error derives from
        // it. Exceptions outside these three families still escape.
        log_fmt("[하이브리드상태저장경고] {}: {}", "IoError", error.what());
    } catch (const nlohmann::json::exception& error) {
        log_fmt("[하이브리드상태저장경고] {}: {}", "JsonError", error.what());
    } catch (const std::runtime_error& error) {  // something other than a file at the path
        log_fmt("[하이브리드상태저장경고] {}: {}", "IoError", error.what());
    }
}

std::set<std::string> rows_with_final_results(const std::vector<InputRow>& rows,
                                              const std::vector<Result>& results,
                                              const std::set<std::string>& completed) {
    // Results are indexed twice, by task id and by product. A browser-closed result enters neither
    // index, so by itself it never finishes a row, even one marked completed.
    std::set<std::string> by_task_id;
    std::set<ProductSignature> by_signature;
    for (const Result& result : results) {
        if (result.status == STATUS_BROWSER_CLOSED) {
            continue;  // never a final result
        }
        by_task_id.insert(result_task_id(result));
        by_signature.insert(
            product_task_signature(result.shop_name, result.keyword, result.mid, result.product_url));
    }
    const std::set<ProductSignature> duplicates = duplicate_product_signatures(rows);
    std::set<std::string> finished;
    for (const InputRow& row : rows) {
        const std::string id = row.task_id();
        // Built from the same four fields as the result's signature above; if one side changed
        // alone, no product would match. Example: a row marked completed has no result under its
        // own id, but one for the same product exists, so it is finished unless another row asks
        // for that product too.
        const ProductSignature signature =
            product_task_signature(row.shop_name, row.keyword, row.mid, row.product_url);
        // A result kept at an earlier row number for the same product (upsert_result) counts
        // only for a row marked completed, and never for rows that ask the same question twice.
        if (by_task_id.count(id) != 0 || (completed.count(id) != 0 && duplicates.count(signature) == 0 &&
                                          by_signature.count(signature) != 0)) {
            finished.insert(id);
        }
    }
    return finished;
}

// Writes checkpoint_completed, which is a separate set from queues.completed_task_ids; the
// constructor rebuilds only the latter.
void HybridSchedulerState::save_results_checkpoint() {
    save_checkpoint(checkpoint_completed, results);
}

void HybridSchedulerState::record_outcome(int outcome) {
    queues.recent_shallow_outcomes.push_back(outcome);
    // A loop, not a single pop, so that a restored list longer than the limit is also cut down to
    // the newest outcomes.
    while (queues.recent_shallow_outcomes.size() > RECENT_SHALLOW_OUTCOMES_KEPT) {
        queues.recent_shallow_outcomes.pop_front();
    }
}

std::string percent_text(double fraction) {
    // In the default rounding mode nearbyint rounds halves to the even number: 0.125 gives 12% and
    // 0.375 gives 38%.
    return std::to_string(static_cast<int>(std::nearbyint(fraction * 100.0))) + "%";
}

std::string phase_label(const ChosenTask& task) {
    const std::string base = task.kind == TaskKind::shallow ? "얕은" : "깊은";
    return task.probe ? base + " 회복확인" : base;
}

}  // namespace tallyo::engine::detail

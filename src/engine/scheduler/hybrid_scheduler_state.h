// The hybrid scheduler's state for one run, shared by its choice, outcome and restriction steps.
// Internal to the scheduler's sources.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdp/errors.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/records.h"
#include "engine/scheduler/hybrid_scheduler.h"

namespace tallyo::engine::detail {

enum class TaskKind { shallow, deep };

// The one task retried alone after consecutive general restrictions; in no queue while set.
struct RecoveryProbe {
    TaskKind kind = TaskKind::shallow;
    InputRow row;
    std::optional<DeepSearchState> deep;
};

// The task a step runs, with what its choice said about it.
struct ChosenTask {
    TaskKind kind = TaskKind::shallow;
    InputRow row;
    std::optional<DeepSearchState> deep;
    bool reuse_current_page = false;
    bool catch_up = false;
    bool direct_finish = false;
    bool probe = false;
    bool retry_phase = false;  // chosen in the retry phase: put back into the retry queues
    bool gave_up = false;      // stored incomplete after repeated failures: no success to count
    std::string mode_text;
};

// How a task's search ended, decided in the handler and acted on outside it (a coroutine cannot
// suspend inside a handler). `failed`: the navigation failed or timed out; the row's own trouble.
enum class TaskEnd { outcome, api_418, restriction, session_lost, failed };

// Tries a row gets before it ends incomplete: failed or timed-out navigations, and lost tabs or
// browsers during its search. Every retry has a count, so a run always ends.
inline constexpr int MAX_TASK_FAILURES = 3;
inline constexpr int MAX_SESSION_LOSSES = 5;

struct HybridSchedulerState {
    HybridSchedulerState(RunContext& run, HybridRowSearch& search, HybridSessionKeeper& sessions,
                         HybridRunInput input, HybridResultHooks hooks);

    RunContext& run;
    PreventiveRestController& controller;
    HybridRowSearch& search;
    HybridSessionKeeper& sessions;
    HybridResultHooks hooks;

    std::vector<InputRow> rows;
    std::vector<Result> results;
    std::set<std::string> checkpoint_completed;
    std::set<ProductSignature> duplicates;
    HybridRuntimeState queues;  // the four queues, completed ids, restriction attempts, outcomes
    int completed_count = 0;
    std::map<std::string, int> task_failures;   // task id -> failed navigations in this run
    std::map<std::string, int> session_losses;  // task id -> lost sessions during its search

    int shallow_since_deep = 0;
    int deep_since_shallow = 0;
    int consecutive_deep = 0;
    int max_consecutive_deep = 0;
    std::optional<DeepBucket> last_bucket;
    std::optional<std::string> same_page_task_id;
    std::optional<RecoveryProbe> probe;
    int catch_up_remaining = 0;
    bool catch_up_probe_passed = false;
    int catch_up_completed = 0;
    bool cooldown_was_active = false;
    std::optional<std::string> avoided_task_id;
    std::optional<int> avoided_page;
    bool diversion_pending = false;
    int diversion_count = 0;
    bool restriction_seen = false;
    bool retry_phase_announced = false;
    bool deep_only_announced = false;
    bool high_miss_announced = false;
    int attempt_count = 0;
    int shallow_attempts = 0;
    int deep_attempts = 0;
    int shallow_runs = 0;
    int deep_runs = 0;
    int deep_restrictions = 0;
    int deferred_rows = 0;
    int rescheduled_rows = 0;
    int deep_api_deferrals = 0;
    int held_count = 0;
    int largest_deep_backlog = 0;
    std::optional<int> backlog_at_exhaustion;
    int direct_deep_count = 0;
    int deep_pages_checked_total = 0;
    TrafficSnapshot efficiency_start_traffic;
    double efficiency_start_time = 0.0;

    // Derived at every step.
    bool work_remains() const;
    bool retry_phase() const;
    std::deque<InputRow>& active_shallow();
    std::deque<DeepSearchState>& active_deep();
    double miss_rate() const;
    int sample_count() const;
    int deep_backlog() const;
    void note_deep_backlog();
    void reset_ratio_counters();
    void clear_catch_up();
    void update_progress();
    void persist(const ChosenTask* active = nullptr);
    void save_results_checkpoint();
    void record_outcome(int outcome);
};

// The rows the checkpoint holds a final result for: a result with the row's own task id, or, for a
// row marked completed that no other row duplicates, a result for the same product.
std::set<std::string> rows_with_final_results(const std::vector<InputRow>& rows,
                                              const std::vector<Result>& results,
                                              const std::set<std::string>& completed);

// A whole percentage followed by "%".
std::string percent_text(double fraction);
// "얕은" or "깊은", and for the recovery probe "얕은 회복확인" or "깊은 회복확인".
std::string phase_label(const ChosenTask& task);

// Part of a step: the cool-down bookkeeping before the choice; the 418, restriction and lost-session
// handlers; the diversion check and the catch-up update after normal outcomes.
void cooldown_bookkeeping(HybridSchedulerState& state);
void handle_api_418(HybridSchedulerState& state, const ChosenTask& task, const std::string& message);
QCoro::Task<> handle_general_restriction(HybridSchedulerState* state, ChosenTask task, std::string message);
// A lost tab or browser: the task goes back untouched, or after MAX_SESSION_LOSSES of the same row
// it ends incomplete (the result is given back for storing).
QCoro::Task<std::optional<Result>> handle_lost_session(HybridSchedulerState* state, ChosenTask task,
                                                       std::optional<std::string> error_type);
void diversion_check(HybridSchedulerState& state, const ChosenTask& task, const char* kind);
// A failed or timed-out navigation: the task goes back to its queue, or after MAX_TASK_FAILURES
// the row is stored incomplete with the reason. Gives that result when the row ends.
std::optional<Result> handle_task_failure(HybridSchedulerState& state, const ChosenTask& task,
                                          const std::string& reason);
// The row stored as incomplete, with what its search had checked and why it ended.
Result incomplete_result(const ChosenTask& task, const std::string& reason);
// Whether a DevTools failure is the row's own (a navigation that failed or timed out) rather than
// one that must end the run.
bool is_task_failure(const cdp::Error& error);
// "{error type} / {message}" for the log and the stored reason.
std::string task_failure_reason(const cdp::Error& error);
void update_catch_up(HybridSchedulerState& state);

}  // namespace tallyo::engine::detail

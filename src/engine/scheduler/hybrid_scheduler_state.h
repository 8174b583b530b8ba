// The hybrid scheduler's state for one run, shared by its choice, outcome and restriction steps.
// Internal to the scheduler's sources.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    std::string mode_text;
};

// How a task's search ended, decided in the handler and acted on outside it (a coroutine cannot
// suspend inside a handler).
enum class TaskEnd { outcome, api_418, restriction, session_lost };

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
    std::vector<std::pair<std::string, InputRow>> held;  // (phase label, row)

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

// A whole percentage followed by "%".
std::string percent_text(double fraction);
// "얕은" or "깊은", and for the recovery probe "얕은 회복확인" or "깊은 회복확인".
std::string phase_label(const ChosenTask& task);

// Part of a step: the cool-down bookkeeping before the choice; the 418, restriction and lost-session
// handlers; the diversion check and the catch-up update after normal outcomes.
void cooldown_bookkeeping(HybridSchedulerState& state);
void handle_api_418(HybridSchedulerState& state, const ChosenTask& task, const std::string& message);
QCoro::Task<> handle_general_restriction(HybridSchedulerState* state, ChosenTask task, std::string message);
QCoro::Task<> handle_lost_session(HybridSchedulerState* state, ChosenTask task,
                                  std::optional<std::string> error_type);
void diversion_check(HybridSchedulerState& state, const ChosenTask& task, const char* kind);
void update_catch_up(HybridSchedulerState& state);

}  // namespace tallyo::engine::detail

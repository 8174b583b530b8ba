/*
 * Runs a list of rows through shallow and deep searches, one task at a time, until no work
 * remains. Each step picks a task, takes it out of its queue, saves it as active, awaits the
 * search and settles the outcome. A shallow search that misses turns the row into a deep task,
 * while a result is stored and its row marked completed. Restrictions, failures and lost sessions
 * go to handlers, which may end the row with a result of their own. The functions share one state
 * object holding the queues, counters and flags, so the order of pop, save, search and settle
 * matters.
 */
#include "engine/scheduler/hybrid_scheduler.h"

#include <algorithm>
#include <cmath>

#include "cdp/errors.h"
#include "engine/browser/session_errors.h"
#include "engine/pacing/meter_access.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/scheduler/hybrid_scheduler_state.h"
#include "engine/scheduler/same_page_first.h"

namespace tallyo::engine {

using detail::ChosenTask;
using detail::HybridSchedulerState;
using detail::same_page_deep_due;
using detail::TaskKind;

// Adds nothing to its base but the inherited constructors. The free functions below take the base
// type, so they need no access to the scheduler's nested type.
struct HybridScheduler::State : HybridSchedulerState {
    using HybridSchedulerState::HybridSchedulerState;
};

namespace {

// Uses the totals of misses and finds, not the recent window that steers the schedule. Three
// misses and nine finds give 3/12 and a ratio of 0.25. The floor of 1 keeps the division valid
// before the first outcome, when the text starts with 0/1.
std::string miss_summary(const HybridSchedulerState& state) {
    const int misses = state.queues.shallow_miss_count;
    const int all = std::max(1, misses + state.queues.shallow_found_count);
    return fmt::format("{}/{} ({})", misses, all, detail::percent_text(static_cast<double>(misses) / all));
}

// The announcement is made at a miss rate of 0.6 but withdrawn only below 0.5. A rate that drops
// from 0.62 to 0.55 therefore keeps the flag, and the log does not flip back and forth around one
// threshold.
void print_high_miss_stable_line(HybridSchedulerState& state) {
    if (state.high_miss_announced && state.miss_rate() < 0.5) {
        state.high_miss_announced = false;
        log_fmt("[얕은미발견률안정] 최근 미발견률 {} → 일반 균형비율 복귀",
                detail::percent_text(state.miss_rate()));
    }
}

// The deep half of the choice: the idle wait of a cool-down with nothing else to do, the same-page
// continuation or the task by priority, and the deferral for the page-API budget. Nullopt ends the step.
QCoro::Task<std::optional<ChosenTask>> choose_deep(HybridSchedulerState* state, ChosenTask task,
                                                   std::optional<std::size_t> same_page_index) {
    PreventiveRestController& controller = state->controller;
    std::deque<DeepSearchState>& deep_queue = state->active_deep();
    const std::deque<InputRow>& shallow_queue = state->active_shallow();
    // Nothing has been popped yet on this path, so ending the step after the wait, or leaving it
    // through a stop, loses no deep task. If shallow rows were left, choose_task would have picked
    // one of them during the cool-down instead.
    if (controller.api_cooldown_active() && shallow_queue.empty()) {
        const double remaining = controller.api_cooldown_remaining();
        if (remaining > 0.0) {
            log_fmt("[418냉각유휴대기] 얕은 작업이 없어 페이지 API 냉각 {:.1f}초만 대기 후 깊은 검색 재개",
                    remaining);
            // The wait is measured rather than taken from the remaining time, because a stop can
            // cut it short.
            const double started = engine_clock().monotonic();
            try {
                co_await interruptible_sleep(remaining);
            } catch (const RunInterruption&) {
                // A wait ended by a stop still counts what was waited.
                controller.note_api_cooldown_idle_wait(engine_clock().monotonic() - started);
                throw;
            }
            controller.note_api_cooldown_idle_wait(engine_clock().monotonic() - started);
            // The cool-down is over, so the next step may take one deep task as a catch-up, if one
            // is queued. That step makes its own choice, as this one returns no task.
            state->catch_up_remaining = state->active_deep().empty() ? 0 : 1;
            state->catch_up_probe_passed = false;
            state->cooldown_was_active = false;
            std::optional<ChosenTask> none;
            co_return none;
        }
    }

    // The index comes from the scan in choose_task and holds only while the deep queue is
    // unchanged, so nothing may push, pop or suspend between the two. A catch-up task ignores it
    // and goes by priority.
    if (same_page_index && !task.catch_up) {
        task.deep = std::move(deep_queue[*same_page_index]);
        deep_queue.erase(deep_queue.begin() + static_cast<std::ptrdiff_t>(*same_page_index));
        task.reuse_current_page = true;
        log_fmt("[현재페이지이어검색예약] {} / 직전 얕은 1페이지를 재사용해 document 1회 절약",
                task.deep->row.keyword);
    } else {
        // While a diversion is pending, the task that has just met a restriction is passed to the
        // picker as the one to avoid. It can still come back when nothing else is available, which
        // the check after the pop reports.
        const std::optional<std::string> avoid =
            state->diversion_pending ? state->avoided_task_id : std::optional<std::string>();
        task.deep = pop_priority_deep_state(deep_queue, state->last_bucket, avoid);
    }
    // This copy is what the deferral log reads later, after the deep state has been moved back
    // into the queue.
    task.row = task.deep->row;
    if (state->diversion_pending && state->avoided_task_id == task.row.task_id()) {
        const std::string page = state->avoided_page && *state->avoided_page != 0
                                     ? std::to_string(*state->avoided_page)
                                     : std::string("-");
        log_fmt("[418동일상품재시도불가피] 다른 처리 가능한 작업이 없어 {} {}페이지 재시도", task.row.keyword,
                page);
    }
    state->last_bucket = task.deep->bucket();

    const DeepDeferAdvice advice = controller.should_defer_deep_for_api(1, !shallow_queue.empty());
    // Deferring makes sense only while shallow work can fill the time and deep work is not piling
    // up. The deep size is taken after the pop: with three deep tasks left and four shallow rows a
    // deferral is allowed, with four and four it is not. Catch-up tasks, direct finishes and a
    // miss rate of 0.6 or more also rule it out.
    const bool deferral_allowed = !task.catch_up && !task.direct_finish && state->miss_rate() < 0.6 &&
                                  deep_queue.size() < shallow_queue.size();
    if (advice.defer && deferral_allowed) {
        ++task.deep->deferrals;
        const int deferrals = task.deep->deferrals;
        // The task goes to the back of the queue with its deferral count raised. Clearing the
        // same-page mark and the ratio counters lets the following choice start afresh instead of
        // aiming at this task again.
        deep_queue.push_back(std::move(*task.deep));
        state->same_page_task_id.reset();
        state->reset_ratio_counters();
        ++state->deep_api_deferrals;
        log_fmt(
            "[깊은API보류] {} / 다음 페이지API 1회 / {} 예상대기 {:.1f}초 → 얕은 작업 먼저 계속 (보류 {}회)",
            task.row.keyword, advice.reason, advice.seconds, deferrals);
        std::optional<ChosenTask> none;
        co_return none;
    }
    if (advice.defer) {
        log_fmt("[깊은보류생략] {} / {} 예상대기 {:.1f}초 / 미발견률 {}·깊은부채 우선", task.row.keyword,
                advice.reason, advice.seconds, detail::percent_text(state->miss_rate()));
    }
    // Counted when a deep task is handed out, not when it succeeds, so failed attempts also count
    // towards the limit of two in a row. Only a regularly chosen task gets here, as a probe
    // returns earlier in choose_task.
    ++state->consecutive_deep;
    state->max_consecutive_deep = std::max(state->max_consecutive_deep, state->consecutive_deep);
    std::optional<ChosenTask> chosen = std::move(task);
    co_return chosen;
}

// The task of this step, or nullopt when the choice itself ended the step.
QCoro::Task<std::optional<ChosenTask>> choose_task(HybridSchedulerState* state, HybridTargets targets) {
    ChosenTask task;
    task.retry_phase = state->retry_phase();
    // A pending probe comes before every queue. It is copied, not moved, so it stays in the state
    // until a successful outcome or a handler settles it, and the same probe can be tried again.
    if (state->probe) {
        task.kind = state->probe->kind;
        task.row = state->probe->row;
        task.deep = state->probe->deep;
        task.probe = true;
        task.mode_text = "연속제한 회복확인";
        std::optional<ChosenTask> chosen = std::move(task);
        co_return chosen;
    }
    std::deque<InputRow>& shallow_queue = state->active_shallow();
    std::deque<DeepSearchState>& deep_queue = state->active_deep();
    const bool cooldown = state->controller.api_cooldown_active();

    // Finds the deep task of the row whose shallow page was searched last, so that the open page
    // can be used again. A task under diversion is left out, since continuing it would be the
    // immediate retry the diversion is meant to prevent.
    std::optional<std::size_t> same_page_index;
    if (state->same_page_task_id) {
        for (std::size_t index = 0; index < deep_queue.size(); ++index) {
            if (deep_queue[index].row.task_id() == *state->same_page_task_id) {
                const bool avoided =
                    state->diversion_pending && state->avoided_task_id == state->same_page_task_id;
                if (!avoided) {
                    same_page_index = index;
                }
                break;
            }
        }
    }
    // With many recent misses, a missed row is finished at once. Eight samples are the least
    // accepted: five misses in eight give 0.625 and qualify, while four in eight give 0.5 and do
    // not.
    const bool direct_finish =
        same_page_index && !cooldown && state->sample_count() >= 8 && state->miss_rate() >= 0.6;

    task.mode_text = targets.mode_text;
    // The branches are in order of priority. A cool-down with shallow rows left comes first,
    // because it must keep deep tasks away from the page API. Catch-up, direct finish and
    // same-page work follow, and the plain ratio decides only when none of them applies.
    if (cooldown && !shallow_queue.empty()) {
        task.kind = TaskKind::shallow;
        task.mode_text = "418냉각 얕은전용 · 예비얕은 즉시사용";
    } else if (!deep_queue.empty() && state->catch_up_remaining > 0 &&
               (shallow_queue.empty() || state->consecutive_deep < 2)) {
        task.kind = TaskKind::deep;
        task.catch_up = true;
        task.mode_text = fmt::format("418후 따라잡기 {}건", state->catch_up_remaining);
    } else if (direct_finish) {
        task.kind = TaskKind::deep;
        task.direct_finish = true;
        task.mode_text =
            fmt::format("미발견률 {} · 현재상품 바로 깊은검색", detail::percent_text(state->miss_rate()));
    } else if (!shallow_queue.empty() && same_page_deep_due(*state, same_page_index.has_value(), cooldown)) {
        task.kind = TaskKind::deep;
        task.mode_text = targets.mode_text + " · 현재상품 이어서 깊은검색";
    } else if (!shallow_queue.empty() && !deep_queue.empty()) {
        // With targets of two shallow and one deep, the turns go shallow, shallow, deep. Both
        // counters have then reached their targets and are reset, so the next turn is shallow
        // again. They advance when a task is settled, not when it is chosen.
        if (state->shallow_since_deep >= targets.shallow && state->deep_since_shallow >= targets.deep) {
            state->reset_ratio_counters();
        }
        task.kind = state->shallow_since_deep < targets.shallow ? TaskKind::shallow : TaskKind::deep;
        // A deep attempt that ends without a counted result does not raise deep_since_shallow, so
        // the ratio alone could keep choosing deep. This limit forces a shallow row after two deep
        // tasks in a row.
        if (task.kind == TaskKind::deep && state->consecutive_deep >= 2) {
            task.kind = TaskKind::shallow;
            task.mode_text += " · 깊은2건후얕은";
        }
    } else {
        // Here at most one of the two active queues has work. A deep choice during a cool-down
        // also passes through here, and choose_deep then does the idle wait.
        task.kind = shallow_queue.empty() ? TaskKind::deep : TaskKind::shallow;
    }

    if (task.kind == TaskKind::shallow) {
        // From here the row exists only in the chosen task, until run_step saves it as the active
        // one. Taking a new shallow row also gives up the earlier row's claim on the open page and
        // ends the run of deep tasks.
        task.row = shallow_queue.front();
        shallow_queue.pop_front();
        state->same_page_task_id.reset();
        state->consecutive_deep = 0;
        std::optional<ChosenTask> chosen = std::move(task);
        co_return chosen;
    }
    std::optional<ChosenTask> chosen = co_await choose_deep(state, std::move(task), same_page_index);
    co_return chosen;
}

// The wait between two tasks, longer after a deep task that read many pages or fell back.
QCoro::Task<> wait_after_task(HybridSchedulerState* state, TaskKind kind) {
    if (!state->work_remains()) {
        co_return;
    }
    const EngineSettings& config = settings();
    // This draw is the minimum. The deep cases below can only lengthen it through max, so a base
    // of 2.5 seconds and a fallback draw of 4.1 give 4.1, not the sum.
    double wait = draw_seconds(config.ROW_WAIT_RANGE.low, config.ROW_WAIT_RANGE.high);
    std::vector<std::string> reasons{kind == TaskKind::shallow ? "하이브리드 얕은" : "하이브리드 깊은"};
    if (kind == TaskKind::deep) {
        const ExtendedSearchStatistics statistics = state->search.last_statistics();
        const bool shallow_left =
            !state->queues.shallow_queue.empty() || !state->queues.retry_shallow_queue.empty();
        // One case at most applies, with the partial recheck tested first and the page count last.
        // The statistics belong to the latest search, so this must run before another one starts.
        if (statistics.partial_recheck_used) {
            wait = std::max(wait, draw_seconds(1.8, 2.8));
            reasons.emplace_back("40개 부분확인 후");
        } else if (statistics.fallback_used) {
            wait = std::max(wait, draw_seconds(3.5, 5.0));
            reasons.emplace_back("40개 전체 fallback 후");
        } else if (statistics.pages_used >= 3 && shallow_left) {
            // With shallow rows still waiting, the next task can spread the deep requests by
            // itself, so a shorter extra wait is enough. It is a little longer once the run has
            // met a restriction.
            wait = std::max(wait, state->restriction_seen ? draw_seconds(1.5, 2.2) : draw_seconds(1.2, 1.8));
            reasons.emplace_back("다음 얕은검색으로 깊은요청 분산");
        } else if (statistics.pages_used >= 3) {
            wait =
                std::max(wait, draw_seconds(config.DEEP_ROW_WAIT_RANGE.low, config.DEEP_ROW_WAIT_RANGE.high));
            reasons.push_back(fmt::format("남은 깊은검색 {}p 후", statistics.pages_used));
        }
    }
    std::string joined;
    for (const std::string& reason : reasons) {
        joined += (joined.empty() ? "" : ", ") + reason;
    }
    log_fmt("다음 작업까지 {:.1f}초 대기 ({})", wait, joined);
    // The scope object has to live across the await, so that the whole sleep is counted as rest.
    const StageScope resting(Stage::rests);
    co_await interruptible_sleep(wait);
}

// Settles a shallow search that did not find its product. The row is not completed: its deep state
// joins the deep queue of the same phase, regular or retry, and the same-page mark lets the next
// step continue from the open page. The miss is recorded before the rate is read, so this outcome
// already counts in the decision.
QCoro::Task<> after_shallow_miss(HybridSchedulerState* state, ChosenTask task, DeepSearchState deep) {
    HybridRuntimeState& queues = state->queues;
    ++state->shallow_runs;
    ++state->deferred_rows;
    ++queues.shallow_miss_count;
    state->record_outcome(1);
    (task.retry_phase ? queues.retry_deep_queue : queues.deep_queue).push_back(deep);
    state->note_deep_backlog();
    state->same_page_task_id = task.row.task_id();
    ++state->shallow_since_deep;

    const double rate = state->miss_rate();
    if (state->sample_count() >= 8 && rate >= 0.6 && !state->high_miss_announced) {
        state->high_miss_announced = true;
        const int misses = static_cast<int>(
            std::count(queues.recent_shallow_outcomes.begin(), queues.recent_shallow_outcomes.end(), 1));
        log_fmt("[얕은미발견률상승] 최근 {}건 중 {}건 미발견 ({}) → 현재 상품 바로 깊은검색·깊은 1:2 우선",
                state->sample_count(), misses, detail::percent_text(rate));
    } else {
        print_high_miss_stable_line(*state);
    }
    state->controller.note_api_cooldown_shallow_row();
    detail::diversion_check(*state, task, "얕은");
    if (const std::optional<std::string> note = state->controller.note_successful_operation(false)) {
        log_line(*note);
    }
    // A first page that loads normally is enough to pass the probe, even though the product was
    // not found on it.
    if (task.probe) {
        state->probe.reset();
        log_fmt("[연속제한해제] 회복 확인 상품 '{}' 정상 1페이지 확인 → 새 상품 스케줄 재개",
                task.row.keyword);
    }
    const std::string expected =
        deep.expected_page() ? fmt::format("예상 {}p", *deep.expected_page()) : std::string("이전순위 없음");
    log_fmt("[깊은검색등록] {} / {} / 얕은남음 {} / 깊은대기 {} / 깊은재시도 {}", task.row.keyword, expected,
            queues.shallow_queue.size(), queues.deep_queue.size(), queues.retry_deep_queue.size());
    // Saved only after the deep task is queued, so the file holds the row as deep work and no
    // longer as the active shallow row.
    state->persist();
    co_await wait_after_task(state, TaskKind::shallow);
}

// The waiting retries are the sum of both retry queues, and the miss figure covers the totals
// rather than the recent window.
void print_summary_line(const HybridSchedulerState& state, const char* tag) {
    const HybridRuntimeState& queues = state.queues;
    log_fmt(
        "[{}] 완료 {}/{} / 얕은단계정상 {}/{} / 깊은완료 {}/{} / 깊은제한 {} / 깊은등록 {} / 제한발생 {} / "
        "재시도대기 "
        "{} / 실행보류 {} / 얕은남음 {} / 깊은대기 {} / 얕은미발견률 {} / 깊은최대 {}",
        tag, state.completed_count, state.rows.size(), state.shallow_runs, state.shallow_attempts,
        state.deep_runs, state.deep_attempts, state.deep_restrictions, state.deferred_rows,
        state.rescheduled_rows, queues.retry_shallow_queue.size() + queues.retry_deep_queue.size(),
        state.held_count, queues.shallow_queue.size(), queues.deep_queue.size(), miss_summary(state),
        state.largest_deep_backlog);
}

// Settles a row that has a result, whether found, searched to the end or given up. A given-up row
// is stored and counted as completed like the others, but it changes neither the miss rate nor the
// shallow and deep ratio, and the controller does not hear of a success.
QCoro::Task<> after_result(HybridSchedulerState* state, ChosenTask task, Result result) {
    HybridRuntimeState& queues = state->queues;
    state->same_page_task_id.reset();
    if (!task.gave_up) {
        detail::diversion_check(*state, task, task.kind == TaskKind::shallow ? "얕은" : "깊은");
    }
    if (task.gave_up) {
        // Stored like any result, but neither a find nor a success of the portal's pages.
    } else if (task.kind == TaskKind::shallow) {
        ++state->shallow_runs;
        ++queues.shallow_found_count;
        state->record_outcome(0);
        ++state->shallow_since_deep;
        state->controller.note_api_cooldown_shallow_row();
        print_high_miss_stable_line(*state);
    } else {
        ++state->deep_runs;
        ++state->deep_since_shallow;
        if (task.direct_finish) {
            ++state->direct_deep_count;
        }
        if (task.catch_up && state->catch_up_remaining > 0) {
            detail::update_catch_up(*state);
        }
    }

    result.checked_items = clamp_checked_items(result.checked_items);
    upsert_result(state->results, result, state->duplicates);
    if (state->hooks.note_rank_history) {
        state->hooks.note_rank_history(result);
    }
    // The results are saved before the queues. A kill between the two saves leaves a stored result
    // whose row may still be queued, whereas the reverse order could mark a row completed without
    // its result.
    state->checkpoint_completed.insert(task.row.task_id());
    state->save_results_checkpoint();
    // The set refuses a task id it already holds, so settling a row twice does not raise the
    // completed count twice.
    if (queues.completed_task_ids.insert(task.row.task_id()).second) {
        ++state->completed_count;
    }
    log_fmt("저장 완료: {}/{}행", state->completed_count, state->rows.size());
    state->run.observe().row_saved(task.row, state->completed_count, static_cast<int>(state->rows.size()));
    if (task.kind == TaskKind::deep) {
        state->deep_pages_checked_total += std::max(0, state->search.last_statistics().pages_used);
    }
    state->persist();

    // Attempts also rise for shallow misses and failures, but this is reached only with a result.
    // If the fifth attempt is a miss, no line appears until a later multiple of five ends in a
    // result.
    if (state->attempt_count % 5 == 0 && state->run.request_meter) {
        const TrafficSnapshot delta =
            NaverRequestMeter::delta(state->efficiency_start_traffic, traffic_snapshot(state->run));
        log_line("[실행효율] " +
                 format_hybrid_efficiency(engine_clock().monotonic() - state->efficiency_start_time, delta,
                                          state->attempt_count, state->deep_pages_checked_total));
    }
    state->update_progress();
    if (task.probe) {
        state->probe.reset();
        log_fmt("[연속제한해제] 회복 확인 상품 '{}' 정상 완료 → 새 상품 스케줄 재개", task.row.keyword);
    }
    if (const std::optional<std::string> note =
            task.gave_up ? std::nullopt : state->controller.note_successful_row()) {
        log_line(*note);
    }
    if (state->completed_count % 10 == 0 || state->completed_count >= static_cast<int>(state->rows.size())) {
        if (state->hooks.print_history_summary) {
            state->hooks.print_history_summary();
        }
        print_summary_line(*state, "하이브리드집계");
    }
    co_await wait_after_task(state, task.kind);
}

// Tells the controller on every step whether only deep work is left, and logs the mode once on
// entry. The flag is cleared when a step is not deep-only, so entering the mode again is announced
// again.
void print_deep_only_mode(HybridSchedulerState& state, const ChosenTask& task) {
    const bool on = task.kind == TaskKind::deep && state.active_shallow().empty();
    const bool changed = state.controller.set_deep_only_mode(on);
    if (on && (changed || !state.deep_only_announced)) {
        log_line(
            "[깊은전용모드] 얕은 작업 소진 / 최근 1분 검색API 기본 10회·418 회복중 8회 / 예방대기 최대 10초, "
            "초과 "
            "예상은 깊은 검색 진행");
        state.deep_only_announced = true;
    } else if (!on) {
        state.deep_only_announced = false;
    }
}

// One step of the loop: choose, run and settle one task.
QCoro::Task<> run_step(HybridSchedulerState* state) {
    // A stop is noticed here while every task is still in its queue, before anything is popped.
    check_stop_requested();
    co_await state->sessions.ensure_healthy();
    state->update_progress();
    HybridRuntimeState& queues = state->queues;

    // The retry phase begins with fresh ratio counters and no previous bucket, so the regular
    // phase does not influence its first choices. The flag keeps this to one time, and a pending
    // probe delays it.
    if (state->retry_phase() && !state->probe && !state->retry_phase_announced) {
        state->retry_phase_announced = true;
        state->reset_ratio_counters();
        state->last_bucket.reset();
        log_fmt("[제한재시도단계] 일반 얕은·깊은 작업 완료 / 얕은재시도 {}건 / 깊은재시도 {}건",
                queues.retry_shallow_queue.size(), queues.retry_deep_queue.size());
    }
    const HybridTargets targets = dynamic_hybrid_targets(static_cast<int>(state->active_shallow().size()),
                                                         static_cast<int>(state->active_deep().size()),
                                                         state->miss_rate(), state->sample_count());
    // Recorded once, the first time the regular shallow queue is seen empty. The optional tells a
    // backlog of zero apart from a moment that has not come yet.
    if (queues.shallow_queue.empty() && !state->backlog_at_exhaustion) {
        state->backlog_at_exhaustion = state->deep_backlog();
        log_fmt("[얕은소진시점] 깊은대기 {}건 / 전체 얕은 미발견률 {}", *state->backlog_at_exhaustion,
                miss_summary(*state));
    }
    detail::cooldown_bookkeeping(*state);

    std::optional<ChosenTask> chosen = co_await choose_task(state, targets);
    // An idle wait or a deferral ends the step without a task. It does not count as an attempt,
    // and the loop simply chooses again.
    if (!chosen) {
        co_return;
    }
    ChosenTask task = std::move(*chosen);
    print_deep_only_mode(*state, task);
    ++state->attempt_count;
    ++(task.kind == TaskKind::shallow ? state->shallow_attempts : state->deep_attempts);
    const bool deep_only = task.kind == TaskKind::deep && state->active_shallow().empty();
    log_fmt(
        "[하이브리드스케줄] 시도 {} / 완료 {}/{} / {}{} 작업 / 얕은남음 {} / 깊은대기 {} / 재시도대기 {} / "
        "현재모드 {}",
        state->attempt_count, state->completed_count, state->rows.size(), detail::phase_label(task),
        task.retry_phase && !task.probe ? " 재시도" : "", queues.shallow_queue.size(),
        queues.deep_queue.size(), queues.retry_shallow_queue.size() + queues.retry_deep_queue.size(),
        deep_only ? std::string("깊은전용") : task.mode_text);
    // The task is in no queue now, so it must be saved as active before the search suspends.
    // Without this, a kill during the search would lose the row from the saved work.
    state->persist(&task);
    state->run.observe().row_started(task.row);

    // C++ does not allow co_await inside a catch handler, and some of the endings need to wait.
    // The handlers therefore only note what happened, and the switch after the try block acts on
    // it.
    detail::TaskEnd end = detail::TaskEnd::outcome;
    std::string message;
    std::string error_type;
    std::optional<ShallowOutcome> shallow_outcome;
    std::optional<Result> deep_result;
    try {
        if (task.kind == TaskKind::shallow) {
            ShallowOutcome outcome = co_await state->search.shallow(task.row);
            shallow_outcome = std::move(outcome);
        } else {
            // The search gets a pointer to the task's own deep state. The task is a local of this
            // coroutine, so it stays alive across the await and can be handed to a handler
            // afterwards.
            Result result = co_await state->search.deep(&*task.deep, task.reuse_current_page);
            deep_result = std::move(result);
        }
    } catch (const SearchApi418Error& error) {
        end = detail::TaskEnd::api_418;
        message = error.what();
    } catch (const TemporaryRestrictionError& error) {
        end = detail::TaskEnd::restriction;
        message = error.what();
    } catch (const cdp::Error& error) {
        // A failure of the task alone is tested first, then the loss of the session. Any other
        // browser error is thrown on and ends the run.
        if (detail::is_task_failure(error)) {
            end = detail::TaskEnd::failed;
            message = detail::task_failure_reason(error);
        } else if (!error.is_session_loss()) {
            throw;
        } else {
            end = detail::TaskEnd::session_lost;
            error_type = std::string(browser_error_type(error));
        }
    }

    switch (end) {
        case detail::TaskEnd::api_418:
            detail::handle_api_418(*state, task, message);
            co_return;
        case detail::TaskEnd::restriction:
            co_await detail::handle_general_restriction(state, std::move(task), std::move(message));
            co_return;
        case detail::TaskEnd::session_lost: {
            // A returned result means the row is finished and has to be stored. Without one there
            // is nothing to store, and the next step chooses again.
            std::optional<Result> ended = co_await detail::handle_lost_session(state, task, error_type);
            if (ended) {
                task.probe = false;  // settled, not passed: no "recovered" line for it
                task.gave_up = true;
                co_await after_result(state, std::move(task), std::move(*ended));
            }
            co_return;
        }
        case detail::TaskEnd::failed: {
            std::optional<Result> ended = detail::handle_task_failure(*state, task, message);
            if (ended) {
                task.probe = false;  // settled, not passed: no "recovered" line for it
                task.gave_up = true;
                co_await after_result(state, std::move(task), std::move(*ended));
            } else {
                // No result came back, so a fixed pause of two seconds separates this failure from
                // the next attempt.
                co_await interruptible_sleep(2.0);
            }
            co_return;
        }
        case detail::TaskEnd::outcome:
            break;
    }
    // A shallow search returns one of two types: a deep state means the product was missed and
    // must be searched further, a Result means the row is done.
    if (shallow_outcome && std::holds_alternative<DeepSearchState>(*shallow_outcome)) {
        DeepSearchState deep = std::get<DeepSearchState>(std::move(*shallow_outcome));
        co_await after_shallow_miss(state, std::move(task), std::move(deep));
        co_return;
    }
    // Exactly one of the two optionals is set here, because every ending by exception has already
    // returned.
    Result result = shallow_outcome ? std::get<Result>(std::move(*shallow_outcome)) : std::move(*deep_result);
    // A closed browser can also arrive as a status instead of an exception. It is handled as a
    // lost session, but without an error type to pass on.
    if (result.status == STATUS_BROWSER_CLOSED) {
        std::optional<Result> ended = co_await detail::handle_lost_session(state, task, std::nullopt);
        if (ended) {
            task.probe = false;
            task.gave_up = true;
            co_await after_result(state, std::move(task), std::move(*ended));
        }
        co_return;
    }
    co_await after_result(state, std::move(task), std::move(result));
}

// Where the run's time went, stage by stage, and what each results document cost on average.
std::string stage_split_line(const HybridSchedulerState& state, double all) {
    std::string line = "[단계시간] " + stage_split_text(stage_times(), all);
    if (state.run.request_meter) {
        const TrafficSnapshot delta =
            NaverRequestMeter::delta(state.efficiency_start_traffic, traffic_snapshot(state.run));
        const auto found = delta.find("document");
        // A kind missing from the traffic figures counts as zero, and the average is then left out
        // to avoid dividing by zero. The time is the whole elapsed time, waits included: 600
        // seconds and 120 documents give 5.00 seconds each.
        const long long documents = found == delta.end() ? 0 : found->second;
        line += fmt::format(" / 검색document {}회", documents);
        if (documents > 0) {
            line += fmt::format(" · document당 {:.2f}초", all / static_cast<double>(documents));
        }
    }
    return line;
}

// Does more than print: it also deletes the saved runtime state and resets the stop request, so it
// belongs only after the last step.
void print_final_lines(HybridSchedulerState& state) {
    state.update_progress();
    if (state.hooks.print_history_summary) {
        state.hooks.print_history_summary();
    }
    log_fmt(
        "[하이브리드최종] 완료 {}/{} / 얕은단계정상 {}/{} / 깊은완료 {}/{} / 깊은제한 {} / 깊은등록 {} / "
        "제한발생 {} / "
        "API대기대신얕은처리 {} / 실행보류 {}",
        state.completed_count, state.rows.size(), state.shallow_runs, state.shallow_attempts, state.deep_runs,
        state.deep_attempts, state.deep_restrictions, state.deferred_rows, state.rescheduled_rows,
        state.deep_api_deferrals, state.held_count);
    log_fmt(
        "[균형스케줄최종] 얕은미발견 {} / 깊은대기최대 {} / 얕은소진시 깊은대기 {} / 현재상품즉시깊은 {}건 / "
        "418후따라잡기완료 {}건 / 동일상품즉시재시도우회 {}회 / 깊은연속최대 {}건",
        miss_summary(state), state.largest_deep_backlog, state.backlog_at_exhaustion.value_or(0),
        state.direct_deep_count, state.catch_up_completed, state.diversion_count, state.max_consecutive_deep);
    log_line("[120Probe집계] " + state.run.targeted_probe.summary_text());

    const PreventiveRestState& totals = state.controller.state();
    // Without a recorded start of the run, the time counts from the start of the efficiency
    // figures.
    const double started = state.run.progress.started_at.value_or(state.efficiency_start_time);
    const double all = std::max(0.0, engine_clock().monotonic() - started);
    // What remains after the known waits, with a floor of zero in case they add up to more than
    // the elapsed time. With 600 seconds in all and waits of 60, 30, 90, 0 and 20, the remainder
    // is 400.
    const double other =
        std::max(0.0, all - totals.document_guard_wait_total - totals.deep_api_guard_wait_total -
                          totals.restriction_wait_total - totals.api_cooldown_idle_wait_total -
                          state.run.security_wait_total_seconds);
    log_fmt(
        "[시간집계] 전체 {} / document가드 {} / API예방 {} / 일반제한휴식 {} / 418유휴냉각 {} / 보안확인 {} "
        "/ "
        "순수검색·기타 {}",
        detail::format_elapsed_summary(all), detail::format_elapsed_summary(totals.document_guard_wait_total),
        detail::format_elapsed_summary(totals.deep_api_guard_wait_total),
        detail::format_elapsed_summary(totals.restriction_wait_total),
        detail::format_elapsed_summary(totals.api_cooldown_idle_wait_total),
        detail::format_elapsed_summary(state.run.security_wait_total_seconds),
        detail::format_elapsed_summary(other));
    log_line(stage_split_line(state, all));
    log_fmt("[418냉각집계] 발생 {}회 / 냉각 중 얕은완료 {}건 / 아무 작업 없이 기다린 시간 {}",
            totals.api_cooldown_count, totals.api_cooldown_shallow_rows,
            detail::format_elapsed_summary(totals.api_cooldown_idle_wait_total));

    // Reached only when the loop ended by itself. A stop or an error leaves run() as an exception
    // before this, so the file stays for the next run. The held rows listed below come from memory
    // and do not need it.
    clear_hybrid_runtime_state_v225();
    reset_stop_request();
    const std::size_t rows = state.rows.size();
    const std::vector<HeldRow>& held = state.queues.held_rows;
    if (!held.empty()) {
        // Every held row, so that none goes unmentioned (a resumed run also holds the earlier ones).
        std::string listed;
        for (const HeldRow& entry : held) {
            listed += (listed.empty() ? "" : ", ") + entry.phase_label + ":" + entry.row.keyword;
        }
        log_fmt("[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 {}건 / {}", held.size(), listed);
        log_line("");
        log_fmt("이번 실행 완료: {}/{}건 / 다음 실행 재시도 {}건", state.completed_count, rows, held.size());
    } else {
        log_line("");
        log_fmt("이번 실행 완료: {}/{}건 / 보류 없음", state.completed_count, rows);
        log_line("결과 내보내기 버튼을 눌러 Excel 파일로 저장하세요.");
    }
}

}  // namespace

HybridScheduler::HybridScheduler(RunContext& run, HybridRowSearch& search, HybridSessionKeeper& sessions,
                                 HybridRunInput input, HybridResultHooks hooks)
    : state_(std::make_unique<State>(run, search, sessions, std::move(input), std::move(hooks))) {
    // Shows the starting progress, including restored work, before the first step runs.
    state_->update_progress();
}

// Defined here because the unique_ptr needs the complete State type to delete it.
HybridScheduler::~HybridScheduler() = default;

// The steps work through a raw pointer to the state, so the scheduler must outlive this coroutine.
// An exception from a step skips the final lines.
QCoro::Task<> HybridScheduler::run() {
    while (state_->work_remains()) {
        co_await run_step(state_.get());
    }
    print_final_lines(*state_);
}

// The reference points into the scheduler's own state, so it is valid only as long as the
// scheduler, and its contents change while the run goes on.
const std::vector<Result>& HybridScheduler::results() const {
    return state_->results;
}

// Returns copies of the rows in the order they were held, without their phase labels.
std::vector<InputRow> HybridScheduler::held_rows() const {
    std::vector<InputRow> rows;
    for (const HeldRow& held : state_->queues.held_rows) {
        rows.push_back(held.row);
    }
    return rows;
}

}  // namespace tallyo::engine

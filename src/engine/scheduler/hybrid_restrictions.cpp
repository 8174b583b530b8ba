// The hybrid scheduler's answers to the portal's limits: a general restriction rests and moves the
// row to the end of the run; an HTTP 418 stops only page clicks for a cool-down while shallow work
// goes on; consecutive restrictions leave one row to check recovery alone; a lost session puts the
// task back untouched.
#include <algorithm>
#include <cmath>

#include "engine/browser/session_errors.h"
#include "engine/pacing/meter_access.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/hybrid_scheduler_state.h"

namespace tallyo::engine::detail {
namespace {

// Pages are joined by commas without spaces, so 2, 3 and 5 give "2,3,5". An empty list gives a
// dash, so that the log field is never blank.
std::string joined_pages(const std::vector<int>& pages) {
    if (pages.empty()) {
        return "-";
    }
    std::string text;
    for (const int page : pages) {
        text += (text.empty() ? "" : ",") + std::to_string(page);
    }
    return text;
}

// "검색API 30/60/90초=a/b/c / 최근요청 …": what the portal saw just before it refused.
std::string recent_traffic_text(HybridSchedulerState& state) {
    long long within_30 = 0;
    long long within_60 = 0;
    long long within_90 = 0;
    if (state.run.request_meter) {
        const std::map<int, long long> counts = state.run.request_meter->search_api_recent_counts();
        // A window the meter does not list counts as 0. Without a meter all three numbers stay 0,
        // so the log line keeps its shape.
        auto count = [&](int window) {
            const auto found = counts.find(window);
            return found == counts.end() ? 0LL : found->second;
        };
        within_30 = count(30);
        within_60 = count(60);
        within_90 = count(90);
    }
    return fmt::format("검색API 30/60/90초={}/{}/{} / 최근요청 {}", within_30, within_60, within_90,
                       format_rolling_counts(state.controller.rolling_counts()));
}

// The restriction counted against the row; true when the row may be retried in this run.
bool count_restriction(HybridSchedulerState& state, const InputRow& row) {
    // A row not seen before starts at 0 here. The disposition is asked with the count from before
    // this restriction, so the first one asks with 0 and the second with 1; adding first would
    // shift every answer by one.
    int& count = state.queues.restriction_attempts[row.task_id()];
    const RestrictionDisposition disposition = restriction_retry_disposition(count);
    ++count;
    return disposition == RestrictionDisposition::retry_later;
}

// Ends the row's turn in this run. Only the phase label and the row are kept, not the pages a deep
// task has read, and the row is not marked completed. Callers must not queue it as well, or it
// would be both held and waiting.
void hold_for_next_run(HybridSchedulerState& state, const ChosenTask& task) {
    ++state.held_count;
    // Kept in the runtime state file, so that a run killed now still lists it at its end.
    state.queues.held_rows.push_back({phase_label(task), task.row});
    log_fmt(
        "[재시도보류] {} / MID {} / 같은 실행 두 번째 제한 → 이번 실행 추가 시도 중단 / 다음 실행 대상 유지",
        task.row.keyword, task.row.mid);
}

// The row's keyword from its task id ("{row}|{shop}|{keyword}|…"); the whole id without fields.
std::string keyword_of_task_id(const std::string& task_id) {
    // For "12|shop|mug|9" the bars stand at 2, 7 and 11, so the result is the 3 characters from
    // position 8: "mug". Without a third bar the keyword runs to the end of the id.
    const std::size_t first = task_id.find('|');
    if (first == std::string::npos) {
        return task_id;
    }
    const std::size_t second = task_id.find('|', first + 1);
    if (second == std::string::npos) {
        return task_id;
    }
    const std::size_t third = task_id.find('|', second + 1);
    return task_id.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

// After the recovery check's row was held: the next row to check, from the front of the active
// shallow queue, else the cheapest deep task; none when no work is left.
void pick_recovery_probe(HybridSchedulerState& state) {
    // Takes the chosen task out of its queue, so that it stands only in the probe. With every
    // queue empty state.probe is left as it was, which is why a caller must clear an old probe
    // first.
    HybridRuntimeState& queues = state.queues;
    for (std::deque<InputRow>* shallow :
         {&state.active_shallow(), &queues.shallow_queue, &queues.retry_shallow_queue}) {
        if (!shallow->empty()) {
            state.probe = RecoveryProbe{TaskKind::shallow, shallow->front(), std::nullopt};
            shallow->pop_front();
            return;
        }
    }
    for (std::deque<DeepSearchState>* deep :
         {&state.active_deep(), &queues.deep_queue, &queues.retry_deep_queue}) {
        if (!deep->empty()) {
            DeepSearchState next = pop_priority_deep_state(*deep, state.last_bucket, std::nullopt);
            // Copied before `next` is moved into the probe, since the probe needs both the row and
            // the whole deep state.
            InputRow row = next.row;
            state.probe = RecoveryProbe{TaskKind::deep, std::move(row), std::move(next)};
            return;
        }
    }
}

std::string reason_of(const cdp::Error& error) {
    return fmt::format("{} / {}", browser_error_type(error), error.message());
}

}  // namespace

// Separates errors that count against one task from those that concern the session. A session loss
// is refused first, even if it is also a timeout. Of the rest, a timeout of any command counts,
// and so does any error of Page.navigate; a non-timeout error of another command does not.
bool is_task_failure(const cdp::Error& error) {
    return !error.is_session_loss() &&
           (error.kind() == cdp::ErrorKind::timeout || error.method() == "Page.navigate");
}

// Builds the row that is stored when a task is given up. It carries the input row's identity, the
// incomplete status and the reason, so the row still shows up among the results.
Result incomplete_result(const ChosenTask& task, const std::string& reason) {
    Result result;
    result.row_number = task.row.row_number;
    result.keyword = task.row.keyword;
    result.mid = task.row.mid;
    result.status = status_incomplete_extended(settings().EXTENDED_MAX_RANK);
    // Added as long long, so that two large int counts cannot overflow before the clamp. A deep
    // task with 80 shallow and 120 deep products gives 200, if the limit allows it; a task without
    // a deep state reports 0.
    long long checked = 0;
    if (task.deep) {
        checked = static_cast<long long>(task.deep->shallow_checked) + task.deep->deep_checked;
    }
    result.checked_items = static_cast<int>(std::clamp<long long>(checked, 0, checked_items_limit()));
    result.found_text = reason;
    result.checked_at = now_text();
    result.shop_name = task.row.shop_name;
    result.product_url = task.row.product_url;
    return result;
}

// Returns a result only when the row has used up its failures; the caller then has the only record
// of the outcome, as nothing is queued or persisted on that path. An empty return means that the
// task was put back and the state persisted.
std::optional<Result> handle_task_failure(HybridSchedulerState& state, const ChosenTask& task,
                                          const std::string& reason) {
    state.same_page_task_id.reset();
    state.consecutive_deep = 0;
    ++state.rescheduled_rows;
    // Counted per row and not per phase, so a shallow failure and a later deep failure of the same
    // row add up.
    const int failures = ++state.task_failures[task.row.task_id()];
    if (failures >= MAX_TASK_FAILURES) {
        log_fmt("[작업실패종료] {} / {} / {}회 실패 → 조회 불완전으로 저장", task.row.keyword, reason,
                failures);
        // The row is finished, so the recovery check on it must end too; a probe left here would
        // still name a row that has its result.
        if (task.probe) {
            state.probe.reset();
        }
        return incomplete_result(task, fmt::format("페이지 진입 {}회 실패: {}", failures, reason));
    }
    HybridRuntimeState& queues = state.queues;
    // A recovery check stays in state.probe and goes into no queue, otherwise the same row would
    // be waiting twice.
    if (task.probe) {
        state.probe->deep = task.deep;  // tried again as the check, with what it has read
    } else if (task.kind == TaskKind::deep) {
        // The task is const, so the extra deferral goes into a copy, and that copy is what gets
        // queued, with its pages.
        DeepSearchState deep = *task.deep;
        ++deep.deferrals;
        (task.retry_phase ? queues.retry_deep_queue : queues.deep_queue).push_back(std::move(deep));
    } else {
        (task.retry_phase ? queues.retry_shallow_queue : queues.shallow_queue).push_back(task.row);
    }
    log_fmt("[작업실패재배치] {} / {} / 실패 {}/{} / 완료 처리 없이 대기열 뒤로 이동", task.row.keyword,
            reason, failures, MAX_TASK_FAILURES);
    state.persist();
    return std::nullopt;
}

std::string task_failure_reason(const cdp::Error& error) {
    return reason_of(error);
}

// Compares the cool-down now with the flag left by the previous call, so that the end of a
// cool-down is noticed once. The flag is stored in the last line, after both checks have used the
// old value.
void cooldown_bookkeeping(HybridSchedulerState& state) {
    const bool active_now = state.controller.api_cooldown_active();
    HybridRuntimeState& queues = state.queues;
    if (active_now && !state.retry_phase() && queues.shallow_queue.empty() &&
        !queues.retry_shallow_queue.empty()) {
        // Shallow work never needs the page API, so the reserve rows fill the cool-down.
        const std::size_t moved = queues.retry_shallow_queue.size();
        // Appended in order and then cleared, so each reserve row changes queue without being
        // doubled.
        queues.shallow_queue.insert(queues.shallow_queue.end(), queues.retry_shallow_queue.begin(),
                                    queues.retry_shallow_queue.end());
        queues.retry_shallow_queue.clear();
        log_fmt(
            "[418냉각재시도얕은사용] 일반 얕은 작업 소진 / 재시도 얕은 {}건을 현재 API 냉각 중 1~80위 "
            "작업으로 "
            "전환",
            moved);
    }
    // True only on the first call after the cool-down ended, and only with deep work waiting. It
    // allows one deep task as a trial; update_catch_up decides whether a second one follows.
    if (state.cooldown_was_active && !active_now && !state.active_deep().empty()) {
        state.catch_up_remaining = 1;
        state.catch_up_probe_passed = false;
        log_line(
            "[418냉각후따라잡기] 냉각 종료 / 다른 상품·비용 낮은 깊은 작업 1건 먼저 시험 / 성공할 때만 두 "
            "번째 1건 "
            "추가");
    }
    state.cooldown_was_active = active_now;
}

// Ends the avoidance set by handle_api_418 once a task of another row has gone through. A task of
// the avoided row itself changes nothing, and neither does a call with no diversion pending.
void diversion_check(HybridSchedulerState& state, const ChosenTask& task, const char* kind) {
    if (!state.diversion_pending || !state.avoided_task_id || task.row.task_id() == *state.avoided_task_id) {
        return;
    }
    // handle_api_418 stores page 0 for a deep task without an interrupted page and no page for a
    // shallow one; both print as a dash.
    const std::string page = state.avoided_page && *state.avoided_page != 0
                                 ? std::to_string(*state.avoided_page)
                                 : std::string("-");
    log_fmt("[418동일상품우회완료] 다른 {} 작업 1건 정상 처리 → 직전 418 상품 재시도 허용 (task={}, page={})",
            kind, keyword_of_task_id(*state.avoided_task_id), page);
    state.diversion_pending = false;
    ++state.diversion_count;
    state.avoided_task_id.reset();
    state.avoided_page.reset();
}

// Counts one finished catch-up task. The first call takes the remaining count from 1 to 0, marks
// the trial as passed and, if deep work is left, sets the count back to 1. The second call takes
// it to 0 again and clears the mark, so one cool-down is followed by two such tasks at most.
void update_catch_up(HybridSchedulerState& state) {
    --state.catch_up_remaining;
    ++state.catch_up_completed;
    if (!state.catch_up_probe_passed) {
        state.catch_up_probe_passed = true;
        if (state.deep_backlog() > 0) {
            state.catch_up_remaining = 1;
            log_line("[418냉각후첫깊은성공] 시험 1건 정상 → 비용 낮은 깊은 작업 1건만 추가");
        } else {
            state.catch_up_probe_passed = false;
            log_line("[418냉각후따라잡기완료] 남은 깊은 작업 없음 → 일반 균형 스케줄 복귀");
        }
        return;
    }
    state.catch_up_probe_passed = false;
    log_line("[418냉각후따라잡기완료] 최대 2건 처리 완료 → 일반 균형 스케줄 복귀");
}

// Starts the page cool-down and finds the row a new place: held, or at the back of its phase's
// queue. There is no rest here, unlike handle_general_restriction, so the scheduler can go
// straight on with shallow work.
void handle_api_418(HybridSchedulerState& state, const ChosenTask& task, const std::string& message) {
    state.same_page_task_id.reset();
    state.restriction_seen = true;
    state.clear_catch_up();
    // Set here and not left to cooldown_bookkeeping, so that the end of the cool-down is noticed
    // even if no call falls within it.
    state.cooldown_was_active = true;
    state.avoided_task_id = task.row.task_id();
    state.avoided_page = task.kind == TaskKind::deep
                             ? std::optional<int>(task.deep->interrupted_page.value_or(0))
                             : std::nullopt;
    state.diversion_pending = true;
    state.consecutive_deep = 0;
    ++state.rescheduled_rows;

    // The controller is told before the log lines, so that the status and the remaining seconds
    // they print already include this refusal.
    state.controller.after_api_418();
    log_fmt("[API418직전진단] {} 작업 / {} / {} / 상태 {}", phase_label(task), message,
            recent_traffic_text(state), state.controller.guarded_status());
    state.save_results_checkpoint();

    // The task is const, so the retry and deferral counts are raised on a copy. That copy is
    // queued, while a held row keeps neither count.
    ChosenTask put_back = task;
    const bool retry_later = count_restriction(state, task.row);
    if (task.kind == TaskKind::deep) {
        ++state.deep_restrictions;
        ++put_back.deep->api_418_retries;
    }
    // The check gives way to the cool-down. Its row is not lost: it is held or queued below like
    // the row of an ordinary task.
    if (task.probe) {
        state.probe.reset();
        log_line("[연속제한회복중단] 회복 확인 중 API 418 발생 → 페이지 API 냉각 모드로 전환");
    }
    HybridRuntimeState& queues = state.queues;
    if (!retry_later) {
        hold_for_next_run(state, task);
    } else if (task.kind == TaskKind::deep) {
        // The task keeps its completed and interrupted pages: its next attempt starts where this stopped.
        DeepSearchState& deep = *put_back.deep;
        ++deep.deferrals;
        const std::string done = joined_pages(deep.completed_pages);
        const std::string left = joined_pages(deep.remaining_pages());
        (task.retry_phase ? queues.retry_deep_queue : queues.deep_queue).push_back(deep);
        state.note_deep_backlog();
        log_fmt(
            "[418깊은냉각대기] {} / 완료페이지 {} / 남은페이지 {} / 120초 동안 페이지 API만 중지하고 얕은 "
            "1~80위 검색 "
            "계속",
            task.row.keyword, done, left);
    } else {
        (task.retry_phase ? queues.retry_shallow_queue : queues.shallow_queue).push_back(task.row);
        log_fmt("[418얕은재배치] {} / 얕은 대기열 뒤로 이동", task.row.keyword);
    }
    // Worked out after the put-back, so a shallow row queued just above already counts as work
    // left.
    const bool shallow_left = !queues.shallow_queue.empty() || !queues.retry_shallow_queue.empty();
    log_fmt("[418API냉각] 페이지 API {}초 냉각 시작 / 얕은 작업 {} / Chrome·쿠키·현재 탭 유지",
            static_cast<long long>(std::lround(state.controller.api_cooldown_remaining())),
            shallow_left ? "계속" : "없음");
    // Counters are reset before persisting, and persisting comes last, so that the file shows the
    // row in its new place and the fresh counters.
    state.reset_ratio_counters();
    state.persist();
}

// Rests first, then either puts the row back or narrows the run to a single recovery check. The
// task and the message are taken by value, so they live in the coroutine's frame across the rest;
// `state` is only a pointer and must outlive the coroutine.
QCoro::Task<> handle_general_restriction(HybridSchedulerState* state, ChosenTask task, std::string message) {
    state->same_page_task_id.reset();
    state->restriction_seen = true;
    state->clear_catch_up();
    state->consecutive_deep = 0;
    ++state->rescheduled_rows;

    const int streak = state->controller.after_general_restriction();
    const TrafficSnapshot traffic = traffic_snapshot(state->run);
    auto counter = [&](const char* key) {
        const auto found = traffic.find(key);
        return found == traffic.end() ? 0LL : found->second;
    };
    log_fmt("[제한직전진단] {} 작업 / {} / {} / 세션 T{}/A{}/D{}/SD{}/P{} / 상태 {}", phase_label(task),
            message, recent_traffic_text(*state), counter("total"), counter("active"), counter("document"),
            counter("search_document"), counter("search_api"), state->controller.guarded_status());
    // Saved as the active task, so that a stop or a crash during the rest keeps it in front.
    state->persist(&task);
    state->save_results_checkpoint();
    if (task.kind == TaskKind::deep) {
        ++state->deep_restrictions;
        ++task.deep->restriction_retries;
    }

    // The row stands in no queue while this waits. If the rest throws, nothing below runs, and the
    // active task persisted above is what still names the row.
    co_await state->sessions.rest_after_restriction("접속 제한");

    HybridRuntimeState& queues = state->queues;
    // A first restriction outside the check skips this block and takes the ordinary put-back at
    // the end. The second in a row, or any during the check, ends inside it.
    if (task.probe || streak >= 2) {
        // Every restriction counts against its row, the recovery check's included: a row the
        // portal never opens normally is held after its second one and the check moves on to
        // another row, so such a row can neither keep the run going nor starve the others.
        if (!count_restriction(*state, task.row)) {
            hold_for_next_run(*state, task);
            // The held row's probe is dropped before the next pick, because pick_recovery_probe
            // leaves the old one in place when no work is left.
            if (task.probe) {
                state->probe.reset();
            }
            pick_recovery_probe(*state);
            if (state->probe) {
                log_fmt(
                    "[연속제한회복] 일반 접속 제한 {}회 연속 / 새 상품 소모 중단 / '{}' 한 건만 2분 간격으로 "
                    "회복 확인",
                    streak, state->probe->row.keyword);
            }
            state->reset_ratio_counters();
            state->persist();
            co_return;
        }
        if (state->probe && task.probe) {
            // The check keeps what its deep attempt read: the pages are not clicked again.
            state->probe->deep = task.deep;
        }
        // No check is running yet, so one is chosen. A shallow task checks with its own row. A
        // deep task goes back to its queue if a shallow row of the same phase is waiting, and that
        // row checks instead; only without one does the deep task check itself.
        if (!state->probe) {
            std::deque<InputRow>& shallow =
                task.retry_phase ? queues.retry_shallow_queue : queues.shallow_queue;
            std::deque<DeepSearchState>& deep =
                task.retry_phase ? queues.retry_deep_queue : queues.deep_queue;
            if (task.kind == TaskKind::shallow) {
                state->probe = RecoveryProbe{TaskKind::shallow, task.row, std::nullopt};
            } else if (!shallow.empty()) {
                // The deep task is queued before the shallow row is taken, so both stay accounted
                // for: one in the queue, the other only in the probe.
                ++task.deep->deferrals;
                deep.push_back(*task.deep);
                state->probe = RecoveryProbe{TaskKind::shallow, shallow.front(), std::nullopt};
                shallow.pop_front();
                log_fmt("[연속제한깊은보류] {} 깊은 작업은 대기열로 복귀 / 얕은 회복확인 상품 {} 선택",
                        task.row.keyword, state->probe->row.keyword);
            } else {
                state->probe = RecoveryProbe{TaskKind::deep, task.row, task.deep};
            }
        }
        // A probe exists on every path to this point, either kept from before or chosen just
        // above, so reading its row is valid.
        log_fmt(
            "[연속제한회복] 일반 접속 제한 {}회 연속 / 새 상품 소모 중단 / '{}' 한 건만 2분 간격으로 회복 "
            "확인",
            streak, state->probe->row.keyword);
        state->reset_ratio_counters();
        state->persist();
        co_return;
    }

    // The ordinary path. The row goes to the retry queue of its kind even if it came from the
    // normal one, so it waits until the normal work is done.
    if (!count_restriction(*state, task.row)) {
        hold_for_next_run(*state, task);
    } else if (task.kind == TaskKind::deep) {
        ++task.deep->deferrals;
        queues.retry_deep_queue.push_back(*task.deep);
        state->note_deep_backlog();
        log_fmt("[깊은검색재시도대기] {} / 첫 제한 → 일반 작업을 모두 끝낸 뒤 재시도 (깊은재시도 {}건)",
                task.row.keyword, queues.retry_deep_queue.size());
    } else {
        queues.retry_shallow_queue.push_back(task.row);
        log_fmt("[얕은검색재시도대기] {} / 첫 제한 → 일반 작업을 모두 끝낸 뒤 재시도 (얕은재시도 {}건)",
                task.row.keyword, queues.retry_shallow_queue.size());
    }
    state->reset_ratio_counters();
    state->persist();
}

// Puts the task back and rebuilds the session, or gives the row up once it has lost the session
// too often. Only that last case returns a result. No restriction is counted here, since a lost
// connection is not a refusal by the portal.
QCoro::Task<std::optional<Result>> handle_lost_session(HybridSchedulerState* state, ChosenTask task,
                                                       std::optional<std::string> error_type) {
    state->same_page_task_id.reset();
    state->consecutive_deep = 0;
    ++state->rescheduled_rows;
    // The check ends with the session; its row goes through the same steps as any other task
    // below.
    if (task.probe) {
        state->probe.reset();
    }
    HybridRuntimeState& queues = state->queues;
    const int losses = ++state->session_losses[task.row.task_id()];
    if (losses >= MAX_SESSION_LOSSES) {
        // A page that keeps closing the tab or the browser would be put back forever.
        const std::string reason = fmt::format("탭·브라우저 연결이 {}회 끊김", losses);
        log_fmt("[브라우저연결반복종료] {} / {} → 조회 불완전으로 저장", task.row.keyword, reason);
        // The row is in no queue on this path, so without the active entry a stop during the
        // reconnect would drop it from the file.
        state->persist(&task);  // in front until it is stored
        co_await state->sessions.reconnect();
        std::optional<Result> ended = incomplete_result(task, reason);
        co_return ended;
    }
    if (task.kind == TaskKind::deep) {
        ++task.deep->deferrals;
        (task.retry_phase ? queues.retry_deep_queue : queues.deep_queue).push_back(*task.deep);
    } else {
        (task.retry_phase ? queues.retry_shallow_queue : queues.shallow_queue).push_back(task.row);
    }
    state->persist();
    // With an error type the results are also checkpointed and the type is logged; without one,
    // only the put-back is logged.
    if (error_type) {
        state->save_results_checkpoint();
        log_fmt("[브라우저연결예외재배치] {} / {} / 완료 처리 없이 대기열 뒤로 이동", task.row.keyword,
                *error_type);
    } else {
        log_fmt("[브라우저종료재배치] {} / 완료 처리하지 않고 대기열 뒤로 이동", task.row.keyword);
    }
    // Reconnecting comes after the put-back is persisted, so a failure here leaves the row in the
    // saved queue.
    co_await state->sessions.reconnect();
    co_await interruptible_sleep(2.0);
    std::optional<Result> none;
    co_return none;
}

}  // namespace tallyo::engine::detail

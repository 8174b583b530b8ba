// One later page of the extended search: reached by clicking its number, proven changed before it
// is read. Page-change trouble is met in tiers: a captured search-API answer that already proves
// the page, then the stalled-page recovery or one re-click; only then is it a sync failure.
#include <algorithm>

#include "engine/pacing/meter_access.h"
#include "engine/pacing/pace_guards.h"
#include "engine/page/card_readers.h"
#include "engine/page/debug_capture.h"
#include "engine/page/extended_page_ready.h"
#include "engine/page/page_change_wait.h"
#include "engine/page/page_number_click.h"
#include "engine/page/page_transition_signals.h"
#include "engine/page/transition_diagnostics.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/search/collector_reads.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/extended_search_call.h"
#include "engine/search/page_size_plan.h"
#include "engine/search/search_context.h"

namespace tallyo::engine::detail {
namespace {

using Outcome = PageChangeOutcome;

// What the tab showed after a readiness check: go on, or the step ends.
enum class Ready { go_on, closed };

// A readiness check after a click or a cleared challenge. A restriction notice raises with the
// step's stage text and its debug capture.
QCoro::Task<Ready> check_ready(ExtendedSearchCall* call, int page_number, bool* security_paused,
                               std::string stage, std::string capture) {
    // Waits up to twice. After a cleared challenge the page is checked afresh, because the first
    // answer says nothing about what the tab shows now. Whatever is then neither closed nor
    // restricted lets the step go on; whether the page really changed is proven elsewhere.
    ClickReadiness readiness = co_await wait_extended_page_ready(call->page, *call->run, 4.0);
    if (readiness == ClickReadiness::security_done) {
        *security_paused = true;
        // The flag is set before this second wait and never taken back, so the step's response
        // time stays marked as disturbed by the user's pause.
        readiness = co_await wait_extended_page_ready(call->page, *call->run, 4.0);
    }
    if (readiness == ClickReadiness::closed) {
        co_return Ready::closed;
    }
    if (readiness == ClickReadiness::restricted) {
        // The capture comes before the throw, while the tab still shows the notice. The name joins
        // the tag and the page: "restricted_click" on page 3 gives "restricted_click_p3".
        co_await save_debug(call->page, call->row.keyword, fmt::format("{}_p{}", capture, page_number));
        throw TemporaryRestrictionError(
            fmt::format("{} / {}페이지 {}", call->row.keyword, page_number, stage));
    }
    co_return Ready::go_on;
}

// The stage text is set directly before the path, so it must be empty or end in a space, as in "복구
// 중 ".
[[noreturn]] void raise_418(const ExtendedSearchCall& call, int page_number, const char* stage) {
    throw SearchApi418Error(
        fmt::format("{} / {}페이지 {}/api/search/all HTTP 418", call.row.keyword, page_number, stage));
}

// Always ends in the exception, but the compiler cannot see that through a `co_await`. That is why
// the switch cases using it carry a `break`, while those calling `raise_418` need none.
QCoro::Task<> raise_restricted(ExtendedSearchCall* call, int page_number, std::string stage,
                               std::string capture) {
    co_await save_debug(call->page, call->row.keyword, fmt::format("{}_p{}", capture, page_number));
    throw TemporaryRestrictionError(fmt::format("{} / {}페이지 {}", call->row.keyword, page_number, stage));
}

// Tests for presence first, so the dereference is never reached for an empty optional.
bool acceptable(const std::optional<CapturedSearchApiPage>& record) {
    return record && api_record_acceptable(&*record);
}

// The state a step carries through its tiers.
struct StepProgress {
    // `outcome` is rewritten as the tiers succeed, so `changed` here can also mean "proven by a
    // captured answer". The untouched outcome stays in the separate `change` result, which decides
    // later whether the list needs another look.
    Outcome outcome = Outcome::timeout;
    std::optional<CapturedSearchApiPage> api;
    bool security_paused = false;
};

// The fingerprint a page change is proven against: the page's first cards and the cards the tab
// shows at the click. A page that drops cards far above the viewport has lost its first cards by
// then, and a stale list scrolled back to the top shows them again: the new page must differ from
// both.
QCoro::Task<PageFingerprint> change_reference(ExtendedSearchCall* call) {
    // Works on a copy, so the stored fingerprint stays as it was for the recovery calls. A stored
    // {a, b} and visible cards {b, c} give {a, b, c}. It has to be taken before the click, while
    // the old page is still on screen.
    PageFingerprint reference = call->previous_fingerprint;
    const std::vector<CandidateRecord> cards =
        co_await collect_candidates_fast_dom(call->page, call->row.mid);
    std::vector<CandidateRecord> organic;
    for (const CandidateRecord& card : cards) {
        // Advertisements are left out because the stored fingerprint is built from organic lists
        // too; the two can be merged only if both are made the same way.
        if (!card.is_ad) {
            organic.push_back(card);
        }
    }
    for (const std::string& identity : page_fingerprint_from_candidates(organic)) {
        if (std::find(reference.begin(), reference.end(), identity) == reference.end()) {
            reference.push_back(identity);
        }
    }
    co_return reference;
}

// After the site's answer alone proved the page, the product list may still be the old page's
// for a moment: wait until the list itself is a different result set before it is read, so that
// no card of the previous page is ever ranked on this one. False when it never changes in time.
QCoro::Task<bool> wait_for_list_replaced(ExtendedSearchCall* call, PageFingerprint reference,
                                         double budget_seconds = 4.0) {
    // Without a reference there is nothing an old list could be recognised by, so waiting would
    // prove nothing.
    if (reference.empty()) {
        co_return true;
    }
    const double deadline = engine_clock().monotonic() + budget_seconds;
    for (;;) {
        const std::vector<CandidateRecord> cards =
            co_await collect_candidates_fast_dom(call->page, call->row.mid);
        std::vector<CandidateRecord> organic;
        for (const CandidateRecord& card : cards) {
            if (!card.is_ad) {
                organic.push_back(card);
            }
        }
        const PageFingerprint latest = page_fingerprint_from_candidates(organic);
        if (fingerprint_confirms_page_change(reference, latest)) {
            co_return true;
        }
        // Checked after the read, so the list is looked at least once whatever the budget, and the
        // last read may end a little past the deadline.
        if (engine_clock().monotonic() >= deadline) {
            co_return false;
        }
        co_await interruptible_sleep(0.1);
    }
}

// Confirms the page change, and once more after a challenge the user cleared (the readiness
// checked between, with `stage` and `capture` for a restriction then). Nullopt when the tab closed.
QCoro::Task<std::optional<PageChangeResult>> confirm_change(ExtendedSearchCall* call, int page_number,
                                                            PageFingerprint reference,
                                                            TransitionSignals signals_before,
                                                            bool* security_paused, std::string stage,
                                                            std::string capture) {
    // An empty result means that the readiness check found the tab closed. If the wait itself
    // finds it closed, that comes back as an ordinary outcome, so the caller has to handle both.
    PageChangeResult change =
        co_await wait_for_actual_page_change(call->page, *call->run, call->row, reference, call->current_page,
                                             page_number, PAGE_CHANGE_BUDGET_SECONDS, signals_before);
    if (change.outcome == PageChangeOutcome::security_done) {
        *security_paused = true;
        const Ready again = co_await check_ready(call, page_number, security_paused, stage, capture);
        if (again == Ready::closed) {
            std::optional<PageChangeResult> none;
            co_return none;
        }
        // Uses the reference and signals from before the click again, so a change that happened
        // while the challenge was open still counts. A second challenge is not waited for here;
        // its outcome goes back as it is.
        change = co_await wait_for_actual_page_change(call->page, *call->run, call->row, reference,
                                                      call->current_page, page_number,
                                                      PAGE_CHANGE_BUDGET_SECONDS, signals_before);
    }
    std::optional<PageChangeResult> confirmed = std::move(change);
    co_return confirmed;
}

// A closed tab ends the whole search and not just this page, hence `finished` with a result
// instead of a sync failure.
PageStepEnd closed_step(const ExtendedSearchCall& call) {
    PageStepEnd end;
    end.kind = PageStepEnd::Kind::finished;
    end.result = closed_result(call);
    return end;
}

}  // namespace

// Runs in a fixed order: take the reference and signals, click, prove the change, check the page
// size, read the list, judge it, store the new page's state. Restrictions and HTTP 418 leave as
// exceptions; a closed tab, a failed change and a wrong page size come back in the `PageStepEnd`.
QCoro::Task<PageStepEnd> later_page_step(ExtendedSearchCall* call, int page_number, bool more_after) {
    const int size = call->page_size;
    const std::string& keyword = call->row.keyword;
    // Noted before the first wait, so that an exception anywhere in the step leaves the page it
    // stopped on in the deep search's record.
    if (call->deep_phase()) {
        call->state->interrupted_page = page_number;
    }
    if (call->hint_page && *call->hint_page == page_number) {
        call->hint_executed = true;
        call->run->rank_history.note_history_hint_jump(call->row);
    }
    const PageRange range = page_range(page_number, size, call->max_rank);
    log_fmt("  {}페이지 이동/고속 조회 ({}~{}위)", page_number, range.first_rank, range.last_rank);
    const double step_started = engine_clock().monotonic();
    const StageScope moving(Stage::page_moves);
    PageStepEnd end;

    const PageFingerprint reference = co_await change_reference(call);
    // Must come before the click: the signals are the baseline for what the click sets off. Taken
    // afterwards, a fast answer could already be part of the baseline and be missed.
    const TransitionSignals click_signals = co_await prepare_page_transition_signals(call->page, *call->run);
    // The look-ups of captured answers in this step start from this number, so an answer from
    // before the click is not taken for this page. It is kept after a re-click, so a late answer
    // to the first click still counts.
    const long long floor = click_signals.event_seq;
    const bool clicked = co_await click_search_page_number(call->page, *call->run, page_number);
    if (!clicked) {
        end.kind = PageStepEnd::Kind::sync_failed;
        // Set only when the first click fails, which lets the caller tell a missing page button
        // from a page that was clicked but did not change.
        end.click_failed = true;
        end.detail = fmt::format("{}페이지 링크를 찾거나 클릭하지 못함", page_number);
        co_return end;
    }
    // Not restarted by a re-click, so the response time includes any recovery.
    const double clicked_at = engine_clock().monotonic();
    StepProgress step;

    const Ready ready =
        co_await check_ready(call, page_number, &step.security_paused, "클릭 이동", "restricted_click");
    if (ready == Ready::closed) {
        co_return closed_step(*call);
    }

    std::optional<PageChangeResult> first =
        co_await confirm_change(call, page_number, reference, click_signals, &step.security_paused,
                                "보안확인 후", "restricted_after_security");
    if (!first) {
        co_return closed_step(*call);
    }
    PageChangeResult change = *first;
    step.outcome = change.outcome;
    // Treated as changed from here on, but `change.outcome` keeps `api_ready`. That difference
    // later sends the step to wait until the list on screen has been replaced.
    if (step.outcome == Outcome::api_ready) {
        step.api = search_api_page_since(*call->run, floor, page_number, keyword);
        step.outcome = Outcome::changed;
    } else if (step.outcome == Outcome::changed) {
        // The list has already changed, so this answer is a supplement: if none comes within 1.1 s
        // the step goes on without one. An unacceptable answer is kept here, and its page size is
        // still checked further down.
        step.api = co_await wait_for_cached_search_api_page(call->run, floor, page_number, keyword, 1.1);
        if (acceptable(step.api)) {
            log_fmt("  [API응답우선] {}p 기존 200 응답 {}개 확보 / DOM 수집보다 우선", page_number,
                    step.api->organic_count);
        }
    }
    switch (step.outcome) {
        case Outcome::restricted:
            co_await raise_restricted(call, page_number, "페이지 변경 확인", "restricted_page_change");
            break;
        case Outcome::api_418:
            raise_418(*call, page_number, "");
        case Outcome::closed:
            co_return closed_step(*call);
        // Lets `changed`, `ui_stalled` and `timeout` through to the tiers below. A repeated
        // `security_done` passes as well; no tier takes it up, so the list itself has to prove the
        // change before it is read.
        default:
            break;
    }

    // The cheaper proof comes first: an acceptable answer within 1.25 s saves the recovery.
    // `change.outcome` is still `ui_stalled` then, so the list must be seen to change before it is
    // read.
    if (step.outcome == Outcome::ui_stalled) {
        step.api = co_await wait_for_cached_search_api_page(call->run, floor, page_number, keyword, 1.25);
        if (acceptable(step.api)) {
            step.outcome = Outcome::changed;
            log_fmt("  [API응답복구] {}p 정상 200 응답 {}개 확보 → 이전페이지 복귀·재클릭 생략", page_number,
                    step.api->organic_count);
        } else {
            // Drops the unacceptable answer, so that the later look-ups, which run only while
            // `api` is empty, can pick up a better one.
            step.api.reset();
            // Compares with the stored fingerprint of the previous page, not with the merged
            // reference used for the first wait.
            change = co_await recover_stalled_page_transition(call->page, *call->run, call->row,
                                                              call->previous_fingerprint, call->current_page,
                                                              page_number);
            step.outcome = change.outcome;
            switch (step.outcome) {
                case Outcome::api_ready:
                    step.api = search_api_page_since(*call->run, floor, page_number, keyword);
                    step.outcome = Outcome::changed;
                    break;
                // A cleared challenge does not prove that the page changed. The check here serves
                // to notice a closed tab or a restriction; the outcome stays as it is and the step
                // ends as a sync failure below.
                case Outcome::security_done: {
                    step.security_paused = true;
                    const Ready again =
                        co_await check_ready(call, page_number, &step.security_paused, "복구 보안확인 후",
                                             "restricted_after_recovery_security");
                    if (again == Ready::closed) {
                        co_return closed_step(*call);
                    }
                    break;
                }
                case Outcome::restricted:
                    co_await raise_restricted(call, page_number, "복구 변경 확인",
                                              "restricted_recovery_page_change");
                    break;
                case Outcome::api_418:
                    raise_418(*call, page_number, "복구 중 ");
                case Outcome::closed:
                    co_return closed_step(*call);
                default:
                    break;
            }
            // By now a successful answer has been turned into `changed`, so whatever else remains
            // means that recovery did not bring the page.
            if (step.outcome != Outcome::changed) {
                end.kind = PageStepEnd::Kind::sync_failed;
                end.detail = fmt::format("{}페이지 상품목록 동기화 복구 실패", page_number);
                co_return end;
            }
        }
    } else if (step.outcome == Outcome::timeout) {
        step.api = co_await wait_for_cached_search_api_page(call->run, floor, page_number, keyword, 1.25);
        if (acceptable(step.api)) {
            step.outcome = Outcome::changed;
            log_fmt("  [API응답복구] {}p 전환 타임아웃이지만 API {}개 확보 → 페이지 재클릭 생략", page_number,
                    step.api->organic_count);
        } else {
            step.api.reset();
            co_await log_page_click_transition_diagnostics(call->page, *call->run, "1차실패", page_number);
            log_fmt("  [페이지재클릭] {}p 첫 클릭 후 전환 없음 → 같은 페이지버튼 1회만 재클릭", page_number);
            // New signals for the second click, so that it is measured from its own start. The
            // reference is the one from before the first click, since the list it describes is
            // still the one to get rid of.
            const TransitionSignals fresh = co_await prepare_page_transition_signals(call->page, *call->run);
            const bool reclicked = co_await click_search_page_number(call->page, *call->run, page_number);
            if (reclicked) {
                co_await interruptible_sleep(0.08);
                co_await log_page_click_transition_diagnostics(call->page, *call->run, "재클릭+80ms",
                                                               page_number);
                std::optional<PageChangeResult> again =
                    co_await confirm_change(call, page_number, reference, fresh, &step.security_paused,
                                            "재클릭 보안확인 후", "restricted_after_retry_security");
                if (!again) {
                    co_return closed_step(*call);
                }
                change = *again;
                step.outcome = change.outcome;
                // A stall after the re-click gets one recovery. HTTP 418 is raised right here,
                // because the switch below would name the re-click as the stage instead of the
                // recovery.
                if (step.outcome == Outcome::ui_stalled) {
                    change = co_await recover_stalled_page_transition(call->page, *call->run, call->row,
                                                                      call->previous_fingerprint,
                                                                      call->current_page, page_number);
                    step.outcome = change.outcome;
                    if (step.outcome == Outcome::api_418) {
                        raise_418(*call, page_number, "재클릭 복구 중 ");
                    }
                }
                switch (step.outcome) {
                    case Outcome::restricted:
                        co_await raise_restricted(call, page_number, "재클릭 변경 확인",
                                                  "restricted_retry_page_change");
                        break;
                    case Outcome::api_418:
                        raise_418(*call, page_number, "재클릭 중 ");
                    case Outcome::closed:
                        co_return closed_step(*call);
                    // Searched from the first click's floor, so an answer to either click will do.
                    case Outcome::api_ready:
                        step.api = search_api_page_since(*call->run, floor, page_number, keyword);
                        step.outcome = Outcome::changed;
                        break;
                    default:
                        break;
                }
                if (step.outcome == Outcome::changed) {
                    log_fmt("  [페이지재클릭] {}p 재클릭/복구 후 페이지 변경 성공", page_number);
                } else {
                    co_await log_page_click_transition_diagnostics(call->page, *call->run, "재클릭최종실패",
                                                                   page_number);
                }
            } else {
                log_fmt("  [페이지재클릭] {}p 재클릭용 페이지버튼을 찾지 못함", page_number);
            }
            // Reached both when the button was not found again and when the second click changed
            // nothing. There is no third click; the caller decides what follows a sync failure.
            if (step.outcome != Outcome::changed) {
                end.kind = PageStepEnd::Kind::sync_failed;
                end.detail = fmt::format("{}페이지 변경을 확인하지 못함", page_number);
                co_return end;
            }
        }
    }

    // A change proven by the list itself needs no second look; one proven by the site's answer does.
    const bool change_seen_in_list = change.outcome == Outcome::changed;
    // For example, a timeout rescued by a captured answer has `step.outcome` changed but
    // `change.outcome` timeout, so it waits here. Without this wait, cards of the previous page
    // could be ranked on this one.
    if (!change_seen_in_list) {
        const bool replaced = co_await wait_for_list_replaced(call, reference);
        if (!replaced) {
            end.kind = PageStepEnd::Kind::sync_failed;
            end.detail = fmt::format("{}페이지 상품목록 동기화 복구 실패", page_number);
            co_return end;
        }
    }

    const int required = range.required();
    const int pass = acceptable_page_count(required, size);
    if (size == 80) {
        if (!step.api) {
            step.api = co_await wait_for_cached_search_api_page(call->run, floor, page_number, keyword, 1.2);
        }
        // The last page may need fewer cards than it holds: with a highest rank of 200, page 3 of
        // 80 needs min(80, 200 - 160) = 40, and the mark is set for those 40.
        const int api_required = std::min(size, call->max_rank - (page_number - 1) * size);
        const int api_pass = acceptable_page_count(api_required, size);
        if (!step.api) {
            log_fmt(
                "  [광폭페이지API미확인] {}p 응답 캐시 없음 / API는 전환 확인용이므로 현재 DOM exact "
                "수집으로 계속",
                page_number);
        } else if (step.api->paging_size != size) {
            end.kind = PageStepEnd::Kind::structure_mismatch;
            end.api_paging_size = step.api->paging_size;
            end.api_organic = step.api->organic_count;
            co_return end;
        } else if (step.api->organic_count < api_pass) {
            log_fmt(
                "  [광폭페이지API부족] {}p pagingSize={} / 일반상품 {}개 / 통과기준 {} / API는 순위판정에 "
                "쓰지 않고 DOM "
                "exact 수집으로 계속",
                page_number, step.api->paging_size, step.api->organic_count, api_pass);
        } else if (step.api->organic_count < api_required) {
            log_fmt("  [광폭페이지API허용] {}p pagingSize={} / 일반상품 {}/{}개 / 통과기준 {}", page_number,
                    step.api->paging_size, step.api->organic_count, api_required, api_pass);
        } else {
            log_fmt("  [광폭페이지API확인] {}p pagingSize={} / 일반상품 {}개", page_number,
                    step.api->paging_size, step.api->organic_count);
        }
    }
    // Taken before the list is collected, so scrolling and reading do not count as response time,
    // though the waits for captured answers above do.
    const double response_seconds = engine_clock().monotonic() - clicked_at;
    if (!step.api) {
        step.api = search_api_page_since(*call->run, floor, page_number, keyword);
    }
    int api_organic = 0;
    if (step.api) {
        // Counts the answer's own non-advertisement records instead of using its `organic_count`,
        // because this number is compared with what is read from the page.
        api_organic =
            static_cast<int>(std::count_if(step.api->candidates.begin(), step.api->candidates.end(),
                                           [](const CandidateRecord& record) { return !record.is_ad; }));
    }
    const bool api_complete = api_organic >= pass;

    std::vector<CandidateRecord> list;
    std::string method;
    CollectScope scope;
    scope.previous_page_keys = call->previous_page_keys;
    if (size == 80) {
        PageCollection read =
            co_await collect_wide_dom_page(call->page, call->row, required, required > 80 ? 8.0 : 6.0, scope);
        // What the page can be expected to show. If 80 are required but the answer lists 74, a
        // read of 74 is complete and needs no second walk. Without an answer of the right size the
        // full requirement stands.
        const int held =
            step.api && step.api->paging_size == size ? std::min(api_organic, required) : required;
        const int first_count = static_cast<int>(read.organic.size());
        // Say the mark is 64 and the page holds 78: a first read of 70 is walked again, one of 60
        // or of 78 is not, nor is one that already has the target.
        if (!read.info.mid_early_hit && first_count >= pass && first_count < held) {
            // Past the mark but short of what the page holds: cards drawn late into their slots, or
            // not drawn while the page passed by, are read on a second way through, into the same
            // list. (Below the mark the page is incomplete and read again as pages of 40.)
            log_fmt(
                "  [광폭페이지재수집] {}p 일반상품 {}/{}개 / 증가경로={} → 같은 목록에 이어서 한 번 더 수집",
                page_number, read.organic.size(), held, growth_path(read.info.counts));
            scope.seed = read.organic;
            PageCollection again = co_await collect_wide_dom_page(call->page, call->row, required,
                                                                  required > 80 ? 8.0 : 6.0, scope);
            // The first reading's counts go in front, so the growth path in the logs shows both
            // walks in order.
            again.info.counts.insert(again.info.counts.begin(), read.info.counts.begin(),
                                     read.info.counts.end());
            read = std::move(again);
        }
        list = read.organic;
        const int count = std::min(static_cast<int>(list.size()), required);
        const std::string path = growth_path(read.info.counts);
        // Tested before the counts, because a walk that stopped at the target may be short without
        // the page being incomplete.
        if (read.info.mid_early_hit) {
            method = "dom-wide-mid-early";
            log_fmt(
                "  [광폭MID선검색] {}p 일반상품 {}개 렌더 시점에 목표 MID exact 발견 / {}번째 / 나머지 카드 "
                "대기 생략",
                page_number, count, read.info.mid_early_position);
        } else if (count >= required) {
            method = api_complete ? "dom-wide-api-confirmed" : "dom-wide";
            log_fmt("  [광폭페이지DOM확인] {}p 일반상품 {}개 / DOM exact 누적수집 / API {}", page_number,
                    count, api_complete ? "확인" : "보조");
        } else if (count >= pass) {
            method = "dom-wide-tolerant";
            log_fmt(
                "  [광폭페이지DOM허용] {}p 일반상품 {}/{}개 / 통과기준 {} / 증가경로={} / 재검색 없이 진행",
                page_number, count, required, pass, path);
        } else {
            // Even this list goes on to be judged. The method text marks the page as short, so
            // that a target not found there is not the same as a target that is absent.
            method = "dom-wide-incomplete";
            log_fmt(
                "  [광폭페이지DOM부족] {}p DOM {}/{}개 / 통과기준 {} / 증가경로={} / 끝까지 미발견일 때 해당 "
                "80위 구간만 "
                "부분확인",
                page_number, count, required, pass, path);
        }
    } else {
        bool read_done = false;
        // With a sufficient answer one read without scrolling may do. The answer vouches for the
        // number of cards only; the list still comes from the page.
        if (api_complete) {
            const std::vector<CandidateRecord> cards =
                co_await collect_candidates_fast_dom(call->page, call->row.mid, call->row.product_url);
            std::vector<CandidateRecord> organic =
                detail::organic_of(cards, required, scope.previous_page_keys).organic;
            const int count = static_cast<int>(organic.size());
            // The answer says how many cards the page holds: one read short of that has not seen
            // the page's tail yet.
            if (count >= std::min(required, api_organic)) {
                list = std::move(organic);
                method = count >= required ? "dom-exact-api-confirmed" : "dom-exact-tolerant";
                log_fmt(
                    "  [DOM정확도수집] {}p 일반상품 {}개 / 통과기준 {} / API는 전환확인만 사용, MID는 DOM "
                    "exact-match",
                    page_number, count, pass);
                read_done = true;
            } else {
                log_fmt("  [DOM정확도폴백] {}p API {}개 확인 / DOM {}개 → 기존 정확도 수집으로 보강",
                        page_number, required, count);
            }
        }
        if (!read_done) {
            // Match-first is off, so the collector does not stop early at the target and
            // `judge_page` gets as much of the page as could be read.
            const PageCollection read =
                co_await hybrid_collect_extended_page(call->page, call->row, required, false, scope);
            list = read.organic;
            method = std::string(collect_method_text(read.method));
        }
    }

    // Cards past the required count lie beyond the highest rank asked for and must not be judged.
    if (static_cast<int>(list.size()) > required) {
        list.resize(static_cast<std::size_t>(required));
    }
    call->count_page(std::min(static_cast<int>(list.size()), required));
    // Moved on only after the list was read. The next step's change check starts from this page,
    // and a step that failed earlier leaves the old number in place.
    call->current_page = page_number;
    const PageFingerprint fingerprint = page_fingerprint_from_candidates(list);
    // The last argument is false when a challenge interrupted the step, since the user's time to
    // clear it is then part of the seconds.
    record_response_speed(*call->run, page_number, response_seconds, !step.security_paused);
    std::optional<Result> found =
        co_await judge_page(call, page_number, list, required, pass, method, step_started);
    // An empty fingerprint would recognise no old page, so the last usable one is kept for the
    // next step. The keys below are replaced in any case, so they belong to the page just read.
    if (!fingerprint.empty()) {
        call->previous_fingerprint = fingerprint;
    }
    call->previous_page_keys = accumulation_keys(list);
    if (found) {
        end.kind = PageStepEnd::Kind::finished;
        end.result = std::move(found);
        co_return end;
    }
    // Rests after the third and the sixth processed page, and only if another page follows. A
    // search that ended with a result has already returned above.
    if ((call->pages_processed == 3 || call->pages_processed == 6) && more_after) {
        const StageScope resting(Stage::rests);
        co_await burst_rest_after_page(call->page, *call->run, call->pages_processed, page_number);
    }
    end.kind = PageStepEnd::Kind::judged;
    co_return end;
}

}  // namespace tallyo::engine::detail

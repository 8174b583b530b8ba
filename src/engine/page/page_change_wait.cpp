/*
 * Polls a search tab after a page-number click until the product list itself, not just the page
 * bar, is shown to have moved, and repairs a transition where only the bar moved. Each round
 * compares the organic cards' fingerprint, the DOM mutation epoch and the search response count
 * with values from before the click, so those have to be captured first. Recovery clicks back,
 * waits for the old list, takes fresh signals, clicks forward and runs the same wait again.
 * Nothing is kept here between calls.
 */
#include "engine/page/page_change_wait.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/page_readiness.h"
#include "engine/pacing/security_pause.h"
#include "engine/page/card_readers.h"
#include "engine/page/page_number_click.h"
#include "engine/page/pagination_state.h"
#include "engine/page/transition_diagnostics.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"

namespace tallyo::engine {
namespace {

// With fewer organic cards than this in the tab, neither a changed list nor a restored one is
// confirmed, and the stall clock does not run.
constexpr int MIN_ORGANIC_CARDS = 4;
constexpr double SYNC_LOG_AFTER_SECONDS = 0.18;
constexpr double SYNC_LOG_INTERVAL_SECONDS = 0.75;
// The security and restriction checks are further awaits on the page, so they are spaced out
// instead of running in every poll round.
constexpr double GUARD_INTERVAL_SECONDS = 0.55;
constexpr double STALL_RESPONSE_POLL_SECONDS = 0.09;
constexpr double RESTORE_POLL_SECONDS = 0.07;
constexpr double RESTORE_BACK_BUDGET_SECONDS = 4.4;
constexpr double RECOVERY_CHANGE_BUDGET_SECONDS = 5.8;

double now() {
    return engine_clock().monotonic();
}

// Fast at first, so that a quick in-place change is confirmed in a few tenths of a second.
double poll_pause(double elapsed) {
    // At 0.2 s elapsed the pause is 35 ms, at 0.8 s it is 55 ms, and from 1.2 s on 110 ms; the
    // time taken by the page reads comes on top.
    if (elapsed < 0.35) {
        return 0.035;
    }
    if (elapsed < 1.2) {
        return 0.055;
    }
    return 0.11;
}

std::string optional_text(const std::optional<int>& value) {
    return value ? std::to_string(*value) : std::string("-");
}

// Ads are dropped before a fingerprint is taken, so a swapped ad alone does not look like a new
// page. The order of the remaining records is kept.
std::vector<CandidateRecord> organic_of(const std::vector<CandidateRecord>& records) {
    std::vector<CandidateRecord> organic;
    for (const CandidateRecord& record : records) {
        if (!record.is_ad) {
            organic.push_back(record);
        }
    }
    return organic;
}

// Callers compare this with the count taken before the click. A key missing from the snapshot
// reads as 0, so the first response counted is already a rise.
long long response_count(const PaceContext& run) {
    const TrafficSnapshot snapshot = traffic_snapshot(run);
    const auto found = snapshot.find("search_response_active");
    return found == snapshot.end() ? 0 : found->second;
}

// The address is only one of several hints, so a failed read yields empty text and the poll goes
// on with the other signals.
QCoro::Task<std::string> page_address(std::shared_ptr<cdp::Page> page) {
    try {
        const std::string address = co_await page->url();
        co_return address;
    } catch (const cdp::Error&) {
        co_return std::string();
    }
}

// The duration is taken at the moment of this call, so time spent in a security pause is part of
// it.
PageChangeResult result_of(PageChangeOutcome outcome, PageFingerprint fingerprint, double started) {
    return PageChangeResult{outcome, std::move(fingerprint), now() - started};
}

}  // namespace

std::string_view page_change_outcome_name(PageChangeOutcome outcome) {
    switch (outcome) {
        case PageChangeOutcome::changed:
            return "changed";
        case PageChangeOutcome::api_ready:
            return "api_ready";
        case PageChangeOutcome::ui_stalled:
            return "ui_stalled";
        case PageChangeOutcome::timeout:
            return "timeout";
        case PageChangeOutcome::restricted:
            return "restricted";
        case PageChangeOutcome::api_418:
            return "api_418";
        case PageChangeOutcome::security_done:
            return "security_done";
        case PageChangeOutcome::closed:
            return "closed";
    }
    return "timeout";
}

namespace detail {

// Lets 5 percent of the page be missing, rounded down by integer division: 40 gives 40 - 200 / 100
// = 38. Sizes below 20 allow no gap, as 10 gives 10 - 50 / 100 = 10.
int passing_organic_count(int page_size) {
    return page_size - page_size * 5 / 100;
}

// Joins the seen signals with a plus sign in fixed order, so a new fingerprint and a response
// without a mutation read "지문+검색응답". The text goes into log lines and decides nothing.
std::string page_change_signal_text(bool fingerprint_changed, bool mutation_seen, bool response_seen) {
    std::string text;
    const auto add = [&text](bool seen, const char* name) {
        if (!seen) {
            return;
        }
        if (!text.empty()) {
            text += '+';
        }
        text += name;
    };
    add(fingerprint_changed, "지문");
    add(mutation_seen, "DOM변경");
    add(response_seen, "검색응답");
    return text.empty() ? std::string("없음") : text;
}

}  // namespace detail

// The checks of a round run in a fixed order: closed tab, 418, captured API answer, DOM change,
// stall, security and restriction, and last the budget. A change seen in the round where the
// budget runs out therefore still counts. `run` is held by reference across the suspensions, so it
// must outlive the task.
QCoro::Task<PageChangeResult> wait_for_actual_page_change(std::shared_ptr<cdp::Page> page, PaceContext& run,
                                                          InputRow row, PageFingerprint previous,
                                                          int from_page, int target_page,
                                                          double budget_seconds,
                                                          std::optional<TransitionSignals> click_signals) {
    const double started = now();
    const double budget = std::max(PAGE_CHANGE_MIN_BUDGET_SECONDS, budget_seconds);
    // Signals taken here are the fallback for a caller that passes none. Whatever the click
    // changed before this point is already in the baseline and will not register as new, so a
    // caller that clicks should take them beforehand.
    if (!click_signals) {
        const TransitionSignals taken = co_await prepare_page_transition_signals(page, run);
        click_signals = taken;
    }
    const TransitionSignals before = *click_signals;
    std::optional<double> ui_since;       // when the bar (or the address) first showed the target
    std::optional<double> last_sync_log;  // the last waiting line
    double next_guard = started + GUARD_INTERVAL_SECONDS;
    PageFingerprint latest;

    while (true) {
        if (page->is_closed()) {
            co_return result_of(PageChangeOutcome::closed, latest, started);
        }
        const std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page, row.mid);
        const std::vector<CandidateRecord> organic = organic_of(records);
        latest = page_fingerprint_from_candidates(organic);
        const PaginationState state = co_await get_current_pagination_state(page, target_page);
        const std::string address = co_await page_address(page);
        const std::optional<int> hint = detail::url_page_hint(address);
        const long long epoch = co_await read_product_mutation_epoch(page);

        const bool fingerprint_changed = detail::fingerprint_confirms_page_change(previous, latest);
        const bool mutation_seen = epoch > before.mutation_epoch;
        const bool response_seen = response_count(run) > before.search_response_active;
        // One of the three naming the target is enough, since bar and address may change at
        // different moments. An address without a page hint compares unequal. This says nothing
        // yet about the cards.
        const bool ui_at_target =
            state.current_marker_page == target_page || state.target_selected || hint == target_page;
        const int shown = static_cast<int>(organic.size());

        // The baseline's event number is passed so that a 418 from before the click does not end
        // this wait. The test stands ahead of the DOM checks, so a refused request wins even if
        // the cards look changed in the same round.
        if (search_api_418_since(run, before.event_seq, target_page)) {
            log_fmt(
                "  [검색API418] {}p→{}p / 네이버 /api/search/all 응답 418 확인 / {:.2f}초 → 페이지 재클릭 "
                "없이 "
                "세션 탭 초기화 대기",
                from_page, target_page, now() - started);
            co_return result_of(PageChangeOutcome::api_418, latest, started);
        }
        const std::optional<CapturedSearchApiPage> captured =
            search_api_page_since(run, before.event_seq, target_page, row.keyword);
        if (captured) {
            // A paging size that was not captured is taken as 40, so 38 organic products pass; the
            // log line shows "-" for it.
            const int size = captured->paging_size > 0 ? captured->paging_size : 40;
            const int minimum = detail::passing_organic_count(size);
            // A full enough answer also needs the bar or address at the target, or a counted
            // response; otherwise the round goes on to the DOM checks. The fingerprint returned
            // here is that of the cards in the tab, which may still be the old ones, so api_ready
            // is no proof that the DOM changed.
            if (captured->organic_count >= minimum && (ui_at_target || response_seen)) {
                log_fmt(
                    "  [API응답확정] {}p→{}p / 일반상품 {}개 (통과기준 {}, pagingSize={}) / DOM 재클릭 생략 "
                    "/ "
                    "{:.2f}초",
                    from_page, target_page, captured->organic_count, minimum,
                    captured->paging_size > 0 ? std::to_string(captured->paging_size) : std::string("-"),
                    now() - started);
                co_return result_of(PageChangeOutcome::api_ready, latest, started);
            }
        }

        const std::string signal_text =
            detail::page_change_signal_text(fingerprint_changed, mutation_seen, response_seen);
        // With the bar at the target, a new fingerprint needs just one more witness: a mutation or
        // a response.
        if (ui_at_target && fingerprint_changed && (mutation_seen || response_seen) &&
            shown >= MIN_ORGANIC_CARDS) {
            log_fmt(
                "  [페이지변경확인] {}p→{}p 실제전환 확인 / {:.2f}초 / 표시상품 {}개 / 지문 {}개 / 신호 {}",
                from_page, target_page, now() - started, shown, latest.size(), signal_text);
            co_return result_of(PageChangeOutcome::changed, latest, started);
        }
        // The list can run ahead of the bar. Without the bar's word all three signals are
        // required, so a new fingerprint with a mutation but no response passes above and keeps
        // waiting here.
        if (!ui_at_target && fingerprint_changed && mutation_seen && response_seen &&
            shown >= MIN_ORGANIC_CARDS) {
            log_fmt("  [페이지변경확인] {}p→{}p 상품전환 선확인 / {:.2f}초 / 신호 {}", from_page, target_page,
                    now() - started, signal_text);
            co_return result_of(PageChangeOutcome::changed, latest, started);
        }

        // One clock reading serves the stall and guard tests below, so they judge the same
        // instant.
        const double moment = now();
        // The stall clock runs only while the bar shows the target and enough cards are present. A
        // round that lacks either resets it, so a list emptied for redrawing is not counted as
        // stalled.
        if (ui_at_target && shown >= MIN_ORGANIC_CARDS) {
            if (!ui_since) {
                ui_since = moment;
            }
            const double waited = moment - *ui_since;
            // The first waiting line comes after 0.18 s of mismatch and later ones at least 0.75 s
            // apart, though the loop polls far more often.
            if (waited >= SYNC_LOG_AFTER_SECONDS &&
                (!last_sync_log || moment - *last_sync_log >= SYNC_LOG_INTERVAL_SECONDS)) {
                last_sync_log = moment;
                log_fmt("  [페이지동기화대기] {}p→{}p 페이지UI={} / 실제상품 교체 대기 {:.2f}초 / 신호 {}",
                        from_page, target_page, target_page, waited, signal_text);
            }
        } else {
            ui_since.reset();
        }

        if (ui_since && moment - *ui_since >= UI_STALL_SECONDS) {
            // The `continue` skips the guard checks and the budget test below. While this state
            // lasts, the wait ends only by a confirmation, a 418, a closed tab or the longer stall
            // limit.
            if (response_seen && moment - *ui_since < UI_STALL_WITH_RESPONSE_SECONDS) {
                // The site answered: its list may still be on the way, past the budget if need be.
                co_await interruptible_sleep(STALL_RESPONSE_POLL_SECONDS);
                continue;
            }
            log_fmt(
                "  [페이지동기화정체] {}p→{}p 페이지UI={} / 실제상품 전환 미확인 {:.2f}초 / 신호 {} / "
                "정상응답 재사용 "
                "불가 → 마지막 DOM 복구",
                from_page, target_page, target_page, moment - started, signal_text);
            // Awaited before returning, while the tab still shows the stalled state; a recovery
            // click would replace it.
            co_await log_stalled_transition_diagnostic(page, run, row, previous, latest, from_page,
                                                       target_page, before, organic);
            co_return result_of(PageChangeOutcome::ui_stalled, latest, started);
        }

        if (moment >= next_guard) {
            next_guard = moment + GUARD_INTERVAL_SECONDS;
            const bool challenge = co_await detect_security_challenge(page);
            if (challenge) {
                // Either way this wait is over, because its signals and fingerprint date from
                // before the pause. A pause that was not cleared is reported as closed.
                const bool cleared = co_await manual_security_pause(page, run);
                co_return result_of(cleared ? PageChangeOutcome::security_done : PageChangeOutcome::closed,
                                    latest, started);
            }
            const bool restricted = co_await detect_temporary_restriction(page);
            if (restricted) {
                co_return result_of(PageChangeOutcome::restricted, latest, started);
            }
        }

        // Read again after the guard checks, so their time counts against the budget. A round
        // begun just under the budget is still finished, so the wait can overrun by one round.
        const double elapsed = now() - started;
        if (elapsed >= budget) {
            log_fmt(
                "  [페이지변경확인] {}p→{}p 변경 미확인 / {:.2f}초 / URL힌트 {} / 현재DOM {} / "
                "정확한목표링크 {}개 / "
                "선택표시 {} / 표시상품 {}개 / 신호 {}",
                from_page, target_page, elapsed, optional_text(hint),
                optional_text(state.current_marker_page), state.target_count,
                optional_text(state.current_page), shown, signal_text);
            co_return result_of(PageChangeOutcome::timeout, latest, started);
        }
        co_await interruptible_sleep(poll_pause(elapsed));
    }
}

// Asks the opposite of a page change: the fingerprint must match the reference while the bar shows
// the page again. Neither a mutation nor a response is required, since the return of the known
// list is the proof. On failure the last fingerprint read is handed back.
QCoro::Task<PageRestoreResult> wait_for_reference_page_restore(std::shared_ptr<cdp::Page> page, InputRow row,
                                                               PageFingerprint reference, int page_number,
                                                               double budget_seconds) {
    const double started = now();
    const double budget = std::max(PAGE_RESTORE_MIN_BUDGET_SECONDS, budget_seconds);
    PageFingerprint latest;
    do {
        if (page->is_closed()) {
            co_return PageRestoreResult{false, latest, now() - started};
        }
        const std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page, row.mid);
        const std::vector<CandidateRecord> organic = organic_of(records);
        latest = page_fingerprint_from_candidates(organic);
        const PaginationState state = co_await get_current_pagination_state(page, page_number);
        const bool bar_back = state.current_marker_page == page_number || state.target_selected;
        if (bar_back && detail::fingerprint_confirms_same_page(reference, latest) &&
            static_cast<int>(organic.size()) >= MIN_ORGANIC_CARDS) {
            const double elapsed = now() - started;
            log_fmt("  [페이지복귀확인] {}p UI+상품목록 복귀 확인 / {:.2f}초 / 지문 {}개", page_number,
                    elapsed, latest.size());
            co_return PageRestoreResult{true, latest, elapsed};
        }
        // Spares the sleep when time is already up; the loop condition tests again after the
        // sleep, so no new read starts past the budget.
        if (now() - started >= budget) {
            break;
        }
        co_await interruptible_sleep(RESTORE_POLL_SECONDS);
    } while (now() - started < budget);
    co_return PageRestoreResult{false, latest, now() - started};
}

// Makes a single round trip, and each step depends on the one before: click back, see the old
// list, click forward. A step that fails ends the recovery as a timeout without another attempt.
QCoro::Task<PageChangeResult> recover_stalled_page_transition(std::shared_ptr<cdp::Page> page,
                                                              PaceContext& run, InputRow row,
                                                              PageFingerprint previous, int from_page,
                                                              int target_page) {
    const double started = now();
    log_fmt("  [페이지복구] {}p UI만 변경됨 → {}p UI+상품목록 완전복귀 후 {}p 재시도", target_page, from_page,
            target_page);
    const bool back_clicked = co_await click_search_page_number(page, run, from_page);
    if (!back_clicked) {
        log_fmt("  [페이지복구] {}p 복귀 버튼 클릭 실패", from_page);
        co_return result_of(PageChangeOutcome::timeout, PageFingerprint{}, started);
    }
    const PageRestoreResult restored =
        co_await wait_for_reference_page_restore(page, row, previous, from_page, RESTORE_BACK_BUDGET_SECONDS);
    if (!restored.restored) {
        log_fmt("  [페이지복구] {}p UI+상품목록 완전복귀 실패", from_page);
        co_return result_of(PageChangeOutcome::timeout, restored.fingerprint, started);
    }
    // Taken after the restore and before the second click. The trip back may itself have raised
    // the mutation and response counts, and with older signals that would pass for evidence of the
    // move to the target.
    const TransitionSignals fresh = co_await prepare_page_transition_signals(page, run);
    const bool again_clicked = co_await click_search_page_number(page, run, target_page);
    if (!again_clicked) {
        log_fmt("  [페이지복구] {}p 재진입 버튼 클릭 실패", target_page);
        co_return result_of(PageChangeOutcome::timeout, restored.fingerprint, started);
    }
    // The list just restored is the closest baseline for the second click; the caller's
    // fingerprint stands in if the restored one is empty.
    const PageFingerprint reference = restored.fingerprint.empty() ? previous : restored.fingerprint;
    const PageChangeResult change = co_await wait_for_actual_page_change(
        page, run, row, reference, from_page, target_page, RECOVERY_CHANGE_BUDGET_SECONDS, fresh);
    const double elapsed = now() - started;
    if (change.outcome == PageChangeOutcome::changed) {
        log_fmt("  [페이지복구성공] {}p→{}p 실제 상품목록 재동기화 / {:.2f}초", from_page, target_page,
                elapsed);
    } else {
        log_fmt("  [페이지복구실패] {}p→{}p 상태={} / {:.2f}초", from_page, target_page,
                page_change_outcome_name(change.outcome), elapsed);
    }
    // The duration is replaced with that of the whole recovery, as the inner result covers only
    // the final wait.
    co_return PageChangeResult{change.outcome, change.fingerprint, elapsed};
}

}  // namespace tallyo::engine

/*
 * Looks for one target row within at most 400 ranks of a keyword's results by driving a browser
 * page. Page 1 is loaded as a document; further pages go through later_page_step, in an order that
 * rank history may change. judge_page either ends the search with a found Result or records how
 * well the page was covered. The steps share one ExtendedSearchCall, whose fingerprint, card keys
 * and current page must be set from page 1 before later pages start. A shallow search hands over a
 * DeepSearchState that a later call resumes; a size mismatch or first sync failure runs
 * search_row_400 afresh.
 */
#include "engine/search/extended_row_search.h"

#include <algorithm>
#include <chrono>

#include "cdp/page.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/page_readiness.h"
#include "engine/page/debug_capture.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/extended_search_call.h"
#include "engine/search/page_reading.h"
#include "engine/search/page_size_plan.h"
#include "engine/search/rank_history.h"
#include "engine/search/row_results.h"
#include "engine/search/search_context.h"
#include "engine/search/targeted_probe.h"

namespace tallyo::engine {

using detail::ExtendedSearchCall;
using detail::PageStepEnd;

namespace detail {

// Callers in this file cap the count at the ranks the page must supply, so surplus cards never
// inflate checked_total. It runs before judge_page, because a found Result copies checked_total at
// that moment.
void ExtendedSearchCall::count_page(int count) {
    ++pages_processed;
    if (stats != nullptr) {
        stats->pages_used = pages_processed;
    }
    checked_total += count;
}

// Keeps two records in step: a text for the report and a page number for the recheck. One page may
// collect several texts, but its number is stored once so that it is not rechecked twice.
void ExtendedSearchCall::note_incomplete(int page_number, std::string detail) {
    incomplete_details.push_back(std::move(detail));
    if (std::find(incomplete_pages.begin(), incomplete_pages.end(), page_number) == incomplete_pages.end()) {
        incomplete_pages.push_back(page_number);
    }
}

// Drops both the number and the texts of a page that has since been covered. finish_search reports
// an incomplete search as long as one text is left, so clearing only the number would not be
// enough.
void ExtendedSearchCall::forget_incomplete(int page_number) {
    incomplete_pages.erase(std::remove(incomplete_pages.begin(), incomplete_pages.end(), page_number),
                           incomplete_pages.end());
    // Texts can be cleared only if they begin with the page number and "p:", so every new text
    // about a page must keep that form. The "p:" also separates pages: "1p:" does not match the
    // start of "11p:70개".
    const std::string prefix = std::to_string(page_number) + "p:";
    // rfind with position 0 tests the start of the text only, so a page number further inside a
    // text cannot remove it.
    std::erase_if(incomplete_details,
                  [&](const std::string& detail) { return detail.rfind(prefix, 0) == 0; });
}

// found_page stays empty when the target was not found, and also when the partial recheck found it
// without naming a wide page here.
void ExtendedSearchCall::note_hint_outcome(std::optional<int> found_page, bool found) {
    run->rank_history.note_history_hint_outcome(row, found_page, hint_page, hint_executed, found);
}

std::string growth_path(const std::vector<int>& counts) {
    if (counts.empty()) {
        return "-";
    }
    std::string path;
    // Keeps the last eight counts so a long scroll does not flood the log: with 10 counts, start
    // is 2 and the first two are left out.
    const std::size_t start = counts.size() > 8 ? counts.size() - 8 : 0;
    for (std::size_t index = start; index < counts.size(); ++index) {
        path += (path.empty() ? "" : "→") + std::to_string(counts[index]);
    }
    return path;
}

Result closed_result(const ExtendedSearchCall& call) {
    return row_result(call.row, std::string(STATUS_BROWSER_CLOSED), call.checked_total);
}

// Builds the click order for a resumed search from the history order, leaving out page 1 and the
// pages already completed. For history order 3,1,2,4,5 with page 2 completed and page 4
// interrupted, the filter gives 3,4,5 and the rotation gives 4,3,5.
std::vector<int> deep_page_order(const std::vector<int>& history_order, const DeepSearchState& state) {
    std::vector<int> order;
    for (const int page : history_order) {
        const bool completed = std::find(state.completed_pages.begin(), state.completed_pages.end(), page) !=
                               state.completed_pages.end();
        if (page != 1 && !completed) {
            order.push_back(page);
        }
    }
    if (state.interrupted_page) {
        const auto found = std::find(order.begin(), order.end(), *state.interrupted_page);
        // An interrupted page that was filtered out above is not put back. The rotation moves just
        // that one page to the front and leaves the others in their relative order.
        if (found != order.end()) {
            std::rotate(order.begin(), found, found + 1);
        }
    }
    // A lone 1 means that no page is left to click. resume_deep and the main loop compare the
    // order with {1} to recognise this, and call->order.front() relies on the list not being
    // empty.
    if (order.empty()) {
        order.push_back(1);
    }
    return order;
}

// Lists the first four texts and sums up the others as a number, so six texts give four and "외
// 2페이지".
std::string incomplete_detail_text(const std::vector<std::string>& details) {
    std::string text;
    for (std::size_t index = 0; index < details.size() && index < 4; ++index) {
        text += (index == 0 ? "" : ", ") + details[index];
    }
    if (details.size() > 4) {
        text += " 외 " + std::to_string(details.size() - 4) + "페이지";
    }
    return text;
}

// A target found in a list shorter than its page may sit below cards the page had not drawn yet
// (slots filled late): the page is walked once more from the top into the same list until the
// card is on screen again, and its place in that list is its position. Gives the 1-based place.
QCoro::Task<int> confirm_place_on_short_list(ExtendedSearchCall* call, int page_number, int required,
                                             std::vector<CandidateRecord> records, std::size_t found) {
    const int listed = static_cast<int>(found) + 1;
    CollectScope scope;
    // The key must be taken before records is moved into the scope below. It is what recognises
    // the same card in the new list, where its index may differ.
    scope.confirm_key = wide_candidate_accumulation_key(records[found]);
    // Without a key the card could not be found again, so the place already known is kept and the
    // page is not walked a second time.
    if (scope.confirm_key.empty()) {
        co_return listed;
    }
    scope.seed = std::move(records);
    scope.previous_page_keys = call->previous_page_keys;
    const PageCollection again =
        co_await collect_wide_dom_page(call->page, call->row, required, wide_page_budget(required), scope);
    const std::vector<std::string> keys = accumulation_keys(again.organic);
    const auto at = std::find(keys.begin(), keys.end(), scope.confirm_key);
    // Failing to meet the card again does not undo the match; the earlier place stands.
    if (at == keys.end()) {
        co_return listed;
    }
    // Cards inserted above the target push it down: listed 12th at first and 15th after the second
    // walk, it is returned as 15 and the log reports 3 late cards.
    const int place = static_cast<int>(at - keys.begin()) + 1;
    if (place != listed) {
        log_fmt("  [MID위치보정] {}p {}번째 → {}번째 / 늦게 그려진 카드 {}개 반영", page_number, listed,
                place, place - listed);
    }
    co_return place;
}

// Decides what one page's list proves. A Result means the target was found and the search is over;
// nullopt means go on, with the page noted as incomplete if it was too short or the target had no
// provable place.
QCoro::Task<std::optional<Result>> judge_page(ExtendedSearchCall* call, int page_number,
                                              std::vector<CandidateRecord> records, int required, int pass,
                                              std::string method, double step_started) {
    const int size = call->page_size;
    // The advertisement slot is read from the untrimmed list, before the cut to the required ranks
    // below.
    co_await note_ad_slot(call->page, call->row, page_number, records, call->ad_slot);
    // Cards beyond the required ranks are cut before matching, so that a match outside the
    // searched range cannot be reported as a rank.
    if (static_cast<int>(records.size()) > required) {
        records.resize(static_cast<std::size_t>(required));
    }
    // Taken before the confirming and repeated reads below, so the logged seconds leave those out.
    const double elapsed = engine_clock().monotonic() - step_started;
    std::optional<FoundCard> card;
    std::string matching;
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (records[index].matched) {
            card = FoundCard::from_record(records[index], static_cast<int>(index) + 1);
            matching = "매칭: " + card->source;
            // Only a short list can still have gaps above the match. In a full list the index
            // already gives the place, and the extra walk is saved.
            if (static_cast<int>(records.size()) < required) {
                card->rank =
                    co_await confirm_place_on_short_list(call, page_number, required, records, index);
            }
            break;
        }
    }
    bool unplaced = false;
    if (!card) {
        // The lookup has three outcomes: no hit, a hit with a provable place, and a hit without
        // one. The last is neither a rank nor a miss and is followed up below.
        std::optional<HiddenHit> hit = co_await resolve_hidden_mid_on_current_page(
            call->page, call->row, page_number, required, records);
        if (hit && !hit->placed()) {
            // The tab shows the target but the list lacks its card: the same list is read on
            // through the page, so that the card takes its place beside its neighbours.
            log_fmt("  [MID위치재수집] {}p 목표 카드를 누적목록에서 찾지 못함 → 같은 목록에 이어서 재수집",
                    page_number);
            CollectScope scope;
            scope.seed = records;
            scope.previous_page_keys = call->previous_page_keys;
            const PageCollection again = co_await collect_wide_dom_page(call->page, call->row, required,
                                                                        wide_page_budget(required), scope);
            // The continued list replaces the first one, so the count that decides between
            // complete and incomplete further down also includes the cards gained here.
            records = again.organic;
            if (static_cast<int>(records.size()) > required) {
                records.resize(static_cast<std::size_t>(required));
            }
            for (std::size_t index = 0; index < records.size(); ++index) {
                if (records[index].matched) {
                    card = FoundCard::from_record(records[index], static_cast<int>(index) + 1);
                    matching = "매칭: " + card->source;
                    break;
                }
            }
            // If the longer list still has no matching card, the lookup is asked again, since new
            // neighbours may now give the hit a place. The answer replaces the old one, even if it
            // is empty.
            if (!card) {
                hit = co_await resolve_hidden_mid_on_current_page(call->page, call->row, page_number,
                                                                  required, records);
            }
        }
        // A card taken from the list comes first; the lookup's own position is used only when no
        // list entry matched.
        if (!card && hit && hit->placed()) {
            card = FoundCard::from_hit(*hit);
            matching = "2차매칭: " + hit->source;
        }
        unplaced = !card && hit.has_value();
    }
    if (card) {
        // card->rank holds the place on the page up to here and the overall rank afterwards. The
        // place is saved first because the log prints both.
        const int position = card->rank;
        card->rank = rank_on_page(page_number, size, position);
        log_fmt("  발견: {}위 ({}페이지 {}번째 / {:.1f}초 / {})", card->rank, page_number, position, elapsed,
                matching);
        call->note_hint_outcome(page_number, true);
        std::optional<Result> found = found_result(call->row, *card, call->checked_total);
        co_return found;
    }

    const int count = std::min(static_cast<int>(records.size()), required);
    // Tested before the count, so that even a full page is noted as incomplete when the target was
    // seen on it without a place.
    if (unplaced) {
        // The target is on this page, but not at a place the list can prove: no rank, and no
        // "not found" either.
        call->note_incomplete(page_number, std::to_string(page_number) + "p:위치미확정");
        // The state is touched only in the deep phase, and only for pages after the first; page
        // 1's shortage is carried in the state's shallow fields instead.
        if (call->deep_phase() && page_number > 1) {
            call->state->mark_page_incomplete(page_number);
        }
        log_fmt("  {}페이지 조회 불완전: 목표 카드 위치 미확정 / {}/{}개 / {:.1f}초 / 수집:{}", page_number,
                count, required, elapsed, method);
    } else if (count < pass) {
        call->note_incomplete(page_number, std::to_string(page_number) + "p:" + std::to_string(count) + "개");
        if (call->deep_phase() && page_number > 1) {
            call->state->mark_page_incomplete(page_number);
        }
        log_fmt("  {}페이지 조회 불완전: {}/{}개 / 통과기준 {} / {:.1f}초 / 수집:{}", page_number, count,
                required, pass, elapsed, method);
    } else {
        // A page that reaches the pass mark also loses older notes, such as the "재확인대기" text that
        // resume_deep added for a page left incomplete by an earlier run.
        if (call->deep_phase() && page_number > 1) {
            call->state->mark_page_complete(page_number, count);
            call->forget_incomplete(page_number);
        }
        if (count < required) {
            log_fmt("  {}페이지 미발견: {}/{}개 / 통과기준 {} 충족 / 재검색 없음 / {:.1f}초 / 수집:{}",
                    page_number, count, required, pass, elapsed, method);
        } else {
            log_fmt("  {}페이지 미발견: {}개 / {:.1f}초 / 수집:{}", page_number, count, elapsed, method);
        }
    }
    std::optional<Result> none;
    co_return none;
}

}  // namespace detail

namespace {

// The limit applies to each wait, so a page that goes through a security pause may take a second
// full 15 seconds.
constexpr double READY_SECONDS = 15.0;

std::string joined(const std::vector<int>& pages, const char* separator) {
    if (pages.empty()) {
        return "-";
    }
    std::string text;
    for (const int page : pages) {
        text += (text.empty() ? "" : separator) + std::to_string(page);
    }
    return text;
}

// Loads page 1 of the row as a document and waits until it is usable. Nullopt when it is, the
// "브라우저종료" Result when the tab is gone; a restriction notice raises.
QCoro::Task<std::optional<Result>> enter_page_one(ExtendedSearchCall* call, bool* security_paused) {
    const std::string label = fmt::format("{} {} 1페이지 document", call->row.keyword, call->phase);
    // The pacing wait stands outside the load scope below, so deliberate waiting is not booked as
    // loading time.
    co_await wait_before_document_request(call->run, label);
    {
        const StageScope loading(Stage::load);
        co_await call->page->goto_url(build_search_url(call->row.keyword, 1, call->page_size),
                                      RESULTS_NAVIGATION_TIMEOUT);
    }
    // Held in an optional so that the readiness stage can be ended by reset() before the debug
    // capture; on the early return it ends with the coroutine frame.
    std::optional<StageScope> waiting(std::in_place, Stage::readiness);
    PageReadiness readiness = co_await wait_until_page_ready(call->page, *call->run, READY_SECONDS);
    if (readiness == PageReadiness::closed) {
        std::optional<Result> closed = detail::closed_result(*call);
        co_return closed;
    }
    // After a security pause the page is waited for again from the start. The flag tells the
    // caller that the measured time includes the pause and says nothing about response speed.
    if (readiness == PageReadiness::security_done) {
        *security_paused = true;
        readiness = co_await wait_until_page_ready(call->page, *call->run, READY_SECONDS);
    }
    waiting.reset();
    if (readiness == PageReadiness::restricted) {
        // The capture has to come before the throw, while the restricted page is still on screen.
        co_await save_debug(call->page, call->row.keyword, "restricted_initial_p1");
        throw TemporaryRestrictionError(call->row.keyword + " / 1페이지 정상 진입");
    }
    std::optional<Result> none;
    co_return none;
}

// The page step of page 1 in a shallow or complete search: load, read, judge.
QCoro::Task<std::optional<Result>> first_page_step(ExtendedSearchCall* call) {
    const int size = call->page_size;
    // Started before the page is entered, so the seconds judge_page logs for page 1 include
    // pacing, loading and readiness.
    const double started = engine_clock().monotonic();
    bool security_paused = false;
    std::optional<Result> entry = co_await enter_page_one(call, &security_paused);
    if (entry) {
        co_return entry;
    }
    const double ready_seconds = engine_clock().monotonic() - started;

    const PageRange range = page_range(1, size, call->max_rank);
    const int required = range.required();
    const int pass = acceptable_page_count(required, size);
    std::vector<CandidateRecord> list;
    std::string method;
    // A wide page is always read towards its full 80 cards, even if the rank limit needs fewer;
    // full_pass measures the reading, while pass, based on required, is what judge_page applies.
    if (size == 80) {
        PageCollection read = co_await collect_wide_dom_page(call->page, call->row, size, 6.0);
        const int full_pass = acceptable_page_count(size, size);
        // The second read is limited to the band from full_pass up to 79 cards. Below it the page
        // is left to the partial recheck at the end, and after an early hit the missing cards do
        // not matter at this point.
        if (!read.info.mid_early_hit && static_cast<int>(read.organic.size()) >= full_pass &&
            static_cast<int>(read.organic.size()) < size) {
            // Past the mark but short: the cards the first way through missed are read on a second
            // one, into the same list, before the page may count as complete without them.
            log_fmt(
                "  [광폭페이지재수집] 1p 일반상품 {}/{}개 / 증가경로={} → 같은 목록에 이어서 한 번 더 수집",
                read.organic.size(), size, detail::growth_path(read.info.counts));
            CollectScope scope;
            scope.seed = read.organic;
            PageCollection again = co_await collect_wide_dom_page(call->page, call->row, size, 6.0, scope);
            // The first read's counts go in front and its time is added, so the log shows both
            // reads as one continuous growth. This must happen before read is overwritten.
            again.info.counts.insert(again.info.counts.begin(), read.info.counts.begin(),
                                     read.info.counts.end());
            again.info.elapsed += read.info.elapsed;
            read = std::move(again);
        }
        const int count = static_cast<int>(read.organic.size());
        // Checked first because an early hit stops waiting for the other cards; its low count
        // would otherwise be logged as a shortage.
        if (read.info.mid_early_hit) {
            log_fmt(
                "  [광폭MID선검색] 1p 일반상품 {}개 렌더 시점에 목표 MID exact 발견 / {}번째 / 나머지 카드 "
                "대기 생략 / "
                "{:.2f}초",
                count, read.info.mid_early_position, read.info.elapsed);
        } else if (count < full_pass) {
            log_fmt(
                "  [광폭페이지DOM부족] 1p 요청={} / DOM 일반상품={} / 통과기준={} / 증가경로={} / 끝까지 "
                "미발견일 "
                "때만 해당 순위구간 부분확인",
                size, count, full_pass, detail::growth_path(read.info.counts));
        } else if (count < size) {
            log_fmt("  [광폭페이지DOM허용] 1p 일반상품 {}/{}개 / 통과기준 {} / {:.2f}초 / 재검색 없이 진행",
                    count, size, full_pass, read.info.elapsed);
        } else {
            log_fmt("  [광폭페이지DOM확인] 1p 일반상품 {}개 / {:.2f}초 / 첫 페이지 API 응답 불필요", count,
                    read.info.elapsed);
        }
        log_fmt("  1페이지 고속 조회 ({}~{}위)", range.first_rank, range.last_rank);
        list = read.organic;
        method = "dom-wide-initial";
    } else {
        log_fmt("  1페이지 고속 조회 ({}~{}위)", range.first_rank, range.last_rank);
        const PageCollection read =
            co_await hybrid_collect_extended_page(call->page, call->row, required, true);
        list = read.organic;
        method = std::string(collect_method_text(read.method));
    }
    if (static_cast<int>(list.size()) > required) {
        list.resize(static_cast<std::size_t>(required));
    }
    // Must precede judge_page, so that a found Result includes this page in its number of checked
    // items.
    call->count_page(std::min(static_cast<int>(list.size()), required));
    const PageFingerprint fingerprint = page_fingerprint_from_candidates(list);
    // Only a load without a security pause is passed on as a usable speed sample.
    record_response_speed(*call->run, 1, ready_seconds, !security_paused);
    std::optional<Result> judged =
        co_await detail::judge_page(call, 1, list, required, pass, method, started);
    // An empty fingerprint identifies no page, so it does not overwrite the stored one.
    if (!fingerprint.empty()) {
        call->previous_fingerprint = fingerprint;
    }
    // Set after judging, because judge_page passes previous_page_keys to its repeated reads and no
    // page came before this one. From here on they describe page 1 for the next page step.
    call->previous_page_keys = accumulation_keys(list);
    call->current_page = 1;
    co_return judged;
}

// The deep phase's start: page 1 reused or loaded, read quickly without scrolling. A Result ends
// the search (the product moved up onto page 1, or the tab is gone).
QCoro::Task<std::optional<Result>> resume_deep(ExtendedSearchCall* call) {
    DeepSearchState& state = *call->state;
    const int size = call->page_size;
    // The total goes on from what the shallow pass and earlier deep runs checked, so the final
    // Result speaks for the whole search.
    call->checked_total = state.shallow_checked + state.deep_checked;
    // Page 1's shortage is carried over so that finish_search can recheck it or report it. If the
    // shallow pass left no text, one is built from its count in the form forget_incomplete
    // expects.
    if (state.shallow_incomplete) {
        call->note_incomplete(1, state.shallow_incomplete_detail.empty()
                                     ? fmt::format("1p:{}개", state.shallow_checked)
                                     : state.shallow_incomplete_detail);
    }
    for (const int page : state.incomplete_pages) {
        // Guards against a second text for a page that is already noted, since note_incomplete
        // removes duplicates among numbers only.
        if (std::find(call->incomplete_pages.begin(), call->incomplete_pages.end(), page) ==
            call->incomplete_pages.end()) {
            call->note_incomplete(page, fmt::format("{}p:재확인대기", page));
        }
    }
    log_fmt("  [하이브리드깊은] 1~{}위 확인 완료 / 완료페이지 {} / 남은 검색순서 {}페이지", size,
            joined(state.completed_pages, ","),
            call->order == std::vector<int>{1} ? "-" : joined(call->order, "→"));

    // Stays false unless the caller allows reuse and the check on the open tab confirms it;
    // otherwise page 1 is loaded anew.
    bool reused = false;
    if (call->options.reuse_current_page) {
        reused =
            co_await can_reuse_current_shallow_page(call->page, call->row, state.shallow_fingerprint, size);
    }
    if (reused) {
        log_line(
            "  [현재페이지이어검색] 직전 얕은검색의 정상 1페이지·키워드·상품지문 확인 / document 재진입 없이 "
            "페이지 "
            "버튼 단계로 이어감");
    } else {
        bool security_paused = false;
        std::optional<Result> entry = co_await enter_page_one(call, &security_paused);
        if (entry) {
            co_return entry;
        }
    }

    // This is the page whose button the quick read looks for. With the order {1} there is no page
    // to click, so 2 stands in: order 4,3,5 gives 4, order {1} gives 2.
    const int next = call->order.front() == 1 ? 2 : call->order.front();
    const PageCollection quick = co_await collect_deep_button_bootstrap(call->page, call->row, next);
    const int count = static_cast<int>(quick.organic.size());
    if (quick.info.mid_early_hit) {
        log_fmt("  [깊은준비MID선검색] 1p 일반상품 {}개 렌더 시점에 목표 MID exact 발견 / {}번째 / {:.2f}초",
                count, quick.info.mid_early_position, quick.info.elapsed);
    } else {
        log_fmt("  [깊은준비경량] 1p 상품지문 {}개 / {}p 버튼 {} / 80개 전체 렌더 대기 생략 / {:.2f}초",
                count, next, quick.info.pagination_ready ? "준비" : "클릭단계에서 재확인",
                quick.info.elapsed);
    }
    co_await note_ad_slot(call->page, call->row, 1, quick.organic, call->ad_slot);
    const PageFingerprint fingerprint = page_fingerprint_from_candidates(quick.organic);
    // If the quick read yields no fingerprint, the one saved by the shallow pass takes its place,
    // so the page steps still have page 1's identity when it is known.
    call->previous_fingerprint = fingerprint.empty() ? state.shallow_fingerprint : fingerprint;
    call->previous_page_keys = accumulation_keys(quick.organic);
    call->current_page = 1;

    // Matches below the rank limit are ignored: with a limit of 50 and pages of 80, only the first
    // 50 cards count.
    const std::size_t first_ranks = static_cast<std::size_t>(std::min(size, call->max_rank));
    for (std::size_t index = 0; index < quick.organic.size() && index < first_ranks; ++index) {
        if (quick.organic[index].matched) {
            // Page 1 starts at rank 1, so the place on the page is already the overall rank and
            // needs no conversion.
            const int position = static_cast<int>(index) + 1;
            log_fmt("  [깊은준비중발견] 순위가 1페이지로 이동됨 → {}위 / 오늘 DOM exact-match로 다시 확정",
                    position);
            call->note_hint_outcome(1, true);
            std::optional<Result> found = found_result(
                call->row, FoundCard::from_record(quick.organic[index], position), call->checked_total);
            co_return found;
        }
    }
    log_fmt(
        "  [깊은버튼준비] 1페이지 정상 진입 완료 / 상품지문 {}개 / {}페이지는 URL 직접 진입 없이 실제 페이지 "
        "번호 "
        "버튼으로 이동",
        call->previous_fingerprint.size(), next);

    if (call->order == std::vector<int>{1}) {
        // Nothing left to click: page 1 is judged from what is on screen.
        const PageRange range = page_range(1, size, call->max_rank);
        const int required = range.required();
        const int pass = acceptable_page_count(required, size);
        const double started = engine_clock().monotonic();
        std::vector<CandidateRecord> list = quick.organic;
        std::string method = "deep-bootstrap";
        // With pages of 80 the quick list is judged as it is; if it falls below the pass mark,
        // judge_page notes page 1 and finish_search rechecks it in parts. Other sizes have no such
        // recheck and are read properly here.
        if (size != 80) {
            const PageCollection read =
                co_await hybrid_collect_extended_page(call->page, call->row, required, true);
            list = read.organic;
            method = std::string(collect_method_text(read.method));
        }
        call->count_page(std::min(static_cast<int>(list.size()), required));
        std::optional<Result> judged =
            co_await detail::judge_page(call, 1, list, required, pass, method, started);
        co_return judged;
    }
    std::optional<Result> none;
    co_return none;
}

// Gives the search up for this call and starts it once more from page 1 (first sync failure).
QCoro::Task<ExtendedSearchOutcome> restart_after_sync_failure(ExtendedSearchCall* call, PageStepEnd failure) {
    log_fmt("  [전체재동기화] {} → 같은 키워드를 1페이지부터 1회 새로 시작 / {}", failure.detail,
            failure.click_failed ? "이전 순위 사용 안 함" : "현재 1~400위를 다시 순서대로 확인");
    co_await interruptible_sleep(0.18);
    ExtendedSearchOptions options = call->options;
    // A value of 1 stops a second restart, since the page loop restarts only at 0. It also keeps
    // the targeted probe from running again.
    options.sync_restart_count = 1;
    options.disable_history = true;
    // The tab may be on another page after the failed move, so page 1 has to be loaded as a
    // document.
    options.reuse_current_page = false;
    // The state is passed along, so deep pages marked complete before the failure are skipped in
    // the new run.
    ExtendedSearchOutcome outcome =
        co_await search_row_400(call->page, call->run, call->row, options, call->state, call->stats);
    co_return outcome;
}

// A wide page came back with another page size: search the row again with pages of 40.
QCoro::Task<ExtendedSearchOutcome> fall_back_to_40(ExtendedSearchCall* call, int page_number,
                                                   PageStepEnd mismatch) {
    const WideFailurePlan plan = wide_failure_plan(call->page_size);
    log_fmt("  [광폭페이지강등] {}p 요청={} / 응답 pagingSize={} / 일반상품={} / 구조 불일치 / {}",
            page_number, call->page_size,
            mismatch.api_paging_size == 0 ? std::string("-") : std::to_string(mismatch.api_paging_size),
            mismatch.api_organic, plan.verdict);
    co_await wait_before_40_fallback(call->row, "광폭 API 응답 불완전");
    // Built from scratch, so reuse of the current page is off, while the restart count is carried
    // over to keep the limit of one restart.
    ExtendedSearchOptions options;
    options.sync_restart_count = call->options.sync_restart_count;
    options.force_page_size_40 = true;
    options.disable_history = call->options.disable_history;
    // No state is passed because page numbers change meaning with the size: page 2 covers ranks 81
    // to 160 with pages of 80, but 41 to 80 with pages of 40.
    ExtendedSearchOutcome outcome =
        co_await search_row_400(call->page, call->run, call->row, options, nullptr, call->stats);
    // Set only after the inner search, which clears the shared stats at its start and would wipe
    // the flag.
    if (call->stats != nullptr) {
        call->stats->fallback_used = true;
    }
    co_return outcome;
}

// The end of a deep or complete search: the partial recheck of short wide pages, then the
// incomplete or not-found Result.
QCoro::Task<Result> finish_search(ExtendedSearchCall* call) {
    const int max_rank = call->max_rank;
    // Only wide pages are rechecked in parts. With pages of 40, a shortage goes straight into the
    // incomplete Result.
    if (!call->incomplete_pages.empty() && call->page_size == 80 && !call->options.force_page_size_40) {
        HiddenTargetLookup lookup = [](std::shared_ptr<cdp::Page> page, InputRow row, int page_index,
                                       int required, std::vector<CandidateRecord> records) {
            return resolve_hidden_mid_on_current_page(std::move(page), std::move(row), page_index, required,
                                                      std::move(records));
        };
        // A copy is needed because forget_incomplete erases from call->incomplete_pages while the
        // loop below runs over these numbers.
        const std::vector<int> pages = call->incomplete_pages;
        const PartialRecheckOutcome recheck = co_await search_partial_40_pages(
            call->page, call->row, pages, max_rank, call->run, call->stats, lookup);
        call->checked_total += recheck.checked_items;
        // The recheck's answer replaces the old notes. Pages it could cover drop out, and those it
        // could not come back through recheck.incomplete.
        for (const int page : pages) {
            call->forget_incomplete(page);
        }
        if (recheck.result) {
            Result result = *recheck.result;
            // The recheck's own count is replaced by the total of the whole search, which already
            // includes it.
            result.checked_items = call->checked_total;
            // The recheck may also end the search with another status; that Result is passed on
            // without reporting a hint outcome.
            if (result.status == STATUS_FOUND) {
                call->note_hint_outcome(std::nullopt, true);
            }
            co_return result;
        }
        call->incomplete_details.insert(call->incomplete_details.end(), recheck.incomplete.begin(),
                                        recheck.incomplete.end());
    }
    call->note_hint_outcome(std::nullopt, false);
    // A single remaining text is enough to rule out "not found", because the target could lie in
    // the part that was not covered.
    if (!call->incomplete_details.empty()) {
        const std::string detail = detail::incomplete_detail_text(call->incomplete_details);
        log_fmt("  1~{}위 조회 불완전: {}", max_rank, detail);
        Result result = row_result(call->row, status_incomplete_extended(max_rank), call->checked_total);
        result.found_text = detail;
        co_return result;
    }
    log_fmt("  1~{}위 내 미발견: 페이지당 {}개 / 실제 페이지 링크 {}페이지 / 총 {}개 확인 / 통과기준 {}개",
            max_rank, call->page_size, call->pages_processed, call->checked_total,
            acceptable_page_count(call->page_size, call->page_size));
    co_return row_result(call->row, status_not_found_extended(max_rank), call->checked_total);
}

// The search itself; the advertisement slot it sees goes to `ad_slot`.
QCoro::Task<ExtendedSearchOutcome> search_row_400_pages(std::shared_ptr<cdp::Page> page, SearchContext* run,
                                                        InputRow row, ExtendedSearchOptions options,
                                                        DeepSearchState* resume_state,
                                                        ExtendedSearchStats* stats, AdSlot* ad_slot) {
    const EngineSettings& config = settings();
    if (stats != nullptr) {
        *stats = ExtendedSearchStats{};
    }
    ExtendedSearchCall call;
    call.page = page;
    call.run = run;
    call.row = row;
    call.options = options;
    call.state = resume_state;
    call.stats = stats;
    call.ad_slot = ad_slot;
    // Clamping keeps a wrong setting from producing an empty search or one beyond 400 ranks.
    call.max_rank = std::clamp(config.EXTENDED_MAX_RANK, 1, 400);
    call.page_size = options.force_page_size_40 ? config.PAGE_SIZE : config.WIDE_PAGE_FALLBACK_SIZE;
    call.page_count = pages_in_search(call.max_rank, call.page_size);
    // A resumed search uses the rank saved in its state, so its page order follows the same hint
    // as the shallow pass; history is asked only without a state and when it is not disabled.
    if (resume_state != nullptr) {
        call.previous_rank = resume_state->previous_rank;
    } else if (!options.disable_history) {
        call.previous_rank = run->rank_history.history_rank_for(row);
    }
    call.phase = options.shallow_only ? "얕은검색" : (resume_state != nullptr ? "깊은검색재개" : "순위검색");

    // The probe runs only for a plain shallow search with no forced page size and no restart
    // behind it. If it gives a Result, that ends the call before page 1 is entered here.
    if (options.shallow_only && !options.force_page_size_40 && !options.force_page_size_80 &&
        options.sync_restart_count == 0) {
        std::optional<Result> probed =
            co_await run_targeted_120_first_page_probe(page, run, row, call.previous_rank, call.max_rank);
        if (probed) {
            ExtendedSearchOutcome outcome = std::move(*probed);
            co_return outcome;
        }
    }

    std::vector<int> normal_order;
    for (int number = 1; number <= call.page_count; ++number) {
        normal_order.push_back(number);
    }
    const std::vector<int> history_order =
        build_history_page_order(call.page_count, call.page_size, call.previous_rank);
    if (options.shallow_only) {
        call.order = {1};
    } else if (resume_state != nullptr) {
        call.order = detail::deep_page_order(history_order, *resume_state);
    } else {
        call.order = history_order.empty() ? std::vector<int>{1} : history_order;
    }
    // A hint counts only if history really changed the order. Rank 165 with pages of 80 gives 164
    // / 80 + 1 = page 3, while rank 80 still gives page 1; the result is capped at the last page.
    if (call.previous_rank && history_order != normal_order) {
        call.hint_page = std::min(call.page_count, (*call.previous_rank - 1) / call.page_size + 1);
    }
    call.hint_executed = run->rank_history.hint_jump_made(row);

    log_line("");
    log_fmt("[{}] {}({}): {} / MID {} / 최대 {}위", now_text(), call.phase, config.EXTENDED_SPEED_PROFILE,
            row.keyword, row.mid, call.max_rank);
    if (options.shallow_only) {
        log_fmt("  [하이브리드얕은] 1~{}위만 우선 확인 / 미발견 시 깊은 검색 대기열로 이동", call.page_size);
    }
    if (call.hint_page) {
        if (options.shallow_only) {
            log_fmt(
                "  [이전순위힌트] 최근 {}위 → 얕은 검색 후 깊은 대기 등록 시 {}페이지 우선 / 오늘 순위는 DOM "
                "exact-match 재확인",
                *call.previous_rank, *call.hint_page);
        } else {
            log_fmt(
                "  [이전순위힌트] 최근 {}위 → {}개 기준 {}페이지 우선 / 깊은 검색순서 {} / 오늘 순위는 DOM "
                "exact-match "
                "재확인",
                *call.previous_rank, call.page_size, *call.hint_page, joined(call.order, "→"));
        }
    }
    if (call.page_size == 80) {
        log_fmt(
            "  [광폭페이지] 80개 안전모드 / pagingSize={} / DOM 76개 이상 통과 / 부족 페이지는 끝에서 해당 "
            "80위 "
            "구간만 40개 부분확인",
            call.page_size);
    }

    std::vector<int> later_pages;
    if (resume_state != nullptr) {
        std::optional<Result> ended = co_await resume_deep(&call);
        if (ended) {
            ExtendedSearchOutcome outcome = std::move(*ended);
            co_return outcome;
        }
        // With the order {1}, resume_deep has already judged page 1, so the loop gets nothing and
        // the search goes straight to finish_search.
        if (call.order != std::vector<int>{1}) {
            later_pages = call.order;
        }
    } else {
        std::optional<Result> ended = co_await first_page_step(&call);
        if (ended) {
            ExtendedSearchOutcome outcome = std::move(*ended);
            co_return outcome;
        }
        // A shallow search stops here without a verdict: it returns the state that the deep search
        // needs, including page 1's shortage and fingerprint, instead of a not-found Result.
        if (options.shallow_only) {
            log_fmt("  [깊은검색대기] 1~{}위 MID 미발견 / 확인 {}개 / 이후 81~{}위 검색 대기열로 이동",
                    call.page_size, call.checked_total, call.max_rank);
            DeepSearchState deep;
            deep.row = row;
            deep.shallow_checked = call.checked_total;
            deep.shallow_incomplete = !call.incomplete_pages.empty();
            for (const std::string& detail : call.incomplete_details) {
                deep.shallow_incomplete_detail +=
                    (deep.shallow_incomplete_detail.empty() ? "" : ", ") + detail;
            }
            deep.shallow_fingerprint = call.previous_fingerprint;
            deep.previous_rank = call.previous_rank;
            ExtendedSearchOutcome outcome = std::move(deep);
            co_return outcome;
        }
        // Page 1 has just been read, so it is left out wherever the history order put it.
        for (const int number : call.order) {
            if (number != 1) {
                later_pages.push_back(number);
            }
        }
    }

    for (std::size_t index = 0; index < later_pages.size(); ++index) {
        const int number = later_pages[index];
        // The last argument tells the step whether another page follows; it is false for the final
        // entry.
        PageStepEnd step = co_await detail::later_page_step(&call, number, index + 1 < later_pages.size());
        if (step.kind == PageStepEnd::Kind::finished) {
            ExtendedSearchOutcome outcome = std::move(*step.result);
            co_return outcome;
        }
        if (step.kind == PageStepEnd::Kind::structure_mismatch) {
            ExtendedSearchOutcome outcome = co_await fall_back_to_40(&call, number, std::move(step));
            co_return outcome;
        }
        if (step.kind == PageStepEnd::Kind::sync_failed) {
            log_fmt("  페이지 이동 {}: {}", step.click_failed ? "실패" : "불완전", step.detail);
            // The first sync failure gives way to a whole new search, whose outcome becomes this
            // call's outcome.
            if (call.options.sync_restart_count == 0) {
                ExtendedSearchOutcome outcome = co_await restart_after_sync_failure(&call, std::move(step));
                co_return outcome;
            }
            // On a failure after the restart the remaining pages are given up. The text added here
            // makes finish_search report an incomplete search instead of claiming that the target
            // is absent.
            call.incomplete_details.push_back(step.detail);
            break;
        }
    }
    Result finished = co_await finish_search(&call);
    ExtendedSearchOutcome outcome = std::move(finished);
    co_return outcome;
}

}  // namespace

QCoro::Task<ExtendedSearchOutcome> search_row_400(std::shared_ptr<cdp::Page> page, SearchContext* run,
                                                  InputRow row, ExtendedSearchOptions options,
                                                  DeepSearchState* resume_state, ExtendedSearchStats* stats) {
    // A deep task goes on from what its shallow pass saw of page 1.
    AdSlot seen;
    // A page number above 0 marks a slot that was really seen. Starting from it lets a resumed
    // search report the slot even if page 1 no longer shows it.
    if (resume_state != nullptr && resume_state->ad_slot_page > 0) {
        seen = AdSlot{resume_state->ad_slot_page, resume_state->ad_slot_position};
    }
    // The inner search writes through the pointer to seen, which stays valid because this
    // coroutine waits for it to finish before reading the slot.
    ExtendedSearchOutcome outcome =
        co_await search_row_400_pages(page, run, row, options, resume_state, stats, &seen);
    if (Result* result = std::get_if<Result>(&outcome)) {
        // An inner search started afresh (a restart, the fallback to pages of 40) read its own.
        if (result->ad_slot.empty()) {
            result->ad_slot = seen.text();
        }
    } else if (DeepSearchState* deep = std::get_if<DeepSearchState>(&outcome)) {
        deep->ad_slot_page = seen.page;
        deep->ad_slot_position = seen.position;
    }
    co_return outcome;
}

}  // namespace tallyo::engine

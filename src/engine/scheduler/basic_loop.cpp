/*
 * Works through the pending rows in order and repeats each one until it has a result that may be
 * saved. An attempt makes sure of a session, searches, and notes its outcome as an AttemptEnd; the
 * code after the try block then saves the row, renews the session or rests. Session, results and
 * completed ids are kept in the caller's state, so they remain available there when an exception
 * ends the loop. The coroutine holds only pointers, so run and state must outlive it.
 */
#include "engine/scheduler/basic_loop.h"

#include "cdp/errors.h"
#include "engine/browser/session_errors.h"
#include "engine/pacing/restriction_rest.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/session_hooks.h"
#include "engine/search/basic_row_search.h"

namespace tallyo::engine {
namespace {

// How one attempt at a row ended, decided inside the catch and acted on outside it (a coroutine
// cannot suspend inside a handler).
enum class AttemptEnd { Result, BrowserClosed, Restricted, SessionLost };

}  // namespace

QCoro::Task<> run_basic_loop(RunContext* run, BasicRunState* state) {
    const EngineSettings& config = settings();
    const size_t total = state->pending.size();
    for (size_t index = 0; index < total; ++index) {
        // A reference held across suspensions, so pending must not change while the loop runs.
        const InputRow& row = state->pending[index];
        // Counts for this row only; a closed browser or a lost session does not add to it.
        int restrictions = 0;
        Result result;
        run->observe().row_started(row);
        for (;;) {
            AttemptEnd end = AttemptEnd::Result;
            std::string error_type;
            try {
                state->session =
                    co_await ensure_browser_session(state->session, false, meter_attach_hook(run));
                result = co_await search_row(state->session.page, row, run);
                // A closed browser can arrive as an ordinary result. It must not be saved, or the
                // row would count as done without having been searched.
                if (result.status == STATUS_BROWSER_CLOSED) {
                    end = AttemptEnd::BrowserClosed;
                }
            } catch (const TemporaryRestrictionError&) {
                end = AttemptEnd::Restricted;
            } catch (const cdp::Error& error) {
                if (!error.is_session_loss()) {
                    throw;
                }
                end = AttemptEnd::SessionLost;
                // Copied out because the exception is gone once the handler ends.
                error_type = std::string(browser_error_type(error));
            }

            if (end == AttemptEnd::Result) {
                break;
            }
            if (end == AttemptEnd::BrowserClosed) {
                state->session =
                    co_await ensure_browser_session(state->session, true, meter_attach_hook(run));
                continue;
            }
            // Puts the finished rows on record before a rest or reconnect that may itself throw.
            // The current row is not among them, so it stays open.
            save_checkpoint(state->completed, state->results);
            if (end == AttemptEnd::Restricted) {
                ++restrictions;
                // With a limit of 5, the first four restrictions each lead to a rest and another
                // try; the fifth throws without resting.
                if (restrictions >= config.MAX_RESTRICTION_RETRIES) {
                    const std::string gave_up = fmt::format(
                        "같은 행에서 제한이 {}회 발생해 중단합니다. 다음 실행에서 다시 시도할 수 있습니다.",
                        config.MAX_RESTRICTION_RETRIES);
                    log_line(gave_up);
                    // The remaining count includes this row: at index 3 of 10 it reports 7.
                    throw RestrictionGiveUpError(fmt::format("{} ({}행 {}, 남은 {}행 미조회)", gave_up,
                                                             row.row_number, row.keyword, total - index));
                }
                state->session = co_await wait_after_restriction(
                    state->session,
                    fmt::format("접속 제한 {}/{}", restrictions, config.MAX_RESTRICTION_RETRIES), *run);
                continue;
            }
            log_fmt("[브라우저연결예외복구] {} / {}", row.keyword, error_type);
            state->session = co_await ensure_browser_session(state->session, true, meter_attach_hook(run));
        }

        // Result and id are both added before the save, so the checkpoint holds them together.
        state->results.push_back(result);
        state->completed.insert(row.task_id());
        save_checkpoint(state->completed, state->results);
        log_fmt("저장 완료: {}/{}행", index + 1, total);
        run->observe().row_saved(row, static_cast<int>(index + 1), static_cast<int>(total));

        // No wait follows the last row.
        if (index + 1 < total) {
            const double wait = draw_seconds(config.KEYWORD_WAIT_RANGE.low, config.KEYWORD_WAIT_RANGE.high);
            log_fmt("다음 검색까지 {:.1f}초 대기", wait);
            co_await interruptible_sleep(wait);
        }
    }
    log_line("");
    log_line("완료: 결과 내보내기 버튼을 눌러 Excel 파일로 저장하세요.");
}

}  // namespace tallyo::engine

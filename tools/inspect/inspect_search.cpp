/*
 * Runs a single row search outside the scheduler and reports its outcome and traffic as one line
 * of JSON. A shallow pass either settles the row or yields a deep state, which later passes of the
 * same loop resume. Exceptions and a browser-closed result are both reduced to a block kind, and
 * the matching recovery runs before the next attempt. Traffic and time are taken as differences
 * from readings made before the first attempt, so they include the refused ones.
 */
#include "inspect_search.h"

#include <cstdio>
#include <optional>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "cdp/errors.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/rest_controller.h"
#include "engine/pacing/restriction_rest.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/records.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/session_hooks.h"
#include "engine/search/extended_row_search.h"

namespace tallyo::inspect {
namespace {

using namespace engine;

// How one attempt was interrupted, decided in the handler and acted on outside it.
enum class Block { none, restriction, api_418, session_lost };

void print_json_line(const nlohmann::ordered_json& line) {
    // Invalid UTF-8 is replaced because the default handler would throw. An indent of -1 keeps the
    // object on one line, and non-ASCII text is written unescaped.
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Stdout is usually block-buffered when piped, so the flush lets a reader see the line at
    // once.
    std::fflush(stdout);
}

// A key missing from the snapshot counts as zero.
long long counter(const TrafficSnapshot& traffic, const char* key) {
    const auto found = traffic.find(key);
    return found == traffic.end() ? 0 : found->second;
}

}  // namespace

QCoro::Task<> search_one_row(InspectOptions options, RunContext* run, BrowserSession* session, int* status,
                             std::optional<int>* page) {
    // This changes the shared settings, not a copy for this row, and the value stays in place
    // after the call.
    settings().EXTENDED_MAX_RANK = options.max_rank;
    InputRow row;
    row.row_number = 2;
    row.keyword = options.keyword;
    row.mid = options.mid;
    row.product_url = options.url;
    const TrafficSnapshot before = traffic_snapshot(*run);
    const double started = engine_clock().monotonic();

    // An empty `deep` means the shallow pass is still due; a filled `result` ends the loop. Both
    // passes draw on the same six attempts: an undisturbed deep search uses two, which leaves four
    // for refusals and lost sessions.
    std::optional<DeepSearchState> deep;
    std::optional<Result> result;
    bool reuse = false;
    ExtendedSearchStats stats;
    // A row that is refused again and again is not decided; the scheduler would hold it too.
    for (int attempt = 0; attempt < 6 && !result; ++attempt) {
        Block block = Block::none;
        try {
            ExtendedSearchOptions search;
            *page = deep ? std::nullopt : std::optional<int>(1);
            if (!deep) {
                search.shallow_only = true;
                ExtendedSearchOutcome outcome =
                    co_await search_row_400(session->page, run, row, search, nullptr, &stats);
                if (std::holds_alternative<DeepSearchState>(outcome)) {
                    deep = std::get<DeepSearchState>(std::move(outcome));
                    reuse = true;  // the tab still shows its page 1, as for the scheduler's next task
                } else {
                    result = std::get<Result>(std::move(outcome));
                }
            } else {
                search.reuse_current_page = reuse;
                // Each deep retry receives the same state object, and its page lists are read
                // again for the report.
                ExtendedSearchOutcome outcome =
                    co_await search_row_400(session->page, run, row, search, &*deep, &stats);
                result = std::get<Result>(std::move(outcome));
            }
        } catch (const SearchApi418Error&) {
            block = Block::api_418;
        } catch (const TemporaryRestrictionError&) {
            block = Block::restriction;
        } catch (const cdp::Error& error) {
            // Other browser errors escape to the caller, which can still read from `page` which
            // pass failed.
            if (!error.is_session_loss()) {
                throw;
            }
            block = Block::session_lost;
        }
        // A closed browser can also arrive as an ordinary result. It is dropped so that the loop
        // goes on and the session is rebuilt.
        if (result && result->status == STATUS_BROWSER_CLOSED) {
            result.reset();
            block = Block::session_lost;
        }
        // Reuse survives only from a clean first attempt into the second. If attempt 0 is refused
        // and attempt 1 returns the deep state, the flag is cleared here and the deep pass starts
        // without reusing the tab.
        reuse = reuse && block == Block::none && !result && deep && attempt == 0;
        // C++ forbids `co_await` inside a catch handler, so the waits happen here, once the
        // handler has been left.
        switch (block) {
            case Block::restriction: {
                run->rest_controller->after_general_restriction();
                BrowserSession rested = co_await wait_after_restriction(*session, "접속 제한", *run);
                *session = std::move(rested);
                break;
            }
            case Block::api_418: {
                run->rest_controller->after_api_418();
                // Read after the controller has been told of the 418, so that the wait takes this
                // refusal into account.
                const double cooldown = run->rest_controller->api_cooldown_remaining();
                co_await interruptible_sleep(cooldown);
                break;
            }
            case Block::session_lost: {
                // The new session is moved into the caller's object, so the pointer stays valid
                // and the next attempt uses the new page.
                BrowserSession rebuilt =
                    co_await ensure_browser_session(*session, true, meter_attach_hook(run));
                *session = std::move(rebuilt);
                co_await interruptible_sleep(2.0);
                break;
            }
            case Block::none:
                break;
        }
    }

    const TrafficSnapshot delta = NaverRequestMeter::delta(before, traffic_snapshot(*run));
    // Seconds become whole milliseconds, with the fraction cut off; rests and cooldowns are
    // included.
    const long long elapsed_ms = static_cast<long long>((engine_clock().monotonic() - started) * 1000.0);
    if (!result) {
        nlohmann::ordered_json line;
        line["error"] = "the row could not be decided: it was refused or lost on every attempt";
        line["documents"] = counter(delta, "search_document");
        line["api_calls"] = counter(delta, "search_api");
        line["elapsed_ms"] = elapsed_ms;
        print_json_line(line);
        *status = 1;
        co_return;
    }
    std::set<int> pages{1};
    if (deep) {
        pages.insert(deep->completed_pages.begin(), deep->completed_pages.end());
        pages.insert(deep->incomplete_pages.begin(), deep->incomplete_pages.end());
    }
    nlohmann::ordered_json line;
    if (result->rank.empty()) {
        line["rank"] = nullptr;
    } else {
        const int rank = std::stoi(result->rank);
        line["rank"] = rank;
        // Ranks start at 1, hence the shift before dividing: with a page size of 80, rank 80 gives
        // page 1 and rank 81 gives page 2. The set absorbs a page already listed and keeps the
        // output ascending.
        pages.insert((rank - 1) / settings().WIDE_PAGE_FALLBACK_SIZE + 1);
    }
    line["status"] = result->status;
    line["detail"] = result->found_text;
    line["documents"] = counter(delta, "search_document");
    line["api_calls"] = counter(delta, "search_api");
    line["pages"] = std::vector<int>(pages.begin(), pages.end());
    line["elapsed_ms"] = elapsed_ms;
    print_json_line(line);
    *status = 0;
}

}  // namespace tallyo::inspect

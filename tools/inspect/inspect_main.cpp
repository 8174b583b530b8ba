// tallyo-inspect: shows what the engine sees on the results pages of one keyword. It starts or
// attaches the debug Chrome as the engine does, loads page 1 as a document, reaches each later
// page by clicking its number with the engine's confirmation and recovery, reads every page
// with the engine's own readers, and prints one JSON object per line per page. Everything it
// does is an engine operation; it adds only the printing.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "cdp/browser.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/browser/browser_session.h"
#include "engine/browser/chrome_launcher.h"
#include "engine/browser/resource_blocking.h"
#include "engine/browser/shared_profile.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/pace_guards.h"
#include "engine/pacing/page_readiness.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/response_speed_sensor.h"
#include "engine/pacing/rest_controller.h"
#include "engine/pacing/search_api_capture.h"
#include "engine/page/bottom_scroll.h"
#include "engine/page/card_readers.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/page/extended_page_ready.h"
#include "engine/page/page_change_wait.h"
#include "engine/page/page_number_click.h"
#include "engine/page/page_scripts.h"
#include "engine/page/pagination_state.h"
#include "engine/page/search_site.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/run_context.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/page_reading.h"
#include "inspect_options.h"
#include "inspect_search.h"
#include "platform/platform.h"
#include "tallyo_version.h"

namespace tallyo::inspect {
namespace {

using nlohmann::ordered_json;
using namespace tallyo::engine;

// A page's list that follows the site's answer late is given this long to be replaced.
constexpr double LIST_FOLLOW_SECONDS = 3.0;
// Bottom scrolls of one page at most; they end once two looks in a row find no new card.
constexpr int MAX_SCROLL_PASSES = 40;
constexpr double LAZY_BATCH_PATIENCE_SECONDS = 0.3;
// More organic cards than any page holds: the scroll always goes to the bottom.
constexpr int NO_EARLY_STOP = 100000;

// The ids of a card as the page drew it (noted by the inspector's card-id watch, so a card the
// list dropped meanwhile has them too): the entry of the same title, of the same link when the
// title is not unique. Without an entry, the stable ids of the card's own identity.
std::vector<std::string> card_ids(const CandidateRecord& card, const nlohmann::json& drawn) {
    const nlohmann::json* chosen = nullptr;
    for (const nlohmann::json& entry : drawn) {
        if (entry.value("title", "") != card.title) {
            continue;
        }
        if (chosen == nullptr || entry.value("href", "") == card.href) {
            chosen = &entry;
        }
    }
    std::vector<std::string> ids;
    if (chosen != nullptr && chosen->contains("ids") && (*chosen)["ids"].is_array()) {
        for (const nlohmann::json& id : (*chosen)["ids"]) {
            if (id.is_string()) {
                ids.push_back(id.get<std::string>());
            }
        }
        if (!ids.empty()) {
            return ids;
        }
    }
    const std::string identity = detail::candidate_page_identity(card);
    if (identity.rfind("ids:", 0) == 0) {
        const size_t end = identity.find("|t:");
        const std::string list = identity.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        size_t start = 0;
        while (start < list.size()) {
            const size_t comma = list.find(',', start);
            ids.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            start = comma == std::string::npos ? list.size() : comma + 1;
        }
    } else if (identity.rfind("id:", 0) == 0) {
        ids.push_back(identity);
    }
    return ids;
}

// The card-id watch's argument: start afresh, or take what was noted.
nlohmann::json card_id_request(bool clear) {
    nlohmann::json request = nlohmann::json::object();
    if (clear) {
        request["clear"] = true;
    }
    return request;
}

void log_card_id_failure(const char* what, const cdp::Error& error) {
    log_fmt("[inspect] 카드 ID {} 실패: {}", what, error.what());
}

// Starts noting the ids of the cards the page draws from now on (and of those it shows).
QCoro::Task<> watch_card_ids(std::shared_ptr<cdp::Page> page) {
    try {
        co_await page->evaluate(card_reader_script("card_ids", ReaderForm::value), card_id_request(true));
    } catch (const cdp::Error& error) {
        log_card_id_failure("기록 시작", error);
    }
}

// What was noted since watch_card_ids: [{title, href, ids}].
QCoro::Task<nlohmann::json> drawn_card_ids(std::shared_ptr<cdp::Page> page) {
    nlohmann::json drawn = nlohmann::json::array();
    try {
        nlohmann::json value = co_await page->evaluate(card_reader_script("card_ids", ReaderForm::value),
                                                       card_id_request(false));
        if (value.is_array()) {
            drawn = std::move(value);
        }
    } catch (const cdp::Error& error) {
        log_card_id_failure("읽기", error);
    }
    co_return drawn;
}

// A page read as the extended search reads a page of its size: the light collector for 40, the
// wide one for 80 and 120. The wide collector stops at the target; the page is then read once
// more without it, so that every card is shown, and the target's match carried over.
QCoro::Task<PageReading> read_page(std::shared_ptr<cdp::Page> page, InputRow row, int page_number, int size,
                                   std::vector<std::string> previous_page_keys) {
    // Every rank of the page counts here, even past the engine's maximum rank.
    const int max_rank = page_number * size;
    PageReading reading =
        co_await read_page_for_size(page, row, page_number, size, max_rank, false, previous_page_keys);
    const bool cut_at_target = reading.collection.info.mid_early_hit &&
                               static_cast<int>(reading.collection.organic.size()) < reading.required;
    if (!cut_at_target) {
        co_return reading;
    }
    InputRow without_target = row;
    without_target.mid.clear();
    PageReading whole = co_await read_page_for_size(page, without_target, page_number, size, max_rank, false,
                                                    previous_page_keys);
    for (CandidateRecord& record : whole.collection.organic) {
        const std::string key = wide_candidate_accumulation_key(record);
        for (const CandidateRecord& seen : reading.collection.organic) {
            if (seen.matched && wide_candidate_accumulation_key(seen) == key) {
                record.matched = true;
                record.match_source = seen.match_source;
            }
        }
    }
    co_return whole;
}

// Before the next click: scrolls to the very bottom until no more cards appear (advertisements
// render lazily too, and a late batch would move the bar away from the click).
QCoro::Task<> settle_before_click(std::shared_ptr<cdp::Page> page) {
    int unchanged = 0;
    int previous = -1;
    for (int pass = 0; pass < MAX_SCROLL_PASSES && unchanged < 2; ++pass) {
        co_await scroll_to_bottom_snapshot(page, NO_EARLY_STOP);
        const int cards = co_await count_visible_product_cards(page);
        unchanged = cards == previous ? unchanged + 1 : 0;
        previous = cards;
        if (unchanged > 0) {
            // A lazy batch may still be on its way: give it its time before the next look.
            co_await interruptible_sleep(LAZY_BATCH_PATIENCE_SECONDS);
        }
    }
}

// The target as the exact lookup finds it on a page whose readers did not match it (its MID only
// in other markup, the framework's element data or the page state); nothing otherwise.
QCoro::Task<std::optional<HiddenHit>> hidden_target(std::shared_ptr<cdp::Page> page, InputRow row,
                                                    int page_number, int size, const PageReading& reading) {
    if (row.mid.empty()) {
        co_return std::nullopt;
    }
    for (const CandidateRecord& card : reading.collection.organic) {
        if (card.matched) {
            co_return std::nullopt;
        }
    }
    std::optional<HiddenHit> hit =
        co_await resolve_hidden_mid_on_current_page(page, row, page_number, size, reading.collection.organic);
    co_return hit;
}

ordered_json page_line(int page_number, int size, const std::string& how, const PaginationState& bar,
                       const PageReading& reading, const std::string& mid,
                       const std::optional<HiddenHit>& hidden, const nlohmann::json& drawn, double elapsed) {
    ordered_json line;
    line["page"] = page_number;
    line["size"] = size;
    line["how"] = how;
    const std::optional<int> current =
        bar.current_marker_page ? bar.current_marker_page : bar.link_selected_page;
    line["current_in_bar"] = current ? ordered_json(*current) : ordered_json(nullptr);
    const std::vector<CandidateRecord>& cards = reading.collection.organic;
    ordered_json organic = ordered_json::array();
    ordered_json target = nullptr;
    int position = 0;
    for (const CandidateRecord& card : cards) {
        ++position;
        organic.push_back({{"title", card.title}, {"ids", card_ids(card, drawn)}});
        if (!mid.empty() && card.matched && target.is_null()) {
            target = {{"position", position},
                      {"rank", (page_number - 1) * size + position},
                      {"source", card.match_source}};
        }
    }
    if (target.is_null() && hidden) {
        target = {{"position", hidden->local_rank},
                  {"rank", (page_number - 1) * size + hidden->local_rank},
                  {"source", hidden->source}};
    }
    line["organic"] = std::move(organic);
    line["ads"] = reading.collection.info.details.value("ads_seen", 0);
    line["target"] = std::move(target);
    line["complete"] = reading.complete;
    line["method"] = std::string(collect_method_text(reading.collection.method));
    line["elapsed_ms"] = static_cast<long long>(elapsed * 1000.0);
    return line;
}

void print_line(const ordered_json& line) {
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void print_error(int page_number, int size, const std::string& error) {
    ordered_json line;
    line["page"] = page_number;
    line["size"] = size;
    line["error"] = error;
    print_line(line);
}

// Waits until the list on screen is no longer `previous` (after the site's answer was taken).
QCoro::Task<bool> list_followed(std::shared_ptr<cdp::Page> page, PageFingerprint previous, std::string mid) {
    const double deadline = engine_clock().monotonic() + LIST_FOLLOW_SECONDS;
    while (true) {
        const std::vector<CandidateRecord> records = co_await collect_candidates_fast_dom(page, mid);
        const PageFingerprint latest = page_fingerprint_from_candidates(records);
        if (detail::fingerprint_confirms_page_change(previous, latest)) {
            co_return true;
        }
        if (engine_clock().monotonic() >= deadline) {
            co_return false;
        }
        co_await interruptible_sleep(0.05);
    }
}

// Reaches `target` from `from` by its page number; the text saying how it was proven, or the error.
struct Reached {
    bool ok = false;
    std::string how;
    std::string error;
};

QCoro::Task<Reached> reach_page(std::shared_ptr<cdp::Page> page, RunContext* run, InputRow row,
                                PageFingerprint previous, int from, int target, int size) {
    const TransitionSignals before = co_await prepare_page_transition_signals(page, *run);
    const bool clicked = co_await click_search_page_number(page, *run, target);
    if (!clicked) {
        co_return Reached{false, "", fmt::format("no page button for page {}", target)};
    }
    ClickReadiness readiness = co_await wait_extended_page_ready(page, *run);
    if (readiness == ClickReadiness::security_done) {
        // The user cleared a challenge: look again, as the row search does.
        readiness = co_await wait_extended_page_ready(page, *run);
    }
    if (readiness == ClickReadiness::restricted || readiness == ClickReadiness::closed) {
        co_return Reached{false, "", "page readiness: " + std::string(readiness_name(readiness))};
    }
    PageChangeResult change = co_await wait_for_actual_page_change(page, *run, row, previous, from, target,
                                                                   PAGE_CHANGE_BUDGET_SECONDS, before);
    if (change.outcome == PageChangeOutcome::security_done) {
        readiness = co_await wait_extended_page_ready(page, *run);
        if (readiness == ClickReadiness::restricted || readiness == ClickReadiness::closed) {
            co_return Reached{false, "", "page readiness: " + std::string(readiness_name(readiness))};
        }
        change = co_await wait_for_actual_page_change(page, *run, row, previous, from, target,
                                                      PAGE_CHANGE_BUDGET_SECONDS, before);
    }
    std::string how(page_change_outcome_name(change.outcome));
    if (change.outcome == PageChangeOutcome::ui_stalled) {
        const PageChangeResult recovered =
            co_await recover_stalled_page_transition(page, *run, row, previous, from, target);
        change = recovered;
        how = "recovered:" + std::string(page_change_outcome_name(change.outcome));
    }
    if (change.outcome == PageChangeOutcome::api_ready) {
        const bool followed = co_await list_followed(page, previous, row.mid);
        if (!followed) {
            co_return Reached{false, "", "the site answered for the page but its list was not replaced"};
        }
    } else if (change.outcome != PageChangeOutcome::changed) {
        co_return Reached{false, "", "page change not proven: " + how};
    }
    // A site that answers a click with pages of another size shows other ranks than the page
    // number says; the row search gives such a page up too.
    std::optional<CapturedSearchApiPage> answer =
        search_api_page_since(*run, before.event_seq, target, row.keyword);
    if (!answer) {
        answer = co_await wait_for_cached_search_api_page(run, before.event_seq, target, row.keyword, 1.2);
    }
    if (answer && answer->paging_size != 0 && answer->paging_size != size) {
        co_return Reached{
            false, "",
            fmt::format("page size mismatch: page {} asked with pages of {}, the site answered with "
                        "pages of {} ({} organic)",
                        target, size, answer->paging_size, answer->organic_count)};
    }
    co_return Reached{true, how, ""};
}

// What the tool has under way, for the line that reports a failure and for the Chrome it ends.
struct Under {
    std::optional<int> page = 1;  // the page being loaded or read; none within a whole row search
    int size = 80;
    long long started_chrome = 0;  // the process id of a Chrome this run started; 0 when it attached
};

QCoro::Task<> inspect(InspectOptions options, RunContext* run, int* status, Under* under) {
    under->size = options.search ? 80 : options.size;
    const bool running = co_await debug_chrome_ready();
    if (!running) {
        log_line("Chrome 프로필: " + prepare_shared_profile());
        under->started_chrome = launch_debug_chrome();
    }
    BrowserSession session = co_await connect_browser();
    ResourceBlocking blocking = co_await enable_selective_resource_blocking(session.page);
    session.blocking = std::move(blocking.session);
    log_line("리소스 최적화: " + blocking.note);
    run->request_meter = std::make_unique<NaverRequestMeter>();
    run->request_meter->attach(*session.context);
    run->first_page_response_sensor = std::make_unique<ResponseSpeedSensor>();
    run->pagination_response_sensor = std::make_unique<ResponseSpeedSensor>();
    run->rest_controller = std::make_unique<PreventiveRestController>(run->request_meter.get());
    run->rest_controller->begin();

    if (options.search) {
        co_await search_one_row(options, run, &session, status, &under->page);
        session.browser->disconnect();
        co_return;
    }
    std::shared_ptr<cdp::Page> page = session.page;
    InputRow row;
    row.keyword = options.keyword;
    row.mid = options.mid;
    const int size = options.size;

    double started = engine_clock().monotonic();
    co_await wait_before_document_request(run, "inspect 1p", 1);
    co_await page->goto_url(build_search_url(options.keyword, 1, size));
    PageReadiness readiness = co_await wait_until_page_ready(page, *run);
    if (readiness == PageReadiness::security_done) {
        // The user cleared a challenge: the results are looked at again and read, as the worker does.
        readiness = co_await wait_until_page_ready(page, *run);
    }
    if (readiness != PageReadiness::normal) {
        print_error(1, size, "page 1 not ready: " + std::string(readiness_name(readiness)));
        *status = 1;
        session.browser->disconnect();
        co_return;
    }
    int current = 1;
    bool first = true;
    PageFingerprint fingerprint;
    // The cards of the page read last: after a click none of them may pass for the new page's.
    std::vector<std::string> previous_page_keys;
    for (const int target : options.pages) {
        std::string how = "document";
        if (!(first && target == 1)) {
            if (target == current) {
                how = "same";
            } else {
                started = engine_clock().monotonic();
                under->page = target;
                const Reached reached =
                    co_await reach_page(page, run, row, fingerprint, current, target, size);
                if (!reached.ok) {
                    print_error(target, size, reached.error);
                    *status = 1;
                    break;
                }
                how = reached.how;
            }
        }
        first = false;
        co_await watch_card_ids(page);
        const std::vector<std::string> stale =
            how == "same" ? std::vector<std::string>{} : previous_page_keys;
        const PageReading reading = co_await read_page(page, row, target, size, stale);
        previous_page_keys = accumulation_keys(reading.collection.organic);
        const PaginationState bar = co_await get_current_pagination_state(page, target);
        fingerprint = page_fingerprint_from_candidates(reading.collection.organic);
        current = target;
        const std::optional<HiddenHit> hidden = co_await hidden_target(page, row, target, size, reading);
        const nlohmann::json drawn = co_await drawn_card_ids(page);
        print_line(page_line(target, size, how, bar, reading, options.mid, hidden, drawn,
                             engine_clock().monotonic() - started));
        if (&target != &options.pages.back()) {
            co_await settle_before_click(page);
            // The change is proven against what the tab shows at the click: on a page that drops
            // cards far above the viewport, that is no longer the page's first cards.
            const std::vector<CandidateRecord> shown =
                co_await collect_candidates_fast_dom(page, options.mid);
            fingerprint = page_fingerprint_from_candidates(shown);
        }
    }
    session.browser->disconnect();
}

// Ends the debug Chrome this run started (one it attached to keeps running) and waits until it is
// gone, so that its profile is free for the next run.
void end_started_chrome(const Under& under) {
    if (under.started_chrome == 0) {
        return;
    }
    // A refusal (the port held by a program that is not our Chrome) is said, never thrown past the
    // tool's end: the run's own line and status stand.
    try {
        kill_debug_chrome();
        const bool ended = platform::wait_for_process_exit(
            static_cast<long>(under.started_chrome), std::chrono::seconds(10), std::chrono::milliseconds(50));
        // The browser's own process may be gone while a process it started still holds the port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!platform::port_listeners(settings().DEBUG_PORT).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            kill_debug_chrome();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            std::fprintf(stderr, "tallyo-inspect: the Chrome it started (process %lld) did not end\n",
                         under.started_chrome);
        }
    } catch (const DebugPortInUseError& error) {
        std::fprintf(stderr, "tallyo-inspect: %s\n", error.what());
    }
}

QCoro::Task<> inspect_and_quit(InspectOptions options, RunContext* run, int* status,
                               std::shared_ptr<bool> done) {
    Under under;
    try {
        co_await inspect(options, run, status, &under);
    } catch (const GracefulStopRequested&) {
        *status = 2;
    } catch (const std::exception& error) {
        // The tool's top: whatever ended it is reported, on standard output as the line of the page
        // it was at, not lost.
        std::fprintf(stderr, "tallyo-inspect: %s\n", error.what());
        ordered_json line;
        line["page"] = under.page ? ordered_json(*under.page) : ordered_json(nullptr);
        line["size"] = under.size;
        line["error"] = error.what();
        print_line(line);
        *status = 1;
    }
    end_started_chrome(under);
    *done = true;
    QCoreApplication::quit();
}

}  // namespace
}  // namespace tallyo::inspect

int main(int argc, char** argv) {
    using namespace tallyo;
    QCoreApplication app(argc, argv);
    platform::configure_utf8_stdio();
    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::printf("%s\n", inspect::inspect_usage());
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("tallyo-inspect %s\n", TALLYO_VERSION);
        return 0;
    }
    const auto parsed = inspect::parse_inspect_options(arguments);
    if (const std::string* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\ntallyo-inspect: error: %s\n", inspect::inspect_usage(), error->c_str());
        return 2;
    }
    engine::initialize_settings(std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
    engine::apply_extended_speed_profile("fast");
    // The engine's log goes to standard error; standard output carries only the page lines.
    engine::LogCapture log(false);
    log.set_listener([](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });

    engine::RunContext run;
    int status = 0;
    auto done = std::make_shared<bool>(false);
    QCoro::Task<> task =
        inspect::inspect_and_quit(std::get<inspect::InspectOptions>(parsed), &run, &status, done);
    while (!*done) {
        QCoreApplication::exec();
    }
    return status;
}

/*
 * Reads what a tab shows through two page scripts and a phrase search in the body text, and turns
 * these looks into one outcome. The waits run the same looks in passes until one settles the
 * matter or the deadline, checked between passes, is reached. A challenge is looked for before
 * anything else, because it hands control to the security pause, whose result then ends the wait.
 * Restriction text alone does not count: a watch must first show that nothing replaces it. Failed
 * page calls read as "nothing shown", so a wait goes on instead of failing.
 */
#include "engine/pacing/page_readiness.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <QString>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/security_pause.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/script_resource.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

// Both timeouts limit a single page call, not a wait. A pass makes several such calls one after
// another, so a slow tab can carry a wait well past its own deadline.
constexpr milliseconds BODY_TEXT_TIMEOUT{5000};
constexpr milliseconds PROBE_TIMEOUT{5000};
constexpr double RESULTS_HOLD_SECONDS = 0.45;
// 24 probes with 0.1 s of sleep before each make at least 2.4 s; the page calls in each probe come
// on top.
constexpr int RESTRICTION_PROBES = 24;
constexpr double RESTRICTION_PROBE_SECONDS = 0.1;
constexpr double READINESS_PASS_SECONDS = 0.04;
constexpr double GUARD_PASS_SECONDS = 0.12;

// The page is taken by value so that the coroutine holds its own reference while suspended. Only
// cdp::Error is turned into false; other exceptions go on to the caller.
QCoro::Task<bool> evaluate_flag(std::shared_ptr<cdp::Page> page, const char* resource) {
    if (tab_closed(page)) {
        co_return false;
    }
    try {
        const std::string& script = script_resource(resource);
        const nlohmann::json value = co_await page->evaluate(script, nlohmann::json::object(), PROBE_TIMEOUT);
        // The script must answer with a JSON true. A number such as 1, a string or null counts as
        // false, and get is reached only for a real boolean, so it cannot throw on the type.
        co_return value.is_boolean() && value.get<bool>();
    } catch (const cdp::Error&) {
        co_return false;  // a tab that cannot answer shows nothing
    }
}

// What ended a watch over a restriction notice.
enum class NoticeWatch { held, closed, challenge, results };

// Looks RESTRICTION_PROBES times, RESTRICTION_PROBE_SECONDS apart, whether the notice gives way.
QCoro::Task<NoticeWatch> watch_restriction_notice(std::shared_ptr<cdp::Page> page) {
    // Sleeping comes first because the callers have just read the page. A notice gives way only to
    // a closed tab, a challenge or results; the text itself is not read again, so held means that
    // none of the three turned up.
    for (int probe = 0; probe < RESTRICTION_PROBES; ++probe) {
        co_await interruptible_sleep(RESTRICTION_PROBE_SECONDS);
        if (tab_closed(page)) {
            co_return NoticeWatch::closed;
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            co_return NoticeWatch::challenge;
        }
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            co_return NoticeWatch::results;
        }
    }
    co_return NoticeWatch::held;
}

// Outcome is PageReadiness or ClickReadiness, both of which have security_done and closed, so one
// body serves both waits. A pause that ends uncleared is reported as closed. The pointer is
// dereferenced unchecked and must not be null.
template <typename Outcome>
QCoro::Task<Outcome> pause_for_challenge(std::shared_ptr<cdp::Page> page, PaceContext* pace) {
    const bool cleared = co_await manual_security_pause(page, *pace);
    co_return cleared ? Outcome::security_done : Outcome::closed;
}

// What a look at the page settles: a challenge pauses for the user, visible results are normal;
// nothing settled yet gives no state.
QCoro::Task<std::optional<PageReadiness>> settled_state(std::shared_ptr<cdp::Page> page, PaceContext* pace) {
    // The challenge is settled first, since a page with a challenge must lead to the pause even
    // when result cards stand behind it.
    const bool challenge = co_await detect_security_challenge(page);
    if (challenge) {
        const PageReadiness paused = co_await pause_for_challenge<PageReadiness>(page, pace);
        co_return std::optional<PageReadiness>(paused);
    }
    const bool results = co_await normal_product_results_visible(page);
    if (results) {
        co_return std::optional<PageReadiness>(PageReadiness::normal);
    }
    co_return std::nullopt;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The last
// enumerator breaks out to the final return, which also serves a value outside the enum.
std::string_view readiness_name(PageReadiness readiness) {
    switch (readiness) {
        case PageReadiness::normal:
            return "normal";
        case PageReadiness::restricted:
            return "restricted";
        case PageReadiness::security_done:
            return "security_done";
        case PageReadiness::closed:
            return "closed";
        case PageReadiness::unknown:
            break;
    }
    return "unknown";
}

std::string_view readiness_name(ClickReadiness readiness) {
    switch (readiness) {
        case ClickReadiness::ready:
            return "ready";
        case ClickReadiness::restricted:
            return "restricted";
        case ClickReadiness::security_done:
            return "security_done";
        case ClickReadiness::closed:
            return "closed";
        case ClickReadiness::timeout:
            break;
    }
    return "timeout";
}

bool tab_closed(const std::shared_ptr<cdp::Page>& page) {
    return !page || page->is_closed();
}

// Text and phrases are both decoded from UTF-8 and lower-cased before comparing, so the match is
// by characters, not bytes. One phrase anywhere in the text is enough; empty text gives false.
bool contains_temporary_restriction_text(std::string_view page_text) {
    const QString lowered =
        QString::fromUtf8(page_text.data(), static_cast<qsizetype>(page_text.size())).toLower();
    for (std::string_view phrase : TEMP_RESTRICTION_PATTERNS) {
        if (lowered.contains(
                QString::fromUtf8(phrase.data(), static_cast<qsizetype>(phrase.size())).toLower())) {
            return true;
        }
    }
    return false;
}

// A closed tab, a missing body and a failed call all give the empty string, which holds no
// restriction phrase. A failed read therefore never looks like a restriction.
QCoro::Task<std::string> body_text(std::shared_ptr<cdp::Page> page) {
    if (tab_closed(page)) {
        co_return std::string{};
    }
    try {
        const std::optional<std::string> text = co_await page->text("body", 0, BODY_TEXT_TIMEOUT);
        co_return text ? QString::fromStdString(*text).toLower().toStdString() : std::string{};
    } catch (const cdp::Error&) {
        co_return std::string{};
    }
}

QCoro::Task<bool> security_challenge_visible(std::shared_ptr<cdp::Page> page) {
    const bool visible = co_await evaluate_flag(page, ":/pacing/scripts/security_challenge_visible.js");
    co_return visible;
}

QCoro::Task<bool> detect_security_challenge(std::shared_ptr<cdp::Page> page) {
    const bool visible = co_await security_challenge_visible(page);
    co_return visible;
}

// Cards shown together with a challenge do not count as normal results, so the challenge script
// runs first and the card script only when it says no.
QCoro::Task<bool> normal_product_results_visible(std::shared_ptr<cdp::Page> page) {
    const bool challenge = co_await security_challenge_visible(page);
    if (challenge) {
        co_return false;
    }
    const bool results = co_await evaluate_flag(page, ":/pacing/scripts/normal_product_results_visible.js");
    co_return results;
}

// Each pass looks for a closed tab, a challenge, results and a restriction notice, in that order.
// Results have to hold over several passes, while the other findings end the wait at once or after
// the notice watch.
QCoro::Task<PageReadiness> wait_until_page_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                                 double max_seconds) {
    // g++ 12 miscompiles some awaits inside conditions: every result goes to a named value first.
    PaceContext* context = &pace;
    Clock& clock = engine_clock();
    // The deadline only decides whether another pass starts. A notice watch or security pause
    // begun before it runs to its own end. With max_seconds at 0 the loop is skipped and the last
    // look below decides alone.
    const double deadline = clock.monotonic() + max_seconds;
    std::optional<double> results_since;
    while (clock.monotonic() < deadline) {
        if (tab_closed(page)) {
            co_return PageReadiness::closed;
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const PageReadiness paused = co_await pause_for_challenge<PageReadiness>(page, context);
            co_return paused;
        }
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            // Only the first sighting sets the start. Results seen at 10.00 and still there at
            // 10.30 have held 0.30 s, too short; at 10.46 they pass the 0.45 s mark.
            if (!results_since) {
                results_since = clock.monotonic();
            }
            // Results must hold for a moment: cards that flash up during a redirect do not count.
            if (clock.monotonic() - *results_since >= RESULTS_HOLD_SECONDS) {
                co_return PageReadiness::normal;
            }
        } else {
            // One pass without results starts the hold anew, so separate flashes do not add up.
            results_since.reset();
        }
        // The text is read even while results are holding. If a phrase is found and cards are
        // still visible at a probe, the watch ends with results and the wait gives normal without
        // the rest of the hold.
        const std::string text = co_await body_text(page);
        if (contains_temporary_restriction_text(text)) {
            const NoticeWatch watch = co_await watch_restriction_notice(page);
            switch (watch) {
                case NoticeWatch::held:
                    co_return PageReadiness::restricted;
                case NoticeWatch::closed:
                    co_return PageReadiness::closed;
                case NoticeWatch::results:
                    co_return PageReadiness::normal;
                // A challenge that replaced the notice leaves the switch and runs the same pause
                // as one found at the top of a pass.
                case NoticeWatch::challenge:
                    break;
            }
            const PageReadiness paused = co_await pause_for_challenge<PageReadiness>(page, context);
            co_return paused;
        }
        co_await interruptible_sleep(READINESS_PASS_SECONDS);
    }
    // Time is up, so this look takes visible results at once, without the hold asked for in the
    // loop.
    const std::optional<PageReadiness> settled = co_await settled_state(page, context);
    if (settled) {
        co_return *settled;
    }
    const bool restricted = co_await detect_temporary_restriction(page);
    co_return restricted ? PageReadiness::restricted : PageReadiness::unknown;
}

// Unlike the wait after a load, nothing has to hold here: the first true from ready_probe ends the
// poll. The restriction check comes before it, so a confirmed notice wins over a visible card.
// ready_probe must hold a callable, as calling an empty std::function throws.
QCoro::Task<ClickReadiness> wait_click_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                             double budget_seconds, double poll_seconds,
                                             PageProbe ready_probe) {
    PaceContext* context = &pace;
    const double deadline = engine_clock().monotonic() + budget_seconds;
    while (engine_clock().monotonic() < deadline) {
        if (tab_closed(page)) {
            co_return ClickReadiness::closed;
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const ClickReadiness paused = co_await pause_for_challenge<ClickReadiness>(page, context);
            co_return paused;
        }
        // When restriction text is present this call alone takes up to about 2.4 s or more, so a
        // short budget can be used up within one pass.
        const bool restricted = co_await detect_temporary_restriction(page);
        if (restricted) {
            co_return ClickReadiness::restricted;
        }
        const bool ready = co_await ready_probe(page);
        if (ready) {
            co_return ClickReadiness::ready;
        }
        co_await interruptible_sleep(poll_seconds);
    }
    // A final look after the budget catches a card that appeared during the last sleep. With a
    // budget of 0 it is the only look.
    if (tab_closed(page)) {
        co_return ClickReadiness::closed;
    }
    const bool restricted = co_await detect_temporary_restriction(page);
    if (restricted) {
        co_return ClickReadiness::restricted;
    }
    const bool ready = co_await ready_probe(page);
    co_return ready ? ClickReadiness::ready : ClickReadiness::timeout;
}

// Only a notice that held through the whole watch gives true. If the tab closes, or a challenge or
// results take over, the answer is false, and the caller's own checks have to tell which it was.
QCoro::Task<bool> detect_temporary_restriction(std::shared_ptr<cdp::Page> page) {
    const bool challenge = co_await detect_security_challenge(page);
    if (challenge) {
        co_return false;
    }
    const std::string text = co_await body_text(page);
    if (!contains_temporary_restriction_text(text)) {
        co_return false;
    }
    const NoticeWatch watch = co_await watch_restriction_notice(page);
    co_return watch == NoticeWatch::held;
}

QCoro::Task<bool> guard_security(std::shared_ptr<cdp::Page> page, PaceContext& pace, double seconds) {
    PaceContext* context = &pace;
    Clock& clock = engine_clock();
    // A negative time is raised to 0, which still gives one full look because the deadline is
    // tested after the checks.
    const double deadline = clock.monotonic() + std::max(0.0, seconds);
    while (true) {
        if (tab_closed(page)) {
            co_return false;
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const bool cleared = co_await manual_security_pause(page, *context);
            co_return cleared;
        }
        // With 0.3 s and quick page calls, looks fall at about 0, 0.12, 0.24 and 0.36 s, and the
        // last returns true. A challenge ends the guard earlier with the result of the pause, even
        // when watching time remains.
        if (clock.monotonic() >= deadline) {
            co_return true;
        }
        co_await interruptible_sleep(GUARD_PASS_SECONDS);
    }
}

}  // namespace tallyo::engine

#include "engine/pacing/page_readiness.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <QString>

#include "cdp/page.h"
#include "engine/pacing/security_pause.h"
#include "engine/page/page_scripts.h"
#include "engine/rank_engine/clock.h"

namespace tallyo::engine {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBodyTextTimeout{5000};
constexpr milliseconds kProbeTimeout{5000};
constexpr double kResultsHoldSeconds = 0.45;
constexpr int kRestrictionProbes = 24;
constexpr double kRestrictionProbeSeconds = 0.1;
constexpr double kReadinessPassSeconds = 0.04;
constexpr double kGuardPassSeconds = 0.12;

bool tab_closed(const std::shared_ptr<cdp::Page>& page) {
    return !page || page->is_closed();
}

QCoro::Task<bool> evaluate_flag(std::shared_ptr<cdp::Page> page, const char* resource) {
    if (tab_closed(page)) {
        co_return false;
    }
    try {
        const std::string& script = script_resource(resource);
        const nlohmann::json value = co_await page->evaluate(script, nlohmann::json::object(), kProbeTimeout);
        co_return value.is_boolean() && value.get<bool>();
    } catch (const std::exception&) {
        co_return false;
    }
}

std::string pause_state(bool cleared) {
    return cleared ? "security_done" : "closed";
}

}  // namespace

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

QCoro::Task<std::string> body_text(std::shared_ptr<cdp::Page> page) {
    if (tab_closed(page)) {
        co_return std::string{};
    }
    try {
        const std::optional<std::string> text = co_await page->text("body", 0, kBodyTextTimeout);
        co_return text ? QString::fromStdString(*text).toLower().toStdString() : std::string{};
    } catch (const std::exception&) {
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

QCoro::Task<bool> normal_product_results_visible(std::shared_ptr<cdp::Page> page) {
    const bool challenge = co_await security_challenge_visible(page);
    if (challenge) {
        co_return false;
    }
    const bool results = co_await evaluate_flag(page, ":/pacing/scripts/normal_product_results_visible.js");
    co_return results;
}

namespace {

// What a look at the page settles: a challenge pauses for the user ("security_done" or "closed"),
// visible results make it "normal"; nothing settled yet gives no state.
QCoro::Task<std::optional<std::string>> settled_state(std::shared_ptr<cdp::Page> page, RunContext* run) {
    const bool challenge = co_await detect_security_challenge(page);
    if (challenge) {
        const bool cleared = co_await manual_security_pause(page, *run);
        co_return std::optional<std::string>(pause_state(cleared));
    }
    const bool results = co_await normal_product_results_visible(page);
    if (results) {
        co_return std::optional<std::string>("normal");
    }
    co_return std::nullopt;
}

}  // namespace

QCoro::Task<std::string> wait_until_page_ready(std::shared_ptr<cdp::Page> page, RunContext& run,
                                               double max_seconds) {
    // g++ 12 miscompiles some awaits inside conditions: every result goes to a named value first.
    Clock& clock = engine_clock();
    const double deadline = clock.monotonic() + max_seconds;
    std::optional<double> results_since;
    while (clock.monotonic() < deadline) {
        if (tab_closed(page)) {
            co_return std::string("closed");
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const bool cleared = co_await manual_security_pause(page, run);
            co_return pause_state(cleared);
        }
        const bool results = co_await normal_product_results_visible(page);
        if (results) {
            if (!results_since) {
                results_since = clock.monotonic();
            }
            // Results must hold for a moment: cards that flash up during a redirect do not count.
            if (clock.monotonic() - *results_since >= kResultsHoldSeconds) {
                co_return std::string("normal");
            }
        } else {
            results_since.reset();
        }
        const std::string text = co_await body_text(page);
        if (contains_temporary_restriction_text(text)) {
            for (int probe = 0; probe < kRestrictionProbes; ++probe) {
                co_await clock.sleep(kRestrictionProbeSeconds);
                const std::optional<std::string> settled = co_await settled_state(page, &run);
                if (settled) {
                    co_return *settled;
                }
            }
            co_return std::string("restricted");
        }
        co_await clock.sleep(kReadinessPassSeconds);
    }
    const std::optional<std::string> settled = co_await settled_state(page, &run);
    if (settled) {
        co_return *settled;
    }
    const bool restricted = co_await detect_temporary_restriction(page);
    co_return std::string(restricted ? "restricted" : "unknown");
}

QCoro::Task<bool> detect_temporary_restriction(std::shared_ptr<cdp::Page> page) {
    const bool challenge = co_await detect_security_challenge(page);
    if (challenge) {
        co_return false;
    }
    const std::string text = co_await body_text(page);
    if (!contains_temporary_restriction_text(text)) {
        co_return false;
    }
    Clock& clock = engine_clock();
    for (int probe = 0; probe < kRestrictionProbes; ++probe) {
        co_await clock.sleep(kRestrictionProbeSeconds);
        if (tab_closed(page)) {
            co_return false;
        }
        const bool probe_challenge = co_await detect_security_challenge(page);
        if (probe_challenge) {
            co_return false;
        }
        const bool probe_results = co_await normal_product_results_visible(page);
        if (probe_results) {
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<bool> guard_security(std::shared_ptr<cdp::Page> page, RunContext& run, double seconds) {
    Clock& clock = engine_clock();
    const double deadline = clock.monotonic() + std::max(0.0, seconds);
    while (true) {
        if (tab_closed(page)) {
            co_return false;
        }
        const bool challenge = co_await detect_security_challenge(page);
        if (challenge) {
            const bool cleared = co_await manual_security_pause(page, run);
            co_return cleared;
        }
        if (clock.monotonic() >= deadline) {
            co_return true;
        }
        co_await clock.sleep(kGuardPassSeconds);
    }
}

}  // namespace tallyo::engine

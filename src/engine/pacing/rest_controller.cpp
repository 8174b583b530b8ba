/*
 * Keeps the state that sets how many search documents and page API calls are allowed after the
 * portal has restricted the worker, and hands it to the next worker through a file. begin() has to
 * run first: it resets the state, rebuilds it from the file, passes the stored stamps to the meter
 * and installs the listener that saves on new stamps. Restrictions and 418 answers then tighten
 * the state, while successful operations and elapsed time loosen it. Events are held both as
 * monotonic time, for measuring within this process, and as wall time, the only form another
 * process can read.
 */
#include "engine/pacing/rest_controller.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/pacing/restriction_state_store.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/records.h"
#include "engine/rank_engine/run_control.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

double mono_now() {
    return engine_clock().monotonic();
}
double wall_now() {
    return engine_clock().wall_time();
}

// Age of an event kept in both clock forms; the monotonic form wins when present.
double age_of(const std::optional<double>& at, const std::optional<double>& epoch) {
    // Monotonic time does not jump when the system clock is changed. The clamp matters for the
    // wall form below, where a clock set back would give a negative age.
    if (at) {
        return std::max(0.0, mono_now() - *at);
    }
    if (epoch) {
        return std::max(0.0, wall_now() - *epoch);
    }
    return PreventiveRestController::NO_EVENT_AGE;
}

// An epoch of 0.0 is how save() writes "no such event". Unlike age_of(), the result may be
// negative when the stored time lies ahead of the clock; begin() tests for >= 0.0 and so ignores
// such an event.
double stored_age(double epoch, double now) {
    return epoch == 0.0 ? PreventiveRestController::NO_EVENT_AGE : now - epoch;
}

// The sliding limits look back this far; older stamps are of no use to the next worker.
constexpr double STAMP_WINDOW_SECONDS = 60.0;
// A stamp this far in the future (a clock set back) counts as now; further ones are no stamps.
constexpr double STAMP_FUTURE_TOLERANCE_SECONDS = 5.0;

// save() puts every name other than "search_document" into the search-API list, so a further
// metric here needs a list of its own there.
const char* const STAMPED_METRICS[] = {"search_document", "search_api"};

}  // namespace

// The meter is a plain pointer that is not owned and may be null; then no stamps are saved or
// restored and rolling_counts() gives zeros.
PreventiveRestController::PreventiveRestController(NaverRequestMeter* meter, std::filesystem::path state_file)
    : meter_(meter), state_file_(std::move(state_file)) {}

PreventiveRestController::PreventiveRestController(NaverRequestMeter* meter)
    : PreventiveRestController(meter, settings().RESTRICTION_STATE_FILE) {}

double PreventiveRestController::restriction_age() const {
    return age_of(state_.last_restriction_at, state_.last_restriction_epoch);
}

double PreventiveRestController::api_418_age() const {
    return age_of(state_.last_api_418_at, state_.last_api_418_epoch);
}

// Worked out anew on each call from two conditions that must both hold. A new restriction ends the
// relaxed stage at once, because it sets the success count to 0 and the age back to the start.
bool PreventiveRestController::relaxed() const {
    return state_.mode == PacingMode::guarded &&
           state_.guarded_success_rows >= RECOVERY_RELAX_AFTER_SUCCESSES &&
           restriction_age() >= RECOVERY_RELAX_AFTER_SECONDS;
}

int PreventiveRestController::document_limit() const {
    if (state_.mode != PacingMode::guarded) {
        return NORMAL_DOCUMENT_LIMIT;
    }
    return relaxed() ? RECOVERY_RELAXED_DOCUMENT_LIMIT : RECOVERY_INITIAL_DOCUMENT_LIMIT;
}

// Not const, because asking for the guard can drop an expired one and write the file.
int PreventiveRestController::page_api_limit() {
    return api_guard_active() ? DEEP_ONLY_418_API_LIMIT : DEEP_ONLY_NORMAL_API_LIMIT;
}

std::string PreventiveRestController::begin() {
    state_ = PreventiveRestState{};
    const StoredRestrictionState stored = read_restriction_state(state_file_);
    const double now = wall_now();
    const double restriction_age = stored_age(stored.last_restriction_epoch, now);
    const double general_age = stored_age(stored.last_general_restriction_epoch, now);
    const double api_age = stored_age(stored.last_api_418_epoch, now);
    std::vector<std::string> notes;

    // A 418 answer also sets last_restriction_epoch, so this branch can run while the last general
    // restriction is old or absent; general_age is therefore tested separately below.
    if (restriction_age >= 0.0 && restriction_age < PERSIST_GUARD_SECONDS) {
        state_.mode = PacingMode::guarded;
        state_.last_restriction_epoch = stored.last_restriction_epoch;
        // A monotonic reading of another process means nothing here, so the event is placed by its
        // age: 120 s old at a reading of 1000 becomes 880.
        state_.last_restriction_at = mono_now() - restriction_age;
        // A recent restriction means there was at least one, whatever count the file holds.
        state_.restrictions = std::max(1, stored.restrictions);
        state_.general_restrictions = std::max(0, stored.general_restrictions);
        if (stored.last_general_restriction_epoch != 0.0) {
            state_.last_general_restriction_epoch = stored.last_general_restriction_epoch;
        }
        state_.guarded_success_rows = std::max(0, stored.successful_rows);
        state_.general_restriction_streak = general_age >= 0.0 && general_age < PERSIST_GUARD_SECONDS
                                                ? std::max(0, stored.general_restriction_streak)
                                                : 0;
        // Needs the mode, the success count and the restriction time set above. A worker that
        // starts out relaxed counts as having announced it, so note_successful_operation() does
        // not report it again.
        state_.relaxation_announced = relaxed();
        const double rest = settings().RESTRICTION_REST_SECONDS;
        // Only the unserved part of the rest is left to wait: with a rest of 300 s and a
        // restriction 100 s ago, 200 s.
        if (general_age >= 0.0 && general_age < rest) {
            state_.startup_wait_seconds = rest - general_age;
        }
        notes.push_back(fmt::format("최근 제한 {:.1f}분 전 → 동적 대기열 / {}", restriction_age / 60.0,
                                    document_guard_stage()));
    }

    if (api_age >= 0.0 && api_age < API_GUARD_PERSIST_SECONDS) {
        state_.api_guarded = true;
        state_.last_api_418_epoch = stored.last_api_418_epoch;
        state_.last_api_418_at = mono_now() - api_age;
        state_.api_418_restrictions = std::max(1, stored.api_418_restrictions);
        double remaining = stored.api_cooldown_until_epoch - now;
        // The stored end is missing (0.0) or already past, so the remainder is worked out from the
        // age of the 418: a cool-down of 600 s and an age of 200 s leave 400 s.
        if (remaining <= 0.0) {
            remaining = settings().API_418_COOLDOWN_SECONDS - api_age;
        }
        // No stored end lies further ahead than one whole cool-down (a damaged or hostile file).
        remaining = std::min(remaining, settings().API_418_COOLDOWN_SECONDS);
        // With nothing left, both ends stay unset, while the API guard set above still holds.
        if (remaining > 0.0) {
            state_.api_cooldown_until_at = mono_now() + remaining;
            state_.api_cooldown_until_epoch = now + remaining;
        }
        notes.push_back(
            fmt::format("API 418 {:.1f}분 전 → 페이지 API 냉각 {:.0f}초 남음 / 얕은 1~80위 검색 가능",
                        api_age / 60.0, std::max(0.0, remaining)));
    }

    // Has to come before the test of the notes, which asks the meter for recent stamps, and before
    // the save() there, which writes the stamps the meter holds.
    restore_recent_traffic(stored);
    if (notes.empty()) {
        const bool recent_traffic =
            meter_ != nullptr && (!meter_->stamps_within("search_document", STAMP_WINDOW_SECONDS).empty() ||
                                  !meter_->stamps_within("search_api", STAMP_WINDOW_SECONDS).empty());
        if (recent_traffic) {
            save();  // the old trouble is forgotten, the recent traffic is not
        } else if (stored.last_restriction_epoch > 0.0 || stored.last_general_restriction_epoch > 0.0 ||
                   stored.last_api_418_epoch > 0.0) {
            // Nothing in the file counts any more. A file with nothing but old stamps is left in
            // place, as restore_recent_traffic() drops those by age.
            delete_restriction_state(state_file_);
        }
        return {};
    }
    std::string note;
    for (const std::string& part : notes) {
        note += note.empty() ? part : " / " + part;
    }
    note += fmt::format(" (버전 공용 {})", platform::path_to_utf8(state_file_.filename()));
    state_.startup_note = note;
    return note;
}

// Turns stored wall times into monotonic stamps of this process, so that the sliding limits also
// count what the worker before sent. An epoch 20 s old at a monotonic reading of 500 becomes 480;
// one 3 s in the future becomes 500.
void PreventiveRestController::restore_recent_traffic(const StoredRestrictionState& stored) {
    if (meter_ == nullptr) {
        return;
    }
    const double wall = wall_now();
    const double mono = mono_now();
    auto restore = [&](const char* metric, const std::vector<double>& epochs) {
        std::vector<double> stamps;
        for (const double epoch : epochs) {
            const double age = wall - epoch;
            if (age < -STAMP_FUTURE_TOLERANCE_SECONDS || age >= STAMP_WINDOW_SECONDS) {
                continue;
            }
            stamps.push_back(mono - std::max(0.0, age));
        }
        meter_->restore_stamps(metric, stamps);
    };
    restore("search_document", stored.recent_search_document_epochs);
    restore("search_api", stored.recent_search_api_epochs);
    // Each new stamp is written at once, so that a worker killed a moment later still passes it on.
    meter_->set_stamp_listener([alive = std::weak_ptr<bool>(alive_), this]() {
        // The meter may still hold this listener after the controller is gone; the lock then fails
        // and `this` is not touched.
        if (const std::shared_ptr<bool> still = alive.lock(); still && *still) {
            save();
        }
    });
}

// Builds the whole record anew from state_ and the meter's stamps on each call. It runs on every
// reported stamp as well as on state changes, and a failed write does not reach the caller.
void PreventiveRestController::save() {
    StoredRestrictionState stored;
    if (meter_ != nullptr) {
        // One pair of readings serves all stamps, so the distances between them are kept. With
        // wall 10000 and monotonic 500, a stamp of 480 is stored as 9980.
        const double wall = wall_now();
        const double mono = mono_now();
        for (const char* metric : STAMPED_METRICS) {
            std::vector<double>& epochs = std::string_view(metric) == "search_document"
                                              ? stored.recent_search_document_epochs
                                              : stored.recent_search_api_epochs;
            for (const double stamp : meter_->stamps_within(metric, STAMP_WINDOW_SECONDS, mono)) {
                epochs.push_back(wall - (mono - stamp));
            }
            // The stamps come oldest first, so the cut at the front keeps the newest ones.
            if (epochs.size() > RECENT_STAMPS_KEPT) {
                epochs.erase(epochs.begin(), epochs.end() - static_cast<std::ptrdiff_t>(RECENT_STAMPS_KEPT));
            }
        }
    }
    const bool recent_traffic =
        !stored.recent_search_document_epochs.empty() || !stored.recent_search_api_epochs.empty();
    // With no guard and no recent traffic there is nothing to hand on, and a file already there is
    // left as it is.
    if (state_.mode != PacingMode::guarded && !state_.api_guarded && !recent_traffic) {
        return;
    }
    stored.last_restriction_epoch = state_.last_restriction_epoch.value_or(0.0);
    stored.last_general_restriction_epoch = state_.last_general_restriction_epoch.value_or(0.0);
    stored.last_api_418_epoch = state_.last_api_418_epoch.value_or(0.0);
    stored.api_cooldown_until_epoch = state_.api_cooldown_until_epoch.value_or(0.0);
    stored.restrictions = state_.restrictions;
    stored.general_restrictions = state_.general_restrictions;
    stored.api_418_restrictions = state_.api_418_restrictions;
    stored.successful_rows = state_.guarded_success_rows;
    stored.general_restriction_streak = state_.general_restriction_streak;
    try {
        write_restriction_state(state_file_, stored, now_text());
    } catch (const std::runtime_error&) {  // file system errors, or no file at the path
        // The run goes on with its state in memory; the next save tries again.
    }
}

// Returns the number of general restrictions in a row; a success or a 418 answer in between starts
// that count again. Progress towards the relaxed stage is lost, so the lower initial document
// limit applies again.
int PreventiveRestController::after_general_restriction(bool persist) {
    ++state_.restrictions;
    ++state_.general_restrictions;
    ++state_.general_restriction_streak;
    state_.mode = PacingMode::guarded;
    state_.last_restriction_at = mono_now();
    state_.last_restriction_epoch = wall_now();
    state_.last_general_restriction_epoch = wall_now();
    state_.guarded_success_rows = 0;
    state_.relaxation_announced = false;
    if (persist) {
        save();
    }
    return state_.general_restriction_streak;
}

// Tightens both sides: the guarded mode lowers the document limit, the API guard lowers
// page_api_limit(). A 418 is no general restriction and ends their streak.
void PreventiveRestController::after_api_418(bool persist) {
    ++state_.restrictions;
    ++state_.api_418_restrictions;
    state_.mode = PacingMode::guarded;
    state_.last_restriction_at = mono_now();
    state_.last_restriction_epoch = wall_now();
    state_.guarded_success_rows = 0;
    state_.relaxation_announced = false;
    state_.general_restriction_streak = 0;
    state_.api_guarded = true;
    state_.last_api_418_at = mono_now();
    state_.last_api_418_epoch = wall_now();
    // Comes last because it does the saving, and the file should hold all the fields set above.
    start_api_cooldown(settings().API_418_COOLDOWN_SECONDS, persist);
}

// Only ever moves the end of the cool-down later. With 300 s left, a call for 100 s keeps the 300
// s and returns them, though the cool-down count still rises. No value means the length from the
// settings, a negative one counts as 0.
double PreventiveRestController::start_api_cooldown(std::optional<double> seconds, bool persist) {
    const double length = std::max(0.0, seconds.value_or(settings().API_418_COOLDOWN_SECONDS));
    const double end_at = mono_now() + length;
    const double end_epoch = wall_now() + length;
    // The monotonic end is compared when there is one, the wall end only without it; with neither,
    // the new end is taken.
    const bool later = state_.api_cooldown_until_at      ? end_at > *state_.api_cooldown_until_at
                       : state_.api_cooldown_until_epoch ? end_epoch > *state_.api_cooldown_until_epoch
                                                         : true;
    if (later) {
        state_.api_cooldown_until_at = end_at;
        state_.api_cooldown_until_epoch = end_epoch;
    }
    ++state_.api_cooldown_count;
    if (persist) {
        save();
    }
    return api_cooldown_remaining();
}

double PreventiveRestController::api_cooldown_remaining() const {
    if (state_.api_cooldown_until_at) {
        return std::max(0.0, *state_.api_cooldown_until_at - mono_now());
    }
    if (state_.api_cooldown_until_epoch) {
        return std::max(0.0, *state_.api_cooldown_until_epoch - wall_now());
    }
    return 0.0;
}

bool PreventiveRestController::api_cooldown_active() {
    if (api_cooldown_remaining() > 0.0) {
        return true;
    }
    // Clears the expired end in both forms, so that the next save() writes 0.0 for it.
    state_.api_cooldown_until_at.reset();
    state_.api_cooldown_until_epoch.reset();
    return false;
}

// The guard runs by the age of the last 418 and not by the cool-down's end, so page_api_limit()
// can stay lowered after the cool-down is over.
bool PreventiveRestController::api_guard_active() {
    if (!state_.api_guarded) {
        return false;
    }
    if (api_418_age() >= API_GUARD_PERSIST_SECONDS) {
        state_.api_guarded = false;
        state_.last_api_418_at.reset();
        state_.last_api_418_epoch.reset();
        // Saved at once, so that the next worker does not take up the expired guard. The pacing
        // mode is not changed here.
        save();
        return false;
    }
    return true;
}

// Every success ends the streak of general restrictions, in either mode; only a counted one brings
// the relaxed stage nearer. Returns the log line for the step to the higher limit, once per
// restriction.
std::optional<std::string> PreventiveRestController::note_successful_operation(bool count_for_relaxation) {
    state_.general_restriction_streak = 0;
    if (state_.mode != PacingMode::guarded) {
        return std::nullopt;
    }
    if (count_for_relaxation) {
        ++state_.guarded_success_rows;
    }
    save();
    // Time alone can complete the conditions, so the line may come with an operation that was not
    // counted itself. The flag is cleared by the next restriction.
    if (relaxed() && !state_.relaxation_announced) {
        state_.relaxation_announced = true;
        return fmt::format(
            "[document가드완화] 제한 후 정상 완료 {}건 + {:.1f}분 경과 → 최근 1분 검색document 한도 {}→{}회",
            state_.guarded_success_rows, restriction_age() / 60.0, RECOVERY_INITIAL_DOCUMENT_LIMIT,
            RECOVERY_RELAXED_DOCUMENT_LIMIT);
    }
    return std::nullopt;
}

std::optional<std::string> PreventiveRestController::note_successful_row() {
    return note_successful_operation(true);
}

// Needs the cool-down to be over and the document limit to be out of its initial guarded stage.
bool PreventiveRestController::stable_for_targeted_120_probe() {
    if (api_cooldown_active()) {
        return false;
    }
    return state_.mode != PacingMode::guarded || relaxed();
}

// Returns whether the mode really changed, so a caller can tell a switch from a repeated call.
bool PreventiveRestController::set_deep_only_mode(bool enabled) {
    const bool changed = state_.deep_only_mode != enabled;
    state_.deep_only_mode = enabled;
    return changed;
}

RollingCounts PreventiveRestController::rolling_counts() {
    static const std::vector<int> windows{60, 180, 300};
    if (meter_ != nullptr) {
        return meter_->rolling_request_counts(windows);
    }
    // Gives the zeros the same windows and metric names as the meter's answer, so that callers can
    // look up any of them without a meter.
    RollingCounts zeros;
    for (int window : windows) {
        for (const char* metric :
             {"total", "active", "search_active", "search_api", "document", "search_document"}) {
            zeros[window][metric] = 0;
        }
    }
    return zeros;
}

// begin() puts this text into its start note, so the mode, success count and restriction time must
// be set before that call.
std::string PreventiveRestController::document_guard_stage() const {
    if (state_.mode != PacingMode::guarded) {
        return fmt::format("기본 검색document {}회", NORMAL_DOCUMENT_LIMIT);
    }
    const double age = restriction_age();
    if (relaxed()) {
        return fmt::format("제한후완화 검색document {}회(정상완료 {}건, {:.1f}분)",
                           RECOVERY_RELAXED_DOCUMENT_LIMIT, state_.guarded_success_rows, age / 60.0);
    }
    // The clamp shows 0.0 minutes when the time has passed but successes are still lacking. The 5
    // minutes in the text are written out, so a change of RECOVERY_RELAX_AFTER_SECONDS needs a
    // change here too.
    return fmt::format("제한후초기 검색document {}회(정상완료 {}/{}건, 5분까지 {:.1f}분)",
                       RECOVERY_INITIAL_DOCUMENT_LIMIT, state_.guarded_success_rows,
                       RECOVERY_RELAX_AFTER_SUCCESSES,
                       std::max(0.0, (RECOVERY_RELAX_AFTER_SECONDS - age) / 60.0));
}

std::string PreventiveRestController::guarded_status() {
    std::string document_part;
    const double age = restriction_age();
    if (state_.mode != PacingMode::guarded) {
        document_part = fmt::format("기본 검색document{}", NORMAL_DOCUMENT_LIMIT);
    } else if (relaxed()) {
        document_part = fmt::format("제한후완화 검색document{}, 정상완료 {}건, {:.1f}분",
                                    RECOVERY_RELAXED_DOCUMENT_LIMIT, state_.guarded_success_rows, age / 60.0);
    } else {
        document_part =
            fmt::format("제한후초기 검색document{}, 정상완료 {}/{}건, 경과 {:.1f}/{:.1f}분",
                        RECOVERY_INITIAL_DOCUMENT_LIMIT, state_.guarded_success_rows,
                        RECOVERY_RELAX_AFTER_SUCCESSES, age / 60.0, RECOVERY_RELAX_AFTER_SECONDS / 60.0);
    }
    // Asking for the guard may drop an expired one and save, so even building a status line can
    // write the file.
    const std::string api_part = api_guard_active()
                                     ? fmt::format("API418회복 1분{}, 냉각 {:.0f}초", DEEP_ONLY_418_API_LIMIT,
                                                   api_cooldown_remaining())
                                     : std::string("API기본");
    return fmt::format("{} / {} / 일반연속 {}회", document_part, api_part, state_.general_restriction_streak);
}

// A negative wait counts as 0, so the total never goes down.
void PreventiveRestController::note_restriction_wait(double seconds) {
    state_.restriction_wait_total += std::max(0.0, seconds);
}

void PreventiveRestController::note_api_cooldown_idle_wait(double seconds) {
    state_.api_cooldown_idle_wait_total += std::max(0.0, seconds);
}

void PreventiveRestController::note_api_cooldown_shallow_row() {
    // Rows are counted only while the cool-down still runs; the check also clears an end that has
    // passed.
    if (api_cooldown_active()) {
        ++state_.api_cooldown_shallow_rows;
    }
}

}  // namespace tallyo::engine

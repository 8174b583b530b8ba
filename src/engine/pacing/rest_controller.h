// The engine's memory of recent trouble with the portal and the pacing derived from it: sliding
// limits on search documents and page-API requests, the cool-down after an HTTP 418, the guarded
// state after a restriction (kept across runs in the restriction state file), and wait totals.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "engine/pacing/request_meter.h"
#include "engine/pacing/restriction_state_store.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

// How carefully the run paces itself: as usual, or guarded after a restriction or an HTTP 418.
enum class PacingMode { safe, guarded };

// The controller's fields; `begin` resets them all. Times come in two forms: monotonic (`_at`)
// within the run, wall-clock seconds (`_epoch`) for the state file.
struct PreventiveRestState {
    PacingMode mode = PacingMode::safe;  // guarded from the first restriction or 418 on
    int restrictions = 0;
    int general_restrictions = 0;
    int api_418_restrictions = 0;
    std::optional<double> last_restriction_at;
    std::optional<double> last_restriction_epoch;
    std::optional<double> last_general_restriction_epoch;
    std::optional<double> last_api_418_at;
    std::optional<double> last_api_418_epoch;
    std::optional<double> api_cooldown_until_at;
    std::optional<double> api_cooldown_until_epoch;
    bool api_guarded = false;
    int general_restriction_streak = 0;  // general restrictions without a success in between
    int guarded_success_rows = 0;        // rows completed since the latest restriction
    bool relaxation_announced = false;
    bool deep_only_mode = false;
    std::string startup_note;
    double startup_wait_seconds = 0.0;
    double document_guard_wait_total = 0.0;
    double deep_api_guard_wait_total = 0.0;
    double restriction_wait_total = 0.0;
    double api_cooldown_idle_wait_total = 0.0;
    int api_cooldown_count = 0;
    int api_cooldown_shallow_rows = 0;
    std::optional<double> last_short_burst_rest_at;
};

// The longest expected wait before a page-API request and what causes it.
struct PageApiWaitEstimate {
    double seconds = 0.0;
    std::string reason;
};

// Whether the scheduler may put deep work off for shallow work, with the expected wait.
struct DeepDeferAdvice {
    bool defer = false;
    double seconds = 0.0;
    std::string reason;
};

// One per run; created after the request meter, whose counts it reads.
class PreventiveRestController {
  public:
    static constexpr double PERSIST_GUARD_SECONDS = 600.0;
    static constexpr double API_GUARD_PERSIST_SECONDS = 900.0;
    static constexpr int NORMAL_DOCUMENT_LIMIT = 10;
    static constexpr int RECOVERY_INITIAL_DOCUMENT_LIMIT = 8;
    static constexpr int RECOVERY_RELAXED_DOCUMENT_LIMIT = 10;
    static constexpr int RECOVERY_RELAX_AFTER_SUCCESSES = 5;
    static constexpr double RECOVERY_RELAX_AFTER_SECONDS = 300.0;
    static constexpr int DEEP_ONLY_NORMAL_API_LIMIT = 10;
    static constexpr int DEEP_ONLY_418_API_LIMIT = 8;
    static constexpr double LONG_API_WAIT_DEFER_SECONDS = 10.0;
    static constexpr double MAX_PREVENTIVE_API_WAIT_SECONDS = 10.0;
    static constexpr int SHORT_BURST_API_30S_LIMIT = 6;
    static constexpr WaitRange SHORT_BURST_REST_RANGE{5.0, 7.0};
    static constexpr double SHORT_BURST_REARM_SECONDS = 15.0;
    static constexpr WaitRange BOUNDARY_JITTER_RANGE{0.1, 0.24};
    static constexpr double NO_EVENT_AGE = 1'000'000'000.0;

    // A controller reading the meter's counts (none: every slot wait returns 0) and keeping its
    // state in `state_file`.
    PreventiveRestController(NaverRequestMeter* meter, std::filesystem::path state_file);
    // The same with the state file of the engine settings.
    explicit PreventiveRestController(NaverRequestMeter* meter);

    // Resets every field, restores recent trouble and the recent document and page-API stamps
    // from the state file (a new worker honours the traffic of the one before); returns the
    // start-up note.
    std::string begin();

    // Waits until one more search document fits the document limit; returns the seconds waited.
    QCoro::Task<double> wait_for_document_slot(std::string label, int predicted = 1);
    // Honours a running cool-down, then the page-API allowance (long waits are skipped or replaced
    // by a short rest); returns the seconds waited.
    QCoro::Task<double> wait_for_page_api_slot(std::string label, int predicted = 1);

    // Records a temporary-restriction page; returns the new streak.
    int after_general_restriction(bool persist = true);
    // Records an HTTP 418 of the search API and starts the page-API cool-down.
    void after_api_418(bool persist = true);
    // Resets the streak; in guarded mode may return the relaxation line (once).
    std::optional<std::string> note_successful_operation(bool count_for_relaxation = false);
    // A completed row: a success that counts towards relaxation.
    std::optional<std::string> note_successful_row();
    // Starts or extends (never shortens) the cool-down; default API_418_COOLDOWN_SECONDS.
    double start_api_cooldown(std::optional<double> seconds = std::nullopt, bool persist = true);
    // Seconds left of the page-API cool-down (0 when none runs).
    double api_cooldown_remaining() const;
    // True while the cool-down runs; clears its end once it has passed.
    bool api_cooldown_active();
    // True while the API guard is on and the latest 418 is younger than 900 s.
    bool api_guard_active();
    // The longer of the cool-down left and the page-API allowance wait (the cool-down on a tie).
    PageApiWaitEstimate page_api_wait_estimate(int predicted = 1);
    // Defer only when shallow work is available and the expected page-API wait exceeds 10 s.
    DeepDeferAdvice should_defer_deep_for_api(int predicted, bool shallow_work_available);
    // No cool-down running, and safe mode or relaxed.
    bool stable_for_targeted_120_probe();
    // Stores the scheduler's deep-only flag; returns whether it changed.
    bool set_deep_only_mode(bool enabled);
    // The meter's rolling counts for 60, 180 and 300 s (all 0 without a meter).
    RollingCounts rolling_counts();
    // "기본 검색document 10회" and the like: the document limit and why, for log lines.
    std::string document_guard_stage() const;
    // Document stage, API guard and streak in one text, for the pre-restriction diagnostics.
    std::string guarded_status();
    // Adds rest after a restriction to its total (negative counts as 0).
    void note_restriction_wait(double seconds);
    // Adds the scheduler's wait for the rest of a cool-down, taken when only deep work was left.
    void note_api_cooldown_idle_wait(double seconds);
    // Counts a shallow search finished during a running cool-down.
    void note_api_cooldown_shallow_row();

    // Seconds since the latest restriction of either kind (1e9 when none).
    double restriction_age() const;
    // Seconds since the latest 418 (1e9 when none).
    double api_418_age() const;
    // Guarded, five rows completed and 300 s passed since the latest restriction.
    bool relaxed() const;
    // Search documents allowed per 60 s: 10, or 8 in guarded mode until relaxed.
    int document_limit() const;
    // Page-API requests allowed per 60 s: 8 while the API guard is on, else 10.
    int page_api_limit();

    // The fields, for summaries and tests.
    const PreventiveRestState& state() const { return state_; }
    // Where the state is kept across runs.
    const std::filesystem::path& state_file() const { return state_file_; }

  private:
    QCoro::Task<double> sliding_slot_wait(std::string metric, int limit, int predicted, double window,
                                          std::string label, std::string log_tag, std::string metric_label);
    void save();

    // Restores the earlier worker's recent stamps into the meter and listens for new ones.
    void restore_recent_traffic(const StoredRestrictionState& stored);

    NaverRequestMeter* meter_;
    std::filesystem::path state_file_;
    PreventiveRestState state_;
    // Lets the meter's stamp listener see that the controller is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tallyo::engine

// The run's record of the targeted 120 first-page probe: which rows qualified or were tried,
// whether the probe is off for the rest of the run, and the counts its summary prints.
#pragma once

#include <set>
#include <string>

namespace tallyo::engine {

struct TargetedProbeStats {
    int eligible = 0;
    int attempts = 0;
    int hits = 0;
    int hits_81_120 = 0;
    int normal_misses = 0;
    int dom_insufficient = 0;
    int restrictions = 0;
    int skipped_unstable = 0;
    int skipped_cap = 0;
    double render_seconds = 0.0;
};

struct TargetedProbeState {
    std::set<std::string> eligible_tasks;   // task ids that qualified at least once
    std::set<std::string> attempted_tasks;  // task ids probed or skipped for good
    bool disabled_for_run = false;
    std::string disable_reason;
    TargetedProbeStats stats;

    // Empties both sets, clears the disabled flag and reason, zeros every count.
    void reset();
    // Switches the probe off for the rest of the run (prints its line the first time).
    void disable(const std::string& reason);
    // "대상 … / 상태 …", the text both run summaries print.
    std::string summary_text(int max_attempts) const;
    std::string summary_text() const;
};

}  // namespace tallyo::engine

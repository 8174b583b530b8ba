// The extended run's work in flight — queues, deep-page checkpoints and the scheduler's counters —
// kept in a file beside the checkpoint, so that a killed or stopped run resumes where it was.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/rank_engine/records.h"
#include "engine/search/deep_search_state.h"

namespace tallyo::engine {

inline constexpr int HYBRID_RUNTIME_STATE_VERSION = 225;
inline constexpr std::size_t RECENT_SHALLOW_OUTCOMES_KEPT = 12;

// A row stopped for this run after its second restriction; it has no result, so the run that
// ends lists it, and a resumed run keeps it held rather than forgetting it.
struct HeldRow {
    std::string phase_label;  // "얕은", "깊은", ... as the end-of-run list names it
    InputRow row;

    bool operator==(const HeldRow&) const = default;
};

// What the hybrid scheduler holds between two of its steps.
struct HybridRuntimeState {
    std::deque<InputRow> shallow_queue;
    std::deque<DeepSearchState> deep_queue;
    std::deque<InputRow> retry_shallow_queue;
    std::deque<DeepSearchState> retry_deep_queue;
    std::set<std::string> completed_task_ids;
    std::map<std::string, int> restriction_attempts;  // task id -> restrictions met in this run
    std::deque<int> recent_shallow_outcomes;          // oldest first: 1 missed, 0 found
    int shallow_miss_count = 0;
    int shallow_found_count = 0;
    std::vector<HeldRow> held_rows;  // in the order they were held

    bool operator==(const HybridRuntimeState&) const = default;
};

// The task being worked on, which has already left its queue in memory: a save puts it back at
// the front of its regular queue, so a run killed during the task resumes it.
struct ActiveHybridTask {
    std::optional<InputRow> shallow_row;
    std::optional<DeepSearchState> deep_task;
};

// Beside the checkpoint: its stem + "_hybrid_v225.json".
std::filesystem::path hybrid_runtime_state_path(const std::filesystem::path& checkpoint_file);
// The location for the run's current checkpoint file.
std::filesystem::path hybrid_runtime_state_path();

// Writes the state atomically; each row at most once over all queues and the held rows, and never
// when it is completed. Errors propagate.
void save_hybrid_runtime_state_v225(const std::vector<InputRow>& rows, const HybridRuntimeState& state,
                                    const ActiveHybridTask& active = {});

// The saved state for these rows, or nullopt for a fresh start. A file from another input, row
// order or version, or one that cannot be read, is discarded (deleted) with its line. Each row
// comes back at most once (held, then deep, then shallow tasks win), and numbers out of any
// sensible range are clamped or dropped.
std::optional<HybridRuntimeState> load_hybrid_runtime_state_v225(const std::vector<InputRow>& rows);

// Deletes the file; every failure is ignored.
void clear_hybrid_runtime_state_v225();

}  // namespace tallyo::engine

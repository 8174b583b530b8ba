// The checkpoint: the results so far and the rows known complete, rewritten after every row.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

struct Checkpoint {
    std::set<std::string> completed;
    std::vector<Result> results;
};

// The checkpoint at settings().CHECKPOINT_FILE; empty when the file is missing or damaged in any
// way (a damaged checkpoint is never used in part: it is renamed to "{name}.damaged-{time}" beside
// itself, with one line saying so, so the next save cannot overwrite it). A path that is not a
// regular file is never opened. checked_items is clamped to the rank limit.
Checkpoint load_checkpoint();
Checkpoint load_checkpoint(const std::filesystem::path& path);

// A checkpoint that exists but cannot be read (no permission, held by another program, not a
// regular file): the run must stop before any work rather than overwrite it with its first save.
class CheckpointUnreadableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The run's own checkpoint (settings().CHECKPOINT_FILE): as load_checkpoint, but one that exists
// and cannot be opened throws CheckpointUnreadableError and is left exactly as it is.
Checkpoint load_run_checkpoint();

// Why the checkpoint at `path` must not be used by a run, or nullopt when it is missing or can be
// opened for reading. Touches nothing.
std::optional<std::string> checkpoint_read_refusal(const std::filesystem::path& path);

// Reads a checkpoint file strictly: throws nlohmann::json::exception, std::invalid_argument or
// std::out_of_range for a damaged file, std::runtime_error when it cannot be opened.
Checkpoint read_checkpoint_file(const std::filesystem::path& path);

// Writes the checkpoint atomically: completed sorted, results in list order.
void save_checkpoint(const std::set<std::string>& completed, const std::vector<Result>& results);
void save_checkpoint(const std::filesystem::path& path, const std::set<std::string>& completed,
                     const std::vector<Result>& results);

// One result as a checkpoint record (the eleven fields in order), and back; from_record throws on
// a record with a missing or unknown key or a value of the wrong type.
nlohmann::ordered_json result_to_record(const Result& result);
Result result_from_record(const nlohmann::json& record);

// The upper clamp of checked_items: the larger of 1 and the run's rank limit.
int checked_items_limit();
int clamp_checked_items(int checked_items);

}  // namespace tallyo::engine

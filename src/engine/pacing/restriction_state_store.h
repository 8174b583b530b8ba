// The restriction state file: the rest controller's memory of recent trouble with the portal,
// carried from one run to the next (and shared by every installed version).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tallyo::engine {

// The file's values; wall-clock seconds since 1970-01-01 UTC, 0 when there is no such event.
struct StoredRestrictionState {
    double last_restriction_epoch = 0.0;
    double last_general_restriction_epoch = 0.0;
    double last_api_418_epoch = 0.0;
    double api_cooldown_until_epoch = 0.0;
    int restrictions = 0;
    int general_restrictions = 0;
    int api_418_restrictions = 0;
    int successful_rows = 0;
    int general_restriction_streak = 0;
    // Wall-clock stamps of the recent search documents and search-API requests, oldest first, so
    // that the next worker (after a stop or a kill) honours the limits of the one before it.
    std::vector<double> recent_search_document_epochs;
    std::vector<double> recent_search_api_epochs;
};

// Stamps kept per kind: more than any limit needs within its window.
inline constexpr std::size_t RECENT_STAMPS_KEPT = 64;

// The marker every writer of the file puts under "controller".
inline constexpr const char* RESTRICTION_STATE_CONTROLLER = "v2.25_stable_recovery_merge";

// Reads the file; a missing, unreadable or non-object file reads as all defaults, and each
// missing or non-numeric value keeps its default.
StoredRestrictionState read_restriction_state(const std::filesystem::path& path);

// Writes the file atomically with its keys in their fixed order; `saved_at` is the local time text.
// Throws when the write fails.
void write_restriction_state(const std::filesystem::path& path, const StoredRestrictionState& state,
                             const std::string& saved_at);

// Deletes the file; failures are ignored.
void delete_restriction_state(const std::filesystem::path& path);

}  // namespace tallyo::engine

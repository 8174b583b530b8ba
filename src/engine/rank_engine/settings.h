// The engine's named, process-wide settings: file locations, limits and timing values.
// A run changes a few of them before it starts (the worker's command line, the speed profile);
// after that they are read-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallyo::engine {

// A range of seconds; every wait drawn from it is uniform within it.
struct WaitRange {
    double low = 0.0;
    double high = 0.0;
};

// Which search a run does: the basic top 40 ("normal"), or ranks up to the limit ("extended400").
enum class RunMode { normal, extended400 };

struct EngineSettings {
    // The per-user data folder and what lives in it (it outlives a program folder).
    std::filesystem::path USER_DATA_DIR;
    std::filesystem::path RANK_HISTORY_FILE;
    std::filesystem::path RESTRICTION_STATE_FILE;
    std::filesystem::path PROFILE_MIGRATION_NOTE_FILE;
    std::filesystem::path RANK_HISTORY_MIGRATION_MARKER;

    // The engine directory's files; a worker run replaces all but the legacy history file.
    std::filesystem::path ENGINE_DIR;
    std::filesystem::path INPUT_FILE;
    std::filesystem::path RESULT_FILE;
    std::filesystem::path LATEST_RESULT_POINTER;
    std::filesystem::path CHECKPOINT_FILE;
    std::filesystem::path STOP_REQUEST_FILE;
    std::filesystem::path DEBUG_DIR;
    std::filesystem::path PROFILE_DIR;
    std::filesystem::path LEGACY_LOCAL_RANK_HISTORY_FILE;

    // Run mode and limits.
    RunMode RUN_MODE = RunMode::normal;
    int EXTENDED_MAX_RANK = 400;
    std::string EXTENDED_SPEED_PROFILE = "normal";

    // Page sizes.
    int PAGE_SIZE = 40;
    int WIDE_PAGE_FALLBACK_SIZE = 80;
    int WIDE_PAGE_PROBE_SIZE = 120;

    // Targeted 120 first-page probe.
    bool TARGETED_120_PROBE_ENABLED = true;
    int TARGETED_120_PROBE_MAX_ATTEMPTS = 5;
    int TARGETED_120_PROBE_MIN_PREVIOUS_RANK = 81;
    int TARGETED_120_PROBE_MAX_PREVIOUS_RANK = 120;

    // Basic search and the basic loop.
    WaitRange KEYWORD_WAIT_RANGE{0.01, 0.05};
    double MAX_SEARCH_SECONDS = 35.0;
    int MAX_SCROLLS = 22;
    WaitRange DYNAMIC_SCROLL_POLL_RANGE{0.18, 0.38};
    double DYNAMIC_SCROLL_MAX_WAIT_SECONDS = 0.5;

    // Extended page reading.
    double EXTENDED_PAGE_READY_SECONDS = 4.0;
    double EXTENDED_MIN_PAGE_SETTLE_SECONDS = 0.075;
    WaitRange EXTENDED_SCROLL_WAIT_RANGE{0.03, 0.055};
    double EXTENDED_FINAL_WAIT_SECONDS = 0.045;

    // Pacing, rests and retries.
    WaitRange ROW_WAIT_RANGE{5.0, 7.0};
    WaitRange DEEP_ROW_WAIT_RANGE{12.0, 18.0};
    double RESTRICTION_REST_SECONDS = 120.0;
    double API_418_COOLDOWN_SECONDS = 120.0;
    int MAX_RESTRICTION_RETRIES = 5;
    WaitRange FALLBACK_40_PREWAIT_RANGE{3.0, 5.0};
    WaitRange PARTIAL_40_PREWAIT_RANGE{0.8, 1.3};

    // Browser resources.
    bool RESOURCE_BLOCKING_ENABLED = false;

    // Rank history.
    int RANK_HISTORY_MAX_AGE_DAYS = 30;
    int HISTORY_HINT_MISS_LOG_LIMIT = 6;

    // Read from the environment once at start-up (see the README's settings table).
    std::string SEARCH_ORIGIN = "https://search.shopping.naver.com";    // PELK_SEARCH_ORIGIN
    std::vector<std::string> PORTAL_DOMAINS{"naver.com", "naver.net"};  // PELK_PORTAL_DOMAINS
    std::string CHROME_EXECUTABLE;                                      // PELK_CHROME; empty: look on PATH
    std::vector<std::string> CHROME_EXTRA_ARGS;  // PELK_CHROME_ARGS, split like a shell splits words
    std::string CHROME_EXTRA_ARGS_ERROR;         // why PELK_CHROME_ARGS could not be split; empty: it could
    int DEBUG_PORT = 9222;                       // PELK_DEBUG_PORT
    bool GUI_MODE = false;                       // RANK_GUI_MODE == "1"
};

// The process-wide settings.
EngineSettings& settings();

// `text` split into words as a POSIX shell splits them, without expanding anything: blanks
// separate words, '…' keeps everything literally, "…" keeps everything but \" \\ \$ \` (and a
// backslash before a line break, which goes), a backslash outside quotes keeps the next character.
// The words, or why the text cannot be split (an unclosed quote, a backslash at the end).
std::variant<std::vector<std::string>, std::string> split_shell_words(std::string_view text);

// Resets every setting to its default, with the engine-directory files in `engine_dir`, the
// per-user data folder from the environment, and the PELK_* and RANK_GUI_MODE variables read.
void initialize_settings(const std::filesystem::path& engine_dir);

// The per-user data folder: LOCALAPPDATA\PELK_Tallyo when LOCALAPPDATA is set and not blank,
// else ".pelk_tallyo" in the home folder.
std::filesystem::path user_data_dir_from_environment();

// Sets the profile-dependent timing values: "fast", "slow", anything else (or empty) "normal";
// the name is trimmed and lower-cased first.
void apply_extended_speed_profile(std::string_view profile);

}  // namespace tallyo::engine

// Where the desktop client keeps its state, and how it reads and writes its JSON files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tallyo::client {

// The application data folder: LOCALAPPDATA/PELK_Tallyo/sales when LOCALAPPDATA is set and not
// blank, else .local/share/PELK_Tallyo/sales under the home folder. Not created.
std::filesystem::path default_app_data_dir();
// The user-visible folder: the system's documents folder plus "탈리오". Not created.
std::filesystem::path default_documents_dir();

// The application data folder, created with its parents.
std::filesystem::path app_data_dir();
// The documents folder, created with its parents.
std::filesystem::path documents_dir();

// The parsed JSON file, or `fallback` when it is missing, unreadable or not valid JSON.
nlohmann::ordered_json read_json(const std::filesystem::path& path, const nlohmann::ordered_json& fallback);

// Moves a client file that cannot be used out of the way, to "{name}.damaged-{time}" beside it, and
// writes one line naming both and `reason` to the standard error. Gives the new name (empty when
// the file could not be moved; the line then says so). Never throws.
std::filesystem::path set_aside_damaged(const std::filesystem::path& path, const std::string& reason);

// Writes `value` (two-space indentation, non-ASCII as is) so that `path` holds either its old or
// the complete new content: a unique temporary file in the same folder, forced to disk, then one
// rename over the target. Throws std::runtime_error naming the file when any step fails.
void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The same, calling `before_replace` with the temporary file once it is on disk and before the
// rename; tests stop a write there.
void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       const std::function<void(const std::filesystem::path&)>& before_replace);

// The client's single access point for its settings, the active-run record and the runtime folder.
class ClientStorage {
  public:
    // The real locations of this user.
    ClientStorage();
    // Other locations (tests); the shared profile lies beside `app_data_dir` as it does in real use.
    ClientStorage(std::filesystem::path app_data_dir, std::filesystem::path documents_dir);

    // The application data folder.
    const std::filesystem::path& root() const { return root_; }
    // The application data folder, created when missing.
    std::filesystem::path app_data_dir() const;
    // The documents folder, created when missing.
    std::filesystem::path documents_dir() const;
    // One folder per run lives here; created by the constructor.
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
    // The Chrome profile every run shares: chrome_profile in the parent of the application data folder.
    std::filesystem::path shared_profile_dir() const { return root_.parent_path() / "chrome_profile"; }
    // settings.json: the user's last choices.
    std::filesystem::path settings_path() const { return root_ / "settings.json"; }
    // active_run.json: the run-state map of the current run.
    std::filesystem::path active_run_path() const { return root_ / "active_run.json"; }

    // The settings object; empty when the file is missing, damaged or not a JSON object.
    nlohmann::ordered_json settings() const;
    // Overwrites the keys of `changes` (an object) in the stored settings, keeps every other key,
    // writes the whole object atomically and returns it.
    nlohmann::ordered_json update_settings(const nlohmann::ordered_json& changes) const;
    // Writes the run-state map as active_run.json, atomically.
    void save_active_run(const nlohmann::ordered_json& run_state) const;
    // Deletes active_run.json; no error when it is missing.
    void clear_active_run() const;

  private:
    std::filesystem::path root_;
    std::filesystem::path documents_;
};

}  // namespace tallyo::client

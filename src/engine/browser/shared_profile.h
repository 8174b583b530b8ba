// The shared Chrome profile: one user-data folder kept across runs and program versions, so the
// portal's cookies and the trust of a solved security check survive an update. On first use it
// inherits the newest profile an earlier program folder left behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallyo::engine {

// True when `folder` holds data of a used profile: "Local State", Default/Network/Cookies,
// Default/Cookies or Default/Preferences.
bool profile_has_user_data(const std::filesystem::path& folder);

// The newest modification time among the folder itself and its marker files; the clock's
// minimum when none of them can be read.
std::filesystem::file_time_type profile_freshness(const std::filesystem::path& folder);

// True for names never carried over from an old profile (locks, caches, crash reports); the
// names are matched at every depth, "*" standing for any run of characters.
bool is_excluded_profile_name(std::string_view name);

// The comparison key of a path: its resolved form (the given one when it cannot be resolved),
// lower-cased, so one folder reached by two spellings has one key.
std::string profile_path_key(const std::filesystem::path& path);

// The old profiles with user data found around `engine_dir` (its own "chrome_profile", then the
// "PELK_tallyo*" folders of its parent and grandparent, one archive level deep), newest first.
// `shared_profile` itself is never among them, under whatever spelling.
std::vector<std::filesystem::path> gather_old_profile_candidates(const std::filesystem::path& engine_dir,
                                                                 const std::filesystem::path& shared_profile);

// Copies the tree of `source` into `target`, merging and overwriting, leaving out the excluded
// names. Throws std::filesystem::filesystem_error; a partial copy stays.
void copy_profile_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes PROFILE_DIR ready (creating it, or inheriting the newest old profile once) and gives a
// one-line note for the log. Never throws.
std::string prepare_shared_profile();

}  // namespace tallyo::engine

/*
 * Makes one profile folder usable and, while it holds no user data, fills it from the freshest old
 * profile found nearby. prepare_shared_profile drives the work: it creates the folder, tests it
 * for marker files, gathers candidates, copies the first and writes down source and target. The
 * marker files decide whether the shared folder is already in use, which old folders qualify, and
 * whether the copy brought over anything useful. A shared folder with a marker ends the work
 * early, so its data is not overwritten by an older profile.
 */
#include "engine/browser/shared_profile.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <QDateTime>
#include <QString>

#include "engine/browser/chrome_launcher.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace fs = std::filesystem;
namespace {

// Each pattern is held against a single file or folder name, not a path, and an excluded folder is
// left out with everything below it. The Singleton entries tie a profile to a running Chrome, so a
// copy must not carry them.
constexpr std::array<const char*, 13> EXCLUDED_NAMES{
    "SingletonLock", "SingletonCookie", "SingletonSocket", "*.lock",      "*.tmp",
    "Cache",         "Code Cache",      "GPUCache",        "ShaderCache", "GrShaderCache",
    "DawnCache",     "Crashpad",        "BrowserMetrics",
};

constexpr std::string_view OLD_PROGRAM_PREFIX = "PELK_tallyo";

// Cookies is listed twice because newer Chrome keeps it under Network and older Chrome directly in
// Default.
std::array<fs::path, 4> marker_files(const fs::path& folder) {
    return {folder / "Local State", folder / "Default" / "Network" / "Cookies",
            folder / "Default" / "Cookies", folder / "Default" / "Preferences"};
}

// Only the ASCII letters A to Z are folded, so the bytes of multi-byte UTF-8 characters stay as
// they are.
char fold(char c, bool ignore_case) {
    return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view name, bool ignore_case) {
    // star is the last "*" seen and resume the place in the name up to which it has matched. On a
    // mismatch that star takes one more character and the rest of the pattern is tried again. With
    // "*.tmp" and "a.b.tmp" the first dot leads to "b" against "t", so the star grows until it
    // covers "a.b" and ".tmp" fits.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && fold(pattern[p], ignore_case) == fold(name[n], ignore_case)) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, and remaining stars may match nothing: "PELK_tallyo*" accepts plain
    // "PELK_tallyo".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// File names compare without regard to case where the file system does so.
constexpr bool NAMES_IGNORE_CASE =
#ifdef _WIN32
    true;
#else
    false;
#endif

// Ignores case on every platform, unlike the excluded names, which follow NAMES_IGNORE_CASE.
bool starts_with_old_program_prefix(const fs::path& folder) {
    const std::string name = path_text(folder.filename());
    return name.size() >= OLD_PROGRAM_PREFIX.size() &&
           glob_match(std::string(OLD_PROGRAM_PREFIX) + "*", name, /*ignore_case=*/true);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The sub-folders of `root` named like an old program folder, in name order so that the
// gathering order does not depend on the file system.
std::vector<fs::path> old_program_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code error;
    // increment(error) is used because ++ would throw. An error ends the loop and keeps the
    // folders found so far; a root that cannot be opened gives an empty list.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (starts_with_old_program_prefix(it->path()) && is_folder(it->path())) {
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Without a trailing separator, so that parent_path() really climbs.
fs::path normalized_folder(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    if (error) {
        result = fs::absolute(path, error).lexically_normal();
    }
    // For "/data/app/" parent_path() gives "/data/app", which only removes the separator, so that
    // step is taken here once. A bare root such as "/" has no relative part and is left alone.
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

std::string error_kind(const std::exception& error) {
    // For file system errors this gives the bare reason, while what() may also carry the full
    // paths into the log line.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code().message();
    }
    return error.what();
}

std::string local_time_stamp() {
    // Scaled to milliseconds before the cast, so the fraction of a second is not cut off first.
    const auto msecs = static_cast<qint64>(engine_clock().wall_time() * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(msecs).toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

void write_migration_note(const fs::path& source, const fs::path& target) {
    const fs::path& note = settings().PROFILE_MIGRATION_NOTE_FILE;
    if (note.has_parent_path()) {
        fs::create_directories(note.parent_path());
    }
    std::ofstream file(note, std::ios::binary | std::ios::trunc);
    file << local_time_stamp() << '\n'
         << "source=" << path_text(source) << '\n'
         << "target=" << path_text(target) << '\n';
    // Buffered text may reach the disk only on closing, so the stream is tested afterwards; a full
    // disk would go unnoticed before that. A file that could not be opened fails the same test.
    file.close();
    if (!file) {
        throw fs::filesystem_error("migration note", note, std::make_error_code(std::errc::io_error));
    }
}

}  // namespace

bool profile_has_user_data(const fs::path& folder) {
    for (const fs::path& marker : marker_files(folder)) {
        // A marker that cannot be examined counts as absent.
        std::error_code error;
        if (fs::exists(marker, error)) {
            return true;
        }
    }
    return false;
}

fs::file_time_type profile_freshness(const fs::path& folder) {
    // The minimum lets the first readable time win, and probes that are missing or unreadable are
    // passed over.
    fs::file_time_type newest = fs::file_time_type::min();
    std::vector<fs::path> probes{folder};
    for (const fs::path& marker : marker_files(folder)) {
        probes.push_back(marker);
    }
    for (const fs::path& probe : probes) {
        std::error_code error;
        const fs::file_time_type modified = fs::last_write_time(probe, error);
        if (!error && modified > newest) {
            newest = modified;
        }
    }
    return newest;
}

bool is_excluded_profile_name(std::string_view name) {
    return std::any_of(EXCLUDED_NAMES.begin(), EXCLUDED_NAMES.end(),
                       [name](const char* pattern) { return glob_match(pattern, name, NAMES_IGNORE_CASE); });
}

std::string profile_path_key(const fs::path& path) {
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder
    // not yet created gets a key as well.
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error) {
        resolved = path;
    }
    std::string text = path_text(resolved.make_preferred());
    // "/data/app/" and "/data/app" get one key, while a lone "/" keeps its only character.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) {
        text.pop_back();
    }
    // QString also lowers letters outside ASCII. The result serves for comparison only and must
    // not be used to open a folder, since its case may differ from the real name.
    return QString::fromStdString(text).toLower().toStdString();
}

std::vector<fs::path> gather_old_profile_candidates(const fs::path& engine_dir,
                                                    const fs::path& shared_profile) {
    std::vector<fs::path> candidates;
    std::set<std::string> seen;
    const std::string shared_key = profile_path_key(shared_profile);
    const auto offer = [&](const fs::path& folder) {
        const std::string key = profile_path_key(folder);
        // The key is recorded before the folder is examined, so a folder reached by several routes
        // is judged once and keeps its first place in the order.
        if (key == shared_key || !seen.insert(key).second) {
            return;
        }
        if (is_folder(folder) && profile_has_user_data(folder)) {
            candidates.push_back(folder);
        }
    };

    offer(engine_dir / "chrome_profile");

    std::vector<fs::path> roots;
    std::set<std::string> root_keys;
    const fs::path engine = normalized_folder(engine_dir);
    // For /opt/PELK_tallyo_2/engine these are /opt/PELK_tallyo_2 and /opt. Near the top of the
    // file system both can be the same folder, and root_keys drops the repeat.
    for (const fs::path& root : {engine.parent_path(), engine.parent_path().parent_path()}) {
        if (!root.empty() && is_folder(root) && root_keys.insert(profile_path_key(root)).second) {
            roots.push_back(root);
        }
    }
    for (const fs::path& root : roots) {
        for (const fs::path& program : old_program_folders(root)) {
            offer(program / "chrome_profile");
            // An archive unpacked into a folder of its own name: one level deeper, no more.
            for (const fs::path& unpacked : old_program_folders(program)) {
                offer(unpacked / "chrome_profile");
            }
        }
    }

    // The times are read once before sorting, so the comparison works on fixed values even if a
    // profile changes meanwhile.
    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    for (const fs::path& candidate : candidates) {
        dated.emplace_back(profile_freshness(candidate), candidate);
    }
    // A stable sort keeps the order of discovery for equal times, so the engine folder's own
    // profile wins a tie.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> ordered;
    for (auto& [freshness, candidate] : dated) {
        ordered.push_back(std::move(candidate));
    }
    return ordered;
}

void copy_profile_tree(const fs::path& source, const fs::path& target) {
    // An existing folder is no error here, which is what lets a copy merge into the shared profile
    // already created.
    fs::create_directories(target);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        const fs::path name = entry.path().filename();
        if (is_excluded_profile_name(path_text(name))) {
            continue;
        }
        const fs::path destination = target / name;
        // symlink_status describes the entry itself; status() would follow a link and report its
        // target, and the link branch would never be taken.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            // Kept as a link: following it could pull in data from outside the profile.
            if (fs::is_symlink(fs::symlink_status(destination)) || fs::is_regular_file(destination)) {
                // copy_symlink fails if the destination exists, so a link or file there is removed
                // first. A real folder is not removed, and the copy then throws.
                fs::remove(destination);
            }
            fs::copy_symlink(entry.path(), destination);
        } else if (fs::is_directory(status)) {
            copy_profile_tree(entry.path(), destination);
        } else if (fs::is_regular_file(status)) {
            // Sockets, pipes and other special files match none of the branches and are left out.
            fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing);
        }
    }
}

std::string prepare_shared_profile() {
    const fs::path shared = settings().PROFILE_DIR;
    const std::string shown = path_text(shared);
    std::error_code created;
    fs::create_directories(shared, created);
    if (created) {
        return fmt::format("공용 Chrome 프로필 생성 실패 ({})", created.message());
    }
    if (profile_has_user_data(shared)) {
        return fmt::format("공용 Chrome 프로필 사용: {}", shown);
    }
    const std::vector<fs::path> candidates = gather_old_profile_candidates(settings().ENGINE_DIR, shared);
    if (candidates.empty()) {
        return fmt::format("공용 Chrome 프로필 새로 생성: {} (최초 1회 보안 확인 가능)", shown);
    }
    const fs::path& source = candidates.front();
    try {
        copy_profile_tree(source, shared);
        // Written after the copy, since an exception there skips this line: the note never names a
        // source whose copy broke off.
        write_migration_note(source, shared);
        // Finishing without an exception is not enough; a marker file has to be present in the
        // target before success is reported.
        if (profile_has_user_data(shared)) {
            // The profile folder is always "chrome_profile"; the program folder around it says which one.
            return fmt::format("이전 버전 Chrome 프로필 승계 완료: {} → 공용 프로필",
                               path_text(source.parent_path().filename()));
        }
        return fmt::format("이전 프로필 복사 후 핵심 데이터 미확인 → 공용 프로필 새로 사용: {}", shown);
    } catch (const std::exception& error) {
        return fmt::format("이전 Chrome 프로필 승계 실패 → 공용 프로필 새로 사용 ({})", error_kind(error));
    }
}

}  // namespace tallyo::engine

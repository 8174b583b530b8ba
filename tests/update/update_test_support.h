// Small tools of the update tests: zip archives made on the spot, folder snapshots, scratch folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

namespace tallyo::test {

// One member of a zip written by write_zip.
struct ZipMember {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> unix_mode =
        std::nullopt;  // full st_mode, e.g. 0100755 or 0120777 for a link
};

// Writes a zip archive with exactly these members (libzip refuses two members of one exact name;
// the duplicate fixture under tests/fixtures/update covers that).
void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipMember>& members);

// Zips the folder `root` with its modes; member names relative to root's parent when
// `include_root`, else relative to root.
void zip_folder(const std::filesystem::path& root, const std::filesystem::path& zip_path, bool include_root);

// Every file and folder under `root`: relative path -> content ("<dir>" for folders) plus mode.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& root);

QByteArray read_bytes(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points the temporary folder of this process (TMPDIR) at `folder` while alive.
class TempFolderOverride {
  public:
    explicit TempFolderOverride(const std::filesystem::path& folder);
    ~TempFolderOverride();

  private:
    QByteArray previous_;
    bool had_previous_;
};

// Where the window puts a verified package: `name` in a fresh private folder under `temp`.
std::filesystem::path private_package_path(const std::filesystem::path& temp, const std::string& name);
// Records the package's SHA-256 beside it, as the window does once it verified the download.
void record_digest(const std::filesystem::path& package);
// The id of a process that has ended.
long ended_process_id();

// The names in `folder` that begin with `prefix`.
std::vector<std::string> names_starting_with(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace tallyo::test

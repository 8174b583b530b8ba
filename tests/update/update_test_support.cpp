/*
 * Builds the files and folders the update tests need and reads results back in a form that
 * compares easily. zip_folder turns a directory tree into ZipMember records and passes them to
 * write_zip, which does the libzip work; snapshot walks a tree in a similar way but yields a
 * sorted map, so two states can be compared with ==. File content passes through read_bytes and
 * write_text in binary mode, so no bytes are translated. ScratchDir and TempFolderOverride undo
 * their effect in their destructors, and since TMPDIR belongs to the whole process, overlapping
 * overrides must end in reverse order of creation.
 */
#include "update/update_test_support.h"

#include <QProcess>

#include "platform/platform.h"
#include "update/update_manager.h"

#include <zip.h>

#include <fstream>
#include <list>
#include <sstream>
#include <stdexcept>

#include <QUuid>
#include <QtGlobal>

namespace tallyo::test {
namespace fs = std::filesystem;

void write_zip(const fs::path& zip_path, const std::vector<ZipMember>& members) {
    int error = 0;
    zip_t* archive = zip_open(zip_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + zip_path.string());
    }
    // A list keeps every string at a fixed address; a growing vector could move short ones and
    // leave earlier sources with dangling pointers.
    std::list<std::string> contents;  // libzip reads the buffers at zip_close
    for (const ZipMember& member : members) {
        contents.push_back(member.content);
        zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        // Only an empty member whose name ends in a slash becomes a folder entry: "app/" is passed
        // as "app", and libzip appends the slash again.
        const bool is_dir = !member.name.empty() && member.name.back() == '/';
        const zip_int64_t index =
            is_dir && member.content.empty()
                ? zip_dir_add(archive, member.name.substr(0, member.name.size() - 1).c_str(),
                              ZIP_FL_ENC_UTF_8)
                : zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // zip_dir_add takes no source, so the one made above still belongs to this function; a
        // successful zip_file_add takes ownership.
        if (is_dir && member.content.empty()) {
            zip_source_free(source);
        }
        if (index < 0) {
            // The message is copied first because zip_discard frees the archive that owns the
            // text.
            const std::string message = zip_strerror(archive);
            zip_discard(archive);
            throw std::runtime_error("cannot add \"" + member.name + "\": " + message);
        }
        // Unix modes sit in the upper 16 bits of the attributes: 0100755 becomes 0x81ED0000.
        if (member.unix_mode) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *member.unix_mode << 16);
        }
    }
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + zip_path.string() + ": " + message);
    }
}

void zip_folder(const fs::path& root, const fs::path& zip_path, bool include_root) {
    std::vector<ZipMember> members;
    const fs::path base = include_root ? root.parent_path() : root;
    if (include_root) {
        // The iterator below never yields root itself, so its entry is added by hand, with a fixed
        // mode of 0755.
        members.push_back({root.filename().string() + "/", "", 040755});
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(base).generic_string();
        // status() follows links, so a link to a file is stored as a regular file with its
        // target's bytes.
        const auto mode = static_cast<std::uint32_t>(entry.status().permissions() & fs::perms::mask);
        if (entry.is_directory()) {
            members.push_back({name + "/", "", 040000 | mode});
        } else {
            members.push_back({name, read_bytes(entry.path()).toStdString(), 0100000 | mode});
        }
    }
    write_zip(zip_path, members);
}

// A missing root gives an empty map, just as an empty folder does. A file with mode 0644 holding
// "hi" is recorded as "644 hi".
Snapshot snapshot(const fs::path& root) {
    Snapshot result;
    if (!fs::exists(root)) {
        return result;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        const auto mode = static_cast<unsigned>(entry.symlink_status().permissions() & fs::perms::mask);
        std::ostringstream value;
        value << std::oct << mode << ' ';
        if (entry.is_directory()) {
            value << "<dir>";
        } else {
            value << read_bytes(entry.path()).toStdString();
        }
        result[name] = value.str();
    }
    return result;
}

// A file that cannot be opened yields an empty array, the same as an empty file.
QByteArray read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return QByteArray::fromStdString(content.str());
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Creates the folder but not the file; the caller writes to the returned path.
fs::path private_package_path(const fs::path& temp, const std::string& name) {
    fs::create_directories(temp);
    return platform::create_private_folder(temp, update::kDownloadFolderPrefix) / name;
}

void record_digest(const fs::path& package) {
    write_text(update::package_digest_path(package), update::file_sha256(package));
}

long ended_process_id() {
    QProcess process;
    process.start("sleep", {"0.05"});
    process.waitForStarted();
    // The id must be read before the wait below, because QProcess reports 0 once the process has
    // finished.
    const long id = static_cast<long>(process.processId());
    process.waitForFinished();
    return id;
}

ScratchDir::ScratchDir() {
    path_ = fs::temp_directory_path() /
            ("tallyo_update_test_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Both members are read before TMPDIR is replaced. The flag is needed because qgetenv returns an
// empty array for an unset variable as well as for an empty one.
TempFolderOverride::TempFolderOverride(const fs::path& folder)
    : previous_(qgetenv("TMPDIR")), had_previous_(qEnvironmentVariableIsSet("TMPDIR")) {
    fs::create_directories(folder);
    qputenv("TMPDIR", QByteArray::fromStdString(folder.string()));
}

TempFolderOverride::~TempFolderOverride() {
    if (had_previous_) {
        qputenv("TMPDIR", previous_);
    } else {
        qunsetenv("TMPDIR");
    }
}

// An unreadable or missing folder gives an empty list; the order of the names is unspecified.
std::vector<std::string> names_starting_with(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace tallyo::test

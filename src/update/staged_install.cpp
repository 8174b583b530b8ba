#include "update/staged_install.h"

#include <cstdio>
#include <set>

#include <QFile>
#include <QSaveFile>
#include <QUuid>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "update/paths.h"
#include "update/update_manager.h"

namespace tallyo::update {
namespace fs = std::filesystem;
namespace {

struct PlannedFile {
    fs::path source;
    fs::path target;
    fs::path incoming;  // the new file beside its target, before the swap
    fs::path previous;  // where the old file waits until every swap succeeded
    bool had_previous = false;
    bool swapped_out = false;  // the old file moved to `previous`
    bool swapped_in = false;   // the new file moved to `target`
};

// Everything written so far, so that a failure can take it back.
class Transaction {
  public:
    std::vector<PlannedFile> files;
    std::vector<fs::path> created_dirs;

    // False when an old file could not be put back: the journal must then stay for a later try.
    bool roll_back() noexcept {
        bool whole = true;
        std::error_code ignored;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            std::error_code failed;
            if (it->swapped_in) {
                fs::remove(it->target, failed);
                whole = whole && !failed;
            }
            if (it->swapped_out) {
                fs::rename(it->previous, it->target, failed);
                whole = whole && !failed;
                platform::sync_path_to_disk(it->target.parent_path());
            }
            fs::remove(it->incoming, ignored);
        }
        for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
            fs::remove(*it, ignored);  // only removes a folder that is empty again
        }
        return whole;
    }
};

// True when no folder between `root` (itself included) and `path` is a link: a link there would
// send the installation, or a recovery, outside the installation folder.
bool link_free(const fs::path& root, const fs::path& path) {
    std::error_code failed;
    if (fs::is_symlink(fs::symlink_status(root, failed))) {
        return false;
    }
    fs::path walked = root;
    for (const fs::path& part : path.lexically_relative(root)) {
        walked /= part;
        const fs::file_status status = fs::symlink_status(walked, failed);
        if (fs::is_symlink(status)) {
            return false;
        }
        if (!fs::exists(status)) {
            return true;  // nothing below a missing name can be a link yet
        }
    }
    return true;
}

void require_link_free(const fs::path& root, const fs::path& path) {
    if (!link_free(root, path)) {
        throw UpdateError("\"" + to_utf8(path) + "\" lies behind a symbolic link in the installation folder");
    }
}

// Folders below `root` only; `root` itself is created by the caller.
void create_dir(const fs::path& root, const fs::path& dir, Transaction& transaction) {
    const fs::file_status status = fs::symlink_status(dir);
    if (fs::is_directory(status)) {
        return;
    }
    if (fs::exists(status)) {
        throw UpdateError("\"" + to_utf8(dir) + "\" is in the way of a folder of the update");
    }
    if (dir != root && dir.has_parent_path() && dir.parent_path() != dir) {
        create_dir(root, dir.parent_path(), transaction);
    }
    fs::create_directory(dir);
    transaction.created_dirs.push_back(dir);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    // The name is new (a fresh token), so nothing planted is written through.
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
    fs::permissions(to, fs::symlink_status(from).permissions(), fs::perm_options::replace);
    if (!platform::sync_path_to_disk(to)) {
        throw UpdateError("\"" + to_utf8(to) + "\" cannot be forced to disk");
    }
}

fs::path journal_path(const fs::path& install_dir) {
    return install_dir / kInstallJournal;
}

std::string relative_text(const fs::path& path, const fs::path& install_dir) {
    return to_utf8(path.lexically_relative(install_dir));
}

// Written before the first file of the installation is touched and removed once every swap
// succeeded or was taken back: while it exists, the folder may be half updated.
void write_journal(const Transaction& transaction, const fs::path& install_dir) {
    nlohmann::ordered_json journal;
    // Whoever finds the journal while this process still runs leaves the installation to it.
    journal["process_id"] = platform::current_process_id();
    journal["files"] = nlohmann::ordered_json::array();
    for (const PlannedFile& file : transaction.files) {
        journal["files"].push_back({{"target", relative_text(file.target, install_dir)},
                                    {"incoming", relative_text(file.incoming, install_dir)},
                                    {"previous", relative_text(file.previous, install_dir)},
                                    {"had_previous", file.had_previous}});
    }
    journal["created_dirs"] = nlohmann::ordered_json::array();
    for (const fs::path& dir : transaction.created_dirs) {
        journal["created_dirs"].push_back(relative_text(dir, install_dir));
    }
    QSaveFile out(to_qstring(journal_path(install_dir)));
    const QByteArray text = QByteArray::fromStdString(journal.dump(2));
    // QSaveFile forces the data to disk before its rename.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        throw UpdateError("the installation journal cannot be written: " + out.errorString().toStdString());
    }
}

}  // namespace

bool recover_interrupted_install(const fs::path& install_dir) {
    const fs::path journal_file = journal_path(install_dir);
    std::error_code missing;
    if (!fs::is_regular_file(fs::symlink_status(journal_file, missing))) {
        return false;
    }
    if (!link_free(install_dir, journal_file)) {
        throw UpdateError("the installation folder \"" + to_utf8(install_dir) + "\" is a symbolic link");
    }
    QFile in(to_qstring(journal_file));
    const QByteArray text = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    const nlohmann::json journal = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (journal.is_object() && journal.contains("process_id") && journal["process_id"].is_number_integer()) {
        const long owner = journal["process_id"].get<long>();
        if (owner != platform::current_process_id() &&
            !platform::wait_for_process_exit(owner, std::chrono::milliseconds(0),
                                             std::chrono::milliseconds(1))) {
            throw UpdateError("an update of \"" + to_utf8(install_dir) + "\" is being installed by process " +
                              std::to_string(owner) + " right now; it is left to finish");
        }
    }
    std::error_code ignored;
    const auto inside = [&install_dir](const nlohmann::json& value) -> std::optional<fs::path> {
        // Only names below the folder and behind no link: a damaged journal must not send us
        // anywhere else.
        if (!value.is_string()) {
            return std::nullopt;
        }
        const fs::path relative =
            to_path(QString::fromStdString(value.get<std::string>())).lexically_normal();
        if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
            *relative.begin() == ".." || relative == ".") {
            return std::nullopt;
        }
        const fs::path path = install_dir / relative;
        if (!link_free(install_dir, path)) {
            return std::nullopt;
        }
        return path;
    };
    bool whole = true;
    const auto step = [&whole](const std::error_code& failed) { whole = whole && !failed; };
    if (journal.is_object() && journal.contains("files") && journal["files"].is_array()) {
        const nlohmann::json& files = journal["files"];
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (!it->is_object()) {
                continue;
            }
            const auto target = inside(it->value("target", nlohmann::json()));
            const auto incoming = inside(it->value("incoming", nlohmann::json()));
            const auto previous = inside(it->value("previous", nlohmann::json()));
            if (!target || !incoming || !previous) {
                continue;
            }
            std::error_code failed;
            const auto had_previous = it->find("had_previous");
            if (had_previous != it->end() && had_previous->is_boolean() && had_previous->get<bool>()) {
                if (fs::is_regular_file(fs::symlink_status(*previous, ignored))) {
                    fs::remove(*target, failed);
                    step(failed);
                    fs::rename(*previous, *target, failed);
                    step(failed);
                }
            } else if (!fs::exists(fs::symlink_status(*incoming, ignored)) &&
                       fs::is_regular_file(fs::symlink_status(*target, ignored))) {
                fs::remove(*target, failed);  // swapped in: a file the old release did not have
                step(failed);
            }
            fs::remove(*incoming, ignored);
            platform::sync_path_to_disk(target->parent_path());
        }
        if (journal.contains("created_dirs") && journal["created_dirs"].is_array()) {
            const nlohmann::json& dirs = journal["created_dirs"];
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                if (const auto dir = inside(*it);
                    dir && fs::is_directory(fs::symlink_status(*dir, ignored))) {
                    fs::remove(*dir, ignored);  // only when empty again
                }
            }
        }
    }
    if (!whole) {
        throw UpdateError("an interrupted update could not be taken back completely; the journal \"" +
                          to_utf8(journal_file) + "\" is kept so that the next start tries again");
    }
    fs::remove(journal_file, ignored);
    platform::sync_path_to_disk(install_dir);
    return true;
}

void recover_installation_at_startup() {
    fs::path install_dir;
    try {
        install_dir = platform::executable_path().parent_path();
        if (recover_interrupted_install(install_dir)) {
            std::fprintf(
                stderr, "Tallyo: an interrupted update of \"%s\" was taken back; the previous version runs\n",
                to_utf8(install_dir).c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tallyo: %s\n", error.what());
    }
    std::fflush(stderr);
}

void install_tree(const fs::path& source, const fs::path& install_dir,
                  const std::function<void(const fs::path&)>& before_replace) {
    // One token per installation names its temporary files, so no file of the old tree is reused.
    const std::string token = QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
    Transaction transaction;
    try {
        if (!fs::is_directory(fs::symlink_status(install_dir))) {
            if (fs::exists(fs::symlink_status(install_dir))) {
                throw UpdateError("\"" + to_utf8(install_dir) + "\" is not a folder");
            }
            fs::create_directories(install_dir);
            transaction.created_dirs.push_back(install_dir);
        }
        if (fs::exists(fs::symlink_status(journal_path(install_dir)))) {
            // A journal that recovery left (or a link under its name): never written through.
            throw UpdateError("\"" + to_utf8(journal_path(install_dir)) +
                              "\" is in the way of the installation journal");
        }
        std::vector<fs::path> dirs;
        for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::path relative = it->path().lexically_relative(source);
            const fs::file_status status = it->symlink_status();
            if (fs::is_directory(status)) {
                dirs.push_back(install_dir / relative);
            } else if (fs::is_regular_file(status)) {
                PlannedFile file;
                file.source = it->path();
                file.target = install_dir / relative;
                file.incoming = file.target;
                file.incoming += ".pelk_new_" + token;
                file.previous = file.target;
                file.previous += ".pelk_old_" + token;
                transaction.files.push_back(std::move(file));
            } else {
                throw UpdateError("\"" + to_utf8(it->path()) + "\" is neither a file nor a folder");
            }
        }
        for (PlannedFile& file : transaction.files) {
            require_link_free(install_dir, file.target);
            const fs::file_status existing = fs::symlink_status(file.target);
            if (fs::exists(existing) && !fs::is_regular_file(existing)) {
                throw UpdateError("\"" + to_utf8(file.target) + "\" is in the way of a file of the update");
            }
            file.had_previous = fs::exists(existing);
        }
        for (const fs::path& dir : dirs) {
            require_link_free(install_dir, dir);
            create_dir(install_dir, dir, transaction);
        }
        for (PlannedFile& file : transaction.files) {
            create_dir(install_dir, file.target.parent_path(), transaction);
        }
        // A crash from here on is taken back by the next run of the helper.
        write_journal(transaction, install_dir);
        // Every new file is written in full before the first old one is touched.
        for (PlannedFile& file : transaction.files) {
            copy_with_times(file.source, file.incoming);
        }
        for (PlannedFile& file : transaction.files) {
            if (before_replace) {
                before_replace(file.target);
            }
            if (file.had_previous) {
                fs::rename(file.target, file.previous);
                file.swapped_out = true;
            }
            fs::rename(file.incoming, file.target);
            file.swapped_in = true;
        }
        // Every rename reaches the disk before the journal that could take it back goes.
        std::set<fs::path> folders;
        for (const PlannedFile& file : transaction.files) {
            folders.insert(file.target.parent_path());
        }
        for (const fs::path& folder : folders) {
            if (!platform::sync_path_to_disk(folder)) {
                throw UpdateError("\"" + to_utf8(folder) + "\" cannot be forced to disk");
            }
        }
    } catch (...) {
        // Whatever failed, the old files go back before the failure travels on.
        if (!transaction.roll_back()) {
            throw UpdateError(
                "the update failed and the previous files could not all be put back; the journal \"" +
                to_utf8(journal_path(install_dir)) +
                "\" is kept so that the next start takes the installation back");
        }
        std::error_code ignored;
        fs::remove(journal_path(install_dir), ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(journal_path(install_dir), ignored);
    platform::sync_path_to_disk(install_dir);
    for (const PlannedFile& file : transaction.files) {
        if (file.swapped_out) {
            fs::remove(file.previous, ignored);  // a running program's old file may refuse; harmless
        }
    }
}

}  // namespace tallyo::update

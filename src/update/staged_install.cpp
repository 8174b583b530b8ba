#include "update/staged_install.h"

#include <QFile>
#include <QSaveFile>
#include <QUuid>
#include <nlohmann/json.hpp>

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

    void roll_back() noexcept {
        std::error_code ignored;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (it->swapped_in) {
                fs::remove(it->target, ignored);
            }
            if (it->swapped_out) {
                fs::rename(it->previous, it->target, ignored);
            }
            fs::remove(it->incoming, ignored);
        }
        for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
            fs::remove(*it, ignored);  // only removes a folder that is empty again
        }
    }
};

void create_dir(const fs::path& dir, Transaction& transaction) {
    if (fs::is_directory(dir)) {
        return;
    }
    if (fs::exists(fs::symlink_status(dir))) {
        throw UpdateError("\"" + to_utf8(dir) + "\" is in the way of a folder of the update");
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        create_dir(dir.parent_path(), transaction);
    }
    fs::create_directory(dir);
    transaction.created_dirs.push_back(dir);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
    fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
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
    if (!fs::is_regular_file(journal_file, missing)) {
        return false;
    }
    QFile in(to_qstring(journal_file));
    const QByteArray text = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    const nlohmann::json journal = nlohmann::json::parse(text.toStdString(), nullptr, false);
    std::error_code ignored;
    const auto inside = [&install_dir](const nlohmann::json& value) -> std::optional<fs::path> {
        // Only names below the folder: a damaged journal must not send us anywhere else.
        if (!value.is_string()) {
            return std::nullopt;
        }
        const fs::path relative =
            to_path(QString::fromStdString(value.get<std::string>())).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            return std::nullopt;
        }
        return install_dir / relative;
    };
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
            if (it->value("had_previous", false)) {
                if (fs::exists(*previous, ignored)) {
                    fs::remove(*target, ignored);
                    fs::rename(*previous, *target, ignored);
                }
            } else if (!fs::exists(*incoming, ignored)) {
                fs::remove(*target, ignored);  // swapped in: a file the old release did not have
            }
            fs::remove(*incoming, ignored);
        }
        if (journal.contains("created_dirs") && journal["created_dirs"].is_array()) {
            const nlohmann::json& dirs = journal["created_dirs"];
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                if (const auto dir = inside(*it)) {
                    fs::remove(*dir, ignored);  // only when empty again
                }
            }
        }
    }
    fs::remove(journal_file, ignored);
    return true;
}

void install_tree(const fs::path& source, const fs::path& install_dir,
                  const std::function<void(const fs::path&)>& before_replace) {
    // One token per installation names its temporary files, so no file of the old tree is reused.
    const std::string token = QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
    Transaction transaction;
    try {
        create_dir(install_dir, transaction);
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
            const fs::file_status existing = fs::symlink_status(file.target);
            if (fs::exists(existing) && !fs::is_regular_file(existing)) {
                throw UpdateError("\"" + to_utf8(file.target) + "\" is in the way of a file of the update");
            }
            file.had_previous = fs::exists(existing);
        }
        for (const fs::path& dir : dirs) {
            create_dir(dir, transaction);
        }
        for (PlannedFile& file : transaction.files) {
            create_dir(file.target.parent_path(), transaction);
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
    } catch (...) {
        // Whatever failed, the old files go back before the failure travels on.
        transaction.roll_back();
        std::error_code ignored;
        fs::remove(journal_path(install_dir), ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(journal_path(install_dir), ignored);
    for (const PlannedFile& file : transaction.files) {
        if (file.swapped_out) {
            fs::remove(file.previous, ignored);  // a running program's old file may refuse; harmless
        }
    }
}

}  // namespace tallyo::update

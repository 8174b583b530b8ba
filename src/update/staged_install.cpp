#include "update/staged_install.h"

#include <QUuid>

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

}  // namespace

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
        for (const fs::path& dir : dirs) {
            create_dir(dir, transaction);
        }
        // Every new file is written in full before the first old one is touched.
        for (PlannedFile& file : transaction.files) {
            const fs::file_status existing = fs::symlink_status(file.target);
            if (fs::exists(existing) && !fs::is_regular_file(existing)) {
                throw UpdateError("\"" + to_utf8(file.target) + "\" is in the way of a file of the update");
            }
            create_dir(file.target.parent_path(), transaction);
            copy_with_times(file.source, file.incoming);
            file.had_previous = fs::exists(existing);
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
        throw;
    }
    std::error_code ignored;
    for (const PlannedFile& file : transaction.files) {
        if (file.swapped_out) {
            fs::remove(file.previous, ignored);  // a running program's old file may refuse; harmless
        }
    }
}

}  // namespace tallyo::update

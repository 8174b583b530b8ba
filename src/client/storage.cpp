/*
 * Locates the client's folders and reads and replaces its small JSON files. Reading is tolerant: a
 * missing or broken file yields a fallback, and damaged settings are moved aside before defaults
 * take their place. Writing is strict: content goes to a temporary file, is synced to disk and is
 * then renamed over the target, and a failure throws. ClientStorage ties both to one pair of root
 * folders, and its settings updates and active-run saves go through the same atomic write.
 */
#include "client/storage.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "client/client_text.h"
#include "platform/platform.h"

namespace tallyo::client {
namespace {

// Hands the path back so that callers can create and return in one expression; a folder that
// already exists is no error.
std::filesystem::path created(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

// Removes the temporary file when the write ends early (the success path renames it away).
class TemporaryFileGuard {
  public:
    explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFileGuard() {
        // The error-code overload keeps the destructor from throwing while another exception is
        // under way. After a successful rename the path no longer exists and the removal does
        // nothing, so the guard needs no release call.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  private:
    std::filesystem::path path_;
};

// Creates a file of the form ".{name}.{random}.tmp" beside `target` that did not exist before.
std::filesystem::path open_unique_temporary(const std::filesystem::path& target, QFile& file) {
    const std::string prefix = "." + path_to_utf8(target.filename()) + ".";
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string unique = fmt::format("{:08x}", QRandomGenerator::global()->generate());
        const std::filesystem::path candidate = target.parent_path() / utf8_to_path(prefix + unique + ".tmp");
        file.setFileName(QString::fromStdString(path_to_utf8(candidate)));
        // NewOnly makes the open fail when the name is taken, so checking and creating are one
        // step and another writer's temporary file is never overwritten.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            return candidate;
        }
        std::error_code ignored;
        if (!std::filesystem::exists(candidate, ignored)) {
            break;  // not a name clash: the folder refuses new files
        }
    }
    throw std::runtime_error(fmt::format("could not create a temporary file beside \"{}\": {}",
                                         path_to_utf8(target), file.errorString().toStdString()));
}

}  // namespace

std::filesystem::path default_app_data_dir() {
    const std::string local_app_data = trim(platform::environment_variable("LOCALAPPDATA"));
    if (!local_app_data.empty()) {
        return utf8_to_path(local_app_data) / "PELK_Tallyo" / "sales";
    }
    return platform::home_dir() / ".local" / "share" / "PELK_Tallyo" / "sales";
}

std::filesystem::path default_documents_dir() {
    std::filesystem::path documents =
        utf8_to_path(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
    // Qt gives an empty string when it cannot determine the location.
    if (documents.empty()) {
        documents = platform::home_dir() / "Documents";
    }
    return documents / utf8_to_path("탈리오");
}

std::filesystem::path app_data_dir() {
    return created(default_app_data_dir());
}

std::filesystem::path documents_dir() {
    return created(default_documents_dir());
}

nlohmann::ordered_json read_json(const std::filesystem::path& path, const nlohmann::ordered_json& fallback) {
    QFile file(QString::fromStdString(path_to_utf8(path)));
    if (!file.open(QIODevice::ReadOnly)) {
        return fallback;
    }
    const QByteArray bytes = file.readAll();
    // With exceptions off, a syntax error yields a discarded value instead of throwing, and the
    // check below turns that into the fallback.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(),
                                                                 nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? fallback : value;
}

std::filesystem::path set_aside_damaged(const std::filesystem::path& path, const std::string& reason) {
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    std::filesystem::path aside = path;
    aside += utf8_to_path(".damaged-" + stamp);
    std::error_code failed;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name; a
    // rename could otherwise replace it. Further tries append -1, -2 and so on, each built afresh
    // from `path` so the suffixes do not pile up. If the status cannot be read, the loop ends and
    // the rename reports the problem.
    for (int attempt = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, failed));
         ++attempt) {
        aside = path;
        aside += utf8_to_path(fmt::format(".damaged-{}-{}", stamp, attempt));
    }
    std::filesystem::rename(path, aside, failed);
    if (failed) {
        std::fprintf(stderr, "%s is damaged (%s) and could not be set aside: %s\n",
                     path_to_utf8(path).c_str(), reason.c_str(), failed.message().c_str());
        std::fflush(stderr);
        return {};
    }
    std::fprintf(stderr, "%s is damaged (%s); kept as %s, starting without it\n", path_to_utf8(path).c_str(),
                 reason.c_str(), path_to_utf8(aside.filename()).c_str());
    std::fflush(stderr);
    return aside;
}

void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    write_json_atomic(path, value, {});
}

void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       const std::function<void(const std::filesystem::path&)>& before_replace) {
    if (!path.parent_path().empty()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // dump() throws on a string that is not valid UTF-8. Doing it before the temporary file is
    // created means there is nothing to clean up then.
    const std::string text = value.dump(2, ' ', /*ensure_ascii=*/false);

    QFile file;
    const std::filesystem::path temporary = open_unique_temporary(path, file);
    // From here on, any exception removes the temporary file and leaves the target's old content
    // in place.
    TemporaryFileGuard guard(temporary);
    const auto fail = [&](std::string_view step) {
        throw std::runtime_error(fmt::format("could not {} \"{}\": {}", step, path_to_utf8(temporary),
                                             file.errorString().toStdString()));
    };
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        fail("write");
    }
    // Flushing hands Qt's own buffer to the system; without it the sync below would miss those
    // bytes. The sync must in turn come before close(), since it needs the open handle.
    if (!file.flush()) {
        fail("flush");
    }
    // The rename must never publish a file whose data is still only in the page cache.
    if (!platform::sync_file_to_disk(file.handle())) {
        throw std::runtime_error(fmt::format("could not force \"{}\" to disk", path_to_utf8(temporary)));
    }
    file.close();
    // close() returns nothing, so a failure in it shows only through error().
    if (file.error() != QFileDevice::NoError) {
        fail("close");
    }
    if (before_replace) {
        before_replace(temporary);
    }
    // The rename replaces an existing target in one step. It works within one file system, which
    // is why the temporary file is created in the target's own folder.
    std::filesystem::rename(temporary, path);
}

ClientStorage::ClientStorage() : ClientStorage(default_app_data_dir(), default_documents_dir()) {}

ClientStorage::ClientStorage(std::filesystem::path app_data_dir, std::filesystem::path documents_dir)
    : root_(std::move(app_data_dir)), documents_(std::move(documents_dir)) {
    // Creating the runtime folder also creates the root above it; the documents folder is left
    // until it is asked for.
    std::filesystem::create_directories(runtime_dir());
}

std::filesystem::path ClientStorage::app_data_dir() const {
    return created(root_);
}

std::filesystem::path ClientStorage::documents_dir() const {
    return created(documents_);
}

nlohmann::ordered_json ClientStorage::settings() const {
    // A value that is no JSON object at all cannot be a settings map; a missing file is no damage.
    nlohmann::ordered_json values =
        read_json(settings_path(), nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded));
    if (values.is_object()) {
        return values;
    }
    std::error_code missing;
    if (std::filesystem::exists(settings_path(), missing)) {
        set_aside_damaged(settings_path(), values.is_discarded() ? "not valid JSON" : "not a JSON object");
    }
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json ClientStorage::update_settings(const nlohmann::ordered_json& changes) const {
    if (!changes.is_object()) {
        throw std::invalid_argument("settings changes must be a JSON object");
    }
    // Reading through settings() matters for a damaged file: it is moved aside first, so the write
    // below does not destroy its content.
    nlohmann::ordered_json values = settings();
    for (const auto& [key, value] : changes.items()) {
        // The merge is one level deep: a nested object replaces the stored one whole, and a null
        // is stored as a value rather than deleting the key. New keys go to the end, since the map
        // keeps insertion order.
        values[key] = value;
    }
    write_json_atomic(settings_path(), values);
    return values;
}

void ClientStorage::save_active_run(const nlohmann::ordered_json& run_state) const {
    write_json_atomic(active_run_path(), run_state);
}

void ClientStorage::clear_active_run() const {
    std::filesystem::remove(active_run_path());  // false, not an error, when it is missing
}

}  // namespace tallyo::client

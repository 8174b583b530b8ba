#include "update/update_manager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include "platform/platform.h"
#include "update/paths.h"
#include "update/staged_install.h"

namespace tallyo::update {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string text_field(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool flag_field(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string package_extension(const nlohmann::json& release) {
    std::string name = text_field(release, "file_name");
    if (name.empty()) {
        name = "update.zip";
    }
    const std::string extension = to_utf8(to_path(QString::fromStdString(name)).filename().extension());
    return extension.empty() || extension == "." ? ".zip" : extension;
}

// A process id names one process on every system: 1 to 2^31 - 1 (a wider number would be cut to
// another process's id, or to 0, which names none).
std::optional<long> parse_process_id(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 1 || value > 2147483647u) {
        return std::nullopt;
    }
    return static_cast<long>(value);
}

// Replaces `path` with `text` without following a link at that name: the text goes to a new file
// made exclusively beside it, which is then renamed over the name (a rename replaces a link, it
// never writes through one). In a shared folder another user's file under the name stays.
bool replace_without_following(const fs::path& path, const QByteArray& text) {
    const QString temporary =
        to_qstring(path) + QStringLiteral(".%1.tmp").arg(platform::current_process_id());
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    std::error_code failed;
    if (written) {
        fs::rename(to_path(temporary), path, failed);
    }
    if (!written || failed) {
        fs::remove(to_path(temporary), failed);
        return false;
    }
    return true;
}

std::optional<std::int64_t> declared_size(const nlohmann::json& release) {
    const auto it = release.find("size");
    if (it == release.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

void write_error_trace(const std::vector<std::string>& arguments, const std::string& kind,
                       const std::string& what) {
    std::string trace =
        "PelkUpdater failed at " + QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
    trace += "\ncommand line:";
    for (const std::string& argument : arguments) {
        trace += " \"" + argument + "\"";
    }
    trace += "\n" + kind + ": " + what + "\n";
    const fs::path file = temp_folder() / "PelkUpdater_error.txt";
    if (!replace_without_following(file, QByteArray::fromStdString(trace))) {
        std::fprintf(stderr, "%s(%s cannot be written)\n", trace.c_str(), to_utf8(file).c_str());
    }
}

// The package the helper is about to install is the one the window verified: it lies, not as a
// link, in a folder only this user may change, and its bytes still have the digest recorded
// beside it. Anything else is refused before it is opened or run.
void verify_package(const fs::path& package) {
    std::error_code failed;
    if (!platform::is_private_folder(package.parent_path())) {
        throw UpdateError("\"" + to_utf8(package) +
                          "\" is not in a private folder of this user: " + kVerificationFailedMessage);
    }
    const fs::path digest_file = package_digest_path(package);
    if (!fs::is_regular_file(fs::symlink_status(package, failed)) ||
        !fs::is_regular_file(fs::symlink_status(digest_file, failed))) {
        throw UpdateError("\"" + to_utf8(package) +
                          "\" or its recorded digest is missing or a link: " + kVerificationFailedMessage);
    }
    QFile record(to_qstring(digest_file));
    const std::string expected =
        record.open(QIODevice::ReadOnly) ? lower(record.read(128).trimmed().toStdString()) : std::string();
    if (expected.size() != 64 || file_sha256(package) != expected) {
        throw UpdateError("\"" + to_utf8(package) +
                          "\" does not have its recorded SHA-256: " + kVerificationFailedMessage);
    }
}

// The window's private download folder goes once the helper is done with it.
void remove_download_folder(const fs::path& package) {
    const fs::path folder = package.parent_path();
    if (platform::is_private_folder(folder) &&
        to_utf8(folder.filename()).rfind(kDownloadFolderPrefix, 0) == 0) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);  // the running helper copy may stay on Windows; harmless
    }
}

// Extracts a zip package into a fresh staging folder and installs it; the staging folder and the
// package are removed whatever happens.
void install_zip(const fs::path& package, const fs::path& install_dir,
                 const std::function<void(const fs::path&)>& before_replace) {
    QTemporaryDir staging(QDir::tempPath() + QStringLiteral("/pelk_update_stage_XXXXXX"));
    // The package goes whatever happens below; the staging folder goes with `staging`.
    struct PackageRemover {
        const fs::path& package;
        ~PackageRemover() {
            std::error_code ignored;
            fs::remove(package, ignored);
            fs::remove(package_digest_path(package), ignored);
        }
    } remove_package{package};
    if (!staging.isValid()) {
        throw UpdateError("no staging folder: " + staging.errorString().toStdString());
    }
    const fs::path stage = to_path(staging.path());
    _safe_extract(package, stage);

    fs::path source = stage;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(stage)) {
        entries.push_back(entry.path());
    }
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries.front()))) {
        source = entries.front();
    }
    install_tree(source, install_dir, before_replace);
}

}  // namespace

std::vector<std::uint64_t> version_key(const std::string& text) {
    std::vector<std::uint64_t> key;
    std::uint64_t run = 0;
    bool in_run = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // A run too long for 64 bits saturates: it still compares above every shorter number.
            run = run > (UINT64_MAX - digit) / 10 ? UINT64_MAX : run * 10 + digit;
            in_run = true;
        } else if (in_run) {
            key.push_back(run);
            run = 0;
            in_run = false;
        }
    }
    if (in_run) {
        key.push_back(run);
    }
    if (key.empty()) {
        key.push_back(0);
    }
    return key;
}

bool is_newer(const std::string& candidate, const std::string& current) {
    std::vector<std::uint64_t> left = version_key(candidate);
    std::vector<std::uint64_t> right = version_key(current);
    const size_t length = std::max(left.size(), right.size());
    left.resize(length, 0);
    right.resize(length, 0);
    return left > right;
}

bool is_development_build(const fs::path& install_dir) {
    std::error_code ignored;
    return !fs::is_regular_file(install_dir / kReleaseMarker, ignored);
}

std::string helper_file_name() {
#ifdef _WIN32
    return "PelkUpdater.exe";
#else
    return "PelkUpdater";
#endif
}

std::string file_sha256(const fs::path& file) {
    QFile in(to_qstring(file));
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!in.open(QIODevice::ReadOnly) || !digest.addData(&in)) {
        throw UpdateError("\"" + to_utf8(file) + "\" cannot be read: " + in.errorString().toStdString());
    }
    return digest.result().toHex().toLower().toStdString();
}

fs::path package_digest_path(const fs::path& package) {
    fs::path record = package;
    record += ".sha256";
    return record;
}

QCoro::Task<fs::path> download_release(SalesApiClient client, nlohmann::json release) {
    const std::string extension = package_extension(release);
    // A fresh folder that only this user may enter: nothing another user planted (a link under the
    // package's name, a file swapped in before the helper runs) can be inside.
    fs::path folder;
    try {
        folder = platform::create_private_folder(temp_folder(), kDownloadFolderPrefix);
    } catch (const std::system_error&) {
        throw ApiError(kDownloadFailedMessage);
    }
    const fs::path destination =
        folder / ("pelk_update_" + std::to_string(QDateTime::currentSecsSinceEpoch()) + extension);
    const auto remove_folder = [&folder] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    const std::string expected = lower(text_field(release, "sha256"));
    std::string digest;
    try {
        digest = co_await client.download(text_field(release, "download_url"), destination,
                                          declared_size(release));
    } catch (...) {
        remove_folder();
        throw;
    }
    if (expected.empty() || digest != expected) {
        remove_folder();
        throw ApiError(kVerificationFailedMessage);
    }
    // The helper checks the package against this once more, on the file it installs.
    if (!replace_without_following(package_digest_path(destination), QByteArray::fromStdString(digest))) {
        remove_folder();
        throw ApiError(kDownloadFailedMessage);
    }
    co_return destination;
}

void launch_packaged_update(const fs::path& package, const fs::path& install_dir,
                            const fs::path& restart_executable) {
    if (is_development_build(install_dir)) {
        throw UpdateError(kDevelopmentRunMessage);
    }
    const fs::path helper = install_dir / helper_file_name();
    std::error_code missing;
    if (!fs::is_regular_file(helper, missing)) {
        throw UpdateError(kHelperMissingMessage);
    }
    const long process_id = platform::current_process_id();
    // The copy runs, so that the installation may replace the helper itself. It lies beside the
    // package in the private download folder, where nobody else can change it before it starts.
    const fs::path folder = package.parent_path();
    if (!platform::is_private_folder(folder)) {
        throw UpdateError(kVerificationFailedMessage);
    }
    fs::path copy = folder / ("PelkUpdater_" + std::to_string(process_id));
#ifdef _WIN32
    copy += ".exe";
#endif
    try {
        fs::copy_file(helper, copy, fs::copy_options::none);
        fs::last_write_time(copy, fs::last_write_time(helper));
        fs::permissions(copy, fs::status(helper).permissions(), fs::perm_options::replace);
        const std::vector<std::string> arguments{"--apply-update", to_utf8(package), to_utf8(install_dir),
                                                 std::to_string(process_id), to_utf8(restart_executable)};
        platform::start_detached_process(copy, arguments, folder);
    } catch (const std::system_error& error) {
        // std::filesystem_error is a system_error too.
        throw UpdateError(error.what());
    }
}

int apply_update(const fs::path& package, const fs::path& install_dir, long process_id,
                 const fs::path& restart_executable, const ApplyOptions& options) {
    if (!platform::wait_for_process_exit(process_id, options.wait_limit, options.wait_poll)) {
        // Its files are open and it would run beside the new version: nothing is installed.
        throw UpdateError("the program (process " + std::to_string(process_id) + ") has not exited after " +
                          std::to_string(options.wait_limit.count() / 1000) + " s; nothing was installed");
    }
    // An earlier installation that was cut off is taken back before anything else.
    recover_interrupted_install(install_dir);

    const std::string extension = lower(to_utf8(package.extension()));
    const bool installer = extension == ".exe" || extension == ".msi";
    if (!installer && extension != ".zip") {
        return 2;
    }
    verify_package(package);
    if (installer) {
        platform::open_with_default_action(package);  // it runs from there: its folder stays
        return 0;
    }

    // The staging folder, the package and its private folder are gone before the new version
    // starts, whatever happens.
    struct FolderRemover {
        const fs::path& package;
        ~FolderRemover() { remove_download_folder(package); }
    } remove_folder{package};
    install_zip(package, install_dir, options.before_replace);

    platform::start_detached_process(restart_executable, {}, install_dir);
    return 0;
}

int run_update_command(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5 || arguments[0] != "--apply-update") {
        return 2;
    }
    const std::optional<long> process_id = parse_process_id(arguments[3]);
    if (!process_id) {
        std::fprintf(stderr, "PelkUpdater: the process id \"%s\" is not a number from 1 to 2147483647\n",
                     arguments[3].c_str());
        return 2;
    }
    try {
        return apply_update(to_path(QString::fromStdString(arguments[1])),
                            to_path(QString::fromStdString(arguments[2])), *process_id,
                            to_path(QString::fromStdString(arguments[4])));
    } catch (const UpdateError& error) {
        std::fprintf(stderr, "PelkUpdater: %s\n", error.what());
        write_error_trace(arguments, "update error", error.what());
    } catch (const fs::filesystem_error& error) {
        write_error_trace(arguments, "file system error", error.what());
    } catch (const std::system_error& error) {
        write_error_trace(arguments, "system error", error.what());
    } catch (const std::exception& error) {
        // The helper's last line of defence: whatever failed is written down, never lost.
        write_error_trace(arguments, "error", error.what());
    }
    return 1;
}

UpdatePlan plan_update(const nlohmann::json& release, const std::string& current_version,
                       bool development_build) {
    UpdatePlan plan;
    if (!release.is_object()) {
        return plan;
    }
    plan.version = text_field(release, "version");
    plan.mandatory = flag_field(release, "mandatory");
    const std::string compared = plan.version.empty() ? "0" : plan.version;
    if (!is_newer(compared, current_version)) {
        return plan;
    }
    if (development_build) {
        plan.action = UpdateAction::development_notice;
        plan.status_text = "업데이트 준비";
        plan.message_text =
            "새 판매용 버전 " + plan.version + "이 등록되었습니다. 개발 실행에서는 자동 교체하지 않습니다.";
        plan.disable_start_buttons = plan.mandatory;
        return plan;
    }
    plan.action = plan.mandatory ? UpdateAction::install_now : UpdateAction::ask_user;
    plan.dialog_title = "프로그램 업데이트";
    plan.dialog_text = "새 버전 " + plan.version + "을 설치합니다.\n프로그램이 자동으로 다시 실행됩니다.";
    plan.status_text = kUpdatingStatus;
    plan.message_text = kUpdatingMessage;
    plan.disable_start_buttons = true;
    return plan;
}

UpdateManager::UpdateManager(SalesApiClient client, fs::path install_dir, fs::path running_executable,
                             std::string current_version)
    : client_(std::move(client)),
      install_dir_(std::move(install_dir)),
      running_executable_(std::move(running_executable)),
      current_version_(std::move(current_version)) {}

QCoro::Task<StartupCheck> UpdateManager::check_at_startup() const {
    StartupCheck check;
    try {
        const nlohmann::json answer = co_await client_.latest_release(current_version_);
        if (flag_field(answer, "update_available")) {
            const auto release = answer.find("latest_release");
            check.update = release == answer.end() ? nlohmann::json() : *release;
            if (check.update->is_object() && flag_field(*check.update, "mandatory")) {
                co_return check;
            }
        }
        check.ready = true;
    } catch (const ApiError& error) {
        check.error = error.message();
    }
    co_return check;
}

UpdatePlan UpdateManager::plan(const nlohmann::json& release) const {
    return plan_update(release, current_version_, development_build());
}

QCoro::Task<InstallOutcome> UpdateManager::install(nlohmann::json release) const {
    InstallOutcome outcome;
    try {
        const fs::path package = co_await download_release(client_, std::move(release));
        try {
            launch_packaged_update(package, install_dir_, running_executable_);
        } catch (const UpdateError&) {
            remove_download_folder(package);
            throw;
        }
        outcome.helper_started = true;
    } catch (const ApiError& error) {
        outcome.error_message = error.message();
    } catch (const UpdateError& error) {
        outcome.error_message = error.what();
    }
    co_return outcome;
}

}  // namespace tallyo::update

#include "update/update_manager.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>
#include <utility>

#include <QDateTime>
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

long parse_process_id(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        throw UpdateError("the process id \"" + text + "\" is not a whole number");
    }
    return std::stol(text);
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
    // Written beside and renamed over: a link planted under this name in a shared temporary
    // folder is replaced, never followed.
    QSaveFile file(to_qstring(temp_folder() / "PelkUpdater_error.txt"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::fromStdString(trace));
        file.commit();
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

QCoro::Task<fs::path> download_release(SalesApiClient client, nlohmann::json release) {
    const std::string extension = package_extension(release);
    const fs::path destination =
        temp_folder() / ("pelk_update_" + std::to_string(QDateTime::currentSecsSinceEpoch()) + extension);
    const std::string expected = lower(text_field(release, "sha256"));
    const std::string digest = co_await client.download(text_field(release, "download_url"), destination);
    if (expected.empty() || digest != expected) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        throw ApiError(kVerificationFailedMessage);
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
    // The copy runs, so that the installation may replace the helper itself.
    fs::path copy = temp_folder() / ("PelkUpdater_" + std::to_string(process_id));
#ifdef _WIN32
    copy += ".exe";
#endif
    try {
        // A fresh file of our own: whatever sits under this name goes first (in a shared temporary
        // folder another user's file cannot be removed, and the copy then fails instead of
        // running a program someone else can change).
        fs::remove(copy);
        fs::copy_file(helper, copy, fs::copy_options::none);
        fs::last_write_time(copy, fs::last_write_time(helper));
        fs::permissions(copy, fs::status(helper).permissions(), fs::perm_options::replace);
        const std::vector<std::string> arguments{"--apply-update", to_utf8(package), to_utf8(install_dir),
                                                 std::to_string(process_id), to_utf8(restart_executable)};
        platform::start_detached_process(copy, arguments, temp_folder());
    } catch (const std::system_error& error) {
        // std::filesystem_error is a system_error too.
        throw UpdateError(error.what());
    }
}

int apply_update(const fs::path& package, const fs::path& install_dir, long process_id,
                 const fs::path& restart_executable, const ApplyOptions& options) {
    platform::wait_for_process_exit(process_id, options.wait_limit, options.wait_poll);
    // An earlier installation that was cut off is taken back before anything else.
    recover_interrupted_install(install_dir);

    const std::string extension = lower(to_utf8(package.extension()));
    if (extension == ".exe" || extension == ".msi") {
        platform::open_with_default_action(package);
        return 0;
    }
    if (extension != ".zip") {
        return 2;
    }

    // The staging folder and the package are gone before the new version starts.
    install_zip(package, install_dir, options.before_replace);

    platform::start_detached_process(restart_executable, {}, install_dir);
    return 0;
}

int run_update_command(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5 || arguments[0] != "--apply-update") {
        return 2;
    }
    try {
        const long process_id = parse_process_id(arguments[3]);
        return apply_update(to_path(QString::fromStdString(arguments[1])),
                            to_path(QString::fromStdString(arguments[2])), process_id,
                            to_path(QString::fromStdString(arguments[4])));
    } catch (const UpdateError& error) {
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
            std::error_code ignored;
            fs::remove(package, ignored);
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

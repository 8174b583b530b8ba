// Releases: which one is newer, the start-up check, download and verification, the hand-off to
// the update helper, and the installation the helper runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "tallyo_version.h"
#include "update/api_client.h"

namespace tallyo::update {

// The program's own version, the project's (set in the top-level CMakeLists.txt).
inline constexpr const char* APP_VERSION = TALLYO_VERSION;

// The file an installed package carries beside the executables. A build without it runs from a
// build folder (a development build) and never replaces itself.
inline constexpr const char* kReleaseMarker = "release.json";

inline constexpr const char* kVerificationFailedMessage = "업데이트 파일 검증에 실패했습니다.";
inline constexpr const char* kDevelopmentRunMessage = "개발 실행에서는 자동 교체를 사용하지 않습니다.";
inline constexpr const char* kHelperMissingMessage =
    "업데이트 도우미를 찾을 수 없습니다. 프로그램을 다시 설치하세요.";
inline constexpr const char* kBadPathsMessage = "업데이트 파일 경로가 올바르지 않습니다.";

// A failure of the update steps with a message ready to show.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every run of decimal digits of `text`, as numbers, in order; {0} when there is none.
std::vector<std::uint64_t> version_key(const std::string& text);

// True only when `candidate` is a later version than `current` (missing places count as 0).
bool is_newer(const std::string& candidate, const std::string& current);

// True when `install_dir` is not an installed package (no release marker).
bool is_development_build(const std::filesystem::path& install_dir);

// The update helper's file name on this system.
std::string helper_file_name();

// The name of the private folders the packages are downloaded into (in the temporary folder).
inline constexpr const char* kDownloadFolderPrefix = "pelk_update_";

// The lower-case hexadecimal SHA-256 of a file's bytes. Throws UpdateError when it cannot be read.
std::string file_sha256(const std::filesystem::path& file);

// The file beside a downloaded package that records its verified SHA-256; the helper installs the
// package only when the file still has it.
std::filesystem::path package_digest_path(const std::filesystem::path& package);

// Downloads the release's package into a fresh private folder (owner only) in the temporary folder,
// no larger than the release's `size` when it declares one, and verifies its SHA-256, which it
// records beside the package. Gives the verified package's path. Throws ApiError; a package that
// fails verification is deleted with its folder.
QCoro::Task<std::filesystem::path> download_release(SalesApiClient client, nlohmann::json release);

// Copies the helper out of `install_dir` into the package's private folder and starts the copy on
// `package`, without waiting. Throws UpdateError with a message for the user.
void launch_packaged_update(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                            const std::filesystem::path& restart_executable);

// What apply_update may be told beyond its operands (tests shorten the wait and inject faults).
struct ApplyOptions {
    std::chrono::milliseconds wait_limit{std::chrono::seconds(90)};
    std::chrono::milliseconds wait_poll{500};
    // Called before each installed file is replaced; a throw there fails the installation.
    std::function<void(const std::filesystem::path& target)> before_replace;
};

// Waits for `process_id` to end (below 1: no process to wait for), installs `package` into
// `install_dir` and starts `restart_executable`. The package must lie in a private folder of this
// user with its recorded digest beside it (see download_release). Gives the exit code (0 installed
// or handed to an installer, 2 a package type it does not know). Throws on failure, and when the
// process has not exited within the wait; the installation is then left as it was.
int apply_update(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                 long process_id, const std::filesystem::path& restart_executable,
                 const ApplyOptions& options = {});

// Extracts the zip archive `zip_path` into `destination` after checking every member: a member
// that would land outside it, a symbolic link or two members that would collide refuse the whole
// archive before anything is written (UpdateError kBadPathsMessage).
void _safe_extract(const std::filesystem::path& zip_path, const std::filesystem::path& destination);

// The command line of the update helper after the program's name: "--apply-update" and its four
// operands. Gives the exit code: 2 for a wrong command line or a process id outside 1 to 2^31 - 1
// (nothing touched); a failure writes its trace to PelkUpdater_error.txt in the temporary folder
// (never through a link) and gives 1.
int run_update_command(const std::vector<std::string>& arguments);

// What the start-up check found, for the window to show.
struct StartupCheck {
    // Present when the service offers an update: the `update` event with this release record
    // (null when the answer carried none).
    std::optional<nlohmann::json> update;
    // True when the status line should say "사용 가능".
    bool ready = false;
    // Present when the check failed: the `error` event with this message.
    std::optional<std::string> error;
};

// What the window does with an offered release.
enum class UpdateAction {
    ignore,              // not newer (or no record)
    development_notice,  // a development build only says so
    ask_user,            // a yes/no question first
    install_now,         // mandatory: download without asking
};

struct UpdatePlan {
    UpdateAction action = UpdateAction::ignore;
    std::string version;
    bool mandatory = false;
    // The development notice of a mandatory release disables the start buttons too.
    bool disable_start_buttons = false;
    std::string status_text;
    std::string message_text;
    std::string dialog_title;
    std::string dialog_text;
};

// The texts the window shows while an accepted update downloads.
inline constexpr const char* kUpdatingStatus = "업데이트 중";
inline constexpr const char* kUpdatingMessage = "새 버전을 내려받고 있습니다.";
inline constexpr const char* kReadyStatus = "사용 가능";

// The result of installing an accepted release: the helper runs and the window must close, or a
// message for the `error` event.
struct InstallOutcome {
    bool helper_started = false;
    std::string error_message;
};

// The seam between the desktop window and the updates: everything the window asks, none of its
// widgets. Calls are coroutines on the caller's event loop and never block it; the manager must
// outlive the calls it runs.
class UpdateManager {
  public:
    UpdateManager(SalesApiClient client, std::filesystem::path install_dir,
                  std::filesystem::path running_executable, std::string current_version = APP_VERSION);

    // The start-up release check.
    QCoro::Task<StartupCheck> check_at_startup() const;
    // What to do with the release of an `update` event.
    UpdatePlan plan(const nlohmann::json& release) const;
    // Downloads, verifies and hands the accepted release to the helper.
    QCoro::Task<InstallOutcome> install(nlohmann::json release) const;

    bool development_build() const { return is_development_build(install_dir_); }
    const std::string& current_version() const { return current_version_; }

  private:
    SalesApiClient client_;
    std::filesystem::path install_dir_;
    std::filesystem::path running_executable_;
    std::string current_version_;
};

// The decision of the `update` event, without the manager (pure).
UpdatePlan plan_update(const nlohmann::json& release, const std::string& current_version,
                       bool development_build);

}  // namespace tallyo::update

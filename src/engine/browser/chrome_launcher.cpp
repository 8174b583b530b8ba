/*
 * Finds a Chrome executable, builds its command line, starts it detached with remote debugging,
 * and tells from outside whether it answers, has died or was left over from an earlier run. The
 * settings supply the port, the profile folder and the extra arguments to these steps. A launch
 * stores its process id, port and log path in one process-wide record, which chrome_start_failure
 * reads later to explain a port that stays silent. Ending a leftover goes by the port's listeners
 * and their command lines instead, so it also works for a Chrome that another process started.
 */
#include "engine/browser/chrome_launcher.h"

#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include "engine/rank_engine/settings.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

QString qt_path(const std::filesystem::path& path) {
    return QString::fromStdString(path_text(path));
}

// The error_code form makes a missing or unreadable path count as no file instead of throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// A bare name ("chromium") is looked up on PATH; anything with a folder part must exist as given.
std::filesystem::path resolve_executable(const std::string& name) {
    const std::filesystem::path given = platform::path_from_utf8(name);
    // "./chromium" has the parent "." and is tested relative to the working directory; plain
    // "chromium" has none and goes to the PATH search.
    if (given.has_parent_path()) {
        return is_file(given) ? given : std::filesystem::path();
    }
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (found.isEmpty()) {
        return {};
    }
    return platform::path_from_utf8(found.toStdString());
}

// On Windows these are places to try that may not exist, so the caller still has to test each one.
// Elsewhere only names that PATH resolves are returned, in the order of preference given here.
std::vector<std::filesystem::path> standard_chrome_locations() {
#ifdef _WIN32
    return {
        R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
        R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
        platform::home_dir() / "AppData" / "Local" / "Google" / "Chrome" / "Application" / "chrome.exe",
    };
#else
    std::vector<std::filesystem::path> found;
    for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        if (std::filesystem::path path = resolve_executable(name); !path.empty()) {
            found.push_back(std::move(path));
        }
    }
    return found;
#endif
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return platform::path_to_utf8(path);
}

std::filesystem::path find_chrome() {
    // An explicit choice is never swapped for another browser behind the user's back.
    if (const std::string& chosen = settings().CHROME_EXECUTABLE; !chosen.empty()) {
        std::filesystem::path path = resolve_executable(chosen);
        if (path.empty()) {
            throw ChromeNotFoundError();
        }
        return path;
    }
    for (const std::filesystem::path& location : standard_chrome_locations()) {
        if (is_file(location)) {
            return location;
        }
    }
    throw ChromeNotFoundError();
}

std::vector<std::string> chrome_launch_arguments() {
    const EngineSettings& values = settings();
    // is_our_debug_chrome looks for the port and profile switches in exactly this spelling.
    // Changing either here alone would make kill_debug_chrome take our own Chrome for a foreign
    // program and refuse to run.
    std::vector<std::string> arguments{
        "--remote-debugging-port=" + std::to_string(values.DEBUG_PORT),
        "--user-data-dir=" + path_text(values.PROFILE_DIR),
        "--start-maximized",
        "--no-first-run",
    };
#ifndef _WIN32
    // Chrome refuses to start its sandbox under root.
    if (platform::running_as_root()) {
        arguments.emplace_back("--no-sandbox");
    }
#endif
    arguments.insert(arguments.end(), values.CHROME_EXTRA_ARGS.begin(), values.CHROME_EXTRA_ARGS.end());
    arguments.emplace_back("about:blank");
    return arguments;
}

namespace {

struct LaunchRecord {
    // Zero means that this process has launched no Chrome yet.
    long long process_id = 0;
    int port = 0;
    QString error_log;
};

// Created on the first call and overwritten by each successful launch, so it describes the latest
// one only.
LaunchRecord& last_launch() {
    static LaunchRecord record;
    return record;
}

// The quotes show where each argument begins and ends: --mute-audio and --lang=ko become
// "--mute-audio" "--lang=ko", and a value that was split at a space shows up as two quoted pieces.
std::string quoted_extras() {
    std::string text;
    for (const std::string& argument : settings().CHROME_EXTRA_ARGS) {
        text += (text.empty() ? "" : " ") + ("\"" + argument + "\"");
    }
    return text.empty() ? "없음" : text;
}

// A word of PELK_CHROME_ARGS that is no switch would reach Chrome as one more page to open (a
// quote that did not group a value, say), which headless Chrome refuses by ending at once.
void refuse_unusable_extras() {
    const EngineSettings& values = settings();
    // Checked first, because the text could not be split and the list below would say nothing
    // reliable about it.
    if (!values.CHROME_EXTRA_ARGS_ERROR.empty()) {
        throw std::runtime_error("PELK_CHROME_ARGS를 인수로 나눌 수 없습니다: " +
                                 values.CHROME_EXTRA_ARGS_ERROR);
    }
    for (const std::string& argument : values.CHROME_EXTRA_ARGS) {
        // The empty test has to come first, since front() is undefined on an empty string.
        if (argument.empty() || argument.front() != '-') {
            throw std::runtime_error("브라우저 인수를 거부했습니다: \"" + argument +
                                     "\" (PELK_CHROME_ARGS의 인수는 '-'로 시작하는 스위치여야 합니다; "
                                     "나뉜 인수: " +
                                     quoted_extras() + ")");
        }
    }
}

}  // namespace

std::optional<std::string> chrome_start_failure() {
    const LaunchRecord& record = last_launch();
    // No failure is reported when nothing was launched, when the settings now name another port
    // than the launch used, or when the process still runs. The zero wait makes this a look at the
    // present state, so the caller is not held up.
    if (record.process_id == 0 || record.port != settings().DEBUG_PORT ||
        !platform::wait_for_process_exit(static_cast<long>(record.process_id), std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(1))) {
        return std::nullopt;
    }
    std::string said;
    QFile log(record.error_log);
    if (log.open(QIODevice::ReadOnly)) {
        // Each line that is not blank replaces the one before, so the last one remains: a log of
        // "a", "b" and an empty line gives "b". If the log cannot be opened, the text stays empty
        // and the message leaves that part out.
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.trimmed().isEmpty()) {
                said = line.trimmed().toStdString();
            }
        }
    }
    return "Chrome이 시작 직후 종료되었습니다" + (said.empty() ? std::string() : ": " + said) +
           " / 추가 브라우저 인수(PELK_CHROME_ARGS): " + quoted_extras();
}

long long launch_debug_chrome() {
    // Bad extras are refused before anything is touched, so the log of the previous launch is not
    // truncated for a start that cannot happen.
    refuse_unusable_extras();
    const std::filesystem::path chrome = find_chrome();
    QStringList arguments;
    for (const std::string& argument : chrome_launch_arguments()) {
        arguments << QString::fromStdString(argument);
    }
    QProcess process;
    process.setProgram(qt_path(chrome));
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // In the user's own data folder: a fixed name in the shared temporary folder could be a link
    // another local user planted.
    const QString error_log = qt_path(settings().USER_DATA_DIR /
                                      ("tallyo_chrome_" + std::to_string(settings().DEBUG_PORT) + ".log"));
    std::error_code created;
    // The log file is opened inside this folder at the start, so the folder has to be there first.
    std::filesystem::create_directories(settings().USER_DATA_DIR, created);
    // Truncating keeps chrome_start_failure from quoting an error line of an earlier launch on the
    // same port.
    process.setStandardErrorFile(error_log, QIODevice::Truncate);
    qint64 pid = 0;
    // The member form of startDetached is needed because it honours the redirections set above.
    // The browser does not end when the local QProcess is destroyed.
    if (!process.startDetached(&pid)) {
        throw std::runtime_error("Chrome 실행 실패: " + process.errorString().toStdString());
    }
    // Stored only after a successful start. The port is kept with the process id because the
    // settings may name another one by the time the record is read.
    last_launch() = LaunchRecord{pid, settings().DEBUG_PORT, error_log};
    return pid;
}

// A process id of zero or less selects the text that says the program could not be identified, so
// no meaningless number is shown.
DebugPortInUseError::DebugPortInUseError(int port, long process_id)
    : std::runtime_error(
          process_id > 0
              ? fmt::format(
                    "디버그 포트 {}를 Tallyo의 Chrome이 아닌 다른 프로그램(PID {})이 사용 중이라 실행을 "
                    "멈춥니다. 그 프로그램을 닫거나 PELK_DEBUG_PORT로 다른 포트를 지정하세요.",
                    port, process_id)
              : fmt::format("디버그 포트 {}를 확인할 수 없는 다른 프로그램이 사용 중이라 실행을 멈춥니다. 그 "
                            "프로그램을 닫거나 PELK_DEBUG_PORT로 다른 포트를 지정하세요.",
                            port)) {}

bool is_our_debug_chrome(const std::vector<std::string>& arguments, int port,
                         const std::filesystem::path& profile) {
    const std::string port_argument = "--remote-debugging-port=" + std::to_string(port);
    const std::string profile_prefix = "--user-data-dir=";
    bool our_port = false;
    bool our_profile = false;
    // Index 0 is the program itself and is skipped; an empty list therefore gives false.
    for (size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // The whole argument has to match: a prefix test for port 922 would also accept
        // --remote-debugging-port=9222.
        if (argument == port_argument) {
            our_port = true;
        } else if (argument.rfind(profile_prefix, 0) == 0) {
            const std::string folder = argument.substr(profile_prefix.size());
            // Equal text settles the matter without the file system; same_file covers other
            // spellings of the folder. If the switch occurs more than once, the last one decides.
            our_profile = folder == path_text(profile) ||
                          platform::same_file(platform::path_from_utf8(folder), profile);
        }
    }
    // The port alone would also fit another person's debugging browser, and the profile alone
    // would fit a Chrome of ours on a different port.
    return our_port && our_profile;
}

void kill_debug_chrome() {
    const EngineSettings& values = settings();
    const std::vector<long> listeners = platform::port_listeners(values.DEBUG_PORT);
    // Every listener is judged before any is ended: a refusal leaves everything as it was.
    for (const long pid : listeners) {
        // Unknown owners and this very process are ruled out before any command line is read. A
        // process whose arguments come back empty fails the last test and is refused too.
        if (pid <= 0 || pid == platform::current_process_id() ||
            !is_our_debug_chrome(platform::process_arguments(pid), values.DEBUG_PORT, values.PROFILE_DIR)) {
            throw DebugPortInUseError(values.DEBUG_PORT, pid);
        }
    }
    for (const long pid : listeners) {
        (void)platform::end_process(pid);
    }
}

QCoro::Task<bool> debug_chrome_ready(double timeout_seconds) {
    // deleteLater: the socket may be the sender of the signal that resumes this coroutine.
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> socket(new QTcpSocket, [](QTcpSocket* s) {
        s->abort();
        s->deleteLater();
    });
    // One fixed deadline covers the whole attempt, 0.5 giving 500 ms. Connecting passes through
    // several states, and a fresh timeout for each change would let the total grow.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(settings().DEBUG_PORT));
    // A refused connection ends in UnconnectedState at once; only silence waits for the deadline.
    while (socket->state() != QAbstractSocket::ConnectedState &&
           socket->state() != QAbstractSocket::UnconnectedState) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            break;
        }
        // The result is empty when the remaining time runs out before the state changes.
        const auto changed = co_await qCoro(socket.get(), &QAbstractSocket::stateChanged, remaining);
        if (!changed) {
            break;
        }
    }
    // The state is read again here because the loop can end by success, by refusal or by timeout.
    co_return socket->state() == QAbstractSocket::ConnectedState;
}

}  // namespace tallyo::engine

// The dedicated debug Chrome: where it is, how it starts, how a leftover one is ended, and whether
// its remote-debugging port answers.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

namespace tallyo::engine {

// No Chrome at any of the places it is looked for.
class ChromeNotFoundError : public std::runtime_error {
  public:
    ChromeNotFoundError() : std::runtime_error("Google Chrome을 찾을 수 없습니다.") {}
};

// Something other than our debug Chrome listens on the debug port: ending it could end any program of
// the user (any program at all under an administrator), so the run refuses instead.
class DebugPortInUseError : public std::runtime_error {
  public:
    DebugPortInUseError(int port, long process_id);
};

// The browser executable: PELK_CHROME when set, else the first standard location that exists
// (the install folders on Windows, the usual names on PATH elsewhere). Throws ChromeNotFoundError.
std::filesystem::path find_chrome();

// Every argument the debug Chrome starts with, in order (port, shared profile, window, extras,
// the blank page last).
std::vector<std::string> chrome_launch_arguments();

// Starts Chrome detached from the worker (it outlives the run) and returns without waiting for
// its port; gives the process id. Throws ChromeNotFoundError, or std::runtime_error when the start
// itself fails or PELK_CHROME_ARGS holds what no browser switch is (the message names it). Chrome's
// own error output goes to "tallyo_chrome_<port>.log" in the per-user data folder.
long long launch_debug_chrome();

// When the Chrome last launched has already ended while its port does not answer: what it said
// (its last error line), and the extra arguments it was given. Nothing while it runs.
std::optional<std::string> chrome_start_failure();

// Ends the debug Chrome an earlier run left listening on the debug port: a process whose command line
// carries our debug port and our profile folder. Anything else listening there is left alone and
// DebugPortInUseError raised, before anything is ended. Returns without waiting for the ended process
// to let go of its files. Quiet when nothing listens.
void kill_debug_chrome();

// True when `arguments` (a command line, program first) are those of a debug Chrome of ours: the
// remote-debugging port `port` and the user-data folder `profile` (however that folder is spelt).
bool is_our_debug_chrome(const std::vector<std::string>& arguments, int port,
                         const std::filesystem::path& profile);

// True when 127.0.0.1 accepts a TCP connection on the debug port within `timeout_seconds`.
QCoro::Task<bool> debug_chrome_ready(double timeout_seconds = 0.5);

// UTF-8 text of a path for logs and notes (the native narrow form is not UTF-8 on Windows).
std::string path_text(const std::filesystem::path& path);

}  // namespace tallyo::engine

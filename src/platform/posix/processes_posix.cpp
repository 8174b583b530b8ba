// Waiting for, and starting, processes that are not our children to keep: the update hand-off.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace tallyo::platform {
namespace {

bool process_exists(long process_id) {
    if (::kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A process that ended but was not reaped yet still answers kill(); its state says it is over.
    std::ifstream stat("/proc/" + std::to_string(process_id) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size()) {
            const char state = line[name_end + 2];
            return state != 'Z' && state != 'X';
        }
    }
    return true;
}

// What the helper processes tell the caller through the report pipe: the program's process id, or
// why it could not start. One record per write, well under PIPE_BUF, so records never interleave.
struct Report {
    int kind;  // kStarted or kFailed
    int value;
};
constexpr int kStarted = 1;
constexpr int kFailed = 2;

void send_report(int fd, int kind, int value) {
    const Report report{kind, value};
    [[maybe_unused]] const auto written = ::write(fd, &report, sizeof report);
}

// Runs in the grandchild: only async-signal-safe calls until exec.
[[noreturn]] void exec_detached(const std::string& program, std::vector<char*>& argv,
                                const std::string& working_dir, int report_fd) {
    int error = 0;
    if (::chdir(working_dir.c_str()) != 0) {
        error = errno;
    } else {
        // Not even the standard streams are shared: a reader of ours must not wait on the program.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        // A bare name is looked up on PATH, as a shell would.
        if (program.find('/') == std::string::npos) {
            ::execvp(program.c_str(), argv.data());
        } else {
            ::execv(program.c_str(), argv.data());
        }
        error = errno;
    }
    send_report(report_fd, kFailed, error);
    ::_exit(127);
}

}  // namespace

bool wait_for_process_exit(long process_id, std::chrono::milliseconds limit,
                           std::chrono::milliseconds poll_interval) {
    if (process_id < 1) {
        return true;  // kill() would address a whole process group.
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_exists(process_id)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

long start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_dir) {
    const std::string program_text = program.string();
    const std::string working_text = working_dir.string();
    std::vector<std::string> words{program_text};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe for " + program_text);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(error, std::generic_category(), "fork for " + program_text);
    }
    if (child == 0) {
        // A second fork leaves the program to init, so nobody has to reap it.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // The report pipe must survive the clean-up; move it out of the way first.
            const int kept = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
            for (int fd = 3; fd < kept; ++fd) {
                ::close(fd);
            }
            rlimit limit{};
            const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                    ? static_cast<int>(limit.rlim_cur)
                                    : 4096;
            for (int fd = kept + 1; fd < highest; ++fd) {
                ::close(fd);
            }
            exec_detached(program_text, argv, working_text, kept);
        }
        if (grandchild < 0) {
            send_report(report[1], kFailed, errno);
        } else {
            send_report(report[1], kStarted, static_cast<int>(grandchild));
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Read until every writer is gone: the helper after its report, the program at its exec.
    long started = 0;
    int error = 0;
    for (;;) {
        Report record{};
        const ssize_t got = ::read(report[0], &record, sizeof record);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof record)) {
            break;
        }
        if (record.kind == kStarted) {
            started = record.value;
        } else if (record.kind == kFailed) {
            error = record.value;
        }
    }
    ::close(report[0]);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "could not start \"" + program_text + "\"");
    }
    if (started <= 0) {
        throw std::system_error(ECHILD, std::generic_category(), "could not start \"" + program_text + "\"");
    }
    return started;
}

void open_with_default_action(const std::filesystem::path& file) {
    // The desktop's opener decides what "open" means for the file's type.
    start_detached_process("xdg-open", {file.string()}, file.parent_path());
}

}  // namespace tallyo::platform

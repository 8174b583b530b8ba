// Finds the owners of a listening TCP port through /proc: the socket inodes in LISTEN state from
// /proc/net/tcp and tcp6, then the processes holding one of those inodes among their open files.
// Also the command line of another process, and ending one.
#include "platform/platform.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tallyo::platform {
namespace {

constexpr const char* kListenState = "0A";

std::set<std::string> listening_socket_inodes(int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // column titles
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state != kListenState) {
                continue;
            }
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inode != "0") {
                inodes.insert(inode);
            }
        }
    }
    return inodes;
}

// Which of `inodes` the process's open files hold; removes them from `unclaimed`.
bool holds_any_socket(const std::filesystem::path& fd_dir, const std::set<std::string>& inodes,
                      std::set<std::string>& unclaimed) {
    bool holds = false;
    std::error_code error;
    for (std::filesystem::directory_iterator it(fd_dir, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
        if (link_error || target.rfind("socket:[", 0) != 0) {
            continue;
        }
        const std::string inode = target.substr(8, target.size() - 9);
        if (inodes.count(inode) != 0) {
            unclaimed.erase(inode);
            holds = true;
        }
    }
    return holds;
}

}  // namespace

std::vector<long> port_listeners(int port) {
    std::vector<long> owners;
    try {
        const std::set<std::string> inodes = listening_socket_inodes(port);
        if (inodes.empty()) {
            return owners;
        }
        std::set<std::string> unclaimed = inodes;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            if (holds_any_socket(it->path() / "fd", inodes, unclaimed)) {
                owners.push_back(std::stol(name));
            }
        }
        // A socket whose owner we may not see (another user's process) still occupies the port.
        if (!unclaimed.empty()) {
            owners.push_back(0);
        }
    } catch (...) {
        // Reading /proc is best effort: a process may vanish between listing and reading.
    }
    std::sort(owners.begin(), owners.end());
    return owners;
}

std::vector<long> kill_port_listeners(int port) {
    std::vector<long> ended;
    const long self = static_cast<long>(::getpid());
    for (const long pid : port_listeners(port)) {
        if (pid > 0 && pid != self && end_process(pid)) {
            ended.push_back(pid);
        }
    }
    return ended;
}

std::vector<std::string> process_arguments(long process_id) {
    std::vector<std::string> arguments;
    if (process_id < 1) {
        return arguments;
    }
    std::ifstream file("/proc/" + std::to_string(process_id) + "/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(file, argument, '\0')) {
        arguments.push_back(argument);
    }
    return arguments;
}

bool end_process(long process_id) {
    // 0 and negative ids would address whole process groups.
    return process_id > 0 && ::kill(static_cast<pid_t>(process_id), SIGKILL) == 0;
}

}  // namespace tallyo::platform

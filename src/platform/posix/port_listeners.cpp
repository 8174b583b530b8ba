// Finds the owners of a listening TCP port through /proc: the socket inodes in LISTEN state from
// /proc/net/tcp and tcp6, then the processes holding one of those inodes among their open files.
#include "platform/platform.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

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

bool holds_any_socket(const std::filesystem::path& fd_dir, const std::set<std::string>& inodes) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(fd_dir, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
        if (link_error || target.rfind("socket:[", 0) != 0) {
            continue;
        }
        if (inodes.count(target.substr(8, target.size() - 9)) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<long> kill_port_listeners(int port) {
    std::vector<long> ended;
    try {
        const std::set<std::string> inodes = listening_socket_inodes(port);
        if (inodes.empty()) {
            return ended;
        }
        const long self = static_cast<long>(::getpid());
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const long pid = std::stol(name);
            if (pid == self || !holds_any_socket(it->path() / "fd", inodes)) {
                continue;
            }
            if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
                ended.push_back(pid);
            }
        }
    } catch (...) {
        // Reading /proc is best effort: a process may vanish between listing and reading.
    }
    return ended;
}

}  // namespace tallyo::platform

#include "support/chrome_processes.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tallyo::test {
namespace {

// The parent id and state letter of a process, from /proc/<pid>/stat; {0, 0} once it is gone.
std::pair<long, char> parent_and_state(long long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses itself.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) {
        return {0, 0};
    }
    std::istringstream rest(line.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    return {parent, state};
}

// `root` and every process descending from it.
std::vector<long> process_tree(long root) {
    std::map<long, std::vector<long>> children;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const long pid = std::stol(name);
        children[parent_and_state(pid).first].push_back(pid);
    }
    std::vector<long> tree{root};
    for (size_t index = 0; index < tree.size(); ++index) {
        for (const long child : children[tree[index]]) {
            tree.push_back(child);
        }
    }
    return tree;
}

// Waits until no process of `pids` is alive; false at the deadline.
bool wait_until_gone(const std::vector<long>& pids, std::chrono::steady_clock::time_point deadline) {
    for (const long pid : pids) {
        while (process_alive(pid)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

}  // namespace

bool process_alive(long long pid) {
    const char state = parent_and_state(pid).second;
    return state != 0 && state != 'Z' && state != 'X';
}

void end_process_tree(long pid) {
    // Chrome's helpers outlive a killed browser for a second or two, writing into the profile the
    // test is about to delete: the browser is asked to quit, what is left of its tree is killed,
    // and all of it is waited for.
    if (pid <= 0 || pid == platform::current_process_id()) {
        return;
    }
    const std::vector<long> tree = process_tree(pid);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (wait_until_gone(tree, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        return;
    }
    for (const long member : tree) {
        (void)platform::end_process(member);
    }
    (void)wait_until_gone(tree, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

void end_debug_chrome(int port) {
    for (const long listener : platform::port_listeners(port)) {
        end_process_tree(listener);
    }
}

}  // namespace tallyo::test

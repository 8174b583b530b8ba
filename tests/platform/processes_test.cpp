// Waiting for a process that is not ours to end, and starting one that is not ours to keep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <QUuid>

#include "platform/platform.h"

namespace tallyo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, with no error, so the test waits for the
// report to exist before calling this.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 20 ms for at most 200 rounds, about 4 seconds, and then looks once more. The last
// check decides the result, so a file that appears during the final sleep still counts.
bool wait_for_file(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);  // let the writer finish its line
    return fs::exists(file);
}

// Gives a test its own folder for as long as the object lives. The random part of the name keeps
// parallel or repeated runs apart, and the destructor removes the folder with everything in it.
struct Scratch {
    fs::path path = fs::temp_directory_path() /
                    ("tallyo_processes_" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    Scratch() { fs::create_directories(path); }
    ~Scratch() { fs::remove_all(path); }
};

TEST(WaitForProcessExit, EndsWhenTheProcessEndsOrTheLimitPasses) {
    const pid_t sleeper = ::fork();
    // Only the child gets here. If exec fails, _exit leaves at once, so the child neither goes on
    // running the tests nor flushes output buffers copied from the parent.
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "0.4", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
    // Still running: the limit passes first.
    auto started = std::chrono::steady_clock::now();
    // The sleeper runs for 0.4 s, so a limit of 100 ms has to pass while it is still alive.
    EXPECT_FALSE(wait_for_process_exit(sleeper, 100ms, 10ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // It ends and, unreaped, lingers as a zombie; that counts as ended.
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_process_exit(sleeper, 5s, 10ms));
    // About 0.3 s of sleep is left. A bound of 3 s, well under the 5 s limit, shows that the exit
    // was noticed and the limit was not merely waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    int status = 0;
    ::waitpid(sleeper, &status, 0);
    // Reaped and gone.
    EXPECT_TRUE(wait_for_process_exit(sleeper, 0ms, 10ms));
}

TEST(WaitForProcessExit, IdsThatNameNoSingleProcessCountAsEnded) {
    // kill() with 0 or a negative id would address process groups, including our own.
    for (const long id : {0L, -1L, -12345L}) {
        // A wait that took such an id for a live process would use up its 2 s limit and miss the 1
        // s bound.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_for_process_exit(id, 2s, 10ms)) << id;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << id;
    }
}

TEST(StartDetachedProcess, RunsInTheFolderWithArgumentsAndNoInheritedDescriptors) {
    Scratch scratch;
    const fs::path work = scratch.path / "work dir";
    fs::create_directories(work);
    const fs::path report = scratch.path / "report.txt";
    const fs::path script = scratch.path / "program.sh";
    {
        // The inner block closes the script before it is started; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream out(script);
        // The report holds the working folder, one bracketed line per argument, then the shell's
        // open descriptors. $$ is the shell's own id, so ls lists the shell's descriptors and not
        // its own. Writing to .part and renaming keeps a half-written report from being seen under
        // the final name.
        out << "#!/bin/sh\n"
            << "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; ls /proc/$$/fd; } > '" << report.string()
            << ".part'\n"
            << "mv '" << report.string() << ".part' '" << report.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);

    // A descriptor the caller forgot to mark close-on-exec must not reach the program.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    // A space, an empty string and non-ASCII text each have to arrive as one unchanged argument.
    start_detached_process(script, {"one two", "", "한글"}, work);
    ASSERT_TRUE(wait_for_file(report));
    std::istringstream lines(read_all(report));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, work.string());
    for (const char* expected : {"[one two]", "[]", "[한글]"}) {
        std::getline(lines, line);
        EXPECT_EQ(line, expected);
    }
    std::vector<std::string> descriptors;
    while (std::getline(lines, line)) {
        descriptors.push_back(line);
    }
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(leaked[0])), 0);
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(leaked[1])), 0);
    ::close(leaked[0]);
    ::close(leaked[1]);
}

TEST(StartDetachedProcess, APathThatCannotRunFails) {
    Scratch scratch;
    const fs::path not_executable = scratch.path / "plain.txt";
    std::ofstream(not_executable) << "text";
    // The cases are a missing program, a file without the execute bit, and a folder that does not
    // exist. The last one names a program that can run, so the folder is what makes it fail.
    EXPECT_THROW(start_detached_process(scratch.path / "missing", {}, scratch.path), std::system_error);
    EXPECT_THROW(start_detached_process(not_executable, {}, scratch.path), std::system_error);
    EXPECT_THROW(start_detached_process("/bin/true", {}, scratch.path / "no such folder"), std::system_error);
}

}  // namespace
}  // namespace tallyo::platform

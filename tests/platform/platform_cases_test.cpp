// One table of cases for the platform layer, built twice: natively, and with mingw-w64 for Windows,
// where it runs under Wine. Wherever the behaviour is the same, both builds check it the same way.
// The test program is its own child process: started with "--child", it reports what it saw.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tallyo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starting a process under Wine takes a while on a loaded machine.
constexpr auto kChildPatience = 30s;

// Child runs this same executable again, so the path has to be the real one on disk, not whatever
// argv[0] held.
fs::path self_program() {
#ifdef _WIN32
    // Windows paths can run to about 32767 characters, far past MAX_PATH, so the buffer is sized
    // for the longest. GetModuleFileNameW returns the number of characters written, and the resize
    // cuts the unused nulls off; left in, they would become part of the path.
    std::wstring name(32768, L'\0');
    name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return fs::path(name);
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// True when this Windows build runs under Wine rather than on Windows itself.
bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and the Windows one does not, so looking up the export
    // tells the two apart without calling it.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Binary mode keeps the bytes as written, with no line-end translation on Windows. A file that
// cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines. An empty line in the middle is
// kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The child writes its report beside the final name and renames it, so a report seen is whole.
void write_report(const fs::path& report, const std::string& text) {
    fs::path partial = report;
    partial += ".part";
    {
        // The inner block closes the stream before the rename. Until then text may still sit in
        // the buffer, and Windows would normally refuse to rename a file that is open for writing.
        std::ofstream out(partial, std::ios::binary);
        out << text;
    }
    fs::rename(partial, report);
}

// The file is looked for before the clock is checked, so one that is already there succeeds at
// once. The steady clock keeps the limit true when the system time is changed.
bool wait_for_file(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The condition runs at least once and then about every 20 ms, so it must bear being repeated.
// Callers often let it store its last reading in a variable outside, which they examine after this
// returns.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The process id keeps test programs running at the same time apart, and the random part separates
// calls within one process. The result holds just digits and an underscore, so it fits file names,
// lock names and environment variable names alike.
std::string unique_word() {
    std::random_device device;
    std::mt19937_64 random(device());
    return std::to_string(current_process_id()) + "_" + std::to_string(random() % 1000000000ULL);
}

// A folder of its own under the temporary folder, removed afterwards.
struct Scratch {
    // The member is initialised before the constructor body runs, so the path is settled when the
    // folder is created. Tests declare their Scratch before any Child: destruction goes in
    // reverse, so the children are ended before the folder they work in is removed.
    fs::path path = fs::temp_directory_path() / ("tallyo_platform_" + unique_word());
    Scratch() { fs::create_directories(path); }
    ~Scratch() {
        // The error_code overload reports a failed removal here and does not throw, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A child that ends on its own or is ended by the test; ended when the test leaves early.
class Child {
  public:
    Child(const std::vector<std::string>& arguments, const fs::path& working_dir)
        : id_(start_detached_process(self_program(), with_child_flag(arguments), working_dir)) {}
    // Waiting after a successful end matters because a process that is still going away can hold
    // its working folder or report open, and Scratch is removed next.
    ~Child() {
        if (end_process(id_)) {
            wait_for_process_exit(id_, kChildPatience, 20ms);
        }
    }
    // A copy would carry the same id, and both destructors would then try to end that one process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    long id() const { return id_; }

  private:
    // The flag goes in front because main looks for it right after the program name. {"sleep",
    // "1500"} becomes {"--child", "sleep", "1500"}, so run_child finds the action at index 2 and
    // its first operand at index 3.
    static std::vector<std::string> with_child_flag(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--child");
        return arguments;
    }
    long id_;
};

// ---- the child's side ----------------------------------------------------------------------

// The caller's session, for the child to compare its own with (POSIX).
constexpr const char* kCallerSession = "TALLYO_TEST_CALLER_SESSION";

bool has_console() {
#ifdef _WIN32
    return GetConsoleWindow() != nullptr;
#else
    // The POSIX counterpart of a console window: a terminal that can reach the child, through the
    // caller's session or a controlling terminal of its own.
    const std::string caller = environment_variable(kCallerSession);
    // A child still in the caller's session counts as having a console even when no terminal is
    // attached, so the check also means something on a build machine without one. With the
    // variable unset, only the terminal test below decides.
    if (!caller.empty() && std::to_string(::getsid(0)) == caller) {
        return true;
    }
    // Opening /dev/tty succeeds only for a process that has a controlling terminal. O_NOCTTY keeps
    // the open itself from giving it one.
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (terminal >= 0) {
        ::close(terminal);
        return true;
    }
    return false;
#endif
}

// Listens on a free loopback port; gives the port, or 0.
int listen_on_loopback() {
#ifdef _WIN32
    WSADATA data;
    // Winsock must be started in a process before its first socket call, or socket() fails.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return 0;
    }
#else
    // SOCK_CLOEXEC keeps the socket out of programs this process starts later. A child that
    // inherited it would hold the port open as well.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return 0;
    }
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to loopback, the listener cannot be reached from other machines.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to choose a free port, so tests running side by side do not collide.
    // The chosen number is known only after bind, which is why getsockname reads it back into the
    // same structure.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);  // the socket stays open for the life of the process
}

// Each action checks that its operands are present before it indexes them: "sleep" needs four
// words in all, "hold-lock" five. Results travel through the report file; the exit code is not
// read by the tests.
int run_child(const std::vector<std::string>& arguments) {
    // arguments: program, "--child", action, ...
    const std::string action = arguments.size() > 2 ? arguments[2] : "";
    if (action == "report" && arguments.size() > 3) {
        std::string text =
            path_to_utf8(fs::current_path()) + "\n" + (has_console() ? "console" : "no-console") + "\n";
        // Operands from index 4 on are the words under test, after program, flag, action and
        // report path. The brackets make empty words and outer spaces visible: an empty word is
        // reported as "[]".
        for (size_t index = 4; index < arguments.size(); ++index) {
            text += "[" + arguments[index] + "]\n";
        }
        write_report(path_from_utf8(arguments[3]), text);
        return 0;
    }
    if (action == "sleep" && arguments.size() > 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arguments[3])));
        return 0;
    }
    if (action == "hold-lock" && arguments.size() > 4) {
        // The lock is requested before the report is written, so a test that reads "held" knows
        // the lock is already taken. It stays held while the local variable lives, through the
        // sleep below.
        const std::unique_ptr<EngineLock> lock = acquire_engine_lock(arguments[3]);
        write_report(path_from_utf8(arguments[4]), lock ? "held" : "refused");
        if (lock) {
            std::this_thread::sleep_for(120s);  // until the test ends it
        }
        return 0;
    }
    if (action == "listen" && arguments.size() > 3) {
        // A failure is reported as port 0, which the waiting test rejects at once; without a
        // report it would wait out the whole patience.
        const int port = listen_on_loopback();
        write_report(path_from_utf8(arguments[3]), std::to_string(port));
        std::this_thread::sleep_for(120s);
        return 0;
    }
    // Reached by an unknown action or one with too few operands. No report is written then.
    return 64;
}

// ---- process start, wait, end ------------------------------------------------------------

TEST(ProcessStart, ArgumentsFolderAndTextReachTheChildUnchanged) {
    Scratch scratch;
    const fs::path work = scratch.path / path_from_utf8("작업 폴더 (한글)");
    fs::create_directories(work);
    const fs::path report = scratch.path / path_from_utf8("보고서.txt");
    // Each one breaks a naive quoting: spaces, empty words, quotes, backslashes before quotes and at
    // the end, Korean text, characters a shell would act on.
    const std::vector<std::string> arguments = {
        "one two",
        "",
        "say \"hi\"",
        "\"",
        R"(C:\Program Files\back\slash\)",
        R"(ends with \\)",
        R"(\\"quoted\\")",
        "한글 인자",
        "--user-data-dir=C:\\사용자\\프로필 폴더",
        "tab\there",
        "$HOME %PATH% `x` & | < > ^",
    };
    // The report path goes first because the child takes its first operand as the place to write.
    // The words under test follow in order.
    std::vector<std::string> child{"report", path_to_utf8(report)};
    child.insert(child.end(), arguments.begin(), arguments.end());
    Child process(child, work);
    ASSERT_TRUE(wait_for_file(report));

    const std::vector<std::string> lines = lines_of(read_all(report));
    // Two lines come before the words, the folder and the console verdict, so 11 words make 13
    // lines. No test word may contain a newline, since lines_of would split it and shift the rest.
    ASSERT_EQ(lines.size(), arguments.size() + 2) << read_all(report);
    // Compared as files and not as text, because the system may spell the child's current folder
    // differently, for instance with a symbolic link in the temporary path resolved.
    EXPECT_TRUE(same_file(path_from_utf8(lines[0]), work)) << lines[0];
    for (size_t index = 0; index < arguments.size(); ++index) {
        EXPECT_EQ(lines[index + 2], "[" + arguments[index] + "]") << index;
    }
}

TEST(ProcessStart, TheChildHasNoConsoleWindowOrTerminal_NotShownByWine) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine's consoles have no window here (headless, no display): a child started "
                        "without CREATE_NO_WINDOW reports no console window either, so only Windows shows it";
    }
    Scratch scratch;
    const fs::path report = scratch.path / "report.txt";
#ifndef _WIN32
    ::setenv(kCallerSession, std::to_string(::getsid(0)).c_str(), 1);
#endif
    // The session variable has to be in place before this start, because a child gets its
    // environment when it is started.
    Child process({"report", path_to_utf8(report)}, scratch.path);
    ASSERT_TRUE(wait_for_file(report));
    const std::vector<std::string> lines = lines_of(read_all(report));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "no-console");
}

TEST(ProcessStart, AProgramOrFolderThatCannotBeUsedFails) {
    Scratch scratch;
    EXPECT_THROW(start_detached_process(scratch.path / "missing program", {}, scratch.path),
                 std::system_error);
    // Here the program is good and only the folder is missing, the reverse of the case above, so
    // each failure has a single cause. Should the start succeed after all, "sleep 0" ends by
    // itself.
    EXPECT_THROW(
        start_detached_process(self_program(), {"--child", "sleep", "0"}, scratch.path / "no such folder"),
        std::system_error);
}

TEST(ProcessWait, EndsWhenTheProcessEndsOrTheLimitPasses) {
    Scratch scratch;
    // The child outlives the first limit of 200 ms but ends by itself long before the second. The
    // first wait therefore returns false by timeout, and the second returns true because the
    // process exited.
    Child sleeper({"sleep", "1500"}, scratch.path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_process_exit(sleeper.id(), 200ms, 10ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_process_exit(sleeper.id(), kChildPatience, 10ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kChildPatience);
}

TEST(ProcessWait, IdsThatNameNoSingleProcessCountAsEnded) {
    // POSIX calls such as kill and waitpid read zero and negative ids as process groups or as many
    // processes at once, so these ids must not be passed on as if they named one. Returning within
    // 1s of a 2s limit shows that the wait did not simply run out.
    for (const long id : {0L, -1L, -12345L}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_for_process_exit(id, 2s, 10ms)) << id;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << id;
    }
}

TEST(ProcessEnd, EndsTheNamedProcessAndNoOther) {
    Scratch scratch;
    Child first({"sleep", "120000"}, scratch.path);
    Child second({"sleep", "120000"}, scratch.path);
    // A limit of 0ms turns the wait into a question: false means the process is still running.
    EXPECT_FALSE(wait_for_process_exit(first.id(), 0ms, 10ms));
    EXPECT_TRUE(end_process(first.id()));
    EXPECT_TRUE(wait_for_process_exit(first.id(), kChildPatience, 10ms));
    // The second child runs the same program with the same arguments, so ending by anything but
    // the id would show here.
    EXPECT_FALSE(wait_for_process_exit(second.id(), 300ms, 10ms));
    // On POSIX, kill takes 0 as the caller's own process group and -1 as every process it may
    // signal, so end_process has to refuse both.
    for (const long id : {0L, -1L}) {
        EXPECT_FALSE(end_process(id)) << id;
    }
}

TEST(ProcessArguments, AnotherProcessCommandLineIsReadBackWordByWord) {
    Scratch scratch;
    const std::vector<std::string> arguments = {"sleep", "120000", "--user-data-dir=C:\\사용자\\프로필 폴더",
                                                "say \"hi\"", "--remote-debugging-port=9222"};
    Child sleeper(arguments, scratch.path);
    std::vector<std::string> seen;
    // Polled because a process that has only just started may not show its final command line yet.
    // The expected length is the five arguments plus the program and "--child", seven in all.
    ASSERT_TRUE(eventually([&] {
        seen = process_arguments(sleeper.id());
        return seen.size() == arguments.size() + 2;
    })) << seen.size();
    EXPECT_TRUE(same_file(path_from_utf8(seen[0]), self_program())) << seen[0];
    EXPECT_EQ(seen[1], "--child");
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), arguments);

    EXPECT_TRUE(end_process(sleeper.id()));
    EXPECT_TRUE(wait_for_process_exit(sleeper.id(), kChildPatience, 10ms));
    // A process that has ended gives an empty list, and so does id 0; callers get no error to
    // handle.
    EXPECT_TRUE(eventually([&] { return process_arguments(sleeper.id()).empty(); }));
    EXPECT_TRUE(process_arguments(0).empty());
}

// ---- the single-instance lock ----------------------------------------------------------------

TEST(EngineLock, HeldByOneProcessAndRefusedToASecond) {
    Scratch scratch;
    // On Windows the "Local\" prefix puts a named object in the namespace of the current session.
    // The random word keeps test runs from meeting each other's locks.
    const std::string name = "Local\\Tallyo_Test_Lock_" + unique_word();
    int reports = 0;
    // Starts a child that tries the lock and returns its verdict. The counter gives every child a
    // new report file, lock_1.txt then lock_2.txt; with a shared name, wait_for_file would accept
    // the earlier child's answer. The child is left in holder, so one that got the lock goes on
    // holding it after this returns.
    const auto child_sees = [&](std::unique_ptr<Child>& holder) {
        const fs::path report = scratch.path / ("lock_" + std::to_string(++reports) + ".txt");
        holder = std::make_unique<Child>(std::vector<std::string>{"hold-lock", name, path_to_utf8(report)},
                                         scratch.path);
        return wait_for_file(report) ? read_all(report) : std::string("no report");
    };

    std::unique_ptr<EngineLock> mine = acquire_engine_lock(name);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(acquire_engine_lock(name), nullptr);                  // a second holder in this process
    EXPECT_NE(acquire_engine_lock(name + "_other_port"), nullptr);  // another name is another lock
    std::unique_ptr<Child> child;
    EXPECT_EQ(child_sees(child), "refused");

    // The object stays alive to the end of the test, so the lock has to be given up explicitly
    // before the next child can take it.
    mine->release();
    mine->release();  // twice is harmless
    EXPECT_EQ(child_sees(child), "held");
    // Now the refusal comes from another process holding the lock, the reverse of the child's
    // refusal above.
    EXPECT_EQ(acquire_engine_lock(name), nullptr);

    // A holder that dies without releasing leaves the lock free: the system drops it.
    ASSERT_TRUE(end_process(child->id()));
    ASSERT_TRUE(wait_for_process_exit(child->id(), kChildPatience, 10ms));
    // Tried repeatedly, since the system may need a moment after the exit to drop the lock.
    EXPECT_TRUE(eventually([&] { return acquire_engine_lock(name) != nullptr; }));
}

// ---- UTF-8 text and paths ----------------------------------------------------------------------

struct NameCase {
    const char* folder;
    const char* file;
};

TEST(Utf8Path, KoreanFolderAndFileNamesSurviveCreateRenameOverAndReadBack) {
    const NameCase cases[] = {
        {"한글 폴더", "결과 파일.xlsx"},
        {"조회목록 (2)", "체크포인트.json"},
        {"mixed 이름_ok", "rank 기록 ①.json"},
        {"plain", "plain.txt"},
    };
    Scratch scratch;
    const std::string base = path_to_utf8(scratch.path);
    for (const NameCase& item : cases) {
        SCOPED_TRACE(item.file);
        const std::string folder_text = base + "/" + item.folder;
        const std::string file_text = folder_text + "/" + item.file;
        // The text is joined with "/" on both systems and must come back byte for byte, so the
        // separators have to survive the round trip on Windows too.
        EXPECT_EQ(path_to_utf8(path_from_utf8(file_text)), file_text);

        const fs::path folder = path_from_utf8(folder_text);
        const fs::path file = path_from_utf8(file_text);
        fs::create_directories(folder);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything renames over it.
        std::ofstream(file, std::ios::binary) << "first";
        // The engine's atomic save: write beside, then rename over the old file.
        const fs::path replacement = path_from_utf8(file_text + ".tmp");
        std::ofstream(replacement, std::ios::binary) << "두 번째";
        fs::rename(replacement, file);
        EXPECT_EQ(read_all(file), "두 번째");
        EXPECT_FALSE(fs::exists(replacement));

        // What the system lists comes back as the same UTF-8 text.
        std::vector<std::string> listed;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            listed.push_back(path_to_utf8(entry.path().filename()));
        }
        EXPECT_EQ(listed, std::vector<std::string>{item.file});
        EXPECT_EQ(path_to_utf8(file.filename()), item.file);
        EXPECT_EQ(path_to_utf8(file.parent_path().filename()), item.folder);
    }
    std::vector<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path)) {
        folders.push_back(path_to_utf8(entry.path().filename()));
    }
    // A directory iterator promises no order, so both lists are sorted before they are compared.
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> expected;
    for (const NameCase& item : cases) {
        expected.emplace_back(item.folder);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folders, expected);
}

TEST(Utf8Path, EnvironmentTextComesBackAsUtf8) {
    const std::string name = "TALLYO_TEST_" + unique_word();
    const std::string value = "C:\\사용자\\데이터 폴더";
#ifdef _WIN32
    // Borrows the path conversion to turn any UTF-8 text into the wide text that Windows calls
    // take.
    const auto wide = [](const std::string& text) { return path_from_utf8(text).wstring(); };
    // SetEnvironmentVariableW changes the process environment but not the copy kept by the C
    // runtime, which _wputenv_s sets. With both done, the value is there whichever one is read.
    ASSERT_TRUE(SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str()));
    _wputenv_s(wide(name).c_str(), wide(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
    EXPECT_EQ(environment_variable(name.c_str()), value);
    // An unset variable reads as empty text; has_console relies on this to tell that no caller
    // session was given.
    EXPECT_EQ(environment_variable((name + "_UNSET").c_str()), "");
}

// ---- file identity -------------------------------------------------------------------------------

TEST(SameFile, OneFileThroughTwoNamesAndTwoFilesThatLookAlike) {
    Scratch scratch;
    const fs::path folder = scratch.path / path_from_utf8("폴더");
    fs::create_directories(folder);
    const fs::path file = folder / path_from_utf8("파일.txt");
    const fs::path twin = folder / path_from_utf8("쌍둥이.txt");
    std::ofstream(file) << "same bytes";
    std::ofstream(twin) << "same bytes";
    // With equal size, bytes and time, only the identity of the file itself can tell the twin
    // apart.
    fs::last_write_time(twin, fs::last_write_time(file));
    const fs::path hard_link = scratch.path / path_from_utf8("다른 이름.txt");
    fs::create_hard_link(file, hard_link);
    // This spelling is never created. Where letter case counts it names a missing file; on Windows
    // it opens the existing one.
    const fs::path upper_case = folder / path_from_utf8("파일.TXT");
#ifdef _WIN32
    const bool letter_case_is_same_file = true;  // Windows names ignore letter case
#else
    const bool letter_case_is_same_file = false;
#endif

    struct Case {
        const char* what;
        fs::path left;
        fs::path right;
        bool same;
    };
    // A missing file has no identity, so it equals nothing, not even the same path given twice. A
    // comparison of path text would get that case wrong, and the hard link too.
    const Case cases[] = {
        {"itself", file, file, true},
        {"a hard link", file, hard_link, true},
        {"a spelling through ..", file, folder / ".." / path_from_utf8("폴더") / path_from_utf8("파일.txt"),
         true},
        {"a relative spelling", file, path_from_utf8("폴더/파일.txt"), true},
        {"the folder through ..", folder, folder / path_from_utf8("..") / path_from_utf8("폴더"), true},
        {"other letter case", file, upper_case, letter_case_is_same_file},
        {"a twin with the same bytes and time", file, twin, false},
        {"the file and its folder", file, folder, false},
        {"a missing file", file, folder / "missing.txt", false},
        {"two missing files", folder / "missing.txt", folder / "missing.txt", false},
    };
    // Relative spellings are read from the scratch folder.
    const fs::path saved_folder = fs::current_path();
    // The current folder belongs to the whole process, so it is put back after the loop, before
    // Scratch removes this one. EXPECT lets the loop go on after a mismatch, so the restoring line
    // is still reached.
    fs::current_path(scratch.path);
    for (const Case& item : cases) {
        EXPECT_EQ(same_file(item.left, item.right), item.same) << item.what;
        // Swapping the sides must not change the answer.
        EXPECT_EQ(same_file(item.right, item.left), item.same) << item.what;
    }
    fs::current_path(saved_folder);
}

// ---- listeners on a port -------------------------------------------------------------------------

// A child listening on a free loopback port; the port it reported.
int start_listener(const Scratch& scratch, std::unique_ptr<Child>& listener) {
    // Returns 0 both when no report arrives and when the child could not listen, so callers need
    // only check for a port above 0. The child is handed back through the reference and listens
    // for as long as the caller keeps it.
    const fs::path report = scratch.path / ("port_" + unique_word() + ".txt");
    listener =
        std::make_unique<Child>(std::vector<std::string>{"listen", path_to_utf8(report)}, scratch.path);
    return wait_for_file(report) ? std::stoi(read_all(report)) : 0;
}

TEST(PortListeners, AListenerIsSeenOnItsPortUntilItsProcessEnds) {
    Scratch scratch;
    std::unique_ptr<Child> listener;
    const int port = start_listener(scratch, listener);
    ASSERT_GT(port, 0);
    std::vector<long> seen;
    // The lambda stores each reading in seen before testing it, so the checks below examine the
    // list that ended the wait.
    EXPECT_TRUE(eventually([&] { return !(seen = port_listeners(port)).empty(); }));
    ASSERT_EQ(seen.size(), 1u);
    // The owner, or 0 where the system does not name it (see the next test).
    EXPECT_TRUE(seen[0] == listener->id() || seen[0] == 0) << seen[0];
    // A neighbouring port shows that the list is filtered by port. 65535 is the highest, so there
    // the lower neighbour is used: 65535 gives 65534, while 40000 gives 40001.
    EXPECT_TRUE(port_listeners(port + 1 == 65536 ? port - 1 : port + 1).empty());

    ASSERT_TRUE(end_process(listener->id()));
    EXPECT_TRUE(wait_for_process_exit(listener->id(), kChildPatience, 10ms));
    EXPECT_TRUE(eventually([&] { return port_listeners(port).empty(); }));
}

TEST(PortListeners, TheOwnerIsNamedAndOnlyItIsEnded_NotShownByWine) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine's table of listening sockets names no owner (process id 0 for every row): "
                        "only Windows itself shows which process listens";
    }
    Scratch scratch;
    std::unique_ptr<Child> listener;
    const int port = start_listener(scratch, listener);
    ASSERT_GT(port, 0);
    // Same program, but no listener: it shows that processes are chosen by the port and not by
    // their name.
    Child bystander({"sleep", "120000"}, scratch.path);

    const std::vector<long> expected{listener->id()};
    std::vector<long> seen;
    EXPECT_TRUE(eventually([&] { return (seen = port_listeners(port)) == expected; })) << seen.size();
    // The return value lists the processes that were ended, so a second call on the freed port
    // gives an empty list.
    EXPECT_EQ(kill_port_listeners(port), expected);
    EXPECT_TRUE(wait_for_process_exit(listener->id(), kChildPatience, 10ms));
    EXPECT_TRUE(eventually([&] { return port_listeners(port).empty(); }));
    EXPECT_TRUE(kill_port_listeners(port).empty());
    EXPECT_FALSE(wait_for_process_exit(bystander.id(), 0ms, 10ms));

    // A listener of this very process is named but never ended.
    const int own_port = listen_on_loopback();
    ASSERT_GT(own_port, 0);
    // The listening socket belongs to the test program itself. If kill_port_listeners did not
    // leave out its own process, the next call would end the whole test run.
    EXPECT_EQ(port_listeners(own_port), std::vector<long>{current_process_id()});
    EXPECT_TRUE(kill_port_listeners(own_port).empty());
}

}  // namespace
}  // namespace tallyo::platform

int main(int argc, char** argv) {
    // On Windows argv arrives in the system code page, which may not hold Korean text, so the
    // child works from the UTF-8 form.
    const std::vector<std::string> arguments = tallyo::platform::utf8_arguments(argc, argv);
    // Must come before InitGoogleTest. A child that got as far as running the tests would start
    // children of its own, and words meant for the report could be taken as test flags.
    if (arguments.size() > 1 && arguments[1] == "--child") {
        return tallyo::platform::run_child(arguments);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

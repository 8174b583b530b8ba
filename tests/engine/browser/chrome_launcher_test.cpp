/*
 * Checks how Chrome is found, which arguments it gets, when its port counts as ready, and which
 * process may be ended. The search and argument tests need no browser: they use stub executables
 * and plain settings. The ending tests run real processes next to a bystander, to show that only
 * the browser on the configured port goes. Launching and ending both follow the current settings,
 * so the order in which a test changes them decides which browser it addresses.
 */
#include "engine/browser/chrome_launcher.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "browser_test_support.h"
#include "engine/rank_engine/settings.h"
#include "platform/platform.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {
namespace fs = std::filesystem;
using tallyo::test::HeadlessChromeEnvironment;
namespace test = tallyo::test;

// Replaces PATH while it lives.
class PathOverride {
  public:
    // The old value is saved before the body overwrites it. PATH belongs to the whole process, so
    // overrides must not overlap in threads.
    explicit PathOverride(const fs::path& folder) : saved_(qgetenv("PATH")) {
        qputenv("PATH", folder.string().c_str());
    }
    ~PathOverride() { qputenv("PATH", saved_); }

  private:
    QByteArray saved_;
};

void make_executable(const fs::path& path) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string process_command_line(long long pid) {
    // Linux keeps the arguments here, each ended by a NUL byte, hence the binary read. An
    // unreadable file gives an empty string.
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text;
}

TEST(FindChrome, ChosenExecutableFirstThenTheUsualNamesInOrder) {
    QTemporaryDir temp;
    const fs::path root(temp.path().toStdString());
    const fs::path both = root / "both";
    const fs::path browser_only = root / "browser_only";
    const fs::path none = root / "none";
    for (const fs::path& folder : {both, browser_only, none}) {
        fs::create_directories(folder);
    }
    // The folder called both holds two usual names, so the first case shows which is preferred:
    // google-chrome-stable wins over chromium unless chromium is chosen by name.
    make_executable(both / "chromium");
    make_executable(both / "google-chrome-stable");
    make_executable(browser_only / "chromium-browser");
    make_executable(root / "my-chrome");

    struct Case {
        std::string chosen;
        fs::path path;
        std::optional<fs::path> expected;  // nullopt: not found
    };
    const Case cases[] = {
        {"", both, both / "google-chrome-stable"},
        {"", browser_only, browser_only / "chromium-browser"},
        {"", none, std::nullopt},
        {(root / "my-chrome").string(), none, root / "my-chrome"},
        {"chromium", both, both / "chromium"},
        {(root / "missing-chrome").string(), both, std::nullopt},  // never swapped for another browser
    };
    initialize_settings(root);
    for (const Case& item : cases) {
        // PATH is the case's folder alone, so a browser installed on the machine can't be found
        // through it.
        PathOverride path(item.path);
        settings().CHROME_EXECUTABLE = item.chosen;
        if (item.expected) {
            EXPECT_EQ(find_chrome(), *item.expected) << item.chosen << " in " << item.path;
        } else {
            try {
                (void)find_chrome();
                // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets
                // the remaining cases run.
                ADD_FAILURE() << "found a browser for " << item.chosen << " in " << item.path;
            } catch (const ChromeNotFoundError& error) {
                EXPECT_STREQ(error.what(), "Google Chrome을 찾을 수 없습니다.");
            }
        }
    }
}

TEST(LaunchArguments, FixedArgumentsThenSandboxThenExtrasThenTheBlankPage) {
    QTemporaryDir temp;
    initialize_settings(temp.path().toStdString());
    settings().DEBUG_PORT = 9333;
    settings().PROFILE_DIR = "/data/shared profile";
    settings().CHROME_EXTRA_ARGS = {"--headless=new", "--window-size=800,600"};

    std::vector<std::string> expected{"--remote-debugging-port=9333", "--user-data-dir=/data/shared profile",
                                      "--start-maximized", "--no-first-run"};
    // Mirrors the launcher's own condition, so the test holds for root, as in many containers, and
    // for ordinary users. The flag's place, before the extras, is part of the expectation.
    if (platform::running_as_root()) {
        expected.emplace_back("--no-sandbox");
    }
    expected.insert(expected.end(), {"--headless=new", "--window-size=800,600", "about:blank"});
    EXPECT_EQ(chrome_launch_arguments(), expected);

    settings().CHROME_EXTRA_ARGS.clear();
    EXPECT_EQ(chrome_launch_arguments().back(), "about:blank");
    // Four fixed arguments and the blank page make 5; running as root adds the sandbox flag and
    // makes 6.
    EXPECT_EQ(chrome_launch_arguments().size(), platform::running_as_root() ? 6u : 5u);
}

TEST(DebugChromeReady, TrueOnlyWhileSomethingAcceptsOnThePort) {
    HeadlessChromeEnvironment environment;
    test::run_coro([&]() -> QCoro::Task<> {
        EXPECT_FALSE(co_await debug_chrome_ready());
        QTcpServer server;
        // A bare TCP server with no DevTools behind it is enough: readiness is about accepting
        // connections, not about Chrome.
        EXPECT_TRUE(
            server.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(environment.port())));
        EXPECT_TRUE(co_await debug_chrome_ready());
        server.close();
        EXPECT_FALSE(co_await debug_chrome_ready());
    });
}

TEST(KillDebugChrome, OursOnlyWithOurPortAndOurProfileHoweverItIsSpelt) {
    QTemporaryDir folder;
    const fs::path profile = fs::path(folder.path().toStdString()) / "프로필";
    fs::create_directories(profile);
    const std::string ours = "--user-data-dir=" + path_text(profile);
    // Names the same folder by a detour through its parent, so the text differs while the location
    // is equal. A plain string comparison would miss it.
    const std::string same_folder = "--user-data-dir=" + path_text(profile / ".." / "프로필");
    const std::string other_folder = "--user-data-dir=" + path_text(profile.parent_path());
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool ours;
    };
    // Port and profile must both match, in either order. The port is compared whole, so 93331 is
    // not 9333, and the first element is the program's name, so a flag standing there doesn't
    // count.
    const Case cases[] = {
        {"our port and profile", {"chrome", "--remote-debugging-port=9333", ours, "about:blank"}, true},
        {"the profile spelt otherwise", {"chrome", same_folder, "--remote-debugging-port=9333"}, true},
        {"another port", {"chrome", "--remote-debugging-port=9222", ours}, false},
        {"a port that only starts like ours", {"chrome", "--remote-debugging-port=93331", ours}, false},
        {"another profile", {"chrome", "--remote-debugging-port=9333", other_folder}, false},
        {"no profile", {"chrome", "--remote-debugging-port=9333"}, false},
        {"the words only as the program", {"--remote-debugging-port=9333", ours}, false},
        {"nothing readable", {}, false},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(is_our_debug_chrome(item.arguments, 9333, profile), item.ours) << item.what;
    }
}

TEST(KillDebugChrome, NothingListeningEndsNothing) {
    HeadlessChromeEnvironment environment;
    QProcess bystander;
    // Any unrelated process serves. It ends by itself after 30 s should the test stop early.
    bystander.start("sleep", {"30"});
    ASSERT_TRUE(bystander.waitForStarted());
    kill_debug_chrome();
    EXPECT_TRUE(test::process_alive(bystander.processId()));
    bystander.kill();
    bystander.waitForFinished();
}

TEST(KillDebugChrome, EndsExactlyTheBrowserOnTheDebugPort) {
    HeadlessChromeEnvironment environment;
    // A second browser on another port and profile is a bystander that must survive.
    const int other_port = test::free_port();
    // The bystander is launched first, under its own port and profile; the settings are then
    // switched, so that kill_debug_chrome() sees the other browser as its target.
    settings().DEBUG_PORT = other_port;
    settings().PROFILE_DIR = environment.base() / "other_profile";
    const long long bystander = launch_debug_chrome();
    settings().DEBUG_PORT = environment.port();
    settings().PROFILE_DIR = environment.base() / "shared_profile";
    const long long browser = launch_debug_chrome();

    // Taken while the settings describe the second launch, for comparison with what that process
    // really received.
    const std::vector<std::string> arguments = chrome_launch_arguments();
    test::run_coro([&]() -> QCoro::Task<> {
        EXPECT_TRUE(co_await test::wait_until_debug_port_answers());
        const std::string command_line = process_command_line(browser);
        for (const std::string& argument : arguments) {
            // Including the closing NUL makes the match reach the argument's end, so a longer
            // value with the same beginning isn't accepted.
            EXPECT_NE(command_line.find(argument + '\0'), std::string::npos) << argument;
        }
        EXPECT_TRUE(fs::is_directory(settings().PROFILE_DIR));

        kill_debug_chrome();
        EXPECT_TRUE(co_await test::wait_until_process_ends(browser));
        EXPECT_TRUE(co_await test::wait_until_debug_port_closes());
        EXPECT_TRUE(test::process_alive(bystander));
    });
    // The environment's destructor ends only the browser on its own port, so the bystander is
    // ended here. The returned list also proves that it alone was listening on the other port.
    EXPECT_EQ(platform::kill_port_listeners(other_port), std::vector<long>{static_cast<long>(bystander)});
}

}  // namespace
}  // namespace tallyo::engine

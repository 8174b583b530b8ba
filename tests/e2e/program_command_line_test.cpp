// Every program explains itself: --help prints its usage and exits 0, --version prints the one
// version the updater compares, and a wrong command line prints the usage line with its own exit
// status, without opening a window or starting anything.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/test_paths.h"
#include "update/update_manager.h"

namespace tallyo::test {
namespace {

struct Program {
    const char* path;               // under the build folder
    std::vector<std::string> lead;  // the words before the options (the worker's --engine-worker)
    const char* name;               // how --version names it
    const char* usage;              // the start of its usage line
};

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran run(const Program& program, std::vector<std::string> words) {
    QStringList arguments;
    for (const std::string& word : program.lead) {
        arguments << QString::fromStdString(word);
    }
    for (const std::string& word : words) {
        arguments << QString::fromStdString(word);
    }
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Nothing may be started or written: no display to open a window on, no browser, a fresh
    // per-user folder.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", "minimal");
    environment.insert("LOCALAPPDATA", home.path());
    environment.insert("PELK_CHROME", home.filePath("no-chrome-here"));
    environment.insert("PELK_SERVER_URL", "http://127.0.0.1:9");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString((binary_dir() / program.path).string()), arguments);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForStarted(10000));
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << program.path << " did not end by itself (a window or a run?)";
        return {};
    }
    Ran ran;
    ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.out = process.readAllStandardOutput().toStdString();
    ran.err = process.readAllStandardError().toStdString();
    return ran;
}

const std::vector<Program>& programs() {
    static const std::vector<Program> all{
        {"src/Tallyo", {}, "Tallyo", "usage: Tallyo "},
        {"src/Tallyo", {"--engine-worker"}, "Tallyo", "usage: Tallyo --engine-worker"},
        {"src/updater/PelkUpdater", {}, "PelkUpdater", "usage: PelkUpdater --apply-update"},
        {"src/engine/tallyo-engine", {}, "tallyo-engine", "usage: tallyo-engine"},
        {"tools/inspect/tallyo-inspect", {}, "tallyo-inspect", "usage: tallyo-inspect --keyword K"},
    };
    return all;
}

TEST(ProgramCommandLine, HelpPrintsTheUsageAndVersionTheOneVersion) {
    for (const Program& program : programs()) {
        SCOPED_TRACE(std::string(program.path) + (program.lead.empty() ? "" : " " + program.lead.front()));
        const Ran help = run(program, {"--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind(program.usage, 0), 0u) << help.out;
        const Ran version = run(program, {"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(program.name) + " " + update::APP_VERSION + "\n");
    }
}

TEST(ProgramCommandLine, WrongCommandLinesPrintTheUsageLineWithTheirOwnStatus) {
    struct Case {
        size_t program;
        std::vector<std::string> words;
        int status;
    };
    const std::vector<Case> cases{
        {0, {"--apply-update", "a", "b"}, 2},  // two operands, not four: not the window
        {0, {"--apply-update"}, 2},
        {0, {"--apply-update", "a", "b", "1", "c", "d"}, 2},
        {0, {"--versoin"}, 2},
        {1, {"--input", "a.xlsx"}, 64},  // the worker: 64, never 2 (stopped)
        {1, {"--bogus"}, 64},
        {2, {}, 2},
        {2, {"--apply-update", "a", "b"}, 2},
        {2, {"--help", "me"}, 2},
        {3, {"--input", "x.xlsx"}, 2},
        {4, {"--size", "80"}, 2},
    };
    for (const Case& item : cases) {
        const Program& program = programs()[item.program];
        std::string shown;
        for (const std::string& word : item.words) {
            shown += " " + word;
        }
        SCOPED_TRACE(program.path + shown);
        const Ran ran = run(program, item.words);
        EXPECT_EQ(ran.status, item.status) << ran.err;
        EXPECT_NE(ran.err.find(program.usage), std::string::npos) << ran.err;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
    }
}

}  // namespace
}  // namespace tallyo::test

// The update as processes: the helper's command line, the main program's --apply-update entry, the
// release package that cpack makes, and a whole update from an old installation folder to a
// restarted new version, against the stand-in release service.
#include <gtest/gtest.h>

#include <sstream>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QProcess>
#include <QThread>

#include "release_service.h"
#include "support/coro_test.h"
#include "support/test_paths.h"
#include "update/staged_install.h"
#include "update/update_manager.h"
#include "update/update_test_support.h"

namespace tallyo::update {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;

// Searched for as part of the error file's text, and shared by the cases whose archive holds a
// member the helper refuses for its name or type: a path climbing out with "..", a symbolic link,
// a device name.
const char* const kBadPaths = "업데이트 파일 경로가 올바르지 않습니다.";

// Pass a relative path without a leading slash: joining an absolute one would drop the build
// folder and use that path as it stands.
fs::path built(const std::string& relative) {
    return test::binary_dir() / relative;
}

// Runs a program to its end (the tests below that need the event loop do not use this).
int run(const fs::path& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    // Gives the program's own exit code, or -1 when it could not be started, ran out of time or
    // crashed. No test expects -1, so these failures cannot pass for one of the helper's codes 0,
    // 1 and 2.
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), arguments);
    // The 120 s must stay above the 90 s the helper waits for a program that does not exit; with a
    // shorter limit that test would see -1 instead of the helper's exit code 1.
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000)) {
        // Killing alone does not end the child's life in QProcess; the second wait collects it
        // before the object goes out of scope.
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1 here.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Redirects the child's temporary folder into the test's scratch folder, which is where the tests
// then look for downloads, helper copies and PelkUpdater_error.txt. The rest of the environment is
// inherited. The folder is not created here; that is left to the caller.
QProcessEnvironment environment_with_temp(const fs::path& temp) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", QString::fromStdString(temp.string()));
    return environment;
}

// `cmake --install` of one component of this build: the package's own layout.
void install_component(const fs::path& prefix, const std::string& component) {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A failed ASSERT leaves only this function. The caller, such as the constructor of
    // UpdateScene, carries on with an incomplete folder, although the test is already marked as
    // failed.
    ASSERT_EQ(run(TALLYO_CMAKE_COMMAND,
                  {"--install", QString::fromStdString(test::binary_dir().string()), "--prefix",
                   QString::fromStdString(prefix.string()), "--component", QString::fromStdString(component)},
                  environment),
              0);
}

// An existing target is replaced, so this can follow install_component whether or not that put a
// file of the same name there. copy_file carries the permissions along, which keeps the copy
// executable.
void copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string read_text(const fs::path& file) {
    return test::read_bytes(file).toStdString();
}

// data/notes.txt is in none of the test packages, so finding it unchanged after an update shows
// that files the package does not name are left alone. "Tallyo" is plain text here and cannot run;
// tests that start the installed program put a real one there instead.
void make_old_installation(const fs::path& install) {
    test::write_text(install / "Tallyo", "old program");
    test::write_text(install / "release.json", R"({"version": "1.0.2"})");
    test::write_text(install / "data/notes.txt", "old notes");
}

// Gives the helper one command line per case and then checks every trace it could leave: exit
// code, installation, package, error file, restarted program and a file outside. Exit code 2 means
// the operands were refused before any work, with the package kept and no error file; 1 means the
// operands were accepted but the package was not, and the reason is in the error file.
TEST(UpdaterCommandLine, AWrongCommandLineTouchesNothing) {
    struct Case {
        const char* name;
        // {hostile}, {shared} and {ended} are replaced as well.
        QStringList arguments;  // {package}, {install}, {restart} are replaced
        int exit_code;
        // Refers to the package the case names: the hostile one, the shared one, or otherwise the
        // ordinary one.
        bool package_kept;
        const char* error_file_holds;  // nullptr: no error file
    };
    // The process id cases sit on the edges of parsing. "12x" begins with digits, so a parser that
    // stops at the first other character would take it for 12. 2147483648 is one above 2147483647,
    // the largest signed 32-bit value, and would turn negative if it were squeezed into that type.
    const std::vector<Case> cases{
        {"no operands", {}, 2, true, nullptr},
        {"switch only", {"--apply-update"}, 2, true, nullptr},
        {"three operands", {"--apply-update", "{package}", "{install}", "{ended}"}, 2, true, nullptr},
        {"five operands",
         {"--apply-update", "{package}", "{install}", "{ended}", "{restart}", "more"},
         2,
         true,
         nullptr},
        {"other switch", {"--install", "{package}", "{install}", "{ended}", "{restart}"}, 2, true, nullptr},
        {"process id not a number",
         {"--apply-update", "{package}", "{install}", "12x", "{restart}"},
         2,
         true,
         nullptr},
        // 2^32 once became 0, which names no process, and the helper installed at once.
        {"process id beyond 32 bits",
         {"--apply-update", "{package}", "{install}", "4294967296", "{restart}"},
         2,
         true,
         nullptr},
        {"process id beyond 31 bits",
         {"--apply-update", "{package}", "{install}", "2147483648", "{restart}"},
         2,
         true,
         nullptr},
        {"process id 0", {"--apply-update", "{package}", "{install}", "0", "{restart}"}, 2, true, nullptr},
        {"negative process id",
         {"--apply-update", "{package}", "{install}", "-1", "{restart}"},
         2,
         true,
         nullptr},
        {"hostile package",
         {"--apply-update", "{hostile}", "{install}", "{ended}", "{restart}"},
         1,
         false,
         kBadPaths},
        // A package anyone could have put there (or swapped) is never opened.
        {"package in the shared folder",
         {"--apply-update", "{shared}", "{install}", "{ended}", "{restart}"},
         1,
         true,
         "업데이트 파일 검증에 실패했습니다."},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        const fs::path temp = scratch.path() / "tmp";
        fs::create_directories(temp);
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        // Taken before the helper runs, so that the comparison afterwards covers the whole folder
        // and not just the program file.
        const test::Snapshot before = test::snapshot(install);
        const fs::path package = test::private_package_path(temp, "pelk_update_1.zip");
        test::write_zip(package, {{"Tallyo", "new program", 0100755}});
        test::record_digest(package);
        const fs::path hostile = test::private_package_path(temp, "pelk_update_2.zip");
        // The first member is harmless on purpose: it must not be installed either when a later
        // one is refused. Unpacked in a folder directly under tmp, "../../escaped" would land in
        // the scratch folder itself, which is where the last check of the loop looks.
        test::write_zip(hostile, {{"Tallyo", "new program"}, {"../../escaped", "outside"}});
        test::record_digest(hostile);
        // Same content as the first package, and its digest is recorded too. What differs is the
        // place, directly in the temporary folder instead of a private one, so the refusal can be
        // put down to that.
        const fs::path shared = temp / "pelk_update_3.zip";
        test::write_zip(shared, {{"Tallyo", "new program", 0100755}});
        test::record_digest(shared);
        const fs::path restart_report = scratch.path() / "restarted";
        const fs::path restart = scratch.path() / "restart.sh";
        // The script stands in for the program to restart and leaves a file behind when it runs.
        // The single quotes keep a scratch path with spaces in one piece.
        test::write_text(restart, "#!/bin/sh\ntouch '" + restart_report.string() + "'\n");
        // Without the execute bit the script could not be started at all, and a missing report
        // would prove nothing.
        fs::permissions(restart, fs::perms::owner_all, fs::perm_options::add);

        QStringList arguments;
        // Taken by value because replace() changes the string in place, while the cases are const
        // and their placeholders are needed again below to find out which package was used.
        for (QString argument : c.arguments) {
            argument.replace("{package}", QString::fromStdString(package.string()));
            argument.replace("{hostile}", QString::fromStdString(hostile.string()));
            argument.replace("{shared}", QString::fromStdString(shared.string()));
            // The id of a process that is already over gives the helper nothing to wait for; with
            // a living one each such case would last the full 90 s.
            argument.replace("{ended}", QString::number(test::ended_process_id()));
            argument.replace("{install}", QString::fromStdString(install.string()));
            argument.replace("{restart}", QString::fromStdString(restart.string()));
            arguments << argument;
        }
        EXPECT_EQ(run(built("src/updater/PelkUpdater"), arguments, environment_with_temp(temp)), c.exit_code)
            << c.name;
        EXPECT_EQ(test::snapshot(install), before) << c.name;
        // Looks at the placeholders of the case, not at the replaced arguments; contains()
        // compares whole list elements. A case naming no package falls through to the ordinary
        // one, which must then still be there.
        const fs::path used = c.arguments.contains("{hostile}")  ? hostile
                              : c.arguments.contains("{shared}") ? shared
                                                                 : package;
        EXPECT_EQ(fs::exists(used), c.package_kept) << c.name;
        const fs::path error_file = temp / "PelkUpdater_error.txt";
        if (c.error_file_holds == nullptr) {
            EXPECT_FALSE(fs::exists(error_file)) << c.name;
        } else {
            EXPECT_NE(read_text(error_file).find(c.error_file_holds), std::string::npos) << c.name;
        }
        EXPECT_FALSE(fs::exists(restart_report)) << c.name;
        EXPECT_FALSE(fs::exists(scratch.path() / "escaped")) << c.name;
    }
}

// The same operands given to the main program must do the helper's whole job: install, keep other
// files, remove the private download folder and start the restart program.
TEST(UpdaterCommandLine, TheMainProgramInstallsWithTheSameOperands) {
    test::ScratchDir scratch;
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directories(temp);
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path package = test::private_package_path(temp, "pelk_update_1.zip");
    // The members lie under one top-level folder, unlike the flat archives above. Finding the new
    // program at install/Tallyo shows that this folder name is dropped. The octal numbers are Unix
    // file modes: 040755 is a directory, 0100755 an executable regular file.
    test::write_zip(package,
                    {{"Tallyo-1.0.3/", "", 040755}, {"Tallyo-1.0.3/Tallyo", "new program", 0100755}});
    test::record_digest(package);
    const fs::path restart_report = scratch.path() / "restarted";
    const fs::path restart = scratch.path() / "restart.sh";
    test::write_text(restart, "#!/bin/sh\ntouch '" + restart_report.string() + "'\n");
    fs::permissions(restart, fs::perms::owner_all, fs::perm_options::add);

    const QStringList arguments{
        "--apply-update", QString::fromStdString(package.string()), QString::fromStdString(install.string()),
        QString::number(test::ended_process_id()), QString::fromStdString(restart.string())};
    EXPECT_EQ(run(built("src/Tallyo"), arguments, environment_with_temp(temp)), 0);
    EXPECT_EQ(read_text(install / "Tallyo"), "new program");
    EXPECT_EQ(read_text(install / "data/notes.txt"), "old notes");
    // Not just the package but the private folder made for it must be gone after a successful
    // update.
    EXPECT_FALSE(fs::exists(package.parent_path()));
    // The restarted script runs as a process of its own and may write its report after the exit
    // code is in, so the test polls for up to 100 * 50 ms = 5 s.
    for (int i = 0; i < 100 && !fs::exists(restart_report); ++i) {
        QThread::msleep(50);
    }
    EXPECT_TRUE(fs::exists(restart_report));
}

// The folder and the files of a whole update.
struct UpdateScene {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // paths below are built from it.
    test::ScratchDir scratch;
    fs::path temp = scratch.path() / "tmp";
    fs::path install = scratch.path() / "Tallyo";
    fs::path report = scratch.path() / "report.txt";
    // What the release service will offer. It lies outside temp so that it is not mistaken for a
    // download left behind.
    fs::path package = scratch.path() / "Tallyo-1.0.3-Linux.zip";

    UpdateScene() {
        fs::create_directories(temp);
        // The old installation: the helper and the release marker as the install rules lay them out,
        // with the old stand-in as the program.
        install_component(install, "updater");
        copy_program(built("tests/update/tallyo_standin_old"), install / "Tallyo");
        // The new release, laid out the same way under one top-level folder.
        const fs::path root = scratch.path() / "new" / "Tallyo-1.0.3-Linux";
        install_component(root, "updater");
        copy_program(built("tests/update/tallyo_standin_new"), root / "Tallyo");
        test::zip_folder(root, package, true);
    }

    // Reads the file afresh on each call, because the old and the new program append to it while a
    // test is polling.
    std::vector<std::string> report_lines() const {
        std::vector<std::string> lines;
        std::istringstream text(read_text(report));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    bool reported(const std::string& start) const {
        for (const std::string& line : report_lines()) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test: "error" finds "error ..." whatever message follows.
            if (line.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// Starts the installed program as the user would and waits until `done` holds (or 40 s pass).
QCoro::Task<> start_old_program(const UpdateScene& scene, std::string server, std::function<bool()> done) {
    // The scene is held by reference across the suspensions and must outlive the coroutine; the
    // server address and the condition are copied into it.
    QProcess program;
    QProcessEnvironment environment = environment_with_temp(scene.temp);
    environment.insert("PELK_SERVER_URL", QString::fromStdString(server));
    environment.insert("TALLYO_STANDIN_REPORT", QString::fromStdString(scene.report.string()));
    program.setProcessEnvironment(environment);
    // Deliberately not the installation folder: when the new version later reports that folder as
    // its current one, the helper must have set it, as it cannot have been inherited from here.
    program.setWorkingDirectory(QString::fromStdString(scene.scratch.path().string()));
    program.start(QString::fromStdString((scene.install / "Tallyo").string()), {});
    // Awaited instead of blocked on, so that the event loop keeps running and the release service
    // in this process can answer the program.
    const bool finished = co_await qCoro(program).waitForFinished(std::chrono::seconds(30));
    EXPECT_TRUE(finished);
    // The old program ends once it has handed over, while the helper and the new version go on
    // without it, so its exit is not the end of the update. The condition is tested before each
    // sleep. Running out of time is no failure here; the caller's checks show what is missing.
    // Both waits together take at most about 70 s.
    for (int i = 0; i < 400 && !done(); ++i) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
}

// Links another user planted in the shared temporary folder under the names of the coming
// seconds' downloads, and under the helper's error file.
struct PlantedLinks {
    // The one file all links point to: a write through whichever link would show up here.
    fs::path victim;
    std::vector<fs::path> links;

    PlantedLinks(const fs::path& temp, const fs::path& outside) : victim(outside / "victim.txt") {
        test::write_text(victim, "the seller's own file");
        const long long now = QDateTime::currentSecsSinceEpoch();
        // Covers both ends: with a clock at 1000 the names run from 998 to 1060, which makes 63
        // links. A download started more than a minute later would meet no planted name.
        for (long long second = now - 2; second <= now + 60; ++second) {
            links.push_back(temp / ("pelk_update_" + std::to_string(second) + ".zip"));
        }
        for (const fs::path& link : links) {
            // Throws if the name is already taken, so the links have to be planted in a fresh
            // folder.
            fs::create_symlink(victim, link);
        }
    }

    // The victim is as it was and every link is still the planted link.
    void expect_untouched(const char* name) const {
        EXPECT_EQ(read_text(victim), "the seller's own file") << name;
        for (const fs::path& link : links) {
            // is_symlink looks at the entry itself and does not follow it, so a link that was
            // replaced by a real file is noticed even if the victim is unchanged.
            EXPECT_TRUE(fs::is_symlink(link)) << name << ": " << link;
        }
    }
};

// Runs the whole chain: the old version asks the service, downloads, verifies and hands over; the
// helper installs and starts the new version, which makes its own start-up check. The report shows
// the order of steps, the folders show what was left behind, and the service's request list shows
// who asked for what.
TEST(WholeUpdate, AnOldInstallationUpdatesItselfAndTheNewVersionStarts) {
    UpdateScene scene;
    // Planted after the scene is built, because installing and zipping take time and the links
    // reach only 60 s ahead.
    const PlantedLinks planted(scene.temp, scene.scratch.path());
    test::ReleaseService service;
    service.add_package("Tallyo-1.0.3-Linux.zip", test::read_bytes(scene.package));
    service.set_release(service.release_for("1.0.3", "Tallyo-1.0.3-Linux.zip"));

    test::run_coro(
        [&]() -> QCoro::Task<> {
            // The address ends in a slash here and has none in the other tests, so both forms have
            // to work. "ready 1.0.3" is the last line the new version writes; waiting for an
            // earlier one could read the report before it is complete.
            co_await start_old_program(scene, service.base_url() + "/",
                                       [&] { return scene.reported("ready 1.0.3"); });
        },
        std::chrono::seconds(90));

    const std::vector<std::string> lines = scene.report_lines();
    // Exactly five lines: an extra start or an error would add one. ASSERT, because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 5u) << read_text(scene.report);
    // Only the beginning is compared, as the line goes on with the current folder.
    EXPECT_EQ(lines[0].rfind("started 1.0.2", 0), 0u);
    EXPECT_EQ(lines[1], "installing 1.0.3");
    EXPECT_EQ(lines[2], "handed over");
    // The helper starts the new version in the installation folder.
    EXPECT_EQ(lines[3], "started 1.0.3 in " + scene.install.string());
    EXPECT_EQ(lines[4], "ready 1.0.3");
    EXPECT_EQ(test::read_bytes(scene.install / "Tallyo"),
              test::read_bytes(built("tests/update/tallyo_standin_new")));
    EXPECT_NE(fs::status(scene.install / "Tallyo").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The helper ran from its copy in the private download folder; that folder and the staging
    // folder are gone, and the planted links led nowhere.
    EXPECT_TRUE(test::names_starting_with(scene.temp, "PelkUpdater_").empty());
    std::vector<std::string> left = test::names_starting_with(scene.temp, "pelk_update_");
    // Download folders and planted links share this prefix, so the list cannot be empty; it must
    // hold as many names as there are links, and the loop below checks that each is still a link.
    EXPECT_EQ(left.size(), planted.links.size()) << "only the planted links remain";
    for (const std::string& name : left) {
        EXPECT_TRUE(fs::is_symlink(scene.temp / name)) << name;
    }
    planted.expect_untouched("whole update");
    EXPECT_FALSE(fs::exists(scene.temp / "PelkUpdater_error.txt"));
    ASSERT_GE(service.requests().size(), 3u);
    EXPECT_EQ(service.requests()[0].query, "current=1.0.2");
    EXPECT_EQ(service.requests()[1].path, "/packages/Tallyo-1.0.3-Linux.zip");
    // The check made by the restarted program: it now gives its own version as 1.0.3, so the
    // service would see no old client any more.
    EXPECT_EQ(service.requests()[2].query, "current=1.0.3");
}

// Offers a bad package or a wrong answer and expects the installation to stay byte for byte as it
// was, whichever side refuses.
TEST(WholeUpdate, NoBadPackageOrAnswerChangesTheInstallation) {
    using Mode = test::ReleaseService::PackageMode;
    struct Case {
        const char* name;
        std::vector<ZipMember> hostile;  // empty: the real package
        std::string sha256;              // "": the true one
        Mode mode;
        const char* client_says;    // the client's last line
        const char* helper_writes;  // nullptr: the helper never runs
    };
    // The first two cases are caught by the client, so the helper is never started. In the other
    // four the announced hash is the true hash of the hostile archive; the client therefore hands
    // over, and it is the helper that must refuse. The 64 zeros have the length of a SHA-256 in
    // hex, so that case fails on the comparison and not on the form.
    const std::vector<Case> cases{
        {"wrong hash",
         {},
         std::string(64, '0'),
         Mode::full,
         "error 업데이트 파일 검증에 실패했습니다.",
         nullptr},
        {"broken-off download",
         {},
         "",
         Mode::broken_off,
         "error 업데이트 파일을 내려받지 못했습니다.",
         nullptr},
        {"escaping member",
         {{"Tallyo-1.0.3/Tallyo", "hostile program", 0100755}, {"Tallyo-1.0.3/../../../escaped", "x"}},
         "",
         Mode::full,
         "handed over",
         kBadPaths},
        {"symbolic link member",
         {{"Tallyo-1.0.3/Tallyo", "hostile program", 0100755}, {"Tallyo-1.0.3/lib", "/usr/lib", 0120777}},
         "",
         Mode::full,
         "handed over",
         kBadPaths},
        {"expands a thousand times",
         {{"Tallyo-1.0.3/Tallyo", "hostile program", 0100755},
          {"Tallyo-1.0.3/filler", std::string(80u * 1024 * 1024, '\0')}},
         "",
         Mode::full,
         "handed over",
         "expands to more than"},
        {"device name",
         {{"Tallyo-1.0.3/Tallyo", "hostile program", 0100755}, {"Tallyo-1.0.3/aux.txt", "x"}},
         "",
         Mode::full,
         "handed over",
         kBadPaths},
    };
    for (const Case& c : cases) {
        UpdateScene scene;
        if (!c.hostile.empty()) {
            // Overwrites the good package before the service reads it, so that the hash announced
            // by default matches the hostile content.
            test::write_zip(scene.package, c.hostile);
        }
        const test::Snapshot before = test::snapshot(scene.install);
        test::ReleaseService service;
        service.add_package("Tallyo-1.0.3-Linux.zip", test::read_bytes(scene.package));
        nlohmann::json release = service.release_for("1.0.3", "Tallyo-1.0.3-Linux.zip");
        if (!c.sha256.empty()) {
            release["sha256"] = c.sha256;
        }
        service.set_release(release);
        service.set_package_mode(c.mode);
        const fs::path error_file = scene.temp / "PelkUpdater_error.txt";
        // A link under the error file's name is replaced by the file, never written through.
        const fs::path victim = scene.scratch.path() / "victim.txt";
        test::write_text(victim, "the seller's own file");
        fs::create_symlink(victim, error_file);

        test::run_coro(
            [&]() -> QCoro::Task<> {
                co_await start_old_program(scene, service.base_url(), [&] {
                    // symlink_status is essential: the planted link points to a regular file, so a
                    // check that follows links would be true at once. This one turns true when the
                    // helper has put its own file in the link's place.
                    return c.helper_writes == nullptr ? scene.reported("error")
                                                      : fs::is_regular_file(fs::symlink_status(error_file));
                });
            },
            std::chrono::seconds(90));

        const std::vector<std::string> lines = scene.report_lines();
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back(), c.client_says) << c.name;
        EXPECT_EQ(test::snapshot(scene.install), before) << c.name;
        EXPECT_FALSE(fs::exists(scene.scratch.path() / "escaped")) << c.name;
        // The private download folder must go after a refusal too, not only after a successful
        // update.
        EXPECT_TRUE(test::names_starting_with(scene.temp, "pelk_update_").empty()) << c.name;
        EXPECT_EQ(read_text(victim), "the seller's own file") << c.name;
        if (c.helper_writes == nullptr) {
            // Without the underscore the prefix covers copies of the helper as well as its error
            // file, so a single name in the list means that no helper copy was left.
            EXPECT_EQ(test::names_starting_with(scene.temp, "PelkUpdater"),
                      std::vector<std::string>{"PelkUpdater_error.txt"})
                << c.name << ": only the planted link";
            EXPECT_TRUE(fs::is_symlink(error_file)) << c.name;
        } else {
            EXPECT_NE(read_text(error_file).find(c.helper_writes), std::string::npos) << c.name;
        }
    }
}

// Ties the packaging rules to the updater: the archive cpack really makes is checked for its
// layout and then installed by the helper.
TEST(ReleasePackage, CpackMakesTheZipAnUpdateInstalls) {
    test::ScratchDir scratch;
    const fs::path output = scratch.path() / "cpack";
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    ASSERT_EQ(run(TALLYO_CPACK_COMMAND,
                  {"-G", "ZIP", "--config",
                   QString::fromStdString((test::binary_dir() / "CPackConfig.cmake").string()), "-B",
                   QString::fromStdString(output.string())},
                  environment),
              0);
    // Must match the file name cpack gives the archive; its top-level folder has the same name
    // without ".zip". For version 1.0.3 this is "Tallyo-1.0.3-Linux".
    const std::string name = std::string("Tallyo-") + APP_VERSION + "-Linux";
    const fs::path zip = output / (name + ".zip");
    ASSERT_TRUE(fs::exists(zip));

    // One top-level folder holding the programs and the release marker.
    const fs::path unpacked = scratch.path() / "unpacked";
    _safe_extract(zip, unpacked);
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(unpacked)) {
        top.push_back(entry.path().filename().string());
    }
    // Comparing with a list of one checks the number of entries and the name together.
    ASSERT_EQ(top, std::vector<std::string>{name});
    for (const char* program : {"Tallyo", "PelkUpdater"}) {
        const fs::path file = unpacked / name / program;
        ASSERT_TRUE(fs::is_regular_file(file)) << program;
        EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
    }
    const nlohmann::json marker = nlohmann::json::parse(read_text(unpacked / name / "release.json"));
    // A missing version gives the empty default and fails the comparison, where plain indexing
    // would not show the cause as clearly.
    EXPECT_EQ(marker.value("version", ""), APP_VERSION);

    // The helper installs it over an old installation, and the installed program runs.
    const fs::path temp = scratch.path() / "tmp";
    fs::create_directories(temp);
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path package = test::private_package_path(temp, "pelk_update_1.zip");
    // copy_file creates no folders, so this relies on private_package_path having made the parent.
    fs::copy_file(zip, package);
    test::record_digest(package);
    // The program to restart is the package's own helper, which the old installation lacks: it
    // exists only once the files have been installed.
    const QStringList arguments{"--apply-update", QString::fromStdString(package.string()),
                                QString::fromStdString(install.string()),
                                QString::number(test::ended_process_id()),
                                QString::fromStdString((install / "PelkUpdater").string())};
    EXPECT_EQ(run(built("src/updater/PelkUpdater"), arguments, environment_with_temp(temp)), 0);
    EXPECT_EQ(test::read_bytes(install / "Tallyo"), test::read_bytes(unpacked / name / "Tallyo"));
    EXPECT_EQ(read_text(install / "data/notes.txt"), "old notes");
    // The installed helper with a wrong command line is the quickest proof that it runs.
    EXPECT_EQ(run(install / "PelkUpdater", {}, environment_with_temp(temp)), 2);
}

// An installed build that names no release service asks nobody: a local listener on the loopback
// default offering a mandatory release is never heard, and the program says it made no check.
TEST(WholeUpdate, AnInstalledBuildWithoutAServiceAsksNoLoopbackImpostor) {
    UpdateScene scene;
    const test::Snapshot before = test::snapshot(scene.install);
    // A pointer, because starting the listener can fail; it then stays null and the test goes on
    // without it.
    std::unique_ptr<test::ReleaseService> impostor;
    try {
        impostor = std::make_unique<test::ReleaseService>(8765);
        impostor->add_package("Tallyo-1.0.3-Linux.zip", test::read_bytes(scene.package));
        impostor->set_release(impostor->release_for("1.0.3", "Tallyo-1.0.3-Linux.zip", true));
    } catch (const std::runtime_error&) {
        // The port is taken on this machine: the program must not reach whatever listens there
        // either, which the report below shows as well.
    }
    test::run_coro(
        [&]() -> QCoro::Task<> {
            QProcess program;
            QProcessEnvironment environment = environment_with_temp(scene.temp);
            // The variable may be set on the machine running the test and would then name a
            // service, which is the very thing this case must do without.
            environment.remove("PELK_SERVER_URL");
            environment.insert("TALLYO_STANDIN_REPORT", QString::fromStdString(scene.report.string()));
            program.setProcessEnvironment(environment);
            program.start(QString::fromStdString((scene.install / "Tallyo").string()), {});
            EXPECT_TRUE(co_await qCoro(program).waitForFinished(std::chrono::seconds(30)));
        },
        std::chrono::seconds(60));
    const std::vector<std::string> lines = scene.report_lines();
    ASSERT_EQ(lines.size(), 2u) << read_text(scene.report);
    EXPECT_EQ(lines[1], "no release check");
    // With the port taken there is no request list to look at, and the report alone carries the
    // proof.
    if (impostor) {
        EXPECT_TRUE(impostor->requests().empty());
    }
    EXPECT_EQ(test::snapshot(scene.install), before);
}

// A nested or huge answer is refused as unreadable, at once, instead of ending the program.
TEST(WholeUpdate, AHostileAnswerIsRefusedAndTheProgramGoesOn) {
    using Mode = test::ReleaseService::LatestMode;
    for (const Mode mode : {Mode::deeply_nested, Mode::huge}) {
        UpdateScene scene;
        const test::Snapshot before = test::snapshot(scene.install);
        test::ReleaseService service;
        // No package is added: the answer to the release check must already be refused, so nothing
        // is ever downloaded.
        service.set_latest_mode(mode);
        test::run_coro(
            [&]() -> QCoro::Task<> {
                co_await start_old_program(scene, service.base_url(),
                                           [&] { return scene.reported("error"); });
            },
            std::chrono::seconds(60));
        const std::vector<std::string> lines = scene.report_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "error 서버 응답을 확인할 수 없습니다.") << static_cast<int>(mode);
        EXPECT_EQ(test::snapshot(scene.install), before);
    }
}

// The helper given a program that never exits waits its 90 s, then installs nothing, starts nothing
// and says why (exit 1).
TEST(UpdaterCommandLine, AProgramThatNeverExitsIsNotInstalledOver) {
    test::ScratchDir scratch;
    const fs::path temp = scratch.path() / "tmp";
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const test::Snapshot before = test::snapshot(install);
    const fs::path package = test::private_package_path(temp, "pelk_update_1.zip");
    test::write_zip(package, {{"Tallyo", "new program", 0100755}});
    test::record_digest(package);
    const fs::path restart_report = scratch.path() / "restarted";
    const fs::path restart = scratch.path() / "restart.sh";
    test::write_text(restart, "#!/bin/sh\ntouch '" + restart_report.string() + "'\n");
    fs::permissions(restart, fs::perms::owner_all, fs::perm_options::add);
    QProcess alive;
    // 300 s outlasts both the helper's 90 s wait and the 120 s limit of run(), so the process
    // cannot end by itself during the test.
    alive.start("sleep", {"300"});
    ASSERT_TRUE(alive.waitForStarted());
    const QStringList arguments{"--apply-update", QString::fromStdString(package.string()),
                                QString::fromStdString(install.string()), QString::number(alive.processId()),
                                QString::fromStdString(restart.string())};
    EXPECT_EQ(run(built("src/updater/PelkUpdater"), arguments, environment_with_temp(temp)), 1);
    EXPECT_EQ(alive.state(), QProcess::Running);
    EXPECT_EQ(test::snapshot(install), before);
    EXPECT_NE(read_text(temp / "PelkUpdater_error.txt").find("has not exited"), std::string::npos);
    // Gives a script that was started by mistake the time to leave its file before its absence is
    // checked.
    QThread::msleep(200);
    EXPECT_FALSE(fs::exists(restart_report));
    alive.kill();
    alive.waitForFinished();
}

// Links inside the installation folder lead outside: the helper refuses, nothing outside changes.
TEST(UpdaterCommandLine, LinksInTheInstallationFolderAreNeverFollowed) {
    test::ScratchDir scratch;
    const fs::path temp = scratch.path() / "tmp";
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path outside = scratch.path() / "outside";
    test::write_text(outside / "libQt6Core.so.6", "a library outside the installation");
    // A relative link target is resolved from the folder holding the link, so install/lib leads to
    // the "outside" folder next to install. Writing lib/libQt6Core.so.6 through it would replace
    // the library there.
    fs::create_directory_symlink("../outside", install / "lib");
    const test::Snapshot outside_before = test::snapshot(outside);
    const fs::path package = test::private_package_path(temp, "pelk_update_1.zip");
    test::write_zip(package,
                    {{"Tallyo", "new program", 0100755}, {"lib/libQt6Core.so.6", "replaced", 0100644}});
    test::record_digest(package);
    const QStringList arguments{"--apply-update", QString::fromStdString(package.string()),
                                QString::fromStdString(install.string()),
                                QString::number(test::ended_process_id()), "/bin/true"};
    EXPECT_EQ(run(built("src/updater/PelkUpdater"), arguments, environment_with_temp(temp)), 1);
    EXPECT_EQ(test::snapshot(outside), outside_before);
    // The package also holds an ordinary program file that no link affects. It must stay old too:
    // the update is refused as a whole, not just for the member behind the link.
    EXPECT_EQ(read_text(install / "Tallyo"), "old program");
    EXPECT_NE(read_text(temp / "PelkUpdater_error.txt").find("symbolic link"), std::string::npos);
}

// A helper killed in the middle of the swaps leaves a mixed installation; the window's next start
// takes it back before anything else, and says so.
TEST(WholeUpdate, TheWindowTakesBackAnInstallationKilledMidway) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "Tallyo";
    install_component(install, "updater");
    copy_program(built("src/Tallyo"), install / "Tallyo");
    for (int i = 0; i < 6; ++i) {
        test::write_text(install / "lib" / ("libpart" + std::to_string(i) + ".so"),
                         "old library " + std::to_string(i));
    }
    const test::Snapshot before = test::snapshot(install);
    const fs::path source = scratch.path() / "new";
    for (int i = 0; i < 6; ++i) {
        test::write_text(source / "lib" / ("libpart" + std::to_string(i) + ".so"),
                         "new library " + std::to_string(i));
    }
    // Has no old counterpart, so taking the installation back must delete it; restoring the
    // replaced files alone would not give the earlier snapshot.
    test::write_text(source / "lib/libadded.so", "a library the old release lacks");
    // The kill: the folder as it is at the fourth swap, copied before any roll-back can run.
    const fs::path killed = scratch.path() / "killed";
    int swaps = 0;
    try {
        install_tree(source, install, [&](const fs::path&) {
            // The counter is compared before it is raised: calls 0 to 3 pass, and the copy is made
            // on the fifth call. The exception then ends install_tree, whose own roll-back touches
            // only the original folder and not the copy.
            if (swaps++ == 4) {
                fs::copy(install, killed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                throw std::runtime_error("killed");
            }
        });
    } catch (const std::runtime_error&) {
    }
    // Without the journal in the copy the window would have nothing to go by, and the rest of the
    // test would say nothing.
    ASSERT_TRUE(fs::exists(killed / kInstallJournal));
    int swapped_in = 0;
    for (int i = 0; i < 6; ++i) {
        swapped_in +=
            read_text(killed / "lib" / ("libpart" + std::to_string(i) + ".so")).starts_with("new") ? 1 : 0;
    }
    // No exact number is expected, since libadded.so may be among the files already put in place
    // and is not counted.
    ASSERT_GT(swapped_in, 0) << "a mixed installation";
    // The helper that wrote the journal is gone (killed).
    nlohmann::json journal = nlohmann::json::parse(read_text(killed / kInstallJournal));
    // install_tree ran inside this test, so the recorded process is still alive. With that id left
    // in, the journal would look like that of an installation still in progress.
    journal["process_id"] = test::ended_process_id();
    test::write_text(killed / kInstallJournal, journal.dump());

    QProcess window;
    QProcessEnvironment environment = environment_with_temp(scratch.path() / "tmp");
    fs::create_directories(scratch.path() / "tmp");
    // Lets the window start on a machine without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Keeps the program away from the settings and data of the user running the test; removing
    // LOCALAPPDATA below serves the same end.
    environment.insert("HOME", QString::fromStdString((scratch.path() / "home").string()));
    environment.remove("LOCALAPPDATA");
    environment.remove("PELK_SERVER_URL");
    window.setProcessEnvironment(environment);
    window.start(QString::fromStdString((killed / "Tallyo").string()), {});
    ASSERT_TRUE(window.waitForStarted());
    // The journal disappears when the installation has been taken back; the wait ends then, or
    // after 200 * 50 ms = 10 s.
    for (int i = 0; i < 200 && fs::exists(killed / kInstallJournal); ++i) {
        QThread::msleep(50);
    }
    // Leaves time for what may come after the journal's removal, such as the message looked for
    // below, before the window is killed.
    QThread::msleep(300);
    // The window would stay open until someone closes it. Waiting for its end also collects what
    // it wrote to standard error.
    window.kill();
    window.waitForFinished();
    // The snapshot was taken of another folder, so it has to be independent of the root path.
    // Equality covers the old libraries being back, the added one being gone and no journal being
    // left.
    EXPECT_EQ(test::snapshot(killed), before);
    EXPECT_NE(window.readAllStandardError().toStdString().find("was taken back"), std::string::npos);
}

}  // namespace
}  // namespace tallyo::update

// Zip packages and their installation: the checks before extraction, the forms of a package, and an
// installation that either completes or leaves the old one exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include <QProcess>

#include "platform/platform.h"
#include "support/test_paths.h"
#include "update/staged_install.h"
#include "update/update_manager.h"
#include "update/update_test_support.h"

namespace tallyo::update {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;

// The error text of a refused archive, or "" when it was extracted.
std::string extract_outcome(const fs::path& zip, const fs::path& destination) {
    // Only UpdateError becomes text. An exception of another type leaves this helper and fails the
    // calling test, so a refusal must be an UpdateError to count as one.
    try {
        _safe_extract(zip, destination);
    } catch (const UpdateError& error) {
        return error.what();
    }
    return "";
}

// Each archive pairs a harmless member with a bad one, or two members that clash. The harmless one
// must not appear on disk either, which shows that names are checked before the first byte is
// written.
TEST(SafeExtract, RefusesTheWholeArchiveForAnyEscapingMember) {
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
    };
    // The paths are judged after backslashes count as separators and dots are resolved.
    // "a/b/../../../x" goes down two folders and up three, so it would land beside the
    // destination. "./" resolves to no name at all. Mode 0120777 carries the Unix file type of a
    // symbolic link, and the member's content, "/etc", is its target.
    const std::vector<Case> cases{
        {"parent", {{"ok.txt", "fine"}, {"../x", "escaped"}}},
        {"deep parent", {{"ok.txt", "fine"}, {"a/b/../../../x", "escaped"}}},
        {"backslash parent", {{"ok.txt", "fine"}, {"a\\..\\..\\x", "escaped"}}},
        {"absolute", {{"ok.txt", "fine"}, {"/tmp/x", "escaped"}}},
        {"backslash absolute", {{"ok.txt", "fine"}, {"\\x", "escaped"}}},
        {"drive letter", {{"ok.txt", "fine"}, {"C:/Windows/x", "escaped"}}},
        {"drive relative", {{"ok.txt", "fine"}, {"C:x", "escaped"}}},
        {"symbolic link", {{"ok.txt", "fine"}, {"link", "/etc", 0120777}}},
        {"case collision", {{"Tallyo/README.txt", "one"}, {"Tallyo/readme.TXT", "two"}}},
        {"file is also a folder", {{"Tallyo/lib", "a file"}, {"Tallyo/lib/x.so", "under it"}}},
        {"only dots", {{"ok.txt", "fine"}, {"./", ""}}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one case's leftovers from deciding the next one's
        // result.
        test::ScratchDir scratch;
        const fs::path zip = scratch.path() / "package.zip";
        test::write_zip(zip, c.members);
        const fs::path destination = scratch.path() / "out";
        EXPECT_EQ(extract_outcome(zip, destination), "업데이트 파일 경로가 올바르지 않습니다.") << c.name;
        // The destination folder itself must not exist: a refusal comes before even that folder is
        // created.
        EXPECT_FALSE(fs::exists(destination)) << c.name << ": something was written";
        // From "out", both "../x" and "a/b/../../../x" would arrive at this path.
        EXPECT_FALSE(fs::exists(scratch.path() / "x")) << c.name;
    }
}

TEST(SafeExtract, RefusesTwoMembersOfOneName) {
    test::ScratchDir scratch;
    const fs::path destination = scratch.path() / "out";
    // A repeated name gets the same message as an escaping path. Extracting both would let the
    // second silently overwrite the first.
    EXPECT_EQ(extract_outcome(test::fixture("update/duplicate_names.zip"), destination),
              "업데이트 파일 경로가 올바르지 않습니다.");
    EXPECT_FALSE(fs::exists(destination));
}

TEST(SafeExtract, ExtractsFoldersFilesAndModes) {
    test::ScratchDir scratch;
    const fs::path zip = scratch.path() / "package.zip";
    // No member announces "Tallyo/plugins" or "Tallyo/plugins/tls", so extraction has to create a
    // file's parent folders itself. "Tallyo/./notes.txt" must land at "Tallyo/notes.txt". The
    // modes include the Unix file type: 040755 is a folder, 0100755 a regular file that may run.
    test::write_zip(zip, {{"Tallyo/", "", 040755},
                          {"Tallyo/Tallyo", "#!program", 0100755},
                          {"Tallyo/plugins/tls/backend.so", "library", 0100644},
                          {"Tallyo/./notes.txt", "dot component is harmless"},
                          {"Tallyo/empty/", "", 040755},
                          {"Tallyo/한글 이름.txt", "utf-8 name"}});
    const fs::path destination = scratch.path() / "out";
    EXPECT_EQ(extract_outcome(zip, destination), "");
    EXPECT_EQ(test::read_bytes(destination / "Tallyo/Tallyo"), "#!program");
    EXPECT_EQ(test::read_bytes(destination / "Tallyo/plugins/tls/backend.so"), "library");
    EXPECT_EQ(test::read_bytes(destination / "Tallyo/notes.txt"), "dot component is harmless");
    // The u8 literal tells fs::path that the bytes are UTF-8, so the lookup does not depend on how
    // the platform reads narrow strings.
    EXPECT_EQ(test::read_bytes(destination / fs::path(u8"Tallyo/한글 이름.txt")), "utf-8 name");
    EXPECT_TRUE(fs::is_directory(destination / "Tallyo/empty"));
    // Only the owner's execute bit is checked here, because the other bits depend on the
    // permissions usual for the user running the test.
    const fs::perms mode = fs::status(destination / "Tallyo/Tallyo").permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
}

TEST(SafeExtract, ADamagedArchiveFails) {
    test::ScratchDir scratch;
    const fs::path zip = scratch.path() / "package.zip";
    // The text starts with the signature of a zip member header but has no valid structure behind
    // it, so recognising the first four bytes is not enough to accept a file.
    test::write_text(zip, "PK\x03\x04 this is no archive");
    EXPECT_NE(extract_outcome(zip, scratch.path() / "out"), "");
}

// An installation folder as an old release left it.
void make_old_installation(const fs::path& install) {
    // The tests rely on this mix: files a package replaces, a plugin folder it adds to, and a file
    // it does not carry. Changing a name or a kind here changes what the conflict cases below
    // mean.
    test::write_text(install / "Tallyo", "old program");
    test::write_text(install / "PelkUpdater", "old helper");
    test::write_text(install / "release.json", R"({"version": "1.0.2"})");
    test::write_text(install / "plugins/tls/old.so", "old plugin");
    test::write_text(install / "user-notes.txt", "kept: not in the package");
    // The bit is added to the permissions the file already has, so its read and write bits stay.
    fs::permissions(install / "Tallyo", fs::perms::owner_all, fs::perm_options::add);
}

// A small program that records that it was started, and where.
fs::path make_restart_marker(const fs::path& folder, const fs::path& report) {
    // The script reports its working directory instead of a fixed text, so one file shows both
    // that the restart happened and where it ran. The report path is placed between single quotes
    // and so must not contain one.
    const fs::path script = folder / "restart.sh";
    // Written aside and moved in, so that a reader never sees the file before its line.
    test::write_text(script, "#!/bin/sh\npwd > '" + report.string() + ".part' && mv '" + report.string() +
                                 ".part' '" + report.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    return script;
}

bool wait_for_file(const fs::path& file) {
    // The limit is 100 rounds of 50 ms, about 5 seconds. The started program runs beside the test,
    // so its file may appear only after the call that started it has returned.
    for (int i = 0; i < 100 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asks once more, so that a file which appeared during the last sleep still counts.
    return fs::exists(file);
}

// Short waits keep the tests fast. Callers change the returned copy when they need another limit
// or a before_replace hook; without one, no hook is set.
ApplyOptions quick() {
    ApplyOptions options;
    options.wait_limit = std::chrono::seconds(5);
    options.wait_poll = std::chrono::milliseconds(20);
    return options;
}

TEST(ApplyUpdate, InstallsTheContentsOfASingleTopFolderAndRestarts) {
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
    };
    // Both packages must give the same installation. In the first, the lone folder "Tallyo-1.0.3"
    // is only a wrapper and its contents are installed; in the second, the members already lie at
    // the top.
    const std::vector<Case> cases{
        {"one top folder",
         {{"Tallyo-1.0.3/", "", 040755},
          {"Tallyo-1.0.3/Tallyo", "new program", 0100755},
          {"Tallyo-1.0.3/plugins/tls/new.so", "new plugin", 0100644}}},
        {"flat", {{"Tallyo", "new program", 0100755}, {"plugins/tls/new.so", "new plugin", 0100644}}},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        // The search for leftover staging folders looks in this same folder, so the override has
        // to be in force before apply_update runs. Declared after scratch, it is destroyed before
        // the folder it points to.
        const test::TempFolderOverride temp(scratch.path() / "tmp");
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const fs::path package = test::private_package_path(scratch.path() / "tmp", "pelk_update_1.zip");
        test::write_zip(package, c.members);
        // The digest covers the bytes on disk at this moment, so it has to be recorded after the
        // archive is written.
        test::record_digest(package);
        const fs::path report = scratch.path() / "restarted.txt";

        // Process id 0 is used where there is no running program to wait for.
        EXPECT_EQ(apply_update(package, install, 0, make_restart_marker(scratch.path(), report), quick()), 0)
            << c.name;
        EXPECT_EQ(test::read_bytes(install / "Tallyo"), "new program") << c.name;
        EXPECT_NE(fs::status(install / "Tallyo").permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(test::read_bytes(install / "plugins/tls/new.so"), "new plugin") << c.name;
        // Merged, not replaced: what the package does not carry stays.
        EXPECT_EQ(test::read_bytes(install / "plugins/tls/old.so"), "old plugin") << c.name;
        EXPECT_EQ(test::read_bytes(install / "user-notes.txt"), "kept: not in the package") << c.name;
        // Only the wrapped package can fail here: it would if the folder were copied as it is
        // instead of its contents.
        EXPECT_FALSE(fs::exists(install / "Tallyo-1.0.3"))
            << c.name << ": the top folder itself was installed";
        // The package, its private folder and the staging folder are gone, and no swap file is left.
        EXPECT_FALSE(fs::exists(package.parent_path())) << c.name;
        EXPECT_TRUE(test::names_starting_with(scratch.path() / "tmp", "pelk_update_stage_").empty())
            << c.name;
        // ".pelk_" covers both the incoming files (".pelk_new_") and the ones moved aside
        // (".pelk_old_"), in subfolders of the installation too.
        for (const auto& [name, value] : test::snapshot(install)) {
            EXPECT_EQ(name.find(".pelk_"), std::string::npos) << name;
        }
        // The test stops here if the report does not come, since there would be nothing to read
        // below.
        ASSERT_TRUE(wait_for_file(report)) << c.name << ": the program was not started again";
        // The program must start with the installation folder as its working directory. trimmed()
        // drops the newline that pwd prints.
        EXPECT_EQ(test::read_bytes(report).trimmed().toStdString(), install.string()) << c.name;
    }
}

TEST(ApplyUpdate, AFailedInstallationLeavesTheOldOneByteIdentical) {
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
        // Counted from zero: 0 fails before anything has been replaced, and 2 in a package of
        // three files fails after two have been.
        int fail_at_swap;  // -1: no injected fault
    };
    // The first four packages are refused for what they contain. "plugins" is a folder in the old
    // installation and "user-notes.txt" a file, so the third and fourth would have to turn one
    // kind into the other. The last two are acceptable and fail only through the injected fault,
    // so they exercise the roll-back.
    const std::vector<Case> cases{
        {"escaping member", {{"Tallyo", "new program"}, {"../outside", "escaped"}}, -1},
        {"symbolic link", {{"Tallyo", "new program"}, {"plugins", "/etc", 0120777}}, -1},
        {"a file where a folder is", {{"Tallyo", "new program"}, {"plugins", "a file now"}}, -1},
        {"a folder where a file is", {{"Tallyo", "new program"}, {"user-notes.txt/x", "a folder now"}}, -1},
        {"fails at the first swap", {{"Tallyo", "new program"}, {"PelkUpdater", "new helper"}}, 0},
        {"fails at the last swap",
         {{"Tallyo", "new program"}, {"PelkUpdater", "new helper"}, {"plugins/tls/new.so", "new"}},
         2},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        const test::TempFolderOverride temp(scratch.path() / "tmp");
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const test::Snapshot before = test::snapshot(install);
        const fs::path package = test::private_package_path(scratch.path() / "tmp", "pelk_update_1.zip");
        test::write_zip(package, c.members);
        test::record_digest(package);
        const fs::path report = scratch.path() / "restarted.txt";

        ApplyOptions options = quick();
        int swaps = 0;
        // The hook runs just before each replacement. swaps++ compares the count before raising
        // it, so with fail_at_swap 2 the calls see 0, 1 and then 2, and the third throws. With -1
        // nothing ever matches.
        options.before_replace = [&](const fs::path&) {
            if (swaps++ == c.fail_at_swap) {
                throw std::runtime_error("injected failure");
            }
        };
        // The catch is wide on purpose: the injected fault is a plain runtime_error, while a
        // refused package raises an UpdateError. Both must reach the caller instead of turning
        // into a return value.
        bool failed = false;
        try {
            apply_update(package, install, 0, make_restart_marker(scratch.path(), report), options);
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << c.name;
        // The comparison covers the whole folder, so it also catches added files, such as a new
        // plugin or a swap file left behind.
        EXPECT_EQ(test::snapshot(install), before) << c.name;
        EXPECT_FALSE(fs::exists(scratch.path() / "outside")) << c.name;
        EXPECT_FALSE(fs::exists(report)) << c.name << ": restarted after a failure";
        // The staging folder has to go on the failing path as well, not only after a completed
        // installation.
        EXPECT_TRUE(test::names_starting_with(scratch.path() / "tmp", "pelk_update_stage_").empty())
            << c.name;
    }
}

TEST(InstallTree, AnInstallationCutOffAtAnyPointIsTakenBack) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const test::Snapshot before = test::snapshot(install);
    const fs::path source = scratch.path() / "source";
    // Two of the four files replace old ones, and two are new. "newdir/sub/file.txt" also needs
    // two new folders, which recovery must remove again for the snapshots to match.
    test::write_text(source / "Tallyo", "new program");
    test::write_text(source / "PelkUpdater", "new helper");
    test::write_text(source / "plugins/tls/new.so", "new plugin");
    test::write_text(source / "newdir/sub/file.txt", "in new folders");

    // What a killed helper leaves: the folder as it is just before each swap, and once more with
    // that swap half done (the old file moved aside, the new one not yet in place).
    std::vector<fs::path> crashes;
    int swap = 0;
    // Called with the target's path inside the live installation. It only copies that folder and
    // never changes it, so the real installation runs on to its end while each stage is kept for
    // later.
    const auto crash_here = [&](const fs::path& target) {
        const fs::path copy = scratch.path() / ("crash_" + std::to_string(swap++));
        fs::copy(install, copy, fs::copy_options::recursive);
        crashes.push_back(copy);
        const fs::path half = copy.string() + "_half";
        fs::copy(install, half, fs::copy_options::recursive);
        crashes.push_back(half);
        // Carries the target over to the copy: "install/plugins/tls/new.so" becomes
        // "crash_N_half/plugins/tls/new.so".
        const fs::path target_in_half = half / target.lexically_relative(install);
        // The incoming file lies beside its target under the target's name plus ".pelk_new_" and a
        // suffix. The loop finds it to learn that suffix, which the moved-aside file shares.
        for (const std::string& name : test::names_starting_with(target_in_half.parent_path(),
                                                                 target.filename().string() + ".pelk_new_")) {
            std::string previous = name;
            // 10 is the length of ".pelk_new_". Only the marker changes and the suffix stays, so
            // the result is the name recorded for the old file.
            previous.replace(previous.find(".pelk_new_"), 10, ".pelk_old_");
            // A file that is new in this release has no old one to move aside, so its half-done
            // copy stays equal to the plain one.
            if (fs::exists(target_in_half)) {
                fs::rename(target_in_half, target_in_half.parent_path() / previous);
            }
        }
    };
    install_tree(source, install, crash_here);
    // Four files with two copies each give eight. The check makes sure that the loop below really
    // covers each swap.
    ASSERT_EQ(crashes.size(), 8u);
    EXPECT_EQ(test::read_bytes(install / "newdir/sub/file.txt"), "in new folders");
    // A completed installation removes its journal, since one left behind would make the next
    // recovery undo the new release.
    EXPECT_FALSE(fs::exists(install / kInstallJournal));
    // Without a journal there is nothing to take back, and the result is false.
    EXPECT_FALSE(recover_interrupted_install(install));

    for (const fs::path& crash : crashes) {
        // The journal is there even in the copy made before the first swap. It has to be written
        // before any file is replaced, or a cut-off at that point could not be undone.
        EXPECT_TRUE(fs::exists(crash / kInstallJournal)) << crash.filename();
        // The copies lie at other paths than the folder the journal was written for, so recovery
        // has to work from paths relative to the folder it is given.
        EXPECT_TRUE(recover_interrupted_install(crash)) << crash.filename();
        EXPECT_EQ(test::snapshot(crash), before) << crash.filename();
    }
}

TEST(ApplyUpdate, TakesBackAnInterruptedInstallationFirst) {
    test::ScratchDir scratch;
    const test::TempFolderOverride temp(scratch.path() / "tmp");
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const test::Snapshot before = test::snapshot(install);
    const fs::path source = scratch.path() / "source";
    test::write_text(source / "Tallyo", "half-installed program");
    // The helper "dies" at the second swap: the exception stands for the kill, and the folder is
    // copied away before the in-process roll-back can run.
    const fs::path killed = scratch.path() / "killed";
    test::write_text(source / "PelkUpdater", "half-installed helper");
    // The exception also makes install_tree roll back "install" itself. That folder is not used
    // again; the rest of the test works on "killed".
    try {
        int swaps = 0;
        install_tree(source, install, [&](const fs::path&) {
            // The second call sees the count 1: by then one file has been replaced and the other
            // has not.
            if (swaps++ == 1) {
                fs::copy(install, killed, fs::copy_options::recursive);
                throw std::runtime_error("killed");
            }
        });
    } catch (const std::runtime_error&) {
    }
    // Guards the setup. If "Tallyo" were not the first file swapped, the copy would not hold the
    // mixed state this test is about.
    ASSERT_EQ(test::read_bytes(killed / "Tallyo"), "half-installed program");

    // Nothing but an unknown package type arrives next: the old release is whole again anyway.
    const fs::path package = scratch.path() / "next.tar";
    test::write_text(package, "x");
    // Result 2 means that the type was not accepted. The old files must come back even so, which
    // requires recovery to run before the package is looked at.
    EXPECT_EQ(apply_update(package, killed, 0, "/bin/true", quick()), 2);
    EXPECT_EQ(test::snapshot(killed), before);
}

TEST(ApplyUpdate, OtherPackageTypesChangeNothing) {
    // Only the last extension counts: "package.zip.txt" is not a zip package although ".zip"
    // appears in its name.
    for (const char* name : {"package.tar.gz", "package", "package.zip.txt"}) {
        test::ScratchDir scratch;
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const test::Snapshot before = test::snapshot(install);
        const fs::path package = scratch.path() / name;
        // The bytes are a real archive in each case, so the name decides the type, not the
        // content. No digest is recorded and the folder is not a private one, yet the answer is 2
        // and not a verification error: the type is settled first.
        test::write_zip(package, {{"Tallyo", "new program"}});
        EXPECT_EQ(apply_update(package, install, 0, "/bin/false", quick()), 2) << name;
        EXPECT_EQ(test::snapshot(install), before) << name;
        // A package that was not used is left where it is, unlike an installed one, which is
        // removed with its folder.
        EXPECT_TRUE(fs::exists(package)) << name;
    }
}

TEST(ApplyUpdate, AnInstallerIsOpenedAndNothingIsRestarted) {
    // The capital "MSI" checks that the extension is compared without regard to case.
    for (const char* name : {"setup.exe", "Tallyo-1.0.3.MSI"}) {
        test::ScratchDir scratch;
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const test::Snapshot before = test::snapshot(install);
        const fs::path package = test::private_package_path(scratch.path() / "tmp", name);
        test::write_text(package, "installer");
        test::record_digest(package);
        // The desktop's opener, replaced by one that records what it was asked to open.
        const fs::path opened = scratch.path() / "opened.txt";
        const fs::path opener = scratch.path() / "bin" / "xdg-open";
        // The script writes its first argument, the path it was asked to open, and moves the file
        // into place, so the waiting test never reads half a line.
        test::write_text(opener, "#!/bin/sh\necho \"$1\" > '" + opened.string() + ".part' && mv '" +
                                     opened.string() + ".part' '" + opened.string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all, fs::perm_options::add);
        const QByteArray path = qgetenv("PATH");
        // The script's folder goes in front, so its "xdg-open" is found before the system's. The
        // rest of PATH stays, because the script still needs mv.
        qputenv("PATH", QByteArray::fromStdString((scratch.path() / "bin").string()) + ":" + path);
        const fs::path report = scratch.path() / "restarted.txt";
        const int result =
            apply_update(package, install, 0, make_restart_marker(scratch.path(), report), quick());
        // Restored before the checks, because a failing ASSERT leaves the test at once and would
        // pass the changed PATH on to later tests. An opener already started keeps its own copy of
        // the environment.
        qputenv("PATH", path);

        EXPECT_EQ(result, 0) << name;
        ASSERT_TRUE(wait_for_file(opened)) << name;
        EXPECT_EQ(test::read_bytes(opened).trimmed().toStdString(), package.string());
        EXPECT_EQ(test::snapshot(install), before) << name;
        EXPECT_TRUE(fs::exists(package)) << name << ": the installer is still running from it";
        // The installer takes over from here, so starting the old program again would only get in
        // its way.
        EXPECT_FALSE(fs::exists(report)) << name;
    }
}

TEST(ApplyUpdate, WaitsForTheProgramToExit) {
    test::ScratchDir scratch;
    const test::TempFolderOverride temp(scratch.path() / "tmp");
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path package = test::private_package_path(scratch.path() / "tmp", "pelk_update_1.zip");
    test::write_zip(package, {{"Tallyo", "new program", 0100755}});
    test::record_digest(package);

    QProcess program;
    program.start("sleep", {"0.6"});
    ASSERT_TRUE(program.waitForStarted());
    // Taken after the program has started, so slightly less than its 0.6 seconds remain. The check
    // below therefore asks for 500 ms and not 600.
    const auto started = std::chrono::steady_clock::now();
    // Installing while the program still runs would replace files it has open.
    ApplyOptions options = quick();
    bool program_ran_at_swap = false;
    options.before_replace = [&](const fs::path&) {
        // With a limit of 0 ms the call does not wait; it only tells whether the program has ended
        // by now.
        const bool ended = platform::wait_for_process_exit(program.processId(), std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(1));
        // Keeps a true value from any swap, so a later swap that finds the program ended cannot
        // hide an earlier one that did not.
        program_ran_at_swap = program_ran_at_swap || !ended;
    };
    EXPECT_EQ(apply_update(package, install, program.processId(), "/bin/true", options), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_FALSE(program_ran_at_swap);
    EXPECT_EQ(test::read_bytes(install / "Tallyo"), "new program");
    // Lets QProcess take note of the exit before its destructor runs.
    program.waitForFinished();
}

// The helper installs only the package the window verified: in a private folder of this user, not
// a link, with the digest recorded beside it still matching its bytes.
TEST(ApplyUpdate, InstallsOnlyTheVerifiedPackage) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& temp, const fs::path& good)> make;  // gives the package
    };
    // Each package breaks one condition and meets the others as far as it can, so a refusal can be
    // traced to that condition. "good" is a properly verified package that two of the cases build
    // on.
    const std::vector<Case> cases{
        {"in the shared temporary folder",
         [](const fs::path& temp, const fs::path& good) {
             const fs::path package = temp / "pelk_update_9.zip";
             // The bytes and the digest are right; only the folder is wrong, being the temporary
             // folder itself and not a private one inside it.
             fs::copy_file(good, package);
             test::record_digest(package);
             return package;
         }},
        {"a link to a verified package",
         [](const fs::path& temp, const fs::path& good) {
             const fs::path package = test::private_package_path(temp, "pelk_update_9.zip");
             fs::create_symlink(good, package);
             // The link leads to the good bytes, so the copied digest would match them. Being a
             // link is what must get it refused.
             fs::copy_file(update::package_digest_path(good), update::package_digest_path(package));
             return package;
         }},
        {"swapped after verification",
         [](const fs::path& temp, const fs::path&) {
             const fs::path package = test::private_package_path(temp, "pelk_update_9.zip");
             test::write_zip(package, {{"Tallyo", "new program", 0100755}});
             // Recorded between the two writes: the digest belongs to the first archive while the
             // file now holds the second.
             test::record_digest(package);
             test::write_zip(package, {{"Tallyo", "an attacker's program", 0100755}});
             return package;
         }},
        {"no recorded digest",
         [](const fs::path& temp, const fs::path&) {
             const fs::path package = test::private_package_path(temp, "pelk_update_9.zip");
             test::write_zip(package, {{"Tallyo", "new program", 0100755}});
             return package;
         }},
        {"folder others may enter",
         [](const fs::path& temp, const fs::path&) {
             const fs::path package = test::private_package_path(temp, "pelk_update_9.zip");
             test::write_zip(package, {{"Tallyo", "new program", 0100755}});
             test::record_digest(package);
             // The folder starts out private and is opened to group and others only after the
             // digest is recorded, so the digest still matches.
             fs::permissions(package.parent_path(), fs::perms::group_all | fs::perms::others_all,
                             fs::perm_options::add);
             return package;
         }},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        const fs::path temp = scratch.path() / "tmp";
        const test::TempFolderOverride override(temp);
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const test::Snapshot before = test::snapshot(install);
        const fs::path good = test::private_package_path(temp, "good.zip");
        test::write_zip(good, {{"Tallyo", "new program", 0100755}});
        test::record_digest(good);
        const fs::path package = c.make(temp, good);
        const fs::path report = scratch.path() / "restarted.txt";
        std::string error;
        try {
            apply_update(package, install, 0, make_restart_marker(scratch.path(), report), quick());
        } catch (const UpdateError& failure) {
            error = failure.what();
        }
        // If nothing was thrown, error is still empty and the search finds nothing, so an
        // installation that went through fails this check too.
        EXPECT_NE(error.find(kVerificationFailedMessage), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(test::snapshot(install), before) << c.name;
        EXPECT_FALSE(fs::exists(report)) << c.name;
    }
}

// A program that never exits keeps its files: the helper gives up instead of installing beside it.
TEST(ApplyUpdate, AProgramThatHasNotExitedMeansNoInstallation) {
    test::ScratchDir scratch;
    const test::TempFolderOverride temp(scratch.path() / "tmp");
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const test::Snapshot before = test::snapshot(install);
    const fs::path package = test::private_package_path(scratch.path() / "tmp", "pelk_update_1.zip");
    test::write_zip(package, {{"Tallyo", "new program", 0100755}});
    test::record_digest(package);
    QProcess program;
    // The program sleeps for 30 seconds against a wait limit of 300 ms, so the limit always runs
    // out first.
    program.start("sleep", {"30"});
    ASSERT_TRUE(program.waitForStarted());
    ApplyOptions options = quick();
    options.wait_limit = std::chrono::milliseconds(300);
    const fs::path report = scratch.path() / "restarted.txt";
    std::string error;
    try {
        apply_update(package, install, program.processId(), make_restart_marker(scratch.path(), report),
                     options);
    } catch (const UpdateError& failure) {
        error = failure.what();
    }
    // Giving up is reported as an UpdateError and not as a return value, so the caller cannot take
    // it for a finished installation.
    EXPECT_NE(error.find("has not exited"), std::string::npos) << error;
    EXPECT_EQ(test::snapshot(install), before);
    EXPECT_FALSE(fs::exists(report));
    // Ends the sleeping program, which would otherwise run on after the checks are done.
    program.kill();
    program.waitForFinished();
}

// Bounds and names: a package that expands far beyond its size, one with more members than any
// release, and names Windows would take for another file or for a device are refused whole.
TEST(SafeExtract, RefusesUnboundedPackagesAndNamesWindowsTakesForOthers) {
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
    };
    // Windows drops a trailing dot or blank, so "Tallyo." would overwrite "Tallyo". Device names
    // count in any case, with an extension, and as a folder anywhere in the path. The last entry
    // is 80 MiB of zeros, which deflate can shrink about a thousandfold, to some 80 KB.
    std::vector<Case> cases{
        {"trailing dot", {{"Tallyo", "one"}, {"Tallyo.", "two"}}},
        {"trailing blank", {{"Tallyo", "one"}, {"Tallyo ", "two"}}},
        {"device", {{"Tallyo", "one"}, {"CON", "device"}}},
        {"device with extension", {{"Tallyo", "one"}, {"aux.txt", "device"}}},
        {"device in a folder", {{"Tallyo", "one"}, {"plugins/lpt1.dll", "device"}}},
        {"device folder", {{"Tallyo", "one"}, {"nul/x.txt", "device"}}},
        {"expands a thousand times", {{"Tallyo", std::string(80u * 1024 * 1024, '\0')}}},
    };
    std::vector<ZipMember> many;
    // The names f0 to f20000 are distinct, valid and empty, so neither a clash nor the size can be
    // the reason for the refusal, only the count of 20001.
    for (int i = 0; i < 20001; ++i) {
        many.push_back({"f" + std::to_string(i), ""});
    }
    cases.push_back({"too many members", many});
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        const fs::path zip = scratch.path() / "package.zip";
        test::write_zip(zip, c.members);
        const fs::path destination = scratch.path() / "out";
        // Any refusal will do here: the text is not compared.
        EXPECT_NE(extract_outcome(zip, destination), "") << c.name;
        EXPECT_FALSE(fs::exists(destination)) << c.name << ": something was written";
    }
    // Names that only resemble those stay installable.
    test::ScratchDir scratch;
    const fs::path zip = scratch.path() / "package.zip";
    // Each name comes close to a rule: "console" begins with "con", "com10" with "com1",
    // "auxiliary" with "aux", and ".hidden" has nothing before its dot. The comparison must
    // therefore take the whole name before the extension, not its beginning.
    test::write_zip(zip, {{"console.txt", "a"}, {"com10", "b"}, {"auxiliary/x", "c"}, {".hidden", "d"}});
    EXPECT_EQ(extract_outcome(zip, scratch.path() / "out"), "");
}

// Who may change an installed file is the user's usual choice, not the package's: a member saying
// 0777 (or set-user-id) installs as the user's own files do; only whether it runs is kept.
TEST(SafeExtract, MembersGetTheUsersUsualPermissions) {
    test::ScratchDir scratch;
    const fs::path zip = scratch.path() / "package.zip";
    // 0104777 is a regular file (0100000) with set-user-id (04000) and full permissions (0777).
    // 0100666 is one that everybody may write and nobody may run.
    test::write_zip(zip, {{"Tallyo", "program", 0104777}, {"notes.txt", "text", 0100666}});
    const fs::path out = scratch.path() / "out";
    ASSERT_EQ(extract_outcome(zip, out), "");
    const auto mode = [](const fs::path& file) {
        return static_cast<unsigned>(fs::status(file).permissions());
    };
    // The expected value is asked of the platform and not written out, since it depends on the
    // user running the test. Starting from 0777 or 0666 keeps the difference between a program and
    // a plain file.
    EXPECT_EQ(mode(out / "Tallyo"), platform::usual_permissions(0777));
    EXPECT_EQ(mode(out / "notes.txt"), platform::usual_permissions(0666));
    // 07000 covers set-user-id, set-group-id and the sticky bit; none of them may survive
    // extraction.
    EXPECT_EQ(mode(out / "Tallyo") & 07000u, 0u);
}

// A link inside the installation folder leads outside it: no installation writes through one.
TEST(InstallTree, NoPathPassesThroughALink) {
    struct Case {
        const char* name;
        const char* link;  // inside the installation, pointing at the outside folder
        const char* member;
    };
    const Case cases[] = {
        {"folder link", "lib", "lib/libQt6Core.so.6"},
        {"nested folder link", "plugins/tls", "plugins/tls/new.so"},
        {"file link", "user-notes.txt", "user-notes.txt"},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        const fs::path install = scratch.path() / "install";
        make_old_installation(install);
        const fs::path outside = scratch.path() / "outside";
        // The outside folder holds a file under the last name of each member, so a write through
        // the link would replace it and show up in the snapshot.
        test::write_text(outside / "libQt6Core.so.6", "outside library");
        test::write_text(outside / "new.so", "outside plugin");
        test::write_text(outside / "user-notes.txt", "outside notes");
        // Clears the place for the link, whatever is there: "lib" does not exist, "plugins/tls" is
        // a folder with a file in it, and "user-notes.txt" is a file. remove_all accepts all
        // three.
        fs::remove_all(install / c.link);
        fs::create_directories((install / c.link).parent_path());
        // The third case links to a single file and the others to the folder. On POSIX systems
        // both kinds of link are made in the same way, so one call serves.
        fs::create_directory_symlink(
            std::string(c.link) == "user-notes.txt" ? outside / "user-notes.txt" : outside, install / c.link);
        const test::Snapshot outside_before = test::snapshot(outside);
        // Taken after the link is in place, so the link belongs to the state that must survive.
        const test::Snapshot before = test::snapshot(install);
        const fs::path source = scratch.path() / "source";
        // This file could be installed without trouble. It must still not arrive, so one path
        // through a link stops the whole installation.
        test::write_text(source / "Tallyo", "new program");
        test::write_text(source / c.member, "new file");
        std::string error;
        try {
            install_tree(source, install, {});
        } catch (const UpdateError& failure) {
            error = failure.what();
        }
        EXPECT_NE(error, "") << c.name;
        EXPECT_EQ(test::snapshot(outside), outside_before) << c.name;
        EXPECT_EQ(test::snapshot(install), before) << c.name;
    }
}

// A tampered journal names files behind a link or outside the folder: recovery leaves them alone,
// and still takes back what lies inside.
TEST(InstallTree, RecoveryTouchesOnlyLinkFreePathsInside) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path outside = scratch.path() / "outside";
    test::write_text(outside / "victim.so", "outside library");
    // If recovery followed the journal's first or second entry, it would move this file over
    // "victim.so" and the outside snapshot would change.
    test::write_text(outside / "victim.so.pelk_old_x", "replacement");
    fs::create_directory_symlink(outside, install / "lib");
    // Together with the next line this is the state after a swap: the old file is moved aside and
    // the new one is in its place.
    test::write_text(install / "Tallyo.pelk_old_x", "old program, moved aside");
    test::write_text(install / "Tallyo", "half-installed program");
    // The first entry runs through the link "lib", the second leaves the folder by "..", and the
    // third is a proper one. created_dirs names the link and the outside folder as if the
    // installation had made them, so recovery must not remove them on the journal's word. No
    // process_id is given, and the journal counts as left behind.
    const nlohmann::json journal{{"files",
                                  {{{"target", "lib/victim.so"},
                                    {"incoming", "lib/victim.so.pelk_new_x"},
                                    {"previous", "lib/victim.so.pelk_old_x"},
                                    {"had_previous", true}},
                                   {{"target", "../outside/victim.so"},
                                    {"incoming", "../outside/victim.so.pelk_new_x"},
                                    {"previous", "../outside/victim.so.pelk_old_x"},
                                    {"had_previous", true}},
                                   {{"target", "Tallyo"},
                                    {"incoming", "Tallyo.pelk_new_x"},
                                    {"previous", "Tallyo.pelk_old_x"},
                                    {"had_previous", true}}}},
                                 {"created_dirs", {"lib", "../outside"}}};
    test::write_text(install / kInstallJournal, journal.dump());
    const test::Snapshot outside_before = test::snapshot(outside);
    // The skipped entries do not make recovery fail: it still reports that it took an installation
    // back.
    EXPECT_TRUE(recover_interrupted_install(install));
    EXPECT_EQ(test::snapshot(outside), outside_before);
    EXPECT_EQ(test::read_bytes(install / "Tallyo"), "old program, moved aside");
    // The link stays although created_dirs lists it.
    EXPECT_TRUE(fs::is_symlink(install / "lib"));
    EXPECT_FALSE(fs::exists(install / kInstallJournal));
}

// A roll-back that cannot put an old file back says so and keeps the journal for the next start.
TEST(InstallTree, AFailedRollBackKeepsItsJournal) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    const fs::path source = scratch.path() / "source";
    test::write_text(source / "Tallyo", "new program");
    test::write_text(source / "PelkUpdater", "new helper");
    int swaps = 0;
    std::string error;
    try {
        install_tree(source, install, [&](const fs::path&) {
            // At the second call "Tallyo" has already been swapped, so its old copy exists and can
            // be taken away.
            if (swaps++ == 1) {
                // The first file's old copy is lost (a disk error, another program): it cannot return.
                for (const std::string& name : test::names_starting_with(install, "Tallyo.pelk_old_")) {
                    fs::remove(install / name);
                }
                // This starts the roll-back inside install_tree, which then cannot restore
                // "Tallyo". The error that comes out has to be about the roll-back and not this
                // one.
                throw std::runtime_error("injected failure");
            }
        });
    } catch (const UpdateError& failure) {
        error = failure.what();
    } catch (const std::exception& failure) {
        // The prefix shows in the test output that the injected error came through unchanged. Its
        // text holds neither word searched for below, so the checks then fail.
        error = std::string("plain: ") + failure.what();
    }
    EXPECT_NE(error.find("journal"), std::string::npos) << error;
    EXPECT_NE(error.find("kept"), std::string::npos) << error;
    // The journal is the only record of which files belong where; without it a later start could
    // not try again.
    EXPECT_TRUE(fs::exists(install / kInstallJournal));
}

// An installation still under way (its helper runs) is never taken back from under it; one whose
// helper is gone is.
TEST(InstallTree, RecoveryLeavesAnInstallationItsHelperStillRuns) {
    test::ScratchDir scratch;
    const fs::path install = scratch.path() / "install";
    make_old_installation(install);
    // No files and no folders are listed, so the outcome depends only on whether the process is
    // alive. The id 0 is replaced below by that of a real process.
    const nlohmann::json journal{{"process_id", 0}, {"files", nlohmann::json::array()}, {"created_dirs", {}}};
    QProcess helper;
    helper.start("sleep", {"30"});
    ASSERT_TRUE(helper.waitForStarted());
    nlohmann::json running = journal;
    running["process_id"] = helper.processId();
    test::write_text(install / kInstallJournal, running.dump());
    // Throwing, instead of returning false, keeps a running installation apart from the case where
    // there is nothing to recover.
    EXPECT_THROW(recover_interrupted_install(install), UpdateError);
    EXPECT_TRUE(fs::exists(install / kInstallJournal));
    helper.kill();
    // kill() only sends the signal. Waiting makes sure that the process is gone before recovery
    // looks for it.
    helper.waitForFinished();
    // The journal is the same as before; only the helper's end has changed the answer.
    EXPECT_TRUE(recover_interrupted_install(install));
    EXPECT_FALSE(fs::exists(install / kInstallJournal));
}

}  // namespace
}  // namespace tallyo::update

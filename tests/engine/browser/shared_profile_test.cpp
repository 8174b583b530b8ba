/*
 * Tests how the shared Chrome profile is chosen and filled: kept if it already holds user data,
 * otherwise copied from the freshest older engine folder, otherwise created empty. The fixture
 * points the global settings into a temporary tree, and prepare_shared_profile then works on
 * settings().PROFILE_DIR. Tests lay out files, set their ages where order matters, and compare the
 * returned status text, the resulting files and the migration note. The marker, exclusion and
 * candidate search rules are also tested directly.
 */
#include "engine/browser/shared_profile.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QtGlobal>

#include "engine/browser/chrome_launcher.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {
namespace fs = std::filesystem;

// Parent folders are created first because std::ofstream does not create them. An existing file is
// truncated and replaced.
void write_file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Binary mode keeps the bytes exactly as written. A file that cannot be opened yields an empty
// string, so a missing copy shows up as a failed comparison and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Ages every marker of `profile` and the folder itself to `age` before now.
void set_age(const fs::path& profile, std::chrono::hours age) {
    const fs::file_time_type when = fs::file_time_type::clock::now() - age;
    for (const fs::path& path :
         {profile / "Local State", profile / "Default" / "Network" / "Cookies",
          profile / "Default" / "Cookies", profile / "Default" / "Preferences", profile}) {
        // A profile may hold only some of these files. The error_code overload lets the loop pass
        // over an absent one, where the throwing overload would end the test.
        std::error_code missing;
        fs::last_write_time(path, when, missing);
    }
}

// An engine directory inside a temporary tree, with the per-user data folder beside it.
class SharedProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        base_ = fs::path(temp_.path().toStdString());
        saved_local_app_data_ = qgetenv("LOCALAPPDATA");
        // The variable is redirected before initialize_settings runs, so that a path derived from
        // it falls inside the temporary tree. shared_ is read back only after that.
        qputenv("LOCALAPPDATA", (base_ / "local").string().c_str());
        engine_dir_ = base_ / "home" / "Downloads" / "PELK_tallyo_v3";
        fs::create_directories(engine_dir_);
        initialize_settings(engine_dir_);
        shared_ = settings().PROFILE_DIR;
    }
    // The environment belongs to the whole process, so without this later tests would inherit a
    // path into a deleted folder.
    void TearDown() override { qputenv("LOCALAPPDATA", saved_local_app_data_); }

    // Owns the whole tree: the folder is deleted when the fixture is destroyed, which is after
    // TearDown.
    QTemporaryDir temp_;
    QByteArray saved_local_app_data_;
    fs::path base_;
    fs::path engine_dir_;
    // A copy taken in SetUp. A test that changes settings().PROFILE_DIR later does not change this
    // path.
    fs::path shared_;
};

TEST(ProfileMarkers, AnyOneMarkerMeansUserData) {
    struct Case {
        std::vector<const char*> files;
        bool has_data;
    };
    // Location counts as much as name. In the last row Preferences and Network/Cookies lie outside
    // Default, and Local State lies inside it, so none of them is a marker.
    const Case cases[] = {
        {{"Local State"}, true},
        {{"Default/Network/Cookies"}, true},
        {{"Default/Cookies"}, true},
        {{"Default/Preferences"}, true},
        {{}, false},
        {{"Default/History", "Network/Cookies", "Preferences", "Default/Local State"}, false},
    };
    for (const Case& item : cases) {
        // Each row gets its own folder, otherwise a marker written for one row would still be
        // there for the next.
        QTemporaryDir temp;
        const fs::path folder(temp.path().toStdString());
        for (const char* file : item.files) {
            write_file(folder / file);
        }
        EXPECT_EQ(profile_has_user_data(folder), item.has_data)
            << (item.files.empty() ? "(none)" : item.files[0]);
    }
}

TEST(ProfileMarkers, ExcludedNamesMatchWholeNamesWithStars) {
    // The near misses fix the edges of the patterns: ".lock" matches but "lock" does not, as the
    // dot is required; "a.lock.bak" fails because the suffix must end the name; "GPUCache" matches
    // while "MyCache" and "Cache2" do not, so "Cache" is no general prefix or suffix.
    const std::pair<const char*, bool> cases[] = {
        {"SingletonLock", true},
        {"SingletonCookie", true},
        {"SingletonSocket", true},
        {"lockfile.lock", true},
        {".lock", true},
        {"Cookies-journal.tmp", true},
        {"Cache", true},
        {"Code Cache", true},
        {"GPUCache", true},
        {"ShaderCache", true},
        {"GrShaderCache", true},
        {"DawnCache", true},
        {"Crashpad", true},
        {"BrowserMetrics", true},
        {"CacheStorage", false},
        {"Cookies", false},
        {"Preferences", false},
        {"Local State", false},
        {"lock", false},
        {"a.lock.bak", false},
        {"Cache2", false},
        {"MyCache", false},
        {"tmp", false},
        {"Default", false},
    };
    for (const auto& [name, excluded] : cases) {
        EXPECT_EQ(is_excluded_profile_name(name), excluded) << name;
    }
}

TEST_F(SharedProfileTest, ProfileWithOnlyPreferencesIsUsedWithoutMigration) {
    write_file(shared_ / "Default" / "Preferences", "{}");
    // This old profile has a marker and could be inherited. It is passed over because Preferences
    // alone already makes the shared profile one with user data.
    write_file(engine_dir_.parent_path() / "PELK_tallyo_v2" / "chrome_profile" / "Local State", "old");

    EXPECT_EQ(prepare_shared_profile(), "공용 Chrome 프로필 사용: " + path_text(shared_));
    EXPECT_FALSE(fs::exists(shared_ / "Local State"));
    EXPECT_FALSE(fs::exists(settings().PROFILE_MIGRATION_NOTE_FILE));
}

TEST_F(SharedProfileTest, NoOldProfileCreatesAnEmptySharedProfile) {
    // History is not a marker, so this folder is no candidate and nothing is copied from it.
    write_file(engine_dir_.parent_path() / "PELK_tallyo_v2" / "chrome_profile" / "Default" / "History");

    EXPECT_EQ(prepare_shared_profile(),
              "공용 Chrome 프로필 새로 생성: " + path_text(shared_) + " (최초 1회 보안 확인 가능)");
    EXPECT_TRUE(fs::is_directory(shared_));
    EXPECT_TRUE(fs::is_empty(shared_));
}

TEST_F(SharedProfileTest, NewestOldProfileIsInheritedWithoutLocksAndCaches) {
    const fs::path older = engine_dir_.parent_path() / "PELK_tallyo_v1" / "chrome_profile";
    const fs::path newer = engine_dir_.parent_path() / "PELK_tallyo_v2" / "chrome_profile";
    write_file(older / "Local State", "older");
    write_file(older / "Default" / "only_in_older");
    write_file(newer / "Local State", "newer");
    write_file(newer / "Default" / "Network" / "Cookies", "cookies");
    write_file(newer / "Default" / "Preferences", "prefs");
    // The name starts with "Cache" but is not excluded, so a prefix match in the copy would lose
    // this file.
    write_file(newer / "Default" / "CacheStorage" / "index", "kept");
    // Excluded names appear both at the top and below Default, so the filter has to apply at every
    // depth and to folders as well as files.
    for (const char* excluded :
         {"SingletonLock", "SingletonCookie", "lockfile.lock", "Default/Cookies-journal.tmp",
          "Default/Cache/data_0", "Default/Code Cache/js/index", "GPUCache/data", "Default/ShaderCache/x",
          "GrShaderCache/x", "Default/DawnCache/x", "Crashpad/reports/1.dmp", "BrowserMetrics/m.pma"}) {
        write_file(newer / excluded);
    }
    // The link's target does not exist, so a copy that tried to follow it would fail.
    fs::create_symlink("host-1234", newer / "SingletonSocket");
    // The older folder sorts first by name; only freshness may pick the newer one.
    set_age(older, std::chrono::hours(48));
    // Ages are set after all the writing, because each write gives its file a new modification
    // time.
    set_age(newer, std::chrono::hours(1));

    EXPECT_EQ(prepare_shared_profile(), "이전 버전 Chrome 프로필 승계 완료: PELK_tallyo_v2 → 공용 프로필");

    EXPECT_EQ(read_file(shared_ / "Local State"), "newer");
    EXPECT_EQ(read_file(shared_ / "Default" / "Network" / "Cookies"), "cookies");
    EXPECT_EQ(read_file(shared_ / "Default" / "CacheStorage" / "index"), "kept");
    // Only the freshest profile is inherited; the candidates are not merged with each other.
    EXPECT_FALSE(fs::exists(shared_ / "Default" / "only_in_older"));
    for (const char* excluded :
         {"SingletonLock", "SingletonCookie", "lockfile.lock", "Default/Cookies-journal.tmp", "Default/Cache",
          "Default/Code Cache", "GPUCache", "Default/ShaderCache", "GrShaderCache", "Default/DawnCache",
          "Crashpad", "BrowserMetrics"}) {
        EXPECT_FALSE(fs::exists(shared_ / excluded)) << excluded;
    }
    // fs::exists follows links and would report false for a dangling one even if it had been
    // copied. symlink_status looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(shared_ / "SingletonSocket")));

    const std::string note = read_file(settings().PROFILE_MIGRATION_NOTE_FILE);
    const std::string expected_tail =
        "\nsource=" + path_text(newer) + "\ntarget=" + path_text(shared_) + "\n";
    // Only the end of the note is compared, since it starts with the current time. This guard
    // keeps the unsigned subtraction below from wrapping when the note is too short.
    ASSERT_GT(note.size(), expected_tail.size());
    EXPECT_EQ(note.substr(note.size() - expected_tail.size()), expected_tail);
    // The time is checked by its length alone: 10 characters of date, a space and 8 of time put
    // the first line break at index 19.
    EXPECT_EQ(note.find('\n'), 19u) << note;  // "YYYY-MM-DD HH:MM:SS"
}

TEST_F(SharedProfileTest, CandidatesAreOrderedByTheirNewestMarker) {
    const fs::path parent = engine_dir_.parent_path();
    const fs::path a = parent / "PELK_tallyo_a" / "chrome_profile";
    const fs::path b = parent / "PELK_tallyo_b" / "chrome_profile";
    const fs::path c = parent / "PELK_tallyo_c" / "chrome_profile";
    for (const fs::path& profile : {a, b, c}) {
        write_file(profile / "Default" / "Network" / "Cookies");
        write_file(profile / "Default" / "Preferences");
        set_age(profile, std::chrono::hours(100));
    }
    // Only one marker of b moved recently; the folder of c is newer than a's.
    fs::last_write_time(b / "Default" / "Network" / "Cookies", fs::file_time_type::clock::now());
    fs::last_write_time(c, fs::file_time_type::clock::now() - std::chrono::hours(10));

    // The newest time found in each profile is now for b, 10 hours ago for c and 100 hours ago for
    // a. Sorting by name would give a, b, c.
    const std::vector<fs::path> expected{b, c, a};
    EXPECT_EQ(gather_old_profile_candidates(engine_dir_, shared_), expected);
    EXPECT_GT(profile_freshness(b), profile_freshness(c));
    // A missing folder gets the lowest possible time, so it cannot rank ahead of a real profile.
    EXPECT_EQ(profile_freshness(parent / "missing"), fs::file_time_type::min());
}

TEST_F(SharedProfileTest, CopyMergesIntoExistingFilesAndOverwrites) {
    const fs::path old = engine_dir_.parent_path() / "PELK_tallyo_v2" / "chrome_profile";
    write_file(old / "Local State", "old state");
    write_file(old / "Default" / "Bookmarks", "old bookmarks");
    // Bookmarks and Extra are not markers, so the shared folder still counts as having no user
    // data and inheritance goes ahead although files exist there.
    write_file(shared_ / "Default" / "Bookmarks", "shared bookmarks");
    write_file(shared_ / "Default" / "Extra", "shared only");

    EXPECT_EQ(prepare_shared_profile(), "이전 버전 Chrome 프로필 승계 완료: PELK_tallyo_v2 → 공용 프로필");
    EXPECT_EQ(read_file(shared_ / "Default" / "Bookmarks"), "old bookmarks");
    EXPECT_EQ(read_file(shared_ / "Default" / "Extra"), "shared only");
}

TEST_F(SharedProfileTest, FailuresAreReportedOnlyInTheNote) {
    // A file where the copy needs a folder: inheritance fails part-way and the part copied stays.
    const fs::path old = engine_dir_.parent_path() / "PELK_tallyo_v2" / "chrome_profile";
    write_file(old / "Local State", "old");
    write_file(old / "Default" / "History", "history");
    // Default/History becomes a folder here while the old profile has a file of that name, so that
    // file cannot be copied. No marker is added, so inheritance is still attempted.
    write_file(shared_ / "Default" / "History" / "blocker");
    const std::string note = prepare_shared_profile();
    // rfind with position 0 is a starts-with test. The reason in the brackets can vary, so only
    // the text around it is checked.
    EXPECT_EQ(note.rfind("이전 Chrome 프로필 승계 실패 → 공용 프로필 새로 사용 (", 0), 0u) << note;
    EXPECT_EQ(note.back(), ')');
    EXPECT_FALSE(fs::exists(settings().PROFILE_MIGRATION_NOTE_FILE));

    // A file where the shared profile folder should be.
    write_file(base_ / "blocked");
    // The parent of this path is a regular file, so the folder cannot be created. The old profile
    // is still in place, yet the creation failure is what gets reported.
    settings().PROFILE_DIR = base_ / "blocked" / "chrome_profile";
    const std::string created = prepare_shared_profile();
    EXPECT_EQ(created.rfind("공용 Chrome 프로필 생성 실패 (", 0), 0u) << created;
    // Being longer than the text with empty brackets means that some reason was filled in.
    EXPECT_GT(created.size(), std::string("공용 Chrome 프로필 생성 실패 ()").size());
}

TEST_F(SharedProfileTest, SearchReachesOneArchiveLevelAndNoDeeper) {
    const fs::path parent = engine_dir_.parent_path();  // Downloads
    const fs::path grandparent = parent.parent_path();  // home
    struct Case {
        fs::path profile;
        bool found;
    };
    // A folder must begin with PELK_tallyo to be searched, which rules out "backup" and
    // "Tallyo_PELK_tallyo". One folder of that kind directly inside another is still reached, a
    // third level is not. The search also covers the folder above Downloads, but not the one above
    // that.
    const Case cases[] = {
        {engine_dir_ / "chrome_profile", true},
        {parent / "PELK_tallyo_v2" / "chrome_profile", true},
        {parent / "PELK_tallyo_v2" / "PELK_tallyo_v2" / "chrome_profile", true},
        {parent / "PELK_tallyo_v2" / "old" / "PELK_tallyo_v2" / "chrome_profile", false},
        {parent / "PELK_tallyo_v2" / "PELK_tallyo_v2" / "PELK_tallyo_v2" / "chrome_profile", false},
        {parent / "PELK_tallyo_v2" / "sub" / "chrome_profile", false},
        {parent / "backup" / "chrome_profile", false},
        {parent / "Tallyo_PELK_tallyo" / "chrome_profile", false},
        {grandparent / "PELK_tallyo_legacy" / "chrome_profile", true},
        {grandparent.parent_path() / "PELK_tallyo_far" / "chrome_profile", false},
    };
    for (const Case& item : cases) {
        write_file(item.profile / "Default" / "Preferences");
    }
    write_file(parent / "PELK_tallyo_empty" / "chrome_profile" / "Default" / "History");  // no user data

    const std::vector<fs::path> found = gather_old_profile_candidates(engine_dir_, shared_);
    for (const Case& item : cases) {
        const bool listed = std::find(found.begin(), found.end(), item.profile) != found.end();
        EXPECT_EQ(listed, item.found) << item.profile;
    }
    // Four rows expect true. The count also catches PELK_tallyo_empty and duplicates: the engine
    // folder is itself a PELK_tallyo folder in Downloads, so it can be reached by two routes but
    // must be listed once.
    EXPECT_EQ(found.size(), 4u);
}

TEST_F(SharedProfileTest, SharedProfileUnderAnotherSpellingIsNeverACandidate) {
    const fs::path parent = engine_dir_.parent_path();
    const fs::path real = parent / "PELK_tallyo_v2" / "chrome_profile";
    write_file(real / "Local State");
    // Gives the same profile a second path whose folder name also fits the search.
    fs::create_directory_symlink(parent / "PELK_tallyo_v2", parent / "PELK_tallyo_link");

    // Each path is passed as the shared profile, and the flag tells whether the real folder may
    // then be offered. Differences in letter case, dot segments, a trailing separator or a link
    // must not hide that both are one folder, or the profile would be offered as a source for
    // itself.
    const std::pair<fs::path, bool> spellings[] = {
        {real, false},
        {parent / "PELK_tallyo_v2" / "CHROME_PROFILE", false},
        {parent / "pelk_TALLYO_v2" / "chrome_profile", false},
        {engine_dir_ / ".." / "PELK_tallyo_v2" / "." / "chrome_profile", false},
        {parent / "PELK_tallyo_v2" / "chrome_profile" / "", false},
        {parent / "PELK_tallyo_link" / "chrome_profile", false},
        {parent / "PELK_tallyo_other" / "chrome_profile", true},  // a different folder
    };
    for (const auto& [shared, listed] : spellings) {
        const std::vector<fs::path> found = gather_old_profile_candidates(engine_dir_, shared);
        // The real folder and the link both lead to one folder: it is offered at most once.
        EXPECT_EQ(found.size(), listed ? 1u : 0u) << shared;
    }
}

}  // namespace
}  // namespace tallyo::engine

/*
 * Exercises client storage from folder choice up to settings and the active run record, using real
 * files in temporary folders. The lower tests cover read_json, which turns failures into a
 * fallback value, and write_json_atomic, which writes a temporary file beside the target and then
 * renames it. The later tests reach the same kind of files through ClientStorage. Contents are
 * often compared as raw text, so indentation, key order and unescaped Korean belong to what is
 * checked. Folder listings show whether temporary or set-aside files remain.
 */
#include "client/storage.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "client/client_fixtures.h"
#include "client/client_text.h"

namespace tallyo::client {
namespace {

using nlohmann::ordered_json;

std::filesystem::path temp_path(const QTemporaryDir& dir) {
    return utf8_to_path(dir.path().toStdString());
}

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps line endings untouched, so the result can be compared byte for byte with a
    // dump. A file that cannot be opened reads as an empty string.
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // The stream closes on return, so the content is flushed before the code under test opens the
    // file. The parent folder has to exist already.
    std::ofstream stream(path, std::ios::binary);
    stream << text;
}

TEST(ClientStorageLocations, AppDataFolderFromLocalAppData) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const std::filesystem::path home_path = temp_path(home);
    // An unset, empty or blank LOCALAPPDATA leads to this folder under HOME.
    const std::filesystem::path fallback = home_path / ".local" / "share" / "PELK_Tallyo" / "sales";
    struct Case {
        std::optional<std::string> local_app_data;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {" \t ", fallback},
        {path_to_utf8(home_path / "Local"), home_path / "Local" / "PELK_Tallyo" / "sales"},
    };
    // HOME points into the temporary folder, so the fallback cases neither read nor create
    // anything in the real home folder.
    test::ScopedEnvironment home_variable("HOME", path_to_utf8(home_path));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.local_app_data.value_or("(unset)"));
        test::ScopedEnvironment local("LOCALAPPDATA", item.local_app_data);
        EXPECT_EQ(default_app_data_dir(), item.expected);
        // default_app_data_dir only works out the path, while app_data_dir also creates it. This
        // check has to sit between the two calls, because afterwards the folder exists.
        EXPECT_FALSE(std::filesystem::exists(item.expected));
        EXPECT_EQ(app_data_dir(), item.expected);
        EXPECT_TRUE(std::filesystem::is_directory(item.expected));

        const ClientStorage storage;
        EXPECT_EQ(storage.root(), item.expected);
        EXPECT_TRUE(std::filesystem::is_directory(item.expected / "runtime"));
        // The browser profile lies beside the storage root, not inside it: a root of
        // PELK_Tallyo/sales gives PELK_Tallyo/chrome_profile.
        EXPECT_EQ(storage.shared_profile_dir(), item.expected.parent_path() / "chrome_profile");
        EXPECT_EQ(storage.settings_path(), item.expected / "settings.json");
        EXPECT_EQ(storage.active_run_path(), item.expected / "active_run.json");
        // The first three cases share one fallback folder. Without this removal the second case
        // would find it already there and fail the check that the path does not exist yet.
        std::filesystem::remove_all(home_path / ".local");
        std::filesystem::remove_all(home_path / "Local");
    }
}

TEST(ClientStorageLocations, DocumentsFolderIsCreatedOnRequest) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const std::filesystem::path documents = temp_path(base) / "docs" / utf8_to_path("탈리오");
    const ClientStorage storage(temp_path(base) / "app" / "sales", documents);
    // Constructing the storage does not create the documents folder. The first call of
    // documents_dir() does, including the missing parent "docs".
    EXPECT_FALSE(std::filesystem::exists(documents));
    EXPECT_EQ(storage.documents_dir(), documents);
    EXPECT_TRUE(std::filesystem::is_directory(documents));
    EXPECT_EQ(storage.app_data_dir(), temp_path(base) / "app" / "sales");
    // Only the last part is compared, since the folder above it depends on the machine.
    EXPECT_EQ(path_to_utf8(default_documents_dir().filename()), "탈리오");
}

TEST(ClientJsonFiles, ReadJsonFallsBackOnAnyFailure) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = temp_path(dir) / "value.json";
    // A distinctive object, so a returned fallback cannot be confused with an empty or null value.
    const ordered_json fallback = {{"fallback", true}};
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        ordered_json expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, fallback},
        {"empty", "", fallback},
        {"damaged", "{\"a\": 1", fallback},
        {"trailing garbage", "{\"a\": 1} x", fallback},
        {"object", "{\"b\": 2, \"a\": \"탈리오\"}", ordered_json{{"b", 2}, {"a", "탈리오"}}},
        {"list", "[1, 2]", ordered_json::array({1, 2})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Clears what the previous case wrote, so a case without content really has no file to
        // read.
        std::filesystem::remove(path);
        if (item.content) {
            write_text(path, *item.content);
        }
        const ordered_json value = read_json(path, fallback);
        EXPECT_EQ(value, item.expected);
        EXPECT_EQ(value.dump(), item.expected.dump());  // key order too
    }
    const std::filesystem::path folder_as_file = temp_path(dir) / "folder.json";
    // The path exists but is a folder, so there is no text to parse. That counts as a failure like
    // the others and gives the fallback.
    std::filesystem::create_directory(folder_as_file);
    EXPECT_EQ(read_json(folder_as_file, fallback), fallback);
}

TEST(ClientJsonFiles, AtomicWriteLeavesOnlyTheCompleteFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The "nested" folder does not exist yet, so the write has to create it.
    const std::filesystem::path path = temp_path(dir) / "nested" / "state.json";
    const ordered_json first = {{"z", 1}, {"name", "탈리오 결과"}, {"list", {1, 2}}};
    write_json_atomic(path, first);
    // The layout is two spaces of indent with ASCII escaping off.
    EXPECT_EQ(read_text(path), first.dump(2, ' ', false));
    EXPECT_NE(read_text(path).find("\"name\": \"탈리오 결과\""), std::string::npos);  // not \u-escaped

    const ordered_json second = {{"a", 2}};
    write_json_atomic(path, second);
    // The second value is shorter than the first. An exact match shows that nothing of the longer
    // text remains and that no newline is added at the end.
    EXPECT_EQ(read_text(path), "{\n  \"a\": 2\n}");
    EXPECT_EQ(test::folder_entries(path.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(ClientJsonFiles, AtomicWriteTemporaryFileIsUniqueAndBesideTheTarget) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = temp_path(dir) / "settings.json";
    std::vector<std::filesystem::path> seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The callback runs once the temporary file is complete and before it is renamed, the only
        // moment when its name and content can be seen.
        write_json_atomic(path, ordered_json{{"n", attempt}}, [&](const std::filesystem::path& temporary) {
            seen.push_back(temporary);
            EXPECT_EQ(temporary.parent_path(), path.parent_path());
            const std::string name = path_to_utf8(temporary.filename());
            EXPECT_TRUE(name.starts_with(".settings.json.")) << name;
            EXPECT_TRUE(name.ends_with(".tmp")) << name;
            // Compares with the length of the fixed prefix and suffix alone, so at least one
            // character must stand between them to make the name unique.
            EXPECT_GT(name.size(), std::string(".settings.json..tmp").size()) << name;
            EXPECT_EQ(read_text(temporary), ordered_json({{"n", attempt}}).dump(2));
        });
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    // The last of the three writes, n = 2, is the one that stays.
    EXPECT_EQ(read_json(path, {}), ordered_json({{"n", 2}}));
}

// A writer process that dies after its temporary file is on disk and before the rename.
TEST(ClientJsonFilesDeathTest, CrashBeforeRenameKeepsTheOldTarget) {
    // The fast style forks and continues from this point. The threadsafe style would run the test
    // again from its start in the child, with a different temporary folder.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's folder
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path path = temp_path(dir) / "active_run.json";
    const ordered_json old_value = {{"status", "running"}};
    const ordered_json new_value = {{"status", "completed"}};
    write_json_atomic(path, old_value);
    const std::string old_text = read_text(path);

    // _Exit ends the child without unwinding the stack or running destructors, so no cleanup in
    // the writer can hide the leftover file. Exit code 3 proves that the callback was reached.
    EXPECT_EXIT(write_json_atomic(path, new_value, [](const std::filesystem::path&) { std::_Exit(3); }),
                ::testing::ExitedWithCode(3), "");

    EXPECT_EQ(read_text(path), old_text);
    const std::vector<std::string> entries = test::folder_entries(path.parent_path());
    // Unlike an exception, a crash leaves the temporary file behind. The indexes rely on name
    // order, in which the leading dot sorts before "a".
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], "active_run.json");
    EXPECT_TRUE(entries[0].starts_with(".active_run.json.") && entries[0].ends_with(".tmp")) << entries[0];
    // The leftover already holds the whole new value, so writing had finished before the callback
    // ran.
    EXPECT_EQ(read_text(path.parent_path() / entries[0]), new_value.dump(2));
}

TEST(ClientJsonFiles, FailedWriteKeepsTheOldTargetAndRemovesTheTemporaryFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = temp_path(dir);
    const std::filesystem::path path = folder / "settings.json";
    write_json_atomic(path, ordered_json{{"old", true}});
    const std::string old_text = read_text(path);

    // An error raised between the write and the rename.
    EXPECT_THROW(
        write_json_atomic(path, ordered_json{{"old", false}},
                          [](const std::filesystem::path&) { throw std::runtime_error("interrupted"); }),
        std::runtime_error);
    // With an exception the writer still gets to clean up: the old text stays and the temporary
    // file is gone.
    EXPECT_EQ(read_text(path), old_text);
    EXPECT_EQ(test::folder_entries(folder), std::vector<std::string>{"settings.json"});

    // A rename the system refuses: the target is a folder.
    const std::filesystem::path blocked = folder / "blocked.json";
    // A file cannot be renamed over a folder, so this write fails in its last step, after the
    // temporary file was made.
    std::filesystem::create_directory(blocked);
    EXPECT_THROW(write_json_atomic(blocked, ordered_json{{"x", 1}}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_EQ(test::folder_entries(folder), (std::vector<std::string>{"blocked.json", "settings.json"}));

    // A folder that cannot be created: a file stands in its way.
    EXPECT_THROW(write_json_atomic(path / "inner.json", ordered_json{{"x", 1}}), std::runtime_error);
    // settings.json is a file and cannot become the parent folder of inner.json. The attempt must
    // leave its text unchanged.
    EXPECT_EQ(read_text(path), old_text);
}

TEST(ClientSettings, SettingsReadAsAnObjectOnly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ClientStorage storage(temp_path(dir) / "sales", temp_path(dir) / "docs");
    struct Case {
        const char* name;
        std::optional<std::string> content;
        ordered_json expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, ordered_json::object()},
        {"damaged", "{\"speed_profile\": ", ordered_json::object()},
        {"list", "[\"fast\", 400]", ordered_json::object()},
        {"text", "\"fast\"", ordered_json::object()},
        {"object", "{\"max_rank\": 120}", ordered_json{{"max_rank", 120}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Emptying the root also removes the "runtime" folder made by the constructor, so the
        // listing below holds nothing but settings files.
        std::filesystem::remove_all(storage.root());
        std::filesystem::create_directories(storage.root());
        if (item.content) {
            write_text(storage.settings_path(), *item.content);
        }
        // Reading has a side effect: content that is not an object is moved aside. The folder must
        // therefore be listed after this call.
        EXPECT_EQ(storage.settings(), item.expected);
        // A file that is no settings map is kept under another name, never overwritten later.
        const std::vector<std::string> names = test::folder_entries(storage.root());
        // True for the damaged, list and text cases. The missing case has no content, and the
        // object case is the only one expecting max_rank.
        const bool damaged = item.content && !item.expected.contains("max_rank");
        if (damaged) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with("settings.json.damaged-")) << names[0];
            // The set-aside copy must keep the user's original bytes, even when they do not parse.
            EXPECT_EQ(read_text(storage.root() / names[0]), *item.content);
        } else {
            EXPECT_EQ(names,
                      item.content ? std::vector<std::string>{"settings.json"} : std::vector<std::string>{});
        }
    }
}

TEST(ClientSettings, UpdateMergesIntoTheStoredObject) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ClientStorage storage(temp_path(dir) / "sales", temp_path(dir) / "docs");

    // A list-shaped file is replaced by an object holding the update.
    write_text(storage.settings_path(), "[1, 2, 3]");
    EXPECT_EQ(storage.update_settings({{"speed_profile", "fast"}}),
              ordered_json({{"speed_profile", "fast"}}));
    EXPECT_EQ(read_json(storage.settings_path(), nullptr), ordered_json({{"speed_profile", "fast"}}));

    // The window entry is not named in any later update, so it shows that unrelated settings
    // survive, nested ones included.
    write_text(
        storage.settings_path(),
        R"({"input_path": "/old.xlsx", "speed_profile": "slow", "max_rank": 120, "window": {"zoomed": true}})");
    const ordered_json updated = storage.update_settings({{"input_path", "/새 목록.xlsx"}});
    const ordered_json expected = {{"input_path", "/새 목록.xlsx"},
                                   {"speed_profile", "slow"},
                                   {"max_rank", 120},
                                   {"window", {{"zoomed", true}}}};
    // The dump also fixes key order: input_path gets its new value but stays in first place.
    EXPECT_EQ(updated.dump(), expected.dump());
    EXPECT_EQ(read_text(storage.settings_path()), expected.dump(2, ' ', false));

    // The update names max_rank before speed_profile, yet the stored order wins and speed_profile
    // remains ahead of max_rank.
    const ordered_json again = storage.update_settings({{"max_rank", 400}, {"speed_profile", "normal"}});
    EXPECT_EQ(again.dump(), ordered_json({{"input_path", "/새 목록.xlsx"},
                                          {"speed_profile", "normal"},
                                          {"max_rank", 400},
                                          {"window", {{"zoomed", true}}}})
                                .dump());
    // Reads the file again, so the returned object is shown to match what was saved.
    EXPECT_EQ(storage.settings(), again);
}

TEST(ClientSettings, ActiveRunIsSavedAndCleared) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ClientStorage storage(temp_path(dir) / "sales", temp_path(dir) / "docs");
    const ordered_json run = {{"request_id", "abc"}, {"status", "prepared"}};
    storage.save_active_run(run);
    EXPECT_EQ(read_text(storage.active_run_path()), run.dump(2));
    storage.clear_active_run();
    EXPECT_FALSE(std::filesystem::exists(storage.active_run_path()));
    // Clearing twice is allowed: with no file left to remove, the call still succeeds.
    EXPECT_NO_THROW(storage.clear_active_run());
    // The "runtime" folder comes from the constructor. Nothing else may remain, neither the record
    // nor a temporary file.
    EXPECT_EQ(test::folder_entries(storage.root()), std::vector<std::string>{"runtime"});
}

}  // namespace
}  // namespace tallyo::client

/*
 * Checks what preparing a run leaves on disk and what it returns. A real workbook is written to a
 * temporary folder and handed to prepare_run with a ClientStorage rooted there, then the copied
 * input and the active run record are read back and compared with the returned JSON. The storage
 * folder carries state between calls, so a second preparation shows the record being replaced. A
 * missing source workbook must throw and leave no active run record.
 */
#include "client/run_preparation.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/workbook_tools.h"

namespace tallyo::client {
namespace {

using nlohmann::ordered_json;
using test::Rows;
using test::text;

std::filesystem::path temp_path(const QTemporaryDir& dir) {
    // QString gives UTF-8 bytes here, so the path goes through the UTF-8 helper rather than the
    // platform's narrow encoding.
    return utf8_to_path(dir.path().toStdString());
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ClientRunPreparation, PreparesTheRunFolderInputAndRecord) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path base = temp_path(dir);
    const ClientStorage storage(base / "PELK_Tallyo" / "sales", base / "docs");
    Rows rows{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}}};
    for (int row = 2; row <= 8; ++row) {
        // The second cell joins keyword and MID with a comma. Row 3 holds "키워드3,3", so a selected
        // row can be recognised by its keyword.
        rows[row] = {text("몰"), text("키워드" + std::to_string(row) + "," + std::to_string(row)), text("u")};
    }
    const std::filesystem::path source = base / "내 목록.xlsx";
    test::write_workbook(source, {{"조회목록", rows}});

    const double before = now_seconds();
    // Rows are requested as 7, 3 on purpose: the selected keywords and the written items must come
    // back in sheet order, 3 then 7.
    const ordered_json run = prepare_run(storage, {source, "slow", 120, {7, 3}});
    const double after = now_seconds();

    std::vector<std::string> keys;
    for (const auto& [key, value] : run.items()) {
        keys.push_back(key);
    }
    // ordered_json iterates in insertion order, so this fixes the order of the keys as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "requested_count", "input_path",
                                              "source_input_path", "result_path", "checkpoint_path",
                                              "debug_path", "stop_file", "profile_path", "speed_profile",
                                              "max_rank", "started_at", "status", "selected_keywords"}));
    const std::string id = run["request_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    const std::filesystem::path run_dir = storage.runtime_dir() / id;
    EXPECT_TRUE(std::filesystem::is_directory(run_dir));
    EXPECT_EQ(run["requested_count"], 2);
    EXPECT_EQ(run["input_path"], path_to_utf8(run_dir / "run_input.xlsx"));
    EXPECT_EQ(run["source_input_path"], path_to_utf8(source));
    EXPECT_EQ(run["checkpoint_path"], path_to_utf8(run_dir / "checkpoint.json"));
    EXPECT_EQ(run["debug_path"], path_to_utf8(run_dir / "support"));
    EXPECT_EQ(run["stop_file"], path_to_utf8(run_dir / "stop_request.flag"));
    EXPECT_EQ(run["profile_path"], path_to_utf8(base / "PELK_Tallyo" / "chrome_profile"));
    EXPECT_EQ(run["speed_profile"], "slow");
    EXPECT_EQ(run["max_rank"], 120);
    EXPECT_EQ(run["status"], "prepared");
    EXPECT_EQ(run["selected_keywords"], ordered_json({"키워드3", "키워드7"}));
    ASSERT_TRUE(run["started_at"].is_number_float());
    // The millisecond on either side absorbs rounding in the stored time.
    EXPECT_GE(run["started_at"].get<double>(), before - 0.001);
    EXPECT_LE(run["started_at"].get<double>(), after + 0.001);

    const std::filesystem::path result = utf8_to_path(run["result_path"].get<std::string>());
    EXPECT_EQ(result.parent_path(), base / "docs" / "results");
    EXPECT_TRUE(
        std::regex_match(path_to_utf8(result.filename()), std::regex("탈리오_결과_\\d{8}_\\d{6}\\.xlsx")))
        << result;

    const InputWorkbook written = load_input_items(run_dir / "run_input.xlsx");
    ASSERT_EQ(written.items.size(), 2u);
    EXPECT_EQ(written.items[0].source_row, 3);
    EXPECT_EQ(written.items[1].source_row, 7);

    // Comparing dumps covers key order too. An unreadable record would give the null fallback and
    // fail here.
    EXPECT_EQ(read_json(storage.active_run_path(), nullptr).dump(), run.dump());

    const ordered_json second = prepare_run(storage, {source, "fast", 400, {2}});
    EXPECT_NE(second["request_id"], run["request_id"]);
    // Only one active run is kept, so the newer id replaces the first.
    EXPECT_EQ(read_json(storage.active_run_path(), nullptr)["request_id"], second["request_id"]);
}

TEST(ClientRunPreparation, FailureSavesNoActiveRun) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path base = temp_path(dir);
    const ClientStorage storage(base / "sales", base / "docs");
    EXPECT_ANY_THROW(prepare_run(storage, {base / "missing.xlsx", "normal", 400, {2}}));
    EXPECT_FALSE(std::filesystem::exists(storage.active_run_path()));
}

}  // namespace
}  // namespace tallyo::client

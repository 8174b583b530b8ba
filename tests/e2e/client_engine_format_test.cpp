// The desktop client and the engine agree through files alone: what the client writes as a run's
// input the engine reads as the same rows, and what the engine writes as results the client sums up.
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "client/workbook_tools.h"
#include "engine/rank_engine/input_workbook.h"
#include "engine/rank_engine/result_workbook.h"
#include "engine/rank_engine/settings.h"
#include "xlsx/xlsx.h"

namespace tallyo {
namespace {

// Each test writes a workbook into its own temporary folder with one side's code, or by hand, and
// reads it back with the other side's. Run input travels as a path passed from call to call, while
// results go through the paths in engine::settings(), since save_results_xlsx takes only the rows.
// A test that saves results must therefore initialize the settings first and then point them at
// its own folder, where this helper places the files.
std::filesystem::path in(const QTemporaryDir& folder, const char* name) {
    return std::filesystem::path(folder.path().toStdString()) / name;
}

TEST(ClientEngineFormat, RunInputIsReadByTheEngineAsTheSameRows) {
    QTemporaryDir folder;
    const auto source = in(folder, "list.xlsx");
    {
        xlsx::WorkbookWriter workbook(source);
        xlsx::SheetWriter& sheet = workbook.add_sheet("조회목록");
        sheet.write_text(1, 1, "몰이름");
        sheet.write_text(1, 2, "키워드,MID");
        sheet.write_text(1, 3, "상품링크");
        for (int row = 2; row <= 8; ++row) {
            sheet.write_text(row, 1, "몰" + std::to_string(row));
            // Row 3 becomes "키워드 3, 88-1003", which the engine must read as keyword "키워드 3" and
            // MID "881003": split at the comma, space dropped, hyphen removed.
            sheet.write_text(row, 2, "키워드 " + std::to_string(row) + ", 88-" + std::to_string(1000 + row));
            sheet.write_text(row, 3, "https://shop.test/" + std::to_string(row));
        }
        xlsx::Cell cached;
        cached.type = xlsx::Cell::Type::Text;
        cached.text = "수식몰";
        // Replaces the plain text "몰7" that the loop put in this cell. The cached text equals what
        // the formula would give, so row 7 checks that a formula cell still has a usable value
        // after the copy.
        sheet.write_formula(7, 1, "\"수식\"&\"몰\"", cached);
        workbook.close();
    }
    const auto run_input = in(folder, "run_input.xlsx");
    // 3 and 7 are sheet rows, not list positions. Both must come back as row_number although the
    // run input holds just two rows, and the rows around them must stay out.
    client::write_run_input(source, run_input, {3, 7});
    const std::vector<engine::InputRow> rows = engine::load_input(run_input);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row_number, 3);
    EXPECT_EQ(rows[0].keyword, "키워드 3");
    EXPECT_EQ(rows[0].mid, "881003");
    EXPECT_EQ(rows[0].shop_name, "몰3");
    EXPECT_EQ(rows[1].row_number, 7);
    EXPECT_EQ(rows[1].shop_name, "수식몰");  // the engine reads the formula's cached value
    EXPECT_EQ(rows[1].product_url, "https://shop.test/7");

    const auto bulk = in(folder, "bulk.xlsx");
    // There is no source sheet here, so numbering starts at 2, as if below a header. The task id
    // joins row, shop, keyword, MID and URL with bars, and an empty field keeps its place, as the
    // missing shop does in "3||신발 끈|456|...".
    client::write_bulk_input(bulk, {{"몰", "가방", "123", ""}, {"", "신발 끈", "456", "https://x.test/1"}});
    const std::vector<engine::InputRow> bulk_rows = engine::load_input(bulk);
    ASSERT_EQ(bulk_rows.size(), 2u);
    EXPECT_EQ(bulk_rows[0].task_id(), "2|몰|가방|123|");
    EXPECT_EQ(bulk_rows[1].task_id(), "3||신발 끈|456|https://x.test/1");
}

TEST(ClientEngineFormat, EngineResultsAreSummedUpByTheClient) {
    QTemporaryDir folder;
    engine::initialize_settings(folder.path().toStdString());
    engine::settings().RESULT_FILE = in(folder, "result.xlsx");
    engine::settings().LATEST_RESULT_POINTER = in(folder, "latest_result.txt");
    std::vector<engine::Result> results(4);
    results[0] = {2, "a", "1", "17", "발견", 17, "https://x/1", "t | x", "2026-01-01 10:00:00", "", ""};
    results[1] = {3, "b", "2", "", "1~400위 내 미발견", 400, "", "", "2026-01-01 10:01:00", "", ""};
    // Shares the prefix "1~400위" with the not-found row above, while the next row words its
    // incomplete status differently. The client must count both as incomplete: 1 found, 1 not
    // found and 2 incomplete make up the 4 rows.
    results[2] = {4,  "c", "3", "", "1~400위 조회 불완전", 120, "", "3페이지 40/80", "2026-01-01 10:02:00",
                  "", ""};
    results[3] = {5, "d", "4", "", "조회 불완전 (12개)", 12, "", "", "2026-01-01 10:03:00", "", ""};
    engine::save_results_xlsx(results);
    const client::ResultSummary summary = client::summarize_result(engine::settings().RESULT_FILE);
    EXPECT_EQ(summary.completed_count, 2);  // found and not found; incomplete rows are not done
    EXPECT_EQ(summary.found_count, 1);
    EXPECT_EQ(summary.not_found_count, 1);
    EXPECT_EQ(summary.incomplete_count, 2);
    EXPECT_EQ(summary.error_count, 0);
    ASSERT_EQ(summary.rows.size(), 4u);
    EXPECT_EQ(summary.rows[0].rank, "17");
}

TEST(ClientEngineFormat, AdvertisementSlotIsReadBackBesideTheOrganicRank) {
    QTemporaryDir folder;
    engine::initialize_settings(folder.path().toStdString());
    engine::settings().RESULT_FILE = in(folder, "result.xlsx");
    engine::settings().LATEST_RESULT_POINTER = in(folder, "latest_result.txt");
    engine::Result found{2,    "a", "1", "17", "발견", 17, "https://x/1", "t | x", "2026-01-01 10:00:00",
                         "몰", ""};
    // The brace list above does not reach the slot, so it is set by name; the tenth value there is
    // the shop name. `missed` gets no slot and must read back as empty.
    found.ad_slot = "2페이지 광고 3번째";
    engine::Result missed{3, "b", "2", "", "1~400위 내 미발견", 400, "", "", "2026-01-01 10:01:00", "", ""};
    engine::save_results_xlsx({found, missed});
    const client::ResultSummary summary = client::summarize_result(engine::settings().RESULT_FILE);
    ASSERT_EQ(summary.rows.size(), 2u);
    EXPECT_EQ(summary.rows[0].rank, "17");
    EXPECT_EQ(summary.rows[0].ad_slot, "2페이지 광고 3번째");
    EXPECT_EQ(summary.rows[0].shop_name, "몰");
    EXPECT_EQ(summary.rows[1].ad_slot, "");
}

// A workbook of an earlier version, without the slot column, reads as before.
TEST(ClientEngineFormat, ResultWorkbookWithoutTheSlotColumnStillReads) {
    QTemporaryDir folder;
    const std::filesystem::path path = in(folder, "old.xlsx");
    {
        xlsx::WorkbookWriter writer(path);
        xlsx::SheetWriter& sheet = writer.add_sheet("조회결과");
        const char* headers[] = {"원본행", "몰이름",     "키워드",  "MID",      "상품링크", "순위",
                                 "상태",   "확인상품수", "발견URL", "발견상품", "조회시각"};
        for (int column = 0; column < 11; ++column) {
            sheet.write_text(1, column + 1, headers[column]);
        }
        // Only columns 1, 3, 4, 6 and 7 are filled, so the reader must also cope with absent
        // cells, among them shop, link and time.
        sheet.write_number(2, 1, 2);
        sheet.write_text(2, 3, "a");
        sheet.write_text(2, 4, "1");
        sheet.write_text(2, 6, "9");
        sheet.write_text(2, 7, "발견");
        writer.close();
    }
    const client::ResultSummary summary = client::summarize_result(path);
    ASSERT_EQ(summary.rows.size(), 1u);
    EXPECT_EQ(summary.found_count, 1);
    EXPECT_EQ(summary.rows[0].rank, "9");
    EXPECT_EQ(summary.rows[0].ad_slot, "");
}

}  // namespace
}  // namespace tallyo

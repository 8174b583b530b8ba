#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/input_workbook.h"
#include "engine/rank_engine/log.h"
#include "support/test_paths.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

// Made by another spreadsheet producer (tests/fixtures/engine/make_engine_fixtures.py): its
// "조회목록" sheet is the second one, and its cells carry stray blanks and dashes.
TEST(LoadInput, WorkbookFromAnotherProducer) {
    LogCapture log;
    const std::vector<InputRow> rows = load_input(test::fixture("engine/input_openpyxl.xlsx"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].row_number, 2);
    EXPECT_EQ(rows[0].shop_name, "블루몰");
    EXPECT_EQ(rows[0].keyword, "blue shoes");
    EXPECT_EQ(rows[0].mid, "8812345678");
    EXPECT_EQ(rows[0].product_url, "https://shop.test/p/8812345678");
    EXPECT_EQ(rows[0].task_id(), "2|블루몰|blue shoes|8812345678|https://shop.test/p/8812345678");
    EXPECT_EQ(rows[1].row_number, 6);
    EXPECT_EQ(rows[1].keyword, "운동화");
    EXPECT_EQ(rows[1].mid, "12345");
    EXPECT_EQ(rows[2].row_number, 8);
    EXPECT_EQ(rows[2].shop_name, "");
    EXPECT_EQ(rows[2].product_url, "");
    EXPECT_TRUE(log.contains("입력 건너뜀 3행: B열에 쉼표가 없습니다. (blue shoes)"));
    EXPECT_FALSE(log.contains("4행"));  // empty keyword: skipped silently
    EXPECT_FALSE(log.contains("5행"));  // MID without digits: skipped silently
}

TEST(LoadInput, FirstSheetWhenNoneIsNamedAndErrorsNameTheFile) {
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "list.xlsx";
    {
        xlsx::WorkbookWriter workbook(path);
        workbook.add_sheet("Sheet1").write_text(2, 2, "가방, 99");
        workbook.add_sheet("Other").write_text(2, 2, "신발, 11");
        workbook.close();
    }
    const std::vector<InputRow> rows = load_input(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].keyword, "가방");

    try {
        load_input(path.parent_path() / "missing.xlsx");
        ADD_FAILURE() << "no error for a missing file";
    } catch (const InputFileMissing& error) {
        EXPECT_NE(std::string(error.what()).find("input.xlsx를 찾을 수 없습니다: "), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("missing.xlsx"), std::string::npos);
    }
}

}  // namespace
}  // namespace tallyo::engine

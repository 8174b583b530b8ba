// The advertisement slot in the files that carry a result: the checkpoint (older checkpoints
// without it still load) and the result workbook (a new last column behind the eleven).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/result_workbook.h"
#include "engine/rank_engine/settings.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

// Gives each test its own folder, removed together with the fixture, so no checkpoint or workbook
// is carried from one test to the next.
class AdSlotRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        initialize_settings(folder_.path().toStdString());
        // Assigned after initialize_settings, so these two paths are the ones in force during the
        // test. The checkpoint path stays as that call set it.
        settings().RESULT_FILE = dir() / "result.xlsx";
        settings().LATEST_RESULT_POINTER = dir() / "latest_result.txt";
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }
    // Returns the raw text, because key order and the absence of a key cannot be seen in a loaded
    // Result.
    std::string checkpoint_text() const {
        std::ifstream in(settings().CHECKPOINT_FILE, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    QTemporaryDir folder_;
};

// Only the slot varies, so a loaded record can be compared as a whole with a second call that has
// the same argument.
Result result(std::string ad_slot) {
    Result made;
    made.row_number = 2;
    made.keyword = "캠핑 의자";
    made.mid = "8812345678";
    made.rank = "57";
    made.status = "발견";
    made.checked_items = 57;
    made.checked_at = "2026-12-18 09:05:07";
    made.ad_slot = std::move(ad_slot);
    return made;
}

TEST_F(AdSlotRecordTest, CheckpointCarriesTheSlotAfterTheOtherKeys) {
    save_checkpoint({}, {result("1페이지 광고 2번째")});
    const std::string text = checkpoint_text();
    // Has to be an ASSERT: a failed find returns npos, the largest size_t, and the order check
    // below would then pass for a missing slot.
    ASSERT_NE(text.find("\"ad_slot\": \"1페이지 광고 2번째\""), std::string::npos);
    EXPECT_GT(text.find("\"ad_slot\""), text.find("\"product_url\""));
    const Checkpoint loaded = load_checkpoint();
    ASSERT_EQ(loaded.results.size(), 1u);
    EXPECT_EQ(loaded.results[0], result("1페이지 광고 2번째"));
}

// An empty slot writes no key at all, not an empty string, so such records look like those from
// before the slot existed.
TEST_F(AdSlotRecordTest, ResultsWithoutASlotKeepTheEarlierRecordLayout) {
    save_checkpoint({}, {result("")});
    EXPECT_EQ(checkpoint_text().find("ad_slot"), std::string::npos);
}

TEST_F(AdSlotRecordTest, CheckpointsWrittenBeforeTheSlotStillLoad) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(settings().CHECKPOINT_FILE, std::ios::binary) << R"({
  "completed": [],
  "results": [{"row_number": 2, "keyword": "캠핑 의자", "mid": "8812345678", "rank": "57", "status": "발견",
               "checked_items": 57, "found_url": "", "found_text": "", "checked_at": "2026-12-18 09:05:07",
               "shop_name": "", "product_url": ""}]
})";
    const Checkpoint loaded = load_checkpoint();
    ASSERT_EQ(loaded.results.size(), 1u);
    // A missing key loads as an empty slot, and the other fields keep their values.
    EXPECT_EQ(loaded.results[0], result(""));
}

// The key may be absent, but if present it must be a string. The number 3 makes the whole
// checkpoint load as empty instead of dropping just the slot.
TEST_F(AdSlotRecordTest, ASlotThatIsNoTextIsADamagedCheckpoint) {
    std::ofstream(settings().CHECKPOINT_FILE, std::ios::binary) << R"({"completed": [], "results": [
  {"row_number": 2, "keyword": "k", "mid": "1", "rank": "", "status": "s", "checked_items": 1,
   "found_url": "", "found_text": "", "checked_at": "", "ad_slot": 3}]})";
    EXPECT_TRUE(load_checkpoint().results.empty());
}

TEST_F(AdSlotRecordTest, WorkbookHasTheSlotAsItsLastColumn) {
    const std::vector<std::string> earlier{"원본행", "몰이름",     "키워드",  "MID",      "상품링크", "순위",
                                           "상태",   "확인상품수", "발견URL", "발견상품", "조회시각"};
    const std::vector<std::string>& headers = result_headers();
    // Also guards the next line: std::equal gets no end for the headers and would read past them
    // if they were shorter than the earlier list.
    ASSERT_EQ(headers.size(), earlier.size() + 1);
    EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), headers.begin()));
    EXPECT_EQ(headers.back(), "광고위치");

    // The headers take row 1, so the two results land in rows 2 and 3. Column L is the twelfth,
    // right behind the eleven earlier ones.
    const auto written = save_results_xlsx({result("3페이지 광고 1번째"), result("")});
    const xlsx::Workbook workbook = xlsx::Workbook::open(written);
    const xlsx::Sheet& sheet = workbook.sheet_at(0);
    EXPECT_EQ(sheet.cell(1, "L")->text, "광고위치");
    EXPECT_EQ(sheet.cell(2, "L")->text, "3페이지 광고 1번째");
    EXPECT_EQ(sheet.cell(2, "F")->text, "57");  // the organic rank is its own column
    // An empty slot may be stored as no cell or as a blank one. The null test comes first because
    // cell() returns a pointer.
    const xlsx::Cell* empty = sheet.cell(3, "L");
    EXPECT_TRUE(empty == nullptr || empty->as_text().empty());
}

}  // namespace
}  // namespace tallyo::engine

/*
 * These tests save results to a workbook, reopen it and check what reached the disk. A save
 * normally writes the configured result file and puts that file's name into the pointer file. If
 * the target is read-only, the save goes to a timestamped autosave and the pointer names that
 * instead. If the target is not a regular file, the save throws and leaves nothing behind. The
 * paths come from global settings, which the fixture redirects to a temporary folder before each
 * test.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/log.h"
#include "engine/rank_engine/result_workbook.h"
#include "engine/rank_engine/settings.h"
#include "xlsx/xlsx.h"

namespace tallyo::engine {
namespace {

// The two paths are assigned after initialize_settings, so they replace whatever it set. Each test
// gets its own folder, so files from one test cannot affect another.
class ResultWorkbookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        initialize_settings(folder_.path().toStdString());
        settings().RESULT_FILE = dir() / "results" / "result.xlsx";
        settings().LATEST_RESULT_POINTER = dir() / "results" / "latest_result.txt";
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }
    // Reads the file byte for byte, so a stray line break after the name would make the
    // comparisons fail.
    std::string pointer() const {
        std::ifstream in(settings().LATEST_RESULT_POINTER, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    QTemporaryDir folder_;
};

Result row(int number, std::string rank) {
    Result result;
    result.row_number = number;
    result.keyword = "k" + std::to_string(number);
    result.mid = "1";
    result.rank = std::move(rank);
    result.status = "발견";
    return result;
}

// The header takes row 1, so the sorted results start at row 2: numbers 5, 2, 5 come out as 2, 5,
// 5. Ranks serve as labels that show which of the two fives came first. The pointer holds only the
// file name, without its folder.
TEST_F(ResultWorkbookTest, RowsSortedStablyByRowNumber) {
    Result first = row(5, "1");
    Result second = row(2, "2");
    Result third = row(5, "3");
    const auto written = save_results_xlsx({first, second, third});
    EXPECT_EQ(written, settings().RESULT_FILE);
    EXPECT_EQ(pointer(), "result.xlsx");
    const xlsx::Workbook workbook = xlsx::Workbook::open(written);
    const xlsx::Sheet& sheet = workbook.sheet_at(0);
    EXPECT_EQ(sheet.cell(2, "F")->text, "2");
    EXPECT_EQ(sheet.cell(3, "F")->text, "1");  // equal row numbers keep list order
    EXPECT_EQ(sheet.cell(4, "F")->text, "3");
}

TEST_F(ResultWorkbookTest, LockedTargetFallsBackToACompleteAutosave) {
    // This first save creates the target, and its rank "9" is the old content looked for at the
    // end.
    save_results_xlsx({row(2, "9")});
    // What a spreadsheet program holding the file open looks like here: the target refuses writes.
    std::filesystem::permissions(settings().RESULT_FILE, std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
    LogCapture log;
    const auto written = save_results_xlsx({row(2, "4"), row(3, "5")});
    ASSERT_NE(written, settings().RESULT_FILE);
    const std::string name = written.filename().string();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind("result_autosave_", 0), 0u) << name;
    EXPECT_EQ(written.extension(), ".xlsx");
    // result_autosave_YYYYmmdd_HHMMSS_ffffff.xlsx
    EXPECT_EQ(name.size(), std::string("result_autosave_20250304_090507_123456.xlsx").size()) << name;
    // The pointer must follow the fallback, or a reader would open the outdated result file.
    EXPECT_EQ(pointer(), name);
    EXPECT_TRUE(log.contains("경고: 결과 엑셀이 열려 있어 완성된 자동 저장 파일로 계속 진행합니다: " + name));
    // Two results and the header make three rows, which shows that the autosave is complete.
    EXPECT_EQ(xlsx::Workbook::open(written).sheet_at(0).max_row(), 3);
    // The open file keeps its old content, and no temporary file is left behind.
    EXPECT_EQ(xlsx::Workbook::open(settings().RESULT_FILE).sheet_at(0).cell(2, "F")->text, "9");
    // A name starting with a dot is taken as the sign of a leftover temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(settings().RESULT_FILE.parent_path())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// An empty list is not an error: a workbook is still written, with its sheet name and column
// headings in place.
TEST_F(ResultWorkbookTest, EmptyResultsGiveTheHeaderRowOnly) {
    save_results_xlsx({});
    const xlsx::Workbook workbook = xlsx::Workbook::open(settings().RESULT_FILE);
    EXPECT_EQ(workbook.sheet_at(0).name(), "조회결과");
    EXPECT_EQ(workbook.sheet_at(0).max_row(), 1);
    EXPECT_EQ(workbook.sheet_at(0).max_column(), 12);  // the eleven and "광고위치"
}

// A rename over a FIFO or device node would replace it with the workbook: never done. The pointer
// is only a convenience, so a FIFO there costs the pointer, not the workbook.
TEST_F(ResultWorkbookTest, TargetsThatAreNoRegularFileAreNotReplaced) {
    // mkfifo does not create parent folders, so the results folder has to exist first.
    std::filesystem::create_directories(settings().RESULT_FILE.parent_path());
    ASSERT_EQ(::mkfifo(settings().LATEST_RESULT_POINTER.c_str(), 0600), 0);
    EXPECT_EQ(save_results_xlsx({row(2, "3")}), settings().RESULT_FILE);
    EXPECT_TRUE(std::filesystem::is_fifo(settings().LATEST_RESULT_POINTER));
    EXPECT_EQ(xlsx::Workbook::open(settings().RESULT_FILE).sheet_at(0).cell(2, "C")->text, "k2");

    // mkfifo fails on a name already in use, so the workbook saved above must go before a FIFO can
    // take its place.
    std::filesystem::remove(settings().RESULT_FILE);
    ASSERT_EQ(::mkfifo(settings().RESULT_FILE.c_str(), 0600), 0);
    // Unlike the read-only target, this case has no autosave fallback: the caller gets an
    // exception.
    EXPECT_THROW(save_results_xlsx({row(2, "3")}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_fifo(settings().RESULT_FILE));
    for (const auto& entry : std::filesystem::directory_iterator(settings().RESULT_FILE.parent_path())) {
        // Only the two FIFOs made by this test may remain, so any other kind of entry is something
        // the failed save left.
        EXPECT_TRUE(entry.is_fifo()) << entry.path() << " left behind";  // no temporary, no autosave
    }
}

}  // namespace
}  // namespace tallyo::engine

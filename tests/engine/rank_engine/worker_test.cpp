// The worker run end to end as a process: its command line, its endings and the files it leaves.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "engine/rank_engine/run_lock.h"
#include "worker_process.h"
#include "xlsx/xlsx.h"
#include "zip_text.h"

namespace tallyo::test {
namespace {

// Gives each test its own temporary folder, environment and port. GoogleTest builds a new fixture
// object per test, so nothing a worker leaves behind reaches the next one. The tests prepare files
// first, then start the executable and judge it by exit code, output and files.
class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        environment_ = QProcessEnvironment::systemEnvironment();
        // Keeps the worker's per-user files inside the temporary folder instead of the account
        // running the tests.
        environment_.insert("LOCALAPPDATA", QString::fromStdString(path("appdata").string()));
        // Points to a file that does not exist, so a run that got as far as the browser could not
        // open a real one.
        environment_.insert("PELK_CHROME", QString::fromStdString(path("no-chrome-here").string()));
        // A value inherited from the calling shell would otherwise reach the worker.
        environment_.remove("RANK_GUI_MODE");
        // A port of its own: the engine lock is per user and port, and the cases run side by side.
        QTcpServer probe;
        // Port 0 lets the system choose a free port. The probe closes when SetUp returns, which
        // leaves the number for the worker.
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port_ = probe.serverPort();
        environment_.insert("PELK_DEBUG_PORT", QString::number(port_));
    }

    // The name is joined without being normalised, so "run/../run/input.xlsx" stays spelled that
    // way, and an empty name gives the temporary folder itself.
    std::filesystem::path path(const std::string& name) const {
        return std::filesystem::path(folder_.path().toStdString()) / name;
    }

    // Builds a complete, valid command line; the files it names need not exist.
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> list{"--engine-worker",
                                      "--input",
                                      path("run/input.xlsx").string(),
                                      "--result",
                                      path("out/result.xlsx").string(),
                                      "--checkpoint",
                                      path("run/checkpoint.json").string(),
                                      "--debug",
                                      path("run/debug").string(),
                                      "--profile",
                                      path("profile").string(),
                                      "--stop-file",
                                      path("run/stop.flag").string()};
        // Extras go last, so an option given twice has the test's value after the default one. The
        // tests of refused targets rely on the later value being the one used.
        list.insert(list.end(), extra.begin(), extra.end());
        return list;
    }

    // An input whose rows are all unusable, so a run has nothing to search and never needs Chrome.
    void write_input_without_usable_rows() const {
        std::filesystem::create_directories(path("run"));
        xlsx::WorkbookWriter workbook(path("run/input.xlsx"));
        xlsx::SheetWriter& sheet = workbook.add_sheet("조회목록");
        sheet.write_text(1, 1, "몰이름");
        sheet.write_text(1, 2, "키워드,MID");
        // Row 2 has text without the comma that should separate keyword and MID.
        sheet.write_text(2, 1, "몰");
        sheet.write_text(2, 2, "쉼표없는 키워드");
        // Row 3 has the comma but no keyword in front of it.
        sheet.write_text(3, 2, ",12345");
        workbook.close();
    }

    // Binary mode stores the text byte for byte, which the tests comparing the file afterwards
    // depend on.
    void write_checkpoint(const std::string& text) const {
        std::filesystem::create_directories(path("run"));
        std::ofstream(path("run/checkpoint.json"), std::ios::binary) << text;
    }

    ProcessOutcome run(std::vector<std::string> extra = {}) const {
        return run_process(tallyo_executable(), arguments(std::move(extra)), environment_);
    }

    // Removes itself and its contents when the fixture is destroyed.
    QTemporaryDir folder_;
    QProcessEnvironment environment_;
    // The number the worker receives as PELK_DEBUG_PORT; the lock test needs it to build the same
    // lock name.
    int port_ = 0;
};

TEST_F(WorkerTest, BadCommandLinesAreUsageErrors) {
    write_input_without_usable_rows();
    const std::vector<std::vector<std::string>> cases{
        {"--engine-worker", "--input", "a.xlsx"},  // required options missing
        {"--bogus", "1"},                          // unknown option
        {"--speed-profile", "Fast"},               // not in its list
        {"--max-rank", "abc"},                     // not a whole number
        {"--mode", "normal"},                      // the only mode is extended400
        {"--max-rank"},                            // value missing
        // "--input" lost its value: the next option is not its path (old: input "--debug", exit 1).
        {"--input", "--debug", "--debug", path("run/debug").string()},
        {"--result=--checkpoint"},
    };
    for (const auto& extra : cases) {
        // The first case is passed alone, since the defaults would supply the very options it must
        // lack. The others are added to a valid command line, so the extra words are the only
        // possible cause of the error.
        const std::vector<std::string> list = extra.front() == "--engine-worker" ? extra : arguments(extra);
        const ProcessOutcome outcome = run_process(tallyo_executable(), list, environment_);
        EXPECT_EQ(outcome.exit_code, 64) << extra.front();  // not 2: that is "stopped"
        EXPECT_NE(outcome.standard_error.find("usage: Tallyo --engine-worker"), std::string::npos)
            << outcome.standard_error;
        // A usage error must end the program before its export step, which otherwise writes a
        // workbook even for a run that fails.
        EXPECT_FALSE(std::filesystem::exists(path("out/result.xlsx")));
    }
}

TEST_F(WorkerTest, MaxRankIsClampedAndTheRunEndsWhenNothingIsToBeDone) {
    write_input_without_usable_rows();
    // The limit is held within 1 to 400: 0 is raised to 1, 999 is lowered to 400 and 120 passes
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"0", "모드: 최대 1위 검색 / 대상 0행 / 실행 0행"},
        {"999", "모드: 최대 400위 검색 / 대상 0행 / 실행 0행"},
        {"120", "모드: 최대 120위 검색 / 대상 0행 / 실행 0행"},
    };
    for (const auto& [rank, line] : cases) {
        const ProcessOutcome outcome = run({"--max-rank", rank, "--speed-profile", "slow"});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
        EXPECT_NE(outcome.standard_output.find(line), std::string::npos) << outcome.standard_output;
        // The count covers both unusable rows, while the reason and the text in brackets are those
        // of row 2.
        EXPECT_NE(outcome.standard_output.find("입력 건너뜀 2행: B열에 쉼표가 없습니다. (쉼표없는 키워드)"),
                  std::string::npos);
        EXPECT_NE(outcome.standard_output.find("실행할 작업이 없습니다. 결과 내보내기 버튼으로 저장하세요."),
                  std::string::npos);
    }
}

TEST_F(WorkerTest, WritesTheResultWorkbookFromAHandMadeCheckpoint) {
    write_input_without_usable_rows();
    // Row 7 is stored before row 3, so the order in the workbook shows whether it was sorted. Row
    // 7 also lacks "shop_name" and "product_url", which must not make the checkpoint unreadable,
    // and its 480 checked items exceed the limit.
    write_checkpoint(R"({
      "completed": [],
      "results": [
        {"row_number": 7, "keyword": "청바지", "mid": "222", "rank": "", "status": "1~400위 내 미발견",
         "checked_items": 480, "found_url": "", "found_text": "", "checked_at": "2025-03-04 09:05:07"},
        {"row_number": 3, "keyword": "운동화", "mid": "111", "rank": "57", "status": "발견", "checked_items": 57,
         "found_url": "https://shop.test/p/111", "found_text": "운동화 | 12,900원", "checked_at": "2025-03-04 09:01:00",
         "shop_name": "몰A", "product_url": "https://shop.test/111"}
      ]
    })");
    const ProcessOutcome outcome = run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;

    // ASSERT on the exit code comes first, because opening the workbook makes sense only after a
    // run that succeeded.
    const xlsx::Workbook workbook = xlsx::Workbook::open(path("out/result.xlsx"));
    ASSERT_EQ(workbook.sheet_names(), std::vector<std::string>{"조회결과"});
    const xlsx::Sheet& sheet = workbook.sheet_at(0);
    const std::vector<std::string> headers{"원본행", "몰이름",     "키워드",  "MID",      "상품링크", "순위",
                                           "상태",   "확인상품수", "발견URL", "발견상품", "조회시각"};
    for (size_t column = 0; column < headers.size(); ++column) {
        // Cells are numbered from 1 and the vector from 0. The null check must be an ASSERT, as
        // the next check dereferences the pointer.
        ASSERT_NE(sheet.cell(1, static_cast<int>(column) + 1), nullptr);
        EXPECT_EQ(sheet.cell(1, static_cast<int>(column) + 1)->text, headers[column]);
    }
    // Sorted by row number; rank stored as text; checked items clamped to the rank limit.
    EXPECT_EQ(sheet.cell(2, "A")->type, xlsx::Cell::Type::Number);
    EXPECT_EQ(sheet.cell(2, "A")->number, 3);
    EXPECT_EQ(sheet.cell(2, "B")->text, "몰A");
    EXPECT_EQ(sheet.cell(2, "F")->type, xlsx::Cell::Type::Text);
    EXPECT_EQ(sheet.cell(2, "F")->text, "57");
    EXPECT_EQ(sheet.cell(2, "J")->text, "운동화 | 12,900원");
    EXPECT_EQ(sheet.cell(3, "A")->number, 7);
    // No --max-rank was given, so the limit is 400 and the stored 480 becomes 400.
    EXPECT_EQ(sheet.cell(3, "H")->number, 400);
    EXPECT_EQ(sheet.cell(3, "G")->text, "1~400위 내 미발견");

    // Pane, width and style are checked in the raw XML of the zip members. A frozen pane whose
    // lower part begins at A2 keeps the header row in view while scrolling.
    const std::string sheet_xml = zip_member_text(path("out/result.xlsx"), "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet_xml.find("topLeftCell=\"A2\""), std::string::npos) << sheet_xml.substr(0, 600);
    EXPECT_NE(sheet_xml.find("state=\"frozen\""), std::string::npos);
    // Only the whole part and the decimal point are matched, so the fraction the writer adds to a
    // width does not matter.
    for (const char* width : {"width=\"10.", "width=\"55.", "width=\"60.", "width=\"14."}) {
        EXPECT_NE(sheet_xml.find(width), std::string::npos) << width;
    }
    const std::string styles = zip_member_text(path("out/result.xlsx"), "xl/styles.xml");
    EXPECT_NE(styles.find("FF1F4E78"), std::string::npos);
    EXPECT_NE(styles.find("FFFFFFFF"), std::string::npos);
    EXPECT_NE(styles.find("<b/>"), std::string::npos);

    std::ifstream pointer(path("out/latest_result.txt"), std::ios::binary);
    std::string name((std::istreambuf_iterator<char>(pointer)), std::istreambuf_iterator<char>());
    // The pointer holds the bare file name: a folder in front or a line break at the end would
    // fail this comparison.
    EXPECT_EQ(name, "result.xlsx");
}

TEST_F(WorkerTest, DamagedCheckpointGivesAHeaderOnlyWorkbookAndIsKeptBeside) {
    write_input_without_usable_rows();
    // The JSON stops in the middle of its first result, as a half-written file would.
    const std::string damaged = R"({"completed": [], "results": [{"row_number": 1, "keyword")";
    write_checkpoint(damaged);
    const ProcessOutcome outcome = run();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    const xlsx::Workbook workbook = xlsx::Workbook::open(path("out/result.xlsx"));
    // Row 1 is the header, so a highest row of 1 means that nothing was recovered from the damaged
    // text.
    EXPECT_EQ(workbook.sheet_at(0).max_row(), 1);
    EXPECT_EQ(workbook.sheet_at(0).cell(1, "A")->text, "원본행");

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(path("run"))) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the name is left open.
        if (entry.path().filename().string().rfind("checkpoint.json.damaged-", 0) == 0) {
            aside.push_back(entry.path());
        }
    }
    // Exactly one copy is expected, and the ASSERT also protects the aside[0] below.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    // The file set aside must hold the damaged bytes unchanged, so that nothing in it is lost to
    // the fresh start.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), damaged);
    EXPECT_NE(outcome.standard_output.find("체크포인트가 손상되어 " + aside[0].filename().string() +
                                           "(으)로 옮겨 두고 새로 시작합니다"),
              std::string::npos)
        << outcome.standard_output;
}

// Targets that are no regular file, or the seller's own input, are refused before anything is
// created, deleted or started; the stop file left in place shows that nothing ran.
TEST_F(WorkerTest, FileTargetsThatAreNoRegularFileOrTheInputAreRefusedBeforeAnyWork) {
    write_input_without_usable_rows();
    // The default result folder exists already, so the cases that keep the default --result cannot
    // fail for want of it.
    std::filesystem::create_directories(path("out"));
    std::filesystem::create_directories(path("targets/folder.xlsx"));
    ASSERT_EQ(::mkfifo(path("targets/pipe.xlsx").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("targets/pipe.json").c_str(), 0600), 0);
    // The link and the "run/../run" spelling below both lead to the input under another path, so
    // comparing the path texts would not find them.
    std::filesystem::create_symlink(path("run/input.xlsx"), path("targets/input-link.xlsx"));
    // Making a device node usually needs root rights. Where that fails the device case is left out
    // and the other cases still run.
    const bool have_device = ::mknod(path("targets/null.xlsx").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    struct Case {
        std::vector<std::string> extra;
        std::string line;
    };
    std::vector<Case> cases{
        {{"--result", path("targets/pipe.xlsx").string()}, "결과 엑셀(--result)이 일반 파일이 아니라 FIFO"},
        {{"--result", path("targets/folder.xlsx").string()}, "결과 엑셀(--result)이 일반 파일이 아니라 폴더"},
        // Opening a FIFO checkpoint used to wait for a writer forever.
        {{"--checkpoint", path("targets/pipe.json").string()},
         "체크포인트(--checkpoint)가 일반 파일이 아니라 FIFO"},
        {{"--result", path("run/../run/input.xlsx").string()},
         "결과 엑셀(--result)이 입력 엑셀(--input)과 같은 파일"},
        {{"--result", path("targets/input-link.xlsx").string()},
         "결과 엑셀(--result)이 입력 엑셀(--input)과 같은 파일"},
        {{"--checkpoint", path("run/input.xlsx").string()},
         "체크포인트(--checkpoint)가 입력 엑셀(--input)과 같은 파일"},
        {{"--checkpoint", path("out/result.xlsx").string()},
         "체크포인트(--checkpoint)가 결과 엑셀(--result)과 같은 파일"},
        // A folder where the runtime state file belongs failed every save and could never be cleared.
        {{"--checkpoint", path("targets/blocked.json").string()}, "실행 상태 파일이 일반 파일이 아니라 폴더"},
    };
    // The state file's name comes from the checkpoint's: "blocked.json" gives
    // "blocked_hybrid_v225.json". A folder takes that name here, while the checkpoint itself does
    // not exist, so the state file is the only obstacle.
    std::filesystem::create_directories(path("targets/blocked_hybrid_v225.json"));
    if (have_device) {
        cases.push_back({{"--result", path("targets/null.xlsx").string()},
                         "결과 엑셀(--result)이 일반 파일이 아니라 장치 파일"});
    }
    // Taken before the first run, to compare with the size after all of them, since several cases
    // name the input as a file to be written.
    const auto input_size = std::filesystem::file_size(path("run/input.xlsx"));
    for (const Case& c : cases) {
        // Written again for each case. A run that gets under way deletes a stop file it finds, so
        // one that is still there afterwards shows the refusal came earlier.
        std::ofstream(path("run/stop.flag")) << "stop";
        const ProcessOutcome outcome = run(c.extra);
        EXPECT_EQ(outcome.exit_code, 1) << c.line << "\n"
                                        << outcome.standard_output << outcome.standard_error;
        EXPECT_NE(outcome.standard_output.find("실행 중단: " + c.line), std::string::npos)
            << outcome.standard_output;
        EXPECT_EQ(outcome.standard_output.find("모드:"), std::string::npos) << c.line;
        EXPECT_TRUE(std::filesystem::exists(path("run/stop.flag"))) << c.line;
        // The debug folder is another thing a run creates once it gets going.
        EXPECT_FALSE(std::filesystem::exists(path("run/debug"))) << c.line;
    }
    // An export that replaced its target by a new file would have turned the pipes and the link
    // into regular files.
    EXPECT_TRUE(std::filesystem::is_fifo(path("targets/pipe.xlsx")));
    EXPECT_TRUE(std::filesystem::is_fifo(path("targets/pipe.json")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("targets/input-link.xlsx")));
    EXPECT_EQ(std::filesystem::file_size(path("run/input.xlsx")), input_size);
    if (have_device) {
        EXPECT_TRUE(std::filesystem::is_character_file(path("targets/null.xlsx")));
    }
}

// A checkpoint that exists and cannot be read (another user's, or held by another program) is
// never treated as empty: the worker stops before any work with one line, and the checkpoint and
// the last result workbook stay exactly as they were.
TEST_F(WorkerTest, AnUnreadableCheckpointStopsTheRunAndIsLeftUntouched) {
    write_input_without_usable_rows();
    const std::string stored =
        R"({"completed": [], "results": [{"row_number": 2, "keyword": "보관 결과", "mid": "1", "rank": "3",)"
        R"( "status": "발견", "checked_items": 3, "found_url": "", "found_text": "", "checked_at": "t"}]})";
    write_checkpoint(stored);
    std::filesystem::create_directories(path("out"));
    // Plain text is enough, as the file is only compared byte for byte and not opened as a
    // workbook.
    std::ofstream(path("out/result.xlsx"), std::ios::binary) << "the last good workbook";
    // Mode 0000 denies reading even to the owner, but not to root, hence the branch below.
    ASSERT_EQ(::chmod(path("run/checkpoint.json").c_str(), 0000), 0);
    std::filesystem::path program = tallyo_executable();
    std::vector<std::string> list = arguments();
    if (::geteuid() == 0) {
        // Root reads any file: run the worker as a user without permission, as the seller's
        // account would be for a checkpoint another account made.
        const std::filesystem::path setpriv = "/usr/bin/setpriv";
        // Without this tool a root process would read the checkpoint anyway, so the test is
        // skipped instead of failing.
        if (!std::filesystem::exists(setpriv)) {
            GTEST_SKIP() << "running as root without setpriv";
        }
        // The temporary folder is private to its creator. The other user must be able to enter it
        // and write in it, or the run would fail for a reason other than the checkpoint. The empty
        // name stands for the temporary folder itself.
        for (const char* name : {"", "run", "out"}) {
            ::chmod(path(name).c_str(), 0777);
        }
        // setpriv takes its own options first, then the program to start and that program's
        // arguments, so all of this goes in front of the existing list.
        list.insert(list.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
        program = setpriv;
    }
    const ProcessOutcome outcome = run_process(program, list, environment_);
    ::chmod(path("run/checkpoint.json").c_str(), 0600);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.standard_output << outcome.standard_error;
    EXPECT_NE(outcome.standard_output.find("실행 중단: 체크포인트를 읽을 수 없습니다"), std::string::npos)
        << outcome.standard_output;
    EXPECT_EQ(outcome.standard_output.find("모드:"), std::string::npos) << outcome.standard_output;
    // The test can read the file because its mode was set back to 0600 right after the run, before
    // the checks.
    std::ifstream checkpoint(path("run/checkpoint.json"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(checkpoint), {}), stored);
    std::ifstream workbook(path("out/result.xlsx"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(workbook), {}), "the last good workbook");
    for (const auto& entry : std::filesystem::directory_iterator(path("run"))) {
        // An unreadable checkpoint must not be handled like a damaged one, which is moved aside
        // under a name containing "damaged".
        EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
    }
}

// An export that fails (here the result's folder is a file) is reported beside the run's own
// ending, which keeps its summary and its exit status.
TEST_F(WorkerTest, ExportFailureDoesNotHideHowTheRunEnded) {
    // A regular file in place of the folder makes it impossible to create out/result.xlsx, whoever
    // runs the test.
    std::ofstream(path("out")) << "a file where the result's folder belongs";
    const ProcessOutcome outcome = run();  // no input: the run itself fails
    EXPECT_EQ(outcome.exit_code, 1);
    // Both failures must show: the export error and the run's summary on standard output, the
    // missing input on standard error.
    EXPECT_NE(outcome.standard_output.find("결과 엑셀을 저장하지 못했습니다: "), std::string::npos)
        << outcome.standard_output;
    EXPECT_NE(outcome.standard_output.find("[중간종료집계] 사유 오류 종료"), std::string::npos)
        << outcome.standard_output;
    EXPECT_NE(outcome.standard_error.find("input.xlsx를 찾을 수 없습니다: "), std::string::npos)
        << outcome.standard_error;
}

// Every file the engine touches, under Korean folder and file names: input, checkpoint, result
// workbook and its autosave fallback, pointer file, per-user folder and its lock, debug and profile.
TEST_F(WorkerTest, KoreanFolderAndFileNamesWorkEndToEnd) {
    const std::filesystem::path run_folder = path("작업 폴더/실행 1");
    std::filesystem::create_directories(run_folder);
    write_input_without_usable_rows();
    // The helper writes to run/input.xlsx only, so the finished file is moved to its Korean name
    // afterwards.
    std::filesystem::rename(path("run/input.xlsx"), run_folder / "검색 목록.xlsx");
    {
        std::ofstream(run_folder / "체크포인트.json", std::ios::binary)
            << R"({"completed": [], "results": [{"row_number": 3, "keyword": "운동화", "mid": "111", "rank": "5",)"
               R"( "status": "발견", "checked_items": 5, "found_url": "", "found_text": "", "checked_at": "t"}]})";
    }
    // A copy, since only LOCALAPPDATA differs; port and missing browser stay as the fixture set
    // them.
    QProcessEnvironment environment = environment_;
    environment.insert("LOCALAPPDATA", QString::fromStdString(path("사용자 데이터").string()));
    const std::filesystem::path result = path("결과 폴더/탈리오 결과.xlsx");
    // Written out in full because arguments() has fixed English names.
    const std::vector<std::string> list{"--engine-worker",
                                        "--input",
                                        (run_folder / "검색 목록.xlsx").string(),
                                        "--result",
                                        result.string(),
                                        "--checkpoint",
                                        (run_folder / "체크포인트.json").string(),
                                        "--debug",
                                        (run_folder / "디버그").string(),
                                        "--profile",
                                        path("크롬 프로필").string(),
                                        "--stop-file",
                                        (run_folder / "중지.flag").string()};
    const auto read_text = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The first pass writes the result workbook and then makes it read-only; the second runs the
    // same command and must find another place for it. The order matters, as the fallback needs an
    // existing result that cannot be replaced.
    for (int pass = 0; pass < 2; ++pass) {
        const ProcessOutcome outcome = run_process(tallyo_executable(), list, environment);
        ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_output << outcome.standard_error;
        EXPECT_NE(outcome.standard_output.find("모드: 최대 400위 검색 / 대상 0행"), std::string::npos);
        // The engine lock belongs to the user and the port, not to a data folder.
        EXPECT_FALSE(std::filesystem::exists(path("사용자 데이터/PELK_Tallyo/engine.lock")));
        EXPECT_TRUE(std::filesystem::is_directory(run_folder / "디버그"));
        EXPECT_TRUE(std::filesystem::is_directory(path("크롬 프로필")));
        if (pass == 0) {
            const xlsx::Workbook workbook = xlsx::Workbook::open(result);
            ASSERT_NE(workbook.sheet_at(0).cell(2, "C"), nullptr);
            EXPECT_EQ(workbook.sheet_at(0).cell(2, "C")->text, "운동화");
            // The name must come back in the same UTF-8 bytes, with no folder in front.
            EXPECT_EQ(read_text(path("결과 폴더/latest_result.txt")), "탈리오 결과.xlsx");
            // As if the seller had it open: the next run falls back to an autosave file.
            std::filesystem::permissions(result, std::filesystem::perms::owner_read);
        } else {
            // The pointer now names the fallback: the result's stem, then "_autosave_" and a part
            // the test leaves open.
            const std::string pointer = read_text(path("결과 폴더/latest_result.txt"));
            EXPECT_EQ(pointer.rfind("탈리오 결과_autosave_", 0), 0u) << pointer;
            // Joined with the result folder, because the pointer holds a name without a path.
            EXPECT_TRUE(std::filesystem::is_regular_file(path("결과 폴더") / pointer)) << pointer;
            EXPECT_NE(outcome.standard_output.find("자동 저장 파일로 계속 진행합니다: " + pointer),
                      std::string::npos);
        }
    }
}

TEST_F(WorkerTest, StaleStopFileIsDeletedAndDoesNotStopTheRun) {
    write_input_without_usable_rows();
    // The flag is there before the worker starts, so it belongs to an earlier run and is no
    // request to this one.
    std::ofstream(path("run/stop.flag")) << "stop";
    const ProcessOutcome outcome = run();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_output;
    EXPECT_FALSE(std::filesystem::exists(path("run/stop.flag")));
    // This line is the summary of a run that ended early; its absence shows the old flag was not
    // obeyed.
    EXPECT_EQ(outcome.standard_output.find("[중간종료집계]"), std::string::npos);
}

TEST_F(WorkerTest, MissingInputEndsWithErrorAfterExportingTheCheckpoint) {
    // Neither input nor checkpoint exists here, yet a workbook must still be written although the
    // run ends with 1.
    const ProcessOutcome outcome = run();
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.standard_output.find("[중간종료집계] 사유 오류 종료"), std::string::npos)
        << outcome.standard_output;
    EXPECT_NE(outcome.standard_error.find("input.xlsx를 찾을 수 없습니다: "), std::string::npos)
        << outcome.standard_error;
    EXPECT_TRUE(std::filesystem::exists(path("out/result.xlsx")));
}

TEST_F(WorkerTest, SecondEngineOfTheSameUserIsBlocked) {
    write_input_without_usable_rows();
    // The "first engine": the lock for this port, taken as an engine takes it.
    std::unique_ptr<platform::EngineLock> first =
        platform::acquire_engine_lock(engine::engine_lock_name(port_));
    // Had the lock not been taken, the worker below would run normally and the test would prove
    // nothing.
    ASSERT_NE(first, nullptr);

    const ProcessOutcome outcome = run();
    // Released before the checks, since the last run of this test needs the lock for itself.
    first.reset();
    // Being blocked is not an error: the exit code is 0, and a workbook is still exported, with
    // only its header as there is no checkpoint.
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.standard_output.find(
                  "[중복실행차단] PELK 검색 엔진이 이미 실행 중이므로 새 실행을 종료합니다."),
              std::string::npos);
    EXPECT_EQ(outcome.standard_output.find("모드:"), std::string::npos);  // it never read its input
    const xlsx::Workbook workbook = xlsx::Workbook::open(path("out/result.xlsx"));
    EXPECT_EQ(workbook.sheet_at(0).max_row(), 1);

    // The same command now reaches its mode line, so the held lock was the only thing that stopped
    // it.
    const ProcessOutcome after_release = run();
    EXPECT_NE(after_release.standard_output.find("모드:"), std::string::npos);
}

TEST(TallyoEntry, WithoutWorkerOrUpdateArgumentsTheWindowOpens) {
    // "--apply-update" with another count than four operands is a usage error, not the window
    // (tests/e2e/program_command_line_test.cpp).
    const QStringList cases[] = {{}};
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QTemporaryDir folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform needs no display, so the window can open on a machine without a
        // screen.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LOCALAPPDATA", folder.path());
        // Both folders lead to the temporary one, so files the window places by either variable
        // stay out of the real home.
        environment.insert("HOME", folder.path());
        QProcess window;
        window.setProcessEnvironment(environment);
        window.setProcessChannelMode(QProcess::MergedChannels);
        window.start(QString::fromStdString(tallyo_executable().string()), arguments);
        ASSERT_TRUE(window.waitForStarted(10000));
        // The window stays up until it is closed; any other entry would have ended at once.
        EXPECT_FALSE(window.waitForFinished(1500)) << window.readAll().toStdString();
        // The window does not close by itself, so the test ends it before the temporary folder is
        // removed.
        window.kill();
        window.waitForFinished(5000);
    }
}

TEST(TallyoEntry, ApplyUpdateWithItsFourOperandsIsTheUpdateInstallation) {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // tests/update cover the installation; a package type it does not know gives 2 at once.
    const ProcessOutcome update =
        run_process(tallyo_executable(), {"--apply-update", "a.tar", "dir", "0", "x"}, environment);
    // A usage error would give 64, so 2 shows that the four operands were accepted and the
    // installation itself refused the package.
    EXPECT_EQ(update.exit_code, 2);
}

}  // namespace
}  // namespace tallyo::test

// The engine as the programs that users start: the standalone engine in the basic mode, and the
// worker as the desktop window starts it; stop requests, exit statuses and resuming.
#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <QTemporaryDir>

#include "e2e_support.h"
#include "engine/pacing/restriction_state_store.h"
#include "engine/rank_engine/checkpoint.h"
#include "support/test_paths.h"
#include "xlsx/xlsx.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

// A running program whose output is read line by line as it comes.
class LiveProcess {
  public:
    // Environment, folder and channel mode are set before start() because QProcess applies them
    // only at launch. The wait functions used throughout this class pump the process themselves,
    // so no Qt event loop has to run in the test.
    LiveProcess(const std::filesystem::path& program, const QStringList& arguments,
                const QProcessEnvironment& environment, const std::filesystem::path& folder) {
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(QString::fromStdString(folder.string()));
        // Merging puts stderr into the stream that readLine() and canReadLine() see, so a searched
        // line is found whichever channel it was written to.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QString::fromStdString(program.string()), arguments);
        process_.waitForStarted(10000);
    }
    // A failed ASSERT leaves the test early, with the program still running. Killing it here, and
    // waiting for the end, keeps it from outliving the test. The tests declare the site before the
    // program, so the program goes first and the site after it.
    ~LiveProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Reads lines until one contains `fragment`; false when the program ends or time runs out first.
    bool wait_for_line(const std::string& fragment, int timeout_ms = 180000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Buffered lines are drained before the state is looked at, so the last lines of a
            // program that has just ended are still searched. On a match the later lines stay in
            // the QProcess buffer for the next call; output_ then ends with the matching line.
            while (process_.canReadLine()) {
                const std::string line = process_.readLine().toStdString();
                output_ += line;
                if (line.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            if (process_.state() == QProcess::NotRunning) {
                return false;
            }
            // Short slices let the loop look again at the deadline and the process state even when
            // the program prints nothing.
            process_.waitForReadyRead(200);
        }
        return false;
    }
    // Keeps reading the output for `milliseconds` (or until the program ends).
    void read_for(int milliseconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < until && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(50);
            // Takes raw bytes, partial lines included. Whatever is read here goes into output_
            // only: a later wait_for_line() looks at newly read lines and would not find it.
            output_ += process_.readAll().toStdString();
        }
    }
    // Waits for the end and gives the exit status (-1 when it crashed or did not end).
    int finish(int timeout_ms = 180000) {
        // Call this while the program still counts as running: waitForFinished() also gives false
        // for a process already known to have ended, which would come out as -1.
        const bool ended = process_.waitForFinished(timeout_ms);
        // Collects what was printed since the last read, including a last line without a newline,
        // so that checks on output() after finish() see the whole text.
        output_ += process_.readAll().toStdString();
        if (!ended || process_.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process_.exitCode();
    }
    const std::string& output() const { return output_; }

  private:
    QProcess process_;
    std::string output_;
};

// Gives each test its own temporary folder and debugging port, so that files and browsers of
// different tests do not meet.
class EngineProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        port_ = free_loopback_port();
    }
    // Runs after the locals of the test body are destroyed, so the engine is already gone, and
    // before folder_ deletes the folder.
    void TearDown() override { end_debug_chrome(port_); }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }

    // Writes the stop file and gives how long the worker then took to end, and its exit status.
    std::pair<long long, int> stop_and_time(LiveProcess& worker) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the clock starts. The path has to match --stop-file in worker_arguments(), and the run
        // folder must already exist, as ofstream creates no folders.
        std::ofstream(dir() / "run" / "stop.flag") << "stop";
        const auto stopped_at = std::chrono::steady_clock::now();
        // A worker that ignores the request gives status -1 after 90 s instead of hanging the
        // test.
        const int status = worker.finish(90000);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - stopped_at)
                              .count();
        return {took, status};
    }

    QTemporaryDir folder_;
    int port_ = 0;
};

// Two runs share one folder and one site. The first is stopped after two saved rows, the second
// does the rest, and the site's document counts then cover both runs together.
TEST_F(EngineProcessTest, StandaloneEngineStopsOnRequestAndTheNextRunResumes) {
    const std::vector<std::pair<std::string, int>> rows{
        {"원목 의자", 3}, {"철제 책상", 5}, {"패브릭 소파", 2}, {"협탁", 6}};
    json scenario = {{"keywords", json::object()}};
    std::vector<InputLine> lines;
    for (size_t index = 0; index < rows.size(); ++index) {
        // Index 0 gives 88600000001, index 3 gives 88600000004. The same number goes into the
        // scenario and the input row, which is what ties an input row to its planted rank.
        const std::string mid = "8860000000" + std::to_string(index + 1);
        scenario["keywords"][rows[index].first]["plants"].push_back(
            {{"mid", mid}, {"rank", rows[index].second}, {"carrier", "catalog_link"}});
        lines.push_back({"가구몰", rows[index].first + "," + mid, ""});
    }
    SiteProcess site(scenario, dir());
    // The standalone engine works with the files beside its executable.
    const std::filesystem::path engine_dir = dir() / "engine";
    // The executable is copied so that its input, checkpoint and stop flag lie in the temporary
    // folder and not in the build tree.
    std::filesystem::create_directories(engine_dir);
    const std::filesystem::path engine = engine_dir / "tallyo-engine";
    std::filesystem::copy_file(binary_dir() / "src" / "engine" / "tallyo-engine", engine);
    write_input_workbook(engine_dir / "input.xlsx", lines);
    const QProcessEnvironment environment = engine_environment(dir(), site.origin(), port_);

    // Declared outside both blocks because the second run's expected row count depends on it. The
    // blocks themselves make sure the first process is gone before the second starts.
    int finished_before_stop = 0;
    {
        LiveProcess run(engine, {}, environment, engine_dir);
        ASSERT_TRUE(run.wait_for_line("저장 완료: 2/4행")) << run.output();
        std::ofstream(engine_dir / "stop_request.flag") << "stop";
        // The standalone engine reports a requested stop as 0, where the worker reports 2.
        EXPECT_EQ(run.finish(), 0) << run.output();
        // The summary is expected to say 0/4 although two rows are already saved, so its count
        // must not be equated with the number of results in the checkpoint.
        EXPECT_NE(run.output().find("[중간종료집계] 사유 사용자 작업 중지 요청 / 완료 0/4"),
                  std::string::npos)
            << run.output();
        EXPECT_NE(run.output().find("[중간종료시간] 전체 "), std::string::npos);
        EXPECT_NE(run.output().find("[120Probe중간집계] 대상 0"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(engine_dir / "stop_request.flag"));
        finished_before_stop =
            static_cast<int>(engine::load_checkpoint(engine_dir / "checkpoint.json").results.size());
        // The row after the request may finish before the next stop check, never more.
        EXPECT_GE(finished_before_stop, 2);
        EXPECT_LE(finished_before_stop, 3);
    }
    {
        LiveProcess run(engine, {}, environment, engine_dir);
        EXPECT_EQ(run.finish(), 0) << run.output();
        // With 2 rows finished before the stop this expects 4 target rows and 2 to run; with 3
        // finished, 1 to run.
        EXPECT_NE(run.output().find(
                      fmt::format("모드: 기본 40위 조회 / 대상 4행 / 실행 {}행", 4 - finished_before_stop)),
                  std::string::npos)
            << run.output();
    }
    const engine::Checkpoint saved = engine::load_checkpoint(engine_dir / "checkpoint.json");
    ASSERT_EQ(saved.results.size(), 4u);
    for (size_t index = 0; index < rows.size(); ++index) {
        // Comparing by index also checks that the checkpoint keeps the rows in input order across
        // the stop.
        EXPECT_EQ(saved.results[index].rank, std::to_string(rows[index].second));
        EXPECT_EQ(site.documents_for(rows[index].first), 1) << rows[index].first;  // no row repeated
    }
}

// Input, checkpoint and a general restriction 30 s ago, as the previous run left it: the worker
// owes a rest right after its start-up, where a stop request finds it.
void prepare_worker_owing_a_rest(const std::filesystem::path& dir) {
    write_input_workbook(dir / "run" / "input.xlsx", {{"몰", "접이식 테이블,88700000001", ""}});
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    engine::StoredRestrictionState state;
    // Epoch seconds as a double. 30 s is well short of the two minutes named in the log line the
    // tests wait for, which leaves ample time for the stop to arrive during the rest.
    state.last_restriction_epoch = now - 30.0;
    state.last_general_restriction_epoch = now - 30.0;
    state.restrictions = 1;
    state.general_restrictions = 1;
    engine::write_restriction_state(dir / "appdata" / "PELK_Tallyo" / "restriction_state.json", state,
                                    "2026-01-01 00:00:00");
    // The old result belongs to a row and keyword that the input lacks, so finding it later proves
    // it was carried over and not searched again. With nothing completed, the summary reads 0/1.
    std::ofstream(dir / "run" / "checkpoint.json")
        << R"({"completed": [], "results": [{"row_number": 9, "keyword": "이전 결과", "mid": "1", "rank": "4",)"
           R"( "status": "발견", "checked_items": 4, "found_url": "", "found_text": "", "checked_at": "t"}]})";
}

QStringList worker_arguments(const std::filesystem::path& dir) {
    return QStringList{"--engine-worker",
                       "--input",
                       QString::fromStdString((dir / "run" / "input.xlsx").string()),
                       "--result",
                       QString::fromStdString((dir / "out" / "result.xlsx").string()),
                       "--checkpoint",
                       QString::fromStdString((dir / "run" / "checkpoint.json").string()),
                       "--debug",
                       QString::fromStdString((dir / "run" / "debug").string()),
                       "--profile",
                       QString::fromStdString((dir / "profile").string()),
                       "--stop-file",
                       QString::fromStdString((dir / "run" / "stop.flag").string()),
                       "--speed-profile",
                       "fast"};
}

TEST_F(EngineProcessTest, WorkerStoppedDuringItsStartUpRestExitsWithTwoAndKeepsTheCheckpoint) {
    // An empty scenario is enough, since the stop comes before any row is searched.
    SiteProcess site(json::object(), dir());
    prepare_worker_owing_a_rest(dir());
    LiveProcess worker(binary_dir() / "src" / "Tallyo", worker_arguments(dir()),
                       engine_environment(dir(), site.origin(), port_), dir());
    ASSERT_TRUE(worker.wait_for_line("[시작전회복휴식] 최근 제한 후 2분이 아직 지나지 않아 "))
        << worker.output();
    const auto [took, status] = stop_and_time(worker);
    EXPECT_EQ(status, 2) << worker.output();
    EXPECT_LT(took, 1000) << "the rest noticed the stop only after " << took << " ms";
    EXPECT_NE(worker.output().find("[중간종료집계] 사유 사용자 작업 중지 요청 / 완료 0/1"), std::string::npos)
        << worker.output();
    EXPECT_NE(worker.output().find(
                  "속도 제어: 빠름 / 페이지별 고정대기 없음 / 상품 간 0.65~1.05초 / 깊은검색 후 2.2~3.2초"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir() / "run" / "stop.flag"));
    // The single result is the one written by prepare_worker_owing_a_rest(): the stop neither
    // drops it nor adds a row.
    EXPECT_EQ(engine::load_checkpoint(dir() / "run" / "checkpoint.json").results.size(), 1u);
    // A stopped worker still exports, so the earlier result must appear in the workbook. The null
    // check comes first because the next line dereferences the cell.
    const xlsx::Workbook workbook = xlsx::Workbook::open(dir() / "out" / "result.xlsx");
    ASSERT_NE(workbook.sheet_at(0).cell(2, "C"), nullptr);
    EXPECT_EQ(workbook.sheet_at(0).cell(2, "C")->text, "이전 결과");
}

// A Chrome whose debugging port takes connections and never answers: the worker's connection
// attempt waits on it until the stop.
TEST_F(EngineProcessTest, WorkerStoppedDuringAConnectionAttemptExitsWithinASecond) {
    SiteProcess site(json::object(), dir());
    // No restriction state is written here, so no start-up rest is owed and the worker gets as far
    // as connecting to Chrome.
    write_input_workbook(dir() / "run" / "input.xlsx", {{"몰", "접이식 테이블,88700000001", ""}});
    const std::filesystem::path silent_chrome = dir() / "silent-chrome.sh";
    // The stub takes its port from PELK_DEBUG_PORT. Accepted sockets are kept in held because
    // Python would close a dropped one, and the worker would then see a closed connection instead
    // of silence. exec replaces the shell, so no extra process stands in between.
    std::ofstream(silent_chrome)
        << "#!/bin/sh\n"
           "exec python3 -c 'import socket,sys,time\n"
           "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(16); held=[]\n"
           "while True: held.append(s.accept())' \"$PELK_DEBUG_PORT\"\n";
    // The worker launches the script as a program, so it needs the execute permission, which a
    // newly written file lacks.
    std::filesystem::permissions(silent_chrome, std::filesystem::perms::owner_all);
    QProcessEnvironment environment = engine_environment(dir(), site.origin(), port_);
    environment.insert("PELK_CHROME", QString::fromStdString(silent_chrome.string()));
    LiveProcess worker(binary_dir() / "src" / "Tallyo", worker_arguments(dir()), environment, dir());
    ASSERT_TRUE(worker.wait_for_line("Chrome 프로필: ")) << worker.output();
    // Well inside the first attempt's five seconds, once the silent port is up.
    worker.read_for(1500);
    const auto [took, status] = stop_and_time(worker);
    EXPECT_EQ(status, 2) << worker.output();
    EXPECT_LT(took, 1000) << "the connection attempt noticed the stop only after " << took << " ms";
    EXPECT_NE(worker.output().find("[중간종료집계] 사유 사용자 작업 중지 요청"), std::string::npos)
        << worker.output();
    EXPECT_NE(worker.output().find("[중간종료시간] 전체 "), std::string::npos) << worker.output();
    EXPECT_FALSE(std::filesystem::exists(dir() / "run" / "stop.flag"));
}

// A stopped run whose export fails still ends as a stop: status 2, its summary, the stop file
// gone, and the export's error said beside it (the export used to replace all of that with 1).
TEST_F(EngineProcessTest, WorkerStoppedWhileItsExportFailsStillEndsAsAStop) {
    SiteProcess site(json::object(), dir());
    prepare_worker_owing_a_rest(dir());
    // With a plain file named out, out/result.xlsx cannot be created, which makes the export fail
    // whatever rights the test runs with.
    std::ofstream(dir() / "out") << "a file where the result's folder belongs";
    LiveProcess worker(binary_dir() / "src" / "Tallyo", worker_arguments(dir()),
                       engine_environment(dir(), site.origin(), port_), dir());
    ASSERT_TRUE(worker.wait_for_line("[시작전회복휴식] 최근 제한 후 2분이 아직 지나지 않아 "))
        << worker.output();
    // The flag is written directly because this test checks how the run ends, not how quickly.
    std::ofstream(dir() / "run" / "stop.flag") << "stop";
    EXPECT_EQ(worker.finish(60000), 2) << worker.output();
    EXPECT_NE(worker.output().find("결과 엑셀을 저장하지 못했습니다: "), std::string::npos)
        << worker.output();
    EXPECT_NE(worker.output().find("[중간종료집계] 사유 사용자 작업 중지 요청 / 완료 0/1"), std::string::npos)
        << worker.output();
    EXPECT_NE(worker.output().find("[중간종료시간] 전체 "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir() / "run" / "stop.flag"));
    // The failed export must not cost the saved result: the checkpoint still holds the earlier
    // row.
    EXPECT_EQ(engine::load_checkpoint(dir() / "run" / "checkpoint.json").results.size(), 1u);
}

}  // namespace
}  // namespace tallyo::test

// Workers and the debug port, as processes: one engine per user and port whatever its data folder,
// and at start-up only a debug Chrome of ours is ended, never another program on the port.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "platform/platform.h"
#include "worker_process.h"
#include "xlsx/xlsx.h"

namespace tallyo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int free_port() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

bool alive(long pid) {
    return !platform::wait_for_process_exit(pid, 0ms, 10ms);
}

// A stand-in for a browser: listens on `port` until ended. Its own command line carries `extra`, so a
// test can make it look like our debug Chrome or like anything else.
class Listener {
  public:
    Listener(int port, const QStringList& extra) {
        process_.setProgram("python3");
        process_.setArguments(
            QStringList{"-c",
                        "import socket,sys,time\n"
                        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4)\n"
                        "print('listening', flush=True); time.sleep(120)",
                        QString::number(port)} +
            extra);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(10000));
        EXPECT_TRUE(process_.waitForReadyRead(10000));
    }
    ~Listener() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    long pid() const { return static_cast<long>(process_.processId()); }
    bool running() const { return process_.state() == QProcess::Running && alive(pid()); }

  private:
    QProcess process_;
};

class WorkerPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        port_ = free_port();
        write_input(path("run/input.xlsx"));
    }

    // A stand-in browser a worker started outlives it.
    void TearDown() override { platform::kill_port_listeners(port_); }

    fs::path path(const std::string& name) const { return fs::path(folder_.path().toStdString()) / name; }

    // One usable row, so a run goes as far as the browser (which is missing: the run ends there).
    static void write_input(const fs::path& file) {
        fs::create_directories(file.parent_path());
        xlsx::WorkbookWriter workbook(file);
        xlsx::SheetWriter& sheet = workbook.add_sheet("조회목록");
        sheet.write_text(1, 1, "몰이름");
        sheet.write_text(1, 2, "키워드,MID");
        sheet.write_text(2, 1, "몰");
        sheet.write_text(2, 2, "접이식 테이블,88700000001");
        workbook.close();
    }

    // A worker of its own data folder `data` (its LOCALAPPDATA, profile and run files) on `port`.
    QProcessEnvironment environment(const std::string& data, int port, const fs::path& chrome) const {
        QProcessEnvironment values = QProcessEnvironment::systemEnvironment();
        values.insert("LOCALAPPDATA", QString::fromStdString(path(data + "/appdata").string()));
        values.insert("PELK_CHROME", QString::fromStdString(chrome.string()));
        values.insert("PELK_DEBUG_PORT", QString::number(port));
        values.remove("RANK_GUI_MODE");
        return values;
    }

    std::vector<std::string> arguments(const std::string& data) const {
        const fs::path base = path(data);
        return {"--engine-worker",
                "--input",
                path("run/input.xlsx").string(),
                "--result",
                (base / "out/result.xlsx").string(),
                "--checkpoint",
                (base / "checkpoint.json").string(),
                "--debug",
                (base / "debug").string(),
                "--profile",
                profile(data).string(),
                "--stop-file",
                (base / "stop.flag").string(),
                "--speed-profile",
                "fast"};
    }

    fs::path profile(const std::string& data) const { return path(data) / "profile"; }

    QTemporaryDir folder_;
    int port_ = 0;
};

TEST_F(WorkerPortTest, ASecondWorkerOnThePortIsBlockedWhateverItsDataFolder) {
    // The first worker's "Chrome" takes connections on the port and never answers, so the worker waits
    // for it (a minute and more) while holding the lock.
    const fs::path silent_chrome = path("silent-chrome.sh");
    std::ofstream(silent_chrome)
        << "#!/bin/sh\n"
           "exec python3 -c 'import socket,sys,time\n"
           "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(16); held=[]\n"
           "while True: held.append(s.accept())' \"$PELK_DEBUG_PORT\"\n";
    fs::permissions(silent_chrome, fs::perms::owner_all);
    QProcess first;
    const QProcessEnvironment first_environment = environment("first", port_, silent_chrome);
    first.setProcessEnvironment(first_environment);
    first.setProcessChannelMode(QProcess::MergedChannels);
    QStringList first_arguments;
    for (const std::string& argument : arguments("first")) {
        first_arguments << QString::fromStdString(argument);
    }
    first.start(QString::fromStdString(tallyo_executable().string()), first_arguments);
    ASSERT_TRUE(first.waitForStarted(10000));
    std::string first_output;
    while (first_output.find("Chrome 프로필: ") == std::string::npos && first.waitForReadyRead(30000)) {
        first_output += first.readAll().toStdString();
    }
    ASSERT_NE(first_output.find("Chrome 프로필: "), std::string::npos) << first_output;
    // Its "Chrome" is up: the worker now waits on it, lock held (and the test's clean-up can end it).
    bool listening = false;
    for (int i = 0; i < 500 && !(listening = !platform::port_listeners(port_).empty()); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listening);

    const fs::path no_chrome = path("no-chrome-here");
    const ProcessOutcome second =
        run_process(tallyo_executable(), arguments("second"), environment("second", port_, no_chrome));
    EXPECT_EQ(second.exit_code, 0) << second.standard_output << second.standard_error;
    EXPECT_NE(second.standard_output.find(
                  "[중복실행차단] PELK 검색 엔진이 이미 실행 중이므로 새 실행을 종료합니다."),
              std::string::npos)
        << second.standard_output;
    EXPECT_EQ(second.standard_output.find("모드:"), std::string::npos);

    // Another port is another engine: it runs (and ends for want of a browser).
    const ProcessOutcome other_port =
        run_process(tallyo_executable(), arguments("third"), environment("third", free_port(), no_chrome));
    EXPECT_NE(other_port.standard_output.find("모드:"), std::string::npos) << other_port.standard_output;
    EXPECT_EQ(other_port.standard_output.find("[중복실행차단]"), std::string::npos);

    EXPECT_EQ(first.state(), QProcess::Running) << first_output << first.readAll().toStdString();
    first.kill();
    first.waitForFinished(10000);
    platform::kill_port_listeners(port_);  // its silent "Chrome" outlives it, as a real one would
    // The lock went with the process: a worker on the port runs again.
    const ProcessOutcome after =
        run_process(tallyo_executable(), arguments("second"), environment("second", port_, no_chrome));
    EXPECT_NE(after.standard_output.find("모드:"), std::string::npos) << after.standard_output;
}

TEST_F(WorkerPortTest, OnlyADebugChromeOfOursIsEndedAtStartUp) {
    struct Case {
        const char* what;
        QStringList command_line;  // beside the listener's own words
        bool ours;
    };
    const QString port_argument = QString("--remote-debugging-port=%1").arg(port_);
    const QString our_profile = QString::fromStdString("--user-data-dir=" + profile("worker").string());
    const Case cases[] = {
        {"a plain listener", {}, false},
        {"our port but another profile",
         {port_argument, QString::fromStdString("--user-data-dir=" + profile("someone else").string())},
         false},
        {"our profile but another port", {"--remote-debugging-port=1", our_profile}, false},
        {"our debug Chrome", {port_argument, our_profile, "--no-first-run"}, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        Listener listener(port_, item.command_line);
        ASSERT_TRUE(listener.running());
        const ProcessOutcome outcome = run_process(tallyo_executable(), arguments("worker"),
                                                   environment("worker", port_, path("no-chrome-here")));
        const std::string all = outcome.standard_output + outcome.standard_error;
        EXPECT_EQ(outcome.exit_code, 1) << all;
        const std::string refusal = "디버그 포트 " + std::to_string(port_) +
                                    "를 Tallyo의 Chrome이 아닌 다른 프로그램(PID " +
                                    std::to_string(listener.pid()) + ")이 사용 중이라 실행을 멈춥니다.";
        if (item.ours) {
            // Ended, then the run goes on to start its own browser (missing here).
            for (int i = 0; i < 250 && listener.running(); ++i) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_FALSE(listener.running());
            EXPECT_EQ(all.find(refusal), std::string::npos) << all;
            EXPECT_NE(all.find("Google Chrome을 찾을 수 없습니다."), std::string::npos) << all;
        } else {
            EXPECT_TRUE(listener.running());
            EXPECT_NE(all.find(refusal), std::string::npos) << all;
            EXPECT_NE(outcome.standard_output.find("[중간종료집계] 사유 오류 종료"), std::string::npos)
                << all;
            EXPECT_EQ(all.find("Chrome 프로필: "), std::string::npos)
                << all;  // it stopped before the browser
        }
    }
}

}  // namespace
}  // namespace tallyo::test

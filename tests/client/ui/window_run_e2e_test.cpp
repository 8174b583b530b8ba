// The window with the real worker against the site simulator in a headless Chromium: a whole run
// read back into the table, then a run stopped through the window and the rest run again.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_text.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"
#include "client/ui/ui_style.h"
#include "e2e_support.h"

using namespace tallyo::client;
using tallyo::client::ui::SalesApp;

namespace {

// A run's watchdog: generous, a busy two-core machine runs Chromium slowly.
constexpr int RUN_TIMEOUT_MS = 4 * 60 * 1000;

// One input row with the result the simulator is set up to give for it. The scenario, the workbook
// and the expected texts are built from kPlaced, but the row set {2, 3, 4, 5}, "4 / 4" and the
// metric "4" in the first test are written out and must change along with the list.
struct Placed {
    // Has to match the entry's position in kPlaced: the workbook is written in list order, without
    // row numbers, and the first line lands on row 2 below the header.
    int source_row;
    std::string keyword;
    std::string mid;
    int rank;  // 0: not in the results
};

// Page 1 (7, 45), page 2 (120) and a product the site never shows.
const std::vector<Placed> kPlaced{
    {2, "원목 스툴", "88500000001", 7},
    {3, "스테인리스 냄비", "88500000002", 45},
    {4, "극세사 담요", "88500000003", 120},
    {5, "유리 물병", "88500000004", 0},
};

// The rank column's text: 45 gives "45", and 0 gives the "-" the table shows for a row without a
// rank.
std::string expected_rank(const Placed& placed) {
    return placed.rank > 0 ? std::to_string(placed.rank) : "-";
}
// A placed product must be found at whatever depth it lies, so 7 and 120 expect the same status; 0
// expects the text that names the range searched.
std::string expected_status(const Placed& placed) {
    return placed.rank > 0 ? "발견" : "1~400위 내 미발견";
}

}  // namespace

class WindowRunTest : public QObject {
    Q_OBJECT

  private:
    // Declared first so that it is destroyed last: the simulator and the window both work with
    // files in this folder.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<tallyo::test::SiteProcess> site_;
    std::unique_ptr<SalesApp> window_;
    // Stays 0 until initTestCase has picked a port; cleanupTestCase reads 0 as "no browser to
    // end".
    int port_ = 0;

    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }

    // Looks a row up by its number in the input sheet, not by its place in the table, so the
    // checks do not depend on table order. Null means the table has no such row.
    const TableRow* row_of(int source_row) const {
        for (const TableRow& row : window_->model()->rows()) {
            if (row.source_row == source_row) {
                return &row;
            }
        }
        return nullptr;
    }

    // Waits for the run's end and its final status together, so a status text set while the run is
    // still active does not end the wait. On a timeout the macro leaves only this helper; the
    // calling test is marked failed but goes on with its next line.
    void run_until(const QString& status) {
        QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active() && window_->status_text() == status, RUN_TIMEOUT_MS);
    }

    // Compares only the rows named, so a stopped run can be checked for just the rows it finished.
    // A number that is not in kPlaced is passed over without a failure.
    void check_rows(const std::set<int>& source_rows) {
        for (const Placed& placed : kPlaced) {
            if (!source_rows.contains(placed.source_row)) {
                continue;
            }
            const TableRow* row = row_of(placed.source_row);
            QVERIFY2(row != nullptr, placed.keyword.c_str());
            QCOMPARE(row->rank, expected_rank(placed));
            QCOMPARE(row->status, expected_status(placed));
        }
    }

    void save_screenshot() {
        QTest::qWait(300);  // the last repaint reaches the display
        QImage shot;
        // On X11 the picture is read back from the display and so shows what really reached it;
        // other platforms, such as offscreen, have no display to read, so the widget paints itself
        // into the image.
        if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
            shot = window_->screen()->grabWindow(window_->winId()).toImage();
        } else {
            shot = window_->grab().toImage();
        }
        QVERIFY(!shot.isNull());
        const QString artefacts = QString::fromUtf8(ARTIFACTS_DIR);
        QVERIFY(QDir().mkpath(artefacts));
        const QString file = artefacts + QStringLiteral("/client_window_real_run.png");
        QVERIFY(shot.save(file));
        qInfo("screenshot: %s", qPrintable(file));
    }

  private slots:
    void initTestCase() {
        ui::apply_application_font();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());

        nlohmann::json scenario = {{"keywords", nlohmann::json::object()}};
        std::vector<tallyo::test::InputLine> lines;
        for (const Placed& placed : kPlaced) {
            if (placed.rank > 0) {
                // Indexing a missing key creates a null value and push_back turns null into an
                // array, so neither the keyword nor its "plants" has to be set up first.
                scenario["keywords"][placed.keyword]["plants"].push_back(
                    {{"mid", placed.mid}, {"rank", placed.rank}, {"carrier", "catalog_link"}});
            } else {
                // The keyword is still listed, with no product placed under it, so the row can
                // only end as not found.
                scenario["keywords"][placed.keyword] = nlohmann::json::object();
            }
            lines.push_back({"테스트몰", placed.keyword + "," + placed.mid, ""});
        }
        scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
        // Started before the environment is put together, because the worker has to be given this
        // site's origin.
        site_ = std::make_unique<tallyo::test::SiteProcess>(scenario, folder());
        tallyo::test::write_input_workbook(folder() / "input.xlsx", lines);

        // The window starts the worker with its own environment: point that at the simulator.
        port_ = tallyo::test::free_loopback_port();
        const QProcessEnvironment environment =
            tallyo::test::engine_environment(folder(), site_->origin(), port_);
        for (const char* name : {"LOCALAPPDATA", "PELK_SEARCH_ORIGIN", "PELK_PORTAL_DOMAINS",
                                 "PELK_DEBUG_PORT", "PELK_CHROME_ARGS"}) {
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        }
        // A value inherited from the calling shell could put another browser or worker in place of
        // the real ones this test is about.
        for (const char* name : {"PELK_CHROME", "TALLYO_WORKER_PROGRAM"}) {
            qunsetenv(name);
        }

        // The input path has to be in the settings before the window is built: the window fills
        // its table from it, and the row count is checked right after it is shown.
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(folder() / "input.xlsx");
        storage.update_settings(settings);
        std::filesystem::create_directories(folder() / "install");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "install", utf8_to_path(TALLYO_PROGRAM)});
        window_->resize(1540, 940);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QCOMPARE(window_->model()->rowCount(), static_cast<int>(kPlaced.size()));
    }

    // Takes things down from the user to the used: the run, the window, the browser, the site and
    // last the folder they work in. The checks for null and 0 are needed because initTestCase can
    // end early at a failed check.
    void cleanupTestCase() {
        if (window_ && window_->run_active()) {
            // Creating the run's stop file asks the worker to end without going through the
            // window's confirmation. An empty path means the run has none, and nothing is written.
            std::filesystem::path stop =
                utf8_to_path(window_->current_run().value("stop_file", std::string()));
            if (!stop.empty()) {
                std::ofstream(stop) << "stop";
            }
            QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active(), 60000);
        }
        window_.reset();
        if (port_ != 0) {
            tallyo::test::end_debug_chrome(port_);
        }
        site_.reset();
        dir_.reset();
    }

    void a_fast_run_reads_the_placed_ranks_back() {
        window_->select_all();
        window_->fast_button()->click();
        run_until(QStringLiteral("완료"));
        check_rows({2, 3, 4, 5});
        QCOMPARE(window_->progress_value(), 100);
        QCOMPARE(window_->percent_text(), QStringLiteral("100%"));
        QCOMPARE(window_->progress_text(), QStringLiteral("4 / 4"));
        QVERIFY2(window_->message_text().startsWith(QStringLiteral("검색을 완료했습니다. 결과 파일: ")),
                 qPrintable(window_->message_text()));
        // The row not in the results counts as finished too, which makes this 4 and not 3; nothing
        // is left to retry.
        QCOMPARE(window_->metric(2), QStringLiteral("4"));
        QCOMPARE(window_->metric(3), QStringLiteral("0"));
        save_screenshot();
    }

    void a_stopped_run_resumes_with_the_rows_left() {
        window_->select_all();
        window_->fast_button()->click();
        // The first "저장 완료" line moves the bar off zero.
        QTRY_VERIFY_WITH_TIMEOUT(window_->run_active() && window_->progress_value() > 0, RUN_TIMEOUT_MS);
        window_->stop_button()->click();
        QVERIFY(window_->last_message() != nullptr);
        // The confirmation does not block the click, so the test can answer it here as a user
        // pressing Yes would.
        window_->last_message()->done(QMessageBox::Yes);
        // Checked without waiting: the window must show the stop at once, while the worker may
        // still be busy with a row.
        QCOMPARE(window_->status_text(), QStringLiteral("중지 중"));
        run_until(QStringLiteral("중지됨"));

        std::set<int> done;
        std::vector<int> left;
        for (const TableRow& row : window_->model()->rows()) {
            // Found and not found are both final results. The second is matched by a part of its
            // text because the full text carries the range, as in "1~400위 내 미발견".
            if (row.status == "발견" || row.status.find("미발견") != std::string::npos) {
                done.insert(row.source_row);
            } else {
                left.push_back(row.source_row);
            }
        }
        qInfo("stopped with %zu rows done and %zu left", done.size(), left.size());
        QVERIFY2(!done.empty(), "a row was saved before the stop");
        QVERIFY2(!left.empty(), "the stop ended the run before its last row");
        check_rows(done);

        // Only the rows left are selected, so the 100 below is the share of this smaller run and
        // not of all four rows.
        window_->select_source_rows(left);
        window_->fast_button()->click();
        run_until(QStringLiteral("완료"));
        QCOMPARE(window_->progress_value(), 100);
        check_rows(std::set<int>(left.begin(), left.end()));
    }
};

QTEST_MAIN(WindowRunTest)
#include "window_run_e2e_test.moc"

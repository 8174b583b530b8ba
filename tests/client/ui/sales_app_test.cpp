// The main window driven offscreen: a stand-in worker (a small script started instead of the
// program) acts out each ending, and once the real worker runs.
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/ui/bulk_input_dialog.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"
#include "client/ui/ui_style.h"

using namespace tallyo::client;
using tallyo::client::test::number;
using tallyo::client::test::Rows;
using tallyo::client::test::text;
using tallyo::client::ui::SalesApp;

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, which needs this
// declaration for std::optional<QRect>. It has to stand at global scope, outside the unnamed
// namespace below.
Q_DECLARE_METATYPE(std::optional<QRect>)

namespace {

// Upper bound for waits on a worker process. The QTRY macros poll and go on as soon as their
// condition holds, so a generous value costs time only when a test fails.
constexpr int RUN_TIMEOUT_MS = 15000;

// One row of a result workbook in the engine's layout.
struct ResultLine {
    // Row of the input workbook this result belongs to, not the row it takes in the result sheet.
    int source_row;
    std::string keyword;
    std::string mid;
    // Empty for a product without a rank; write_result then leaves the cell blank rather than
    // writing empty text.
    std::string rank;
    std::string status;
};

// Writes eleven columns, with the header in row 1 and results from row 2. The values in each row
// are matched to the header by position alone, so a new column must be added at the same place in
// both lists.
void write_result(const std::filesystem::path& path, const std::vector<ResultLine>& lines) {
    Rows rows;
    std::vector<tallyo::xlsx::Cell> header;
    for (const char* name : {"원본행", "몰이름", "키워드", "MID", "상품링크", "순위", "상태", "확인상품수",
                             "발견URL", "발견상품", "조회시각"}) {
        header.push_back(text(name));
    }
    rows[1] = header;
    int row = 2;
    for (const ResultLine& line : lines) {
        // Sheet rows are filled without gaps whatever the source rows are: results for source rows
        // 2, 3, 4 and 6 land in sheet rows 2, 3, 4 and 5, and only the first column tells where
        // each belongs.
        rows[row++] = {number(line.source_row),
                       text("몰"),
                       text(line.keyword),
                       text(line.mid),
                       text(""),
                       line.rank.empty() ? tallyo::xlsx::Cell{} : text(line.rank),
                       text(line.status),
                       number(40),
                       text(""),
                       text(""),
                       text("2026-12-18 10:00:00")};
    }
    test::write_workbook(path, {{"조회결과", rows}});
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the size before indexing.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream stream(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Gives an empty string when there is no box, so a comparison with an expected text fails cleanly
// instead of dereferencing null.
QString box_text(SalesApp& window) {
    return window.last_message() ? window.last_message()->text() : QString();
}

// Ends the box as if OK had been pressed, then runs the pending events so that whatever the
// closing queued is handled before the test continues. Does nothing to the window when no box
// exists.
void close_box(SalesApp& window) {
    if (window.last_message()) {
        window.last_message()->done(QMessageBox::Ok);
    }
    QCoreApplication::processEvents();
}

}  // namespace

class SalesAppTest : public QObject {
    Q_OBJECT

  private:
    // Declared before window_ so that, by reverse destruction order, the window goes before the
    // folder it works in. cleanup() keeps the same order explicitly.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<SalesApp> window_;

    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }
    std::filesystem::path input_path() const { return folder() / "목록.xlsx"; }
    std::filesystem::path args_file() const { return folder() / "args.txt"; }
    std::filesystem::path release_file() const { return folder() / "release"; }
    std::filesystem::path result_fixture() const { return folder() / "result_fixture.xlsx"; }
    // Builds a new object over the same two folders on each call. The tests use it both to prepare
    // settings for the window and to look at what the window has stored.
    ClientStorage storage() const { return ClientStorage(folder() / "appdata" / "sales", folder() / "docs"); }

    // Rows 2..(1+count): "몰{n}", "키워드{n},{n}000", URL.
    void write_input(int first_row, int last_row) {
        // Both bounds are inclusive, so write_input(2, 6) gives five items below the header.
        // Keyword and MID share one cell separated by a comma: row 2 holds "키워드2,2000". The row
        // number is part of every value, which lets a test tell the rows apart.
        Rows rows{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}}};
        for (int row = first_row; row <= last_row; ++row) {
            rows[row] = {text("몰" + std::to_string(row)),
                         text("키워드" + std::to_string(row) + "," + std::to_string(row) + "000"),
                         text("https://shop.test/" + std::to_string(row))};
        }
        test::write_workbook(input_path(), {{"조회목록", rows}});
    }

    void make_window() {
        nlohmann::ordered_json settings;
        // The input path has to be in the settings before the window is built, because the window
        // loads its list from there at start.
        settings["input_path"] = path_to_utf8(input_path());
        storage().update_settings(settings);
        std::filesystem::create_directories(folder() / "install");  // the worker's working folder
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage(), folder() / "install", folder() / "install" / "Tallyo"});
        window_->show();
    }

    void select(const std::vector<int>& rows) { window_->select_source_rows(rows); }

    // Both conditions are needed: just after a click the run may not be active yet, and only the
    // expected status tells that it has been and gone. For a second run ending in the same status
    // as the first, this could return too early. On a timeout the macro returns from this helper,
    // not from the calling test.
    void wait_until_finished(const QString& expected_status) {
        QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active() && window_->status_text() == expected_status,
                                 RUN_TIMEOUT_MS);
    }

  private slots:
    // Runs once, before the first init(), so the font is in place before any window is built.
    void initTestCase() { ui::apply_application_font(); }

    // Qt Test calls this before every test function and before every row of a data-driven one, so
    // each starts with its own folder, a five-item workbook and a new window.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        for (const char* name :
             {"STAND_IN_LINES", "STAND_IN_PACED_LINES", "STAND_IN_RELEASE_FILE", "STAND_IN_FINAL_LINES",
              "STAND_IN_RESULT", "STAND_IN_WAIT_FOR_STOP", "STAND_IN_EXIT"}) {
            qunsetenv(name);
        }
        // Set again each time because some tests point it at another program.
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(STAND_IN_WORKER));
        qputenv("STAND_IN_ARGS_FILE", QByteArray::fromStdString(path_to_utf8(args_file())));
        write_input(2, 6);
        make_window();
    }

    void cleanup() {
        std::ofstream(release_file()) << "go";
        if (window_ && window_->run_active()) {
            QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active(), RUN_TIMEOUT_MS);
        }
        // The window is destroyed before the temporary folder, which QTemporaryDir removes
        // together with its contents.
        window_.reset();
        dir_.reset();
    }

    void places_the_window_on_the_usable_area_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::addColumn<QRect>("expected");
        const QRect laptop(0, 0, 1366, 728);  // 1366x768 less a task bar
        // The design size is 1540x940. Centred in 1920x1040 it starts at x = (1920 - 1540) / 2 =
        // 190 and y = (1040 - 940) / 2 = 50.
        QTest::newRow("first start: the design size, centred")
            << QRect(0, 0, 1920, 1040) << std::optional<QRect>() << QRect(190, 50, 1540, 940);
        // The design size exceeds 1366x728 in both directions, so it is cut to the area and no
        // margin is left to centre in.
        QTest::newRow("first start on a laptop: the whole area")
            << laptop << std::optional<QRect>() << QRect(0, 0, 1366, 728);
        QTest::newRow("where it was closed")
            << laptop << std::optional<QRect>(QRect(40, 30, 1100, 650)) << QRect(40, 30, 1100, 650);
        // The size is cut to 1366x728 first; after that the only position that fits is the corner,
        // whatever was saved.
        QTest::newRow("closed on a larger screen: shrunk and moved in")
            << laptop << std::optional<QRect>(QRect(300, 200, 1540, 940)) << QRect(0, 0, 1366, 728);
        // The saved window would end at x = 1900. It keeps its size and moves left to 1366 - 1000
        // = 366, while y stays at 100 because 100 + 600 fits in 728.
        QTest::newRow("hanging over the right edge: moved back")
            << laptop << std::optional<QRect>(QRect(900, 100, 1000, 600)) << QRect(366, 100, 1000, 600);
        // x = 2000 lies wholly outside the area, so the saved size is dropped as well as the
        // position. The result is that of a first start on this screen, not a centred 1000x600
        // window.
        QTest::newRow("on a screen no longer there: centred on this one")
            << laptop << std::optional<QRect>(QRect(2000, 100, 1000, 600)) << QRect(0, 0, 1366, 728);
        // Negative coordinates are valid here. x = -1200 stays, as the window ends at -200, inside
        // the area; y = -40 is above its top and becomes 0.
        QTest::newRow("a second screen to the left")
            << QRect(-1280, 0, 1280, 680) << std::optional<QRect>(QRect(-1200, -40, 1000, 600))
            << QRect(-1200, 0, 1000, 600);
    }
    void places_the_window_on_the_usable_area() {
        QFETCH(QRect, available);
        QFETCH(std::optional<QRect>, saved);
        QFETCH(QRect, expected);
        QCOMPARE(ui::fitted_window_geometry(available, saved), expected);
    }

    void loads_the_input_quietly_at_start() {
        // init() wrote source rows 2 to 6, hence five model rows. Model row 0 is source row 2, an
        // offset the later tests rely on when they index rows().
        QCOMPARE(window_->model()->rowCount(), 5);
        // The tests read the metrics by index: 0 is the number of items, 1 the selected rows, 2
        // the rows with an answer (found or not found), 3 the failed or held rows.
        QCOMPARE(window_->metric(0), QStringLiteral("5"));
        QCOMPARE(window_->message_text(), QStringLiteral("검색 가능한 상품 5건을 불러왔습니다."));
        QCOMPARE(window_->windowTitle(), QStringLiteral("탈리오 v1.0.2"));
        QCOMPARE(window_->mode_text(), QStringLiteral("작업모드: 대기"));
    }

    void start_up_hook_runs_once_when_shown() {
        // Declared before the window because the hook captures it by reference and must not
        // outlive it.
        int calls = 0;
        ui::SalesApp window(
            ui::SalesAppOptions{storage(), folder() / "install", folder() / "install" / "Tallyo"});
        window.set_startup_hook([&calls](SalesApp& shown) {
            ++calls;
            shown.set_status_line(QStringLiteral("사용 가능"));
        });
        // Registering the hook does not run it; only showing the window does.
        QCOMPARE(calls, 0);
        window.show();
        // Hiding and showing again would call a hook tied to every show event a second time.
        window.hide();
        window.show();
        QCOMPARE(calls, 1);
        QCOMPARE(window.status_text(), QStringLiteral("사용 가능"));

        // An error the check reports: status, message and an error box; start buttons usable.
        window.set_start_buttons_enabled(false);
        window.on_error(QStringLiteral("서버에 연결하지 못했습니다."));
        QCOMPARE(window.status_text(), QStringLiteral("확인 필요"));
        QCOMPARE(window.message_text(), QStringLiteral("서버에 연결하지 못했습니다."));
        QCOMPARE(window.last_message()->windowTitle(), QStringLiteral("탈리오"));
        QVERIFY(window.fast_button()->isEnabled());
    }

    void reload_keeps_the_list_when_the_workbook_fails() {
        // The window has already loaded its five items, so the failure hits a reload and not the
        // first load.
        std::filesystem::remove(input_path());
        window_->reload_input();
        QCOMPARE(box_text(*window_), QStringLiteral("엑셀 파일을 찾을 수 없습니다."));
        close_box(*window_);
        QCOMPARE(window_->model()->rowCount(), 5);

        // The file exists now but cannot be parsed, which gives a different message. Its second
        // line carries details that may vary, so only the beginning is compared.
        std::ofstream(input_path()) << "not a workbook";
        window_->reload_input();
        QVERIFY(box_text(*window_).startsWith(QStringLiteral("엑셀 파일을 읽지 못했습니다.\n")));
        close_box(*window_);
        QCOMPARE(window_->model()->rowCount(), 5);
    }

    // The program may end while a run is being prepared or has just started: nothing may be left
    // running or touch the window afterwards.
    void dropping_the_window_while_starting_is_safe() {
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        select({2, 3});
        window_->fast_button()->click();
        // Follows the click directly, without returning to the event loop, so the window goes
        // while the run is still being prepared.
        window_.reset();
        // Keeps the event loop running for a while: a late callback that still pointed at the
        // destroyed window would strike here.
        QTest::qWait(300);
        make_window();
        select({2});
        window_->fast_button()->click();
        // The second half waits until the run is active, so this time the window is dropped with a
        // live worker.
        QTRY_VERIFY_WITH_TIMEOUT(window_->run_active(), RUN_TIMEOUT_MS);
        window_.reset();  // kills the stand-in that waits for its release
        QTest::qWait(300);
    }

    void refuses_a_start_without_selected_rows() {
        window_->fast_button()->click();
        QCOMPARE(box_text(*window_), QStringLiteral("조회할 상품 행을 선택해 주세요."));
        // The box alone does not prove that nothing was started. The pause gives a wrongly started
        // worker time to become active or to write its arguments file.
        QTest::qWait(100);
        QVERIFY(!window_->run_active());
        QVERIFY(!std::filesystem::exists(args_file()));
    }

    void refuses_rows_gone_from_a_replaced_workbook() {
        select({5, 6});
        QCOMPARE(window_->metric(1), QStringLiteral("2"));
        // The window still lists five items while the file now holds only rows 2 and 3. The start
        // must therefore check the selection against the workbook as it is now, not against the
        // list on screen.
        write_input(2, 3);  // the picked rows are no items any more
        window_->normal_button()->click();
        QCOMPARE(
            box_text(*window_),
            QStringLiteral("선택한 상품 행을 현재 엑셀에서 찾을 수 없습니다. 목록을 새로고침해 주세요."));
        QTest::qWait(100);
        QVERIFY(!window_->run_active());
        QVERIFY(!std::filesystem::exists(args_file()));
        QCOMPARE(window_->model()->rowCount(), 2);  // the quiet reload shows the new list
    }

    void checks_the_maximum_rank_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << QStringLiteral("0") << false;
        QTest::newRow("401") << QStringLiteral("401") << false;
        QTest::newRow("text") << QStringLiteral("abc") << false;
        QTest::newRow("empty") << QString() << false;
        // The accepted range is 1 to 400 with both ends included; 0 and 401 are its nearest
        // neighbours outside. The padded " 400 " shows that surrounding spaces are ignored.
        QTest::newRow("1") << QStringLiteral("1") << true;
        QTest::newRow("400") << QStringLiteral(" 400 ") << true;
    }
    void checks_the_maximum_rank() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        select({2});
        window_->max_rank_entry()->setText(typed);
        window_->slow_button()->click();
        // A refused value must stop before anything is started, so this branch looks for the box
        // and for the absence of a worker.
        if (!accepted) {
            QCOMPARE(box_text(*window_), QStringLiteral("검색 최대 순위는 1~400 사이 숫자로 입력하세요."));
            QTest::qWait(100);
            QVERIFY(!window_->run_active());
            QVERIFY(!std::filesystem::exists(args_file()));
            return;
        }
        wait_until_finished(QStringLiteral("오류 종료"));  // the stand-in wrote no results
        const std::vector<std::string> args = read_lines(args_file());
        // Guards the indexing from the end below: a missing arguments file would give an empty
        // vector.
        QVERIFY(args.size() >= 2);
        // The rank is the last option on the command line, so the option and its value are the
        // final two arguments.
        QCOMPARE(QString::fromStdString(args[args.size() - 2]), QStringLiteral("--max-rank"));
        QCOMPARE(QString::fromStdString(args.back()), typed.trimmed());
        // The typed value is stored as a number, and the button used is stored as the speed. The
        // fallbacks 0 and "" differ from every expected value, so a missing key fails the test.
        QCOMPARE(storage().settings().value("max_rank", 0), typed.trimmed().toInt());
        QCOMPARE(storage().settings().value("speed_profile", std::string()), std::string("slow"));
    }

    void caps_progress_at_the_runs_row_count() {
        // The report claims 7 of 10 although five rows are selected. The window has to use its own
        // row count as total and as limit: 5 / 5 and 100%, not 7 / 10 or 7 / 5.
        qputenv("STAND_IN_LINES", "저장 완료: 7/10행");
        // Holds the worker after its report, so the display of a running search can be examined
        // without racing against its end.
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        select({2, 3, 4, 5, 6});
        window_->fast_button()->click();
        // Waits for the report to arrive; the values below are then compared once, as they belong
        // to the same update.
        QTRY_COMPARE_WITH_TIMEOUT(window_->progress_text(), QStringLiteral("5 / 5"), RUN_TIMEOUT_MS);
        QCOMPARE(window_->percent_text(), QStringLiteral("100%"));
        QCOMPARE(window_->progress_value(), 100);
        QCOMPARE(window_->message_text(), QStringLiteral("상품 순위를 확인하고 있습니다. 5건 완료"));
        QCOMPARE(window_->status_text(), QStringLiteral("검색 중"));
        QCOMPARE(window_->mode_text(), QStringLiteral("작업모드: 최대 400위 · 빠른 조회"));
        QVERIFY(window_->stop_button()->isEnabled());
        QVERIFY(!window_->fast_button()->isEnabled());
        // The elapsed time counts while the worker runs, and is back to zero once it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(window_->elapsed_text() != QStringLiteral("경과시간 00:00:00"), 5000);
        // Leaves the last digit open, as the number of seconds gone by depends on the machine.
        QVERIFY(window_->elapsed_text().startsWith(QStringLiteral("경과시간 00:00:0")));
        std::ofstream(release_file()) << "go";
        wait_until_finished(QStringLiteral("오류 종료"));
        QCOMPARE(window_->elapsed_text(), QStringLiteral("경과시간 00:00:00"));
    }

    void reacts_only_to_whole_marker_lines() {
        // After the one real report, lines that quote cell text ("가짜⏎저장 완료: 99/99행", a keyword
        // holding the marker) or join a report and a marker on one line mean nothing.
        qputenv(
            "STAND_IN_LINES",
            "저장 완료: 1/5행\\n입력 건너뜀 2행: 가짜 저장 완료: 4/5행\\n  키워드 __SECURITY_REQUIRED__\\n"
            "저장 완료: 3/5행 __SECURITY_REQUIRED__\\n[행] 저장 완료: 2/5행 (57위)");
        select({2, 3, 4, 5, 6});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));  // every line was read before the end
        // Only the first line is a report, and 1 of 5 is 20%. Had one of the quoting lines been
        // taken for a report, the count would be 4, 3 or 2 instead.
        QCOMPARE(window_->progress_text(), QStringLiteral("1 / 5"));
        QCOMPARE(window_->percent_text(), QStringLiteral("20%"));
        QCOMPARE(window_->progress_value(), 20);
    }

    void security_marker_waits_for_the_user() {
        // The report comes before the marker, so the test also shows that the progress reached so
        // far stays visible during the wait.
        qputenv("STAND_IN_LINES", "저장 완료: 1/5행\\n__SECURITY_REQUIRED__");
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        select({2, 3, 4, 5, 6});
        window_->fast_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("보안 확인 대기"), RUN_TIMEOUT_MS);
        QCOMPARE(window_->progress_text(), QStringLiteral("1 / 5"));
        QCOMPARE(window_->message_text(),
                 QStringLiteral("브라우저에서 보안 확인을 완료해 주세요. 완료되면 자동으로 이어집니다."));
    }

    void security_cleared_continues() {
        // A report between the two markers still counts, so the progress is 3 / 5 afterwards. The
        // last marker decides status and message.
        qputenv("STAND_IN_LINES", "__SECURITY_REQUIRED__\\n저장 완료: 3/5행\\n__SECURITY_CLEARED__");
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        select({2, 3, 4, 5, 6});
        window_->fast_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(window_->message_text(),
                                  QStringLiteral("보안 확인이 완료되어 검색을 계속합니다."), RUN_TIMEOUT_MS);
        QCOMPARE(window_->status_text(), QStringLiteral("검색 중"));
        QCOMPARE(window_->progress_text(), QStringLiteral("3 / 5"));
    }

    void refuses_to_close_during_a_run() {
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        select({2});
        window_->fast_button()->click();
        // An active run alone is not enough to wait for: the status shows that the window has
        // finished its switch to searching.
        QTRY_VERIFY_WITH_TIMEOUT(window_->run_active() && window_->status_text() == QStringLiteral("검색 중"),
                                 RUN_TIMEOUT_MS);
        // QWidget::close() returns false when the close event is ignored, which is how the refusal
        // shows.
        QVERIFY(!window_->close());
        QVERIFY(window_->isVisible());
        QCOMPARE(box_text(*window_), QStringLiteral("먼저 검색을 중지해 주세요."));
        close_box(*window_);
        window_->open_bulk_input();  // the bulk input refuses too
        QCOMPARE(box_text(*window_), QStringLiteral("작업을 먼저 중지해 주세요."));
        close_box(*window_);

        std::ofstream(release_file()) << "go";
        wait_until_finished(QStringLiteral("오류 종료"));
        // The same call succeeds once the run is over, so the refusal depends on the run alone.
        QVERIFY(window_->close());
    }

    void exit_zero_with_an_incomplete_row_is_an_error() {
        // One found row and one row whose check was incomplete. The worker reports both as saved
        // and ends normally, so only the status text in the workbook reveals the failure.
        write_result(result_fixture(), {{2, "키워드2", "2000", "17", "발견"},
                                        {3, "키워드3", "3000", "", "1~400위 조회 불완전"}});
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result_fixture())));
        qputenv("STAND_IN_LINES", "저장 완료: 1/2행\\n저장 완료: 2/2행");
        select({2, 3});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));
        QCOMPARE(window_->message_text(), QStringLiteral("검색 중 오류가 발생했습니다."));
        QCOMPARE(window_->metric(2), QStringLiteral("1"));
        QCOMPARE(window_->metric(3), QStringLiteral("1"));
        const auto& rows = window_->model()->rows();
        // Model rows 0 and 1 are source rows 2 and 3. Model row 2 is source row 4, which was not
        // selected and keeps its waiting status.
        QCOMPARE(rows[0].rank, std::string("17"));
        QCOMPARE(rows[1].status, std::string("1~400위 조회 불완전"));
        QCOMPARE(rows[2].status, std::string("대기"));
        QCOMPARE(window_->mode_text(), QStringLiteral("작업모드: 대기"));
        QVERIFY(window_->fast_button()->isEnabled());
        QVERIFY(!window_->stop_button()->isEnabled());
        // After an error the active-run record stays, with status "running".
        const nlohmann::ordered_json record = read_json(storage().active_run_path(), nullptr);
        QCOMPARE(record.value("status", std::string()), std::string("running"));
    }

    void stop_writes_the_stop_file_and_ends_stopped() {
        qputenv("STAND_IN_WAIT_FOR_STOP", "1");
        select({2, 3});
        window_->fast_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window_->stop_button()->isEnabled(), RUN_TIMEOUT_MS);
        // The click returns while the question is still open, so the test can read the box and
        // answer it through done().
        window_->stop_button()->click();
        QCOMPARE(box_text(*window_),
                 QStringLiteral("현재 검색을 중지하시겠습니까?\n완료된 결과는 저장됩니다."));
        // Taken from the running record, since the window chooses the path for each run.
        const std::filesystem::path stop_file =
            utf8_to_path(window_->current_run().value("stop_file", std::string()));
        window_->last_message()->done(QMessageBox::No);  // "no" leaves the run alone
        // Gives a stop file written in spite of the "no" time to appear.
        QTest::qWait(200);
        QVERIFY(!std::filesystem::exists(stop_file));
        QVERIFY(window_->run_active());

        window_->stop_button()->click();
        window_->last_message()->done(QMessageBox::Yes);
        // Checked without waiting: the status changes as part of the answer, before the worker has
        // reacted. The stop button is disabled at the same moment, so the request cannot be
        // repeated.
        QCOMPARE(window_->status_text(), QStringLiteral("중지 중"));
        QVERIFY(!window_->stop_button()->isEnabled());
        wait_until_finished(QStringLiteral("중지됨"));
        QCOMPARE(window_->message_text(),
                 QStringLiteral("검색을 중지했습니다. 완료된 결과는 저장되어 있습니다."));
        // Read in binary mode so the comparison is exact: four characters and no line end.
        std::ifstream stream(stop_file, std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        QCOMPARE(content.str(), std::string("stop"));
    }

    void completed_run_shows_ranks_and_their_change() {
        // The product that was not found is a valid answer, not a failure, so this run ends as
        // completed.
        write_result(result_fixture(), {{2, "키워드2", "2000", "17", "발견"},
                                        {3, "키워드3", "3000", "", "1~400위 내 미발견"},
                                        {4, "키워드4", "4000", "5", "발견"}});
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result_fixture())));
        select({2, 3, 4});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("완료"));
        QCOMPARE(window_->progress_text(), QStringLiteral("3 / 3"));
        QCOMPARE(window_->percent_text(), QStringLiteral("100%"));
        // Only the beginning is compared because the rest of the file name differs from run to
        // run.
        QVERIFY(window_->message_text().startsWith(
            QStringLiteral("검색을 완료했습니다. 결과 파일: 탈리오_결과_")));
        // A completed run removes its active-run record, whereas a run that ended in error leaves
        // it behind.
        QVERIFY(!std::filesystem::exists(storage().active_run_path()));
        std::vector<std::string> args = read_lines(args_file());
        const nlohmann::ordered_json& run = window_->current_run();
        // The whole command line is compared, order included. The paths come from the run record,
        // the speed from the button clicked, and 400 is the maximum rank when nothing was typed.
        const std::vector<std::string> expected = {"--engine-worker",
                                                   "--input",
                                                   run["input_path"].get<std::string>(),
                                                   "--result",
                                                   run["result_path"].get<std::string>(),
                                                   "--checkpoint",
                                                   run["checkpoint_path"].get<std::string>(),
                                                   "--debug",
                                                   run["debug_path"].get<std::string>(),
                                                   "--profile",
                                                   run["profile_path"].get<std::string>(),
                                                   "--stop-file",
                                                   run["stop_file"].get<std::string>(),
                                                   "--mode",
                                                   "extended400",
                                                   "--speed-profile",
                                                   "fast",
                                                   "--max-rank",
                                                   "400"};
        QCOMPARE(args, expected);
        {
            const auto& rows = window_->model()->rows();
            // Found now with no earlier rank to compare against, so it counts as new. The row
            // below has no rank in this run and shows a dash.
            QCOMPARE(rows[0].change, std::string("신규"));
            QCOMPARE(rows[1].change, std::string("-"));
            QCOMPARE(rows[2].change, std::string("신규"));
        }

        // The next run of the same products: moved down, now found, moved up.
        write_result(result_fixture(), {{2, "키워드2", "2000", "29", "발견"},
                                        {3, "키워드3", "3000", "40", "발견"},
                                        {4, "키워드4", "4000", "2", "발견"}});
        QCOMPARE(window_->metric(1), QStringLiteral("0"));  // the redrawn table has no selection
        select({2, 3, 4});
        window_->normal_button()->click();
        // wait_until_finished() would not do here: the status may still be the "완료" of the first
        // run before the second becomes active. The new rank 29 can only come from the second
        // result.
        QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active() && window_->model()->rows()[0].rank == "29",
                                 RUN_TIMEOUT_MS);
        const auto& rows = window_->model()->rows();
        QCOMPARE(rows[0].change, std::string("▼12"));
        QCOMPARE(rows[1].change, std::string("신규"));
        QCOMPARE(rows[2].change, std::string("▲3"));
        // Column 6 is the change as the table shows it, checked besides the stored value.
        QCOMPARE(window_->model()->data(window_->model()->index(0, 6), Qt::DisplayRole).toString(),
                 QStringLiteral("▼12"));
    }

    void retry_failed_selects_exactly_the_failed_rows() {
        // Rows 4 and 6 failed, one by an incomplete check and one by the closed browser. Row 3 has
        // an answer, though a negative one, and row 5 was not part of the run.
        write_result(result_fixture(), {{2, "키워드2", "2000", "17", "발견"},
                                        {3, "키워드3", "3000", "", "1~400위 내 미발견"},
                                        {4, "키워드4", "4000", "", "1~400위 조회 불완전"},
                                        {6, "키워드6", "6000", "", "브라우저종료"}});
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result_fixture())));
        select({2, 3, 4, 6});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));
        window_->retry_failed_button()->click();
        // Not found is no reason to retry, so row 3 stays out. The selection replaces the earlier
        // one and also updates the selected count.
        QCOMPARE(window_->selected_source_rows(), (std::vector<int>{4, 6}));
        QCOMPARE(window_->metric(1), QStringLiteral("2"));

        // The failed-only filter shows failed and not-found rows; the counts still cover all.
        window_->failed_only_check()->setChecked(true);
        // Rows 3, 4 and 6 remain: the filter is wider than the retry selection, as it includes the
        // product that was not found.
        QCOMPARE(window_->model()->rowCount(), 3);
        QCOMPARE(window_->metric(0), QStringLiteral("5"));
    }

    // The worker's closing lines name the row it held for the next run; the result workbook has no
    // row for it.
    void a_held_row_shows_retried_next_run_and_is_picked_for_retry() {
        // Source row 4 is selected below but has no line here, so its state can only come from the
        // worker's output, which names it by keyword and MID.
        write_result(result_fixture(),
                     {{2, "키워드2", "2000", "17", "발견"}, {3, "키워드3", "3000", "", "1~400위 내 미발견"}});
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result_fixture())));
        qputenv(
            "STAND_IN_LINES",
            "저장 완료: 1/3행\\n[재시도보류] 키워드4 / MID 4000 / 같은 실행 두 번째 제한 → 이번 실행 추가 "
            "시도 중단 / 다음 실행 대상 유지\\n저장 완료: 2/3행\\n"
            "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:키워드4\\n\\n"
            "이번 실행 완료: 2/3건 / 다음 실행 재시도 1건");
        select({2, 3, 4});
        window_->fast_button()->click();
        // The worker held the row itself: the run reached its end.
        wait_until_finished(QStringLiteral("완료"));
        // The message names the number of held rows. QVERIFY2 prints the actual text on failure,
        // which a plain check of the beginning would not.
        QVERIFY2(
            window_->message_text().startsWith(QStringLiteral("검색을 완료했습니다. 다음 실행 재시도 1건")),
            qPrintable(window_->message_text()));
        const auto& rows = window_->model()->rows();
        QCOMPARE(rows[2].source_row, 4);
        QCOMPARE(rows[2].status, std::string("다음 실행 재시도"));
        QCOMPARE(window_->model()->data(window_->model()->index(2, 7), Qt::DisplayRole).toString(),
                 QStringLiteral("다음 실행 재시도"));
        QCOMPARE(rows[3].status, std::string("대기"));  // not in the run
        QCOMPARE(window_->metric(2), QStringLiteral("2"));
        // The held row counts with the failed ones even though the run itself completed, and that
        // is why the retry button picks it.
        QCOMPARE(window_->metric(3), QStringLiteral("1"));
        window_->retry_failed_button()->click();
        QCOMPARE(window_->selected_source_rows(), (std::vector<int>{4}));
    }

    // Without closing lines a normal exit still means the rows without a result were held; a stopped
    // run's rows without one were only not reached yet.
    void rows_without_a_result_are_held_only_after_a_run_that_ended() {
        // Row 3 is selected but gets no result, and the worker exits normally without a word about
        // it. The run ends in error, unlike one whose closing lines account for the held row.
        write_result(result_fixture(), {{2, "키워드2", "2000", "17", "발견"}});
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result_fixture())));
        select({2, 3});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));
        QCOMPARE(window_->model()->rows()[1].status, std::string("다음 실행 재시도"));
        QCOMPARE(window_->metric(3), QStringLiteral("1"));

        // The result fixture stays set, so only the way the run ends differs from the first part.
        // Row 3 falls back from held to waiting and the count returns to 0.
        qputenv("STAND_IN_WAIT_FOR_STOP", "1");
        select({2, 3});
        window_->fast_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window_->stop_button()->isEnabled(), RUN_TIMEOUT_MS);
        window_->stop_button()->click();
        window_->last_message()->done(QMessageBox::Yes);
        wait_until_finished(QStringLiteral("중지됨"));
        QCOMPARE(window_->model()->rows()[1].status, std::string("대기"));
        QCOMPARE(window_->metric(3), QStringLiteral("0"));

        // A run that failed after holding a row: that row alone is held.
        qunsetenv("STAND_IN_WAIT_FOR_STOP");
        // The worker now exits with an error after naming row 3. Row 4 has no result either but
        // was not named, so it stays waiting and the count is 1, not 2.
        qputenv("STAND_IN_EXIT", "1");
        qputenv(
            "STAND_IN_LINES",
            "[재시도보류] 키워드3 / MID 3000 / 같은 실행 두 번째 제한 → 이번 실행 추가 시도 중단 / 다음 실행 "
            "대상 유지");
        select({2, 3, 4});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));
        QCOMPARE(window_->model()->rows()[1].status, std::string("다음 실행 재시도"));
        QCOMPARE(window_->model()->rows()[2].status, std::string("대기"));
        QCOMPARE(window_->metric(3), QStringLiteral("1"));
    }

    // Rows saved at a known pace: the estimate of the time left is about that pace for the rows
    // left, and 0 once the run is over.
    void the_time_left_follows_the_saved_rows() {
        QCOMPARE(window_->time_left_text(), QStringLiteral("예상 남은시간 00:00:00"));
        // Each entry is a delay in seconds and the line to print after it, so the three reports
        // arrive about 0.8 s apart.
        qputenv("STAND_IN_PACED_LINES", "0.8|저장 완료: 1/5행\\n0.8|저장 완료: 2/5행\\n0.8|저장 완료: 3/5행");
        qputenv("STAND_IN_RELEASE_FILE", QByteArray::fromStdString(path_to_utf8(release_file())));
        // Printed after the release, which takes the progress from 3 to 5 just before the worker
        // ends.
        qputenv("STAND_IN_FINAL_LINES", "저장 완료: 4/5행\\n저장 완료: 5/5행");
        select({2, 3, 4, 5, 6});
        window_->fast_button()->click();
        // Before any row: one document slot (6 s) for each of the five rows, less the time gone.
        QTRY_COMPARE_WITH_TIMEOUT(window_->progress_text(), QStringLiteral("0 / 5"), RUN_TIMEOUT_MS);
        // Takes the part after the last space, such as "00:01:05", and turns it into seconds, here
        // 65. Any other shape gives -1, which fails both range checks below.
        const auto seconds_left = [this] {
            const QStringList parts =
                window_->time_left_text().section(QLatin1Char(' '), -1).split(QLatin1Char(':'));
            return parts.size() == 3 ? parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toInt()
                                     : -1;
        };
        // Five rows at 6 s make 30 s at most. The lower bound leaves ten seconds for a slow start
        // before the first look at the label.
        QVERIFY2(seconds_left() > 20 && seconds_left() <= 30, qPrintable(window_->time_left_text()));
        QTRY_COMPARE_WITH_TIMEOUT(window_->progress_text(), QStringLiteral("3 / 5"), RUN_TIMEOUT_MS);
        // Two rows left at about 0.8 s each: a loaded machine stretches the pace, never to minutes.
        QVERIFY2(seconds_left() >= 1 && seconds_left() <= 8, qPrintable(window_->time_left_text()));
        std::ofstream(release_file()) << "go";
        wait_until_finished(QStringLiteral("오류 종료"));
        QCOMPARE(window_->time_left_text(), QStringLiteral("예상 남은시간 00:00:00"));
        QCOMPARE(window_->progress_text(), QStringLiteral("5 / 5"));
    }

    void a_worker_that_cannot_start_is_an_error() {
        // The path lies in the fresh temporary folder, where nothing of that name exists, so
        // starting the process itself fails. That is reported differently from a worker that
        // started and then ended in error.
        qputenv("TALLYO_WORKER_PROGRAM",
                QByteArray::fromStdString(path_to_utf8(folder() / "no-such-program")));
        select({2});
        window_->fast_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("확인 필요"), RUN_TIMEOUT_MS);
        QCOMPARE(box_text(*window_), QStringLiteral("검색 프로그램을 시작하지 못했습니다."));
        // A failed start must leave the window ready for another try, with no run left active.
        QVERIFY(window_->fast_button()->isEnabled());
        QVERIFY(!window_->run_active());
    }

    void bulk_input_replaces_the_list() {
        window_->open_bulk_input();
        ui::BulkInputDialog* dialog = window_->bulk_dialog();
        QVERIFY(dialog != nullptr);
        dialog->editor()->setPlainText(
            QStringLiteral("몰이름\t키워드\tMID\t상품링크\n몰A\tshoes, size 270\t55555\turl"));
        QCOMPARE(dialog->line_counter()->text(), QStringLiteral("2줄"));
        dialog->replace_button()->click();
        QVERIFY(dialog->last_message() != nullptr);
        QCOMPARE(dialog->last_message()->text(),
                 QStringLiteral("2행: 키워드에 쉼표(,)를 쓸 수 없습니다 (shoes, size 270)"));
        dialog->last_message()->done(QMessageBox::Ok);
        // The dialog stays open after a refused text, so the user can correct what was pasted.
        QVERIFY(dialog->isVisible());

        // No header this time, and one line separated by tabs next to one separated by commas;
        // both forms are accepted in the same text. The hyphen in "55-555" is dropped, which
        // leaves 55555.
        dialog->editor()->setPlainText(QStringLiteral("몰A\t운동화\t55-555\thttps://a.test\n몰B,모자,777,u"));
        dialog->replace_button()->click();
        // The dialog may be hidden or already gone, and both count as closed. The pointer fetched
        // above is not used after this; later steps ask the window for the dialog again.
        QTRY_VERIFY(window_->bulk_dialog() == nullptr || !window_->bulk_dialog()->isVisible());
        QCOMPARE(window_->status_text(), QStringLiteral("입력 완료"));
        QCOMPARE(window_->message_text(), QStringLiteral("일괄 입력 2건을 등록했습니다."));
        QCOMPARE(window_->model()->rowCount(), 2);
        QCOMPARE(window_->model()->rows()[0].mid, std::string("55555"));
        const std::filesystem::path written = folder() / "docs" / utf8_to_path("input/탈리오_일괄입력.xlsx");
        QVERIFY(std::filesystem::exists(written));
        // The new workbook also becomes the stored input, so the list is no longer tied to the one
        // that init() wrote.
        QCOMPARE(storage().settings().value("input_path", std::string()), path_to_utf8(written));

        // Appending keeps the loaded items in front of the pasted ones.
        window_->open_bulk_input();
        window_->bulk_dialog()->editor()->setPlainText(QStringLiteral("몰C,양말,888,u"));
        window_->bulk_dialog()->append_button()->click();
        QCOMPARE(window_->message_text(), QStringLiteral("일괄 입력 1건을 추가했습니다."));
        QCOMPARE(window_->model()->rowCount(), 3);
        // Two loaded items and one pasted item make three: the first stays in front and the new
        // one comes last.
        QCOMPARE(window_->model()->rows()[0].keyword, std::string("운동화"));
        QCOMPARE(window_->model()->rows()[2].keyword, std::string("양말"));

        // Escape closes the dialog without applying anything.
        window_->open_bulk_input();
        window_->bulk_dialog()->editor()->setPlainText(QStringLiteral("몰D,장갑,999,u"));
        // The text is valid and would have added a fourth row, so the unchanged count shows that
        // it was discarded.
        QTest::keyClick(window_->bulk_dialog(), Qt::Key_Escape);
        QTRY_VERIFY(window_->bulk_dialog() == nullptr || !window_->bulk_dialog()->isVisible());
        QCOMPARE(window_->model()->rowCount(), 3);
    }

    // The real worker, started as the program's own executable. Without a browser it ends in
    // error after its start-up; a command line it refused would end with exit 2 ("중지됨").
    void the_real_worker_runs_with_the_windows_command_line() {
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(TALLYO_PROGRAM));
        qputenv("PELK_CHROME", QByteArray::fromStdString(path_to_utf8(folder() / "no-chrome")));
        // Sends the engine's data into the temporary folder, so the test does not touch the data
        // of the user who runs it.
        qputenv("LOCALAPPDATA", QByteArray::fromStdString(path_to_utf8(folder() / "engine_data")));
        QTcpServer probe;
        // Port 0 lets the system choose a free port. The probe is closed again after the number is
        // read, so the worker is given a port on which nothing should be listening.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        qputenv("PELK_DEBUG_PORT", QByteArray::number(probe.serverPort()));
        probe.close();
        select({2, 3});
        window_->fast_button()->click();
        wait_until_finished(QStringLiteral("오류 종료"));
        const std::filesystem::path result =
            utf8_to_path(window_->current_run().value("result_path", std::string()));
        QVERIFY(std::filesystem::exists(result));  // the worker always writes its workbook
        // The run failed before any product was reached, so the row is still waiting and not held
        // for the next run.
        QCOMPARE(window_->model()->rows()[0].status, std::string("대기"));
        // init() clears only the STAND_IN_ variables, so the ones set for the real worker are
        // removed here.
        qunsetenv("PELK_CHROME");
        qunsetenv("LOCALAPPDATA");
        qunsetenv("PELK_DEBUG_PORT");
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots of the class.
// The included moc output is required because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(SalesAppTest)
#include "sales_app_test.moc"

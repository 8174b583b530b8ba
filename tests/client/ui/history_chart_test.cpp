// The check history in the window: the chart's lines and marks, a screenshot of a product that
// climbed, dropped out of range and came back (kept as a PNG artefact), and two runs of the
// stand-in worker stored, shown again after reopening and exported.
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QImage>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QScatterSeries>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

#include <filesystem>
#include <fstream>
#include <memory>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/ui/history_chart.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"
#include "client/ui/ui_style.h"
#include "xlsx/xlsx.h"

using namespace tallyo::client;
using tallyo::client::test::number;
using tallyo::client::test::Rows;
using tallyo::client::test::text;
using tallyo::client::ui::ChartLine;
using tallyo::client::ui::HistoryChartDialog;
using tallyo::client::ui::SalesApp;

namespace {

constexpr int RUN_TIMEOUT_MS = 15000;

// The rank keeps its default of 0 for outcomes that have none, such as not_found or error.
HistoryCheck check(const std::string& mid, const std::string& at, CheckOutcome outcome, int rank = 0) {
    HistoryCheck made;
    made.keyword = "캠핑 의자";
    made.mid = mid;
    made.checked_at = at;
    made.outcome = outcome;
    made.rank = rank;
    return made;
}

// Rank is text because a miss is written as "-". The source row is fixed at 2 and the product
// count at "80", as the chart test varies only MID, rank, status and time.
ResultRow result_row(const std::string& mid, const std::string& rank, const std::string& status,
                     const std::string& at) {
    return ResultRow{2, "캠핑 의자", mid, rank, status, "80", at, "", "", "캠핑몰"};
}

std::string day(int offset, const char* clock = "09:00:00") {
    // Dates are counted from today, so they fall inside or outside the dialog's 30-day range
    // whenever the test runs. On 2026-12-31, day(-12) gives "2026-12-19 09:00:00".
    return QDateTime::currentDateTime().addDays(offset).toString("yyyy-MM-dd").toStdString() + " " + clock;
}

// One product line for write_result. An empty rank becomes a blank cell, not an empty text.
struct ResultLine {
    int source_row;
    std::string keyword;
    std::string mid;
    std::string rank;
    std::string status;
    std::string ad_slot;
};

// A result workbook in the engine's layout, with the advertisement slot as its last column.
void write_result(const std::filesystem::path& path, const std::vector<ResultLine>& lines,
                  const std::string& time) {
    Rows rows;
    std::vector<tallyo::xlsx::Cell> header;
    for (const char* name : {"원본행", "몰이름", "키워드", "MID", "상품링크", "순위", "상태", "확인상품수",
                             "발견URL", "발견상품", "조회시각", "광고위치"}) {
        header.push_back(text(name));
    }
    rows[1] = header;
    int row = 2;
    for (const ResultLine& line : lines) {
        // The cells follow the order of the header names above, so a column added to one list
        // needs its partner in the other. Lines start at sheet row 2, below the header.
        rows[row++] = {number(line.source_row),
                       text("몰"),
                       text(line.keyword),
                       text(line.mid),
                       text(""),
                       line.rank.empty() ? tallyo::xlsx::Cell{} : text(line.rank),
                       text(line.status),
                       number(80),
                       text(""),
                       text(""),
                       text(time),
                       text(line.ad_slot)};
    }
    test::write_workbook(path, {{"조회결과", rows}});
}

}  // namespace

// Qt Test runs init before and cleanup after each test slot, so the tests share no folder or
// window. Tests that need a window call make_window and feed it with run_once. The chart tests
// work on HistoryCheck values or a HistoryStore directly.
class HistoryChartTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    // Declared after dir_, so it is also destroyed first if cleanup has not run. The window works
    // on files inside that folder.
    std::unique_ptr<SalesApp> window_;

    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }
    std::filesystem::path input_path() const { return folder() / "목록.xlsx"; }
    // Builds a new object on the same folders each time. What carries over from one to the next is
    // what lies on disk.
    ClientStorage storage() const { return ClientStorage(folder() / "appdata" / "sales", folder() / "docs"); }

    // The input path is saved before the window is built, so the window can find it in its
    // settings at startup. A second call on the same folder acts as a restart of the program.
    void make_window() {
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(input_path());
        storage().update_settings(settings);
        std::filesystem::create_directories(folder() / "install");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage(), folder() / "install", folder() / "install" / "Tallyo"});
        window_->show();
    }

    // One stand-in run of rows 2 and 3 that leaves `lines` as its result workbook.
    void run_once(const std::vector<ResultLine>& lines, const std::string& time) {
        // The counter gives result_1.xlsx, result_2.xlsx and so on, so a later run does not
        // overwrite an earlier result workbook.
        const std::filesystem::path result = folder() / ("result_" + std::to_string(++runs_) + ".xlsx");
        write_result(result, lines, time);
        // A child process inherits the environment as it is when started, so this must be set
        // before start_with_speed.
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(result)));
        // After a first run the window already shows "완료" and is idle. Only a changed id tells the
        // new run's end from the old one's.
        const std::string before = current_run_id();
        window_->select_source_rows({2, 3});
        window_->start_with_speed(QStringLiteral("fast"));
        QTRY_VERIFY_WITH_TIMEOUT(current_run_id() != before && !window_->run_active() &&
                                     window_->status_text() == QStringLiteral("완료"),
                                 RUN_TIMEOUT_MS);
    }

    std::string current_run_id() const {
        const nlohmann::ordered_json& run = window_->current_run();
        // Before the first run there may be no object to look into, and value() throws on other
        // JSON types. The empty string then differs from any real id, so the wait works for the
        // first run too.
        return run.is_object() ? run.value("request_id", std::string()) : std::string();
    }

    // Not reset by init, so numbering continues across tests. Names need to be unique only within
    // one folder.
    int runs_ = 0;

  private slots:
    void initTestCase() { ui::apply_application_font(); }

    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(STAND_IN_WORKER));
        // Removes switches left in the surrounding environment, which the worker would inherit.
        // STAND_IN_RESULT is not listed because run_once sets it for each run.
        for (const char* name : {"STAND_IN_LINES", "STAND_IN_RELEASE_FILE", "STAND_IN_WAIT_FOR_STOP",
                                 "STAND_IN_EXIT", "STAND_IN_ARGS_FILE"}) {
            qunsetenv(name);
        }
        // Rows 2 and 3 hold the two MIDs that run_once selects and that the result lines refer to.
        Rows rows{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}},
                  {2, {text("캠핑몰"), text("캠핑 의자,1110001"), text("")}},
                  {3, {text("캠핑몰"), text("캠핑 의자,2220002"), text("")}}};
        test::write_workbook(input_path(), {{"조회목록", rows}});
    }

    void cleanup() {
        // The window goes first, so files it holds open are released before the folder is deleted.
        // On Windows an open file could block the removal.
        window_.reset();
        dir_.reset();
    }

    void lines_break_where_the_product_left_the_range() {
        const std::vector<HistoryCheck> checks = {
            check("111", "2026-12-01 09:00:00", CheckOutcome::found, 60),
            check("222", "2026-12-01 09:05:00", CheckOutcome::found, 8),
            check("111", "2026-12-02 09:00:00", CheckOutcome::found, 30),
            check("111", "2026-12-03 09:00:00", CheckOutcome::not_found),
            check("111", "2026-12-04 09:00:00", CheckOutcome::error),  // no measurement, no break
            check("111", "2026-12-05 09:00:00", CheckOutcome::incomplete),
            check("111", "2026-12-06 09:00:00", CheckOutcome::found, 12),
            check("111", "not a time", CheckOutcome::found, 1),
        };
        const std::vector<ChartLine> lines = ui::chart_lines(checks);
        // MID 222 lies between two checks of 111 yet gets a line of its own and does not break the
        // other.
        QCOMPARE(lines.size(), size_t(2));
        QCOMPARE(lines[0].mid, std::string("111"));
        // The not_found check ends the first segment, 60 and 30, and the found check at 12 opens
        // the second. The error leaves no trace. The row whose time cannot be parsed is dropped;
        // otherwise its rank 1 would add a point.
        QCOMPARE(lines[0].segments.size(), size_t(2));
        QCOMPARE(lines[0].segments[0].size(), size_t(2));
        QCOMPARE(lines[0].segments[0][1].rank, 30);
        QCOMPARE(lines[0].segments[1].size(), size_t(1));
        QCOMPARE(lines[0].segments[1][0].rank, 12);
        // Misses and incomplete checks are kept in separate lists, outside the segments, so they
        // can be drawn as marks of their own.
        QCOMPARE(lines[0].not_found.size(), size_t(1));
        QCOMPARE(lines[0].incomplete.size(), size_t(1));
        QCOMPARE(lines[1].segments.size(), size_t(1));
        QCOMPARE(lines[1].segments[0][0].rank, 8);
    }

    void day_ranges_cut_by_check_time() {
        // A fixed time makes the limits predictable: 7 days back is 24 December, 30 days back is 1
        // December. The limit has the same text form as checked_at.
        const QDateTime now = QDateTime::fromString("2026-12-31 10:00:00", "yyyy-MM-dd HH:mm:ss");
        QCOMPARE(ui::history_since(7, now).value(), std::string("2026-12-24 10:00:00"));
        QCOMPARE(ui::history_since(30, now).value(), std::string("2026-12-01 10:00:00"));
        // Zero days means no lower limit, not an empty range.
        QVERIFY(!ui::history_since(0, now).has_value());
    }

    void chart_of_a_product_that_climbed_dropped_out_and_came_back() {
        HistoryStore store(history_file(folder()));
        QVERIFY(store.available());
        const std::string a = "1110001";
        const std::string b = "2220002";
        // A: 45 → 18 → 6 (climbed), out of range twice, incomplete once, back at 22 and 14.
        const struct {
            int offset;
            std::string rank_a;
            std::string status_a;
            std::string rank_b;
        } days[] = {
            {-12, "45", "발견", "70"},
            {-10, "18", "발견", "64"},
            {-8, "6", "발견", "58"},
            {-6, "-", "1~400위 내 미발견", "61"},
            {-5, "-", "1~400위 내 미발견", "55"},
            {-4, "-", "1~400위 조회 불완전", "49"},
            {-2, "22", "발견", "52"},
            {-1, "14", "발견", "47"},
        };
        int run = 0;
        for (const auto& entry : days) {
            // Each day is a run with its own id, and B is checked one minute after A. The status
            // texts decide the outcome: "미발견" counts as not found and "조회 불완전" as incomplete.
            QVERIFY(store.record_run("run-" + std::to_string(++run), "fast",
                                     {result_row(a, entry.rank_a, entry.status_a, day(entry.offset)),
                                      result_row(b, entry.rank_b, "발견", day(entry.offset, "09:01:00"))}));
        }
        // An old check outside the last 30 days.
        QVERIFY(store.record_run("run-old", "fast", {result_row(a, "3", "발견", day(-60))}));

        HistoryChartDialog dialog(&store, "캠핑 의자", {a, b});
        dialog.resize(1000, 620);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The default range is 30 days, so the check from 60 days ago must not appear yet.
        QCOMPARE(dialog.days(), 30);
        QCOMPARE(dialog.lines().size(), size_t(2));
        // A's segments are 45, 18, 6 and 22, 14, separated by two misses and one incomplete check.
        QCOMPARE(dialog.lines()[0].segments.size(), size_t(2));
        QCOMPARE(dialog.lines()[0].not_found.size(), size_t(2));
        QCOMPARE(dialog.lines()[0].incomplete.size(), size_t(1));

        const auto axes = dialog.chart()->axes(Qt::Vertical);
        QCOMPARE(axes.size(), qsizetype(1));
        auto* ranks = qobject_cast<QValueAxis*>(axes.front());
        QVERIFY(ranks != nullptr);
        // Reversed so that rank 1 is at the top and a climbing product's line goes up.
        QVERIFY(ranks->isReverse());
        QCOMPARE(ranks->min(), 1.0);
        // B's 70 is the deepest rank in the range.
        QVERIFY(ranks->max() > 70.0);  // the marks sit below the deepest rank
        // The misses are drawn on the bottom edge, not as ranks.
        int marks = 0;
        for (QAbstractSeries* series : dialog.chart()->series()) {
            auto* scatter = qobject_cast<QScatterSeries*>(series);
            // The chart holds several series, so the misses are picked out by their legend name.
            if (scatter != nullptr && scatter->name() == QStringLiteral("순위 밖(미발견)")) {
                for (const QPointF& point : scatter->points()) {
                    QCOMPARE(point.y(), ranks->max());
                    ++marks;
                }
            }
        }
        // Counting the points also catches a missing or renamed series, for which the loop would
        // pass without checking anything.
        QCOMPARE(marks, 2);
        // The first point of A's first segment is the check at rank 45 from twelve days ago, so
        // the tip must show that time and the given rank text.
        const QString tip = HistoryChartDialog::point_tip(a, dialog.lines()[0].segments[0][0], "45위");
        QVERIFY(tip.contains(QString::fromStdString(day(-12))));
        QVERIFY(tip.contains("45위"));

        // Lets the event loop finish drawing before the picture is taken.
        QTest::qWait(200);
        const QImage image = dialog.grab().toImage();
        QDir().mkpath(QStringLiteral(ARTIFACTS_DIR));
        QVERIFY(image.save(QStringLiteral(ARTIFACTS_DIR "/history_chart.png")));
        // The first line's colour is on screen (the chart was drawn, not left blank).
        int line_pixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Each channel may differ by up to 23 from the line colour, which allows for
                // blending at smoothed edges. More than 200 matching pixels are required, so a few
                // stray ones do not pass for a line.
                const QColor colour(image.pixel(x, y));
                line_pixels += std::abs(colour.red() - 0x5B) < 24 && std::abs(colour.green() - 0x5C) < 24 &&
                                       std::abs(colour.blue() - 0xF0) < 24
                                   ? 1
                                   : 0;
            }
        }
        QVERIFY2(line_pixels > 200, qPrintable(QString::number(line_pixels)));

        // Without a limit the lines are built again and the check from 60 days ago comes first: 3,
        // 45, 18, 6.
        dialog.set_days(0);
        QCOMPARE(dialog.lines()[0].segments.front().front().rank, 3);  // the old check is back
    }

    void two_runs_are_stored_shown_again_and_exported() {
        make_window();
        run_once({{2, "캠핑 의자", "1110001", "20", "발견", "1페이지 광고 2번째"},
                  {3, "캠핑 의자", "2220002", "", "1~400위 내 미발견", ""}},
                 day(-1));
        // The same two products again, now both with a rank, so each row has an earlier check to
        // compare with.
        run_once(
            {{2, "캠핑 의자", "1110001", "9", "발견", ""}, {3, "캠핑 의자", "2220002", "33", "발견", ""}},
            day(0));
        // "변동" against the earlier run, and the slot column.
        const auto* model = window_->model();
        const int change_column = 6;
        const int slot_column = model->columnCount() - 1;
        QCOMPARE(model->headerData(slot_column, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("광고위치"));
        // From rank 20 to 9 is a climb of 11 places. The second product was not found in the
        // earlier run, so it has no rank to subtract from and is shown as new.
        QCOMPARE(model->index(0, change_column).data().toString(), QStringLiteral("▲11"));
        QCOMPARE(model->index(1, change_column).data().toString(), QStringLiteral("신규"));
        // Two runs of two rows give four checks. The miss is stored as well.
        QCOMPARE(window_->history().check_count(), 4);

        // Needed before make_window: assigning to the pointer would build the new window while the
        // old one still had the history open.
        window_.reset();
        make_window();
        QVERIFY(window_->history().available());
        const std::vector<HistoryCheck> kept = window_->history().checks({"캠핑 의자", "1110001"});
        // The checks come back oldest first, rank 20 before 9, with the advertisement slot kept
        // from the first run.
        QCOMPARE(kept.size(), size_t(2));
        QCOMPARE(kept[0].rank, 20);
        QCOMPARE(kept[0].ad_slot, std::string("1페이지 광고 2번째"));
        QCOMPARE(kept[1].rank, 9);

        // Double-clicking a line opens that product's chart; with both selected, both MIDs.
        window_->open_history_chart_for_line(0);
        QVERIFY(window_->history_chart() != nullptr);
        QCOMPARE(window_->history_chart()->lines().size(), size_t(1));
        window_->select_source_rows({2, 3});
        window_->open_history_chart();
        // Polls until the chart shows both products. The null test comes first, so the chart is
        // not used before it exists.
        QTRY_VERIFY(window_->history_chart() != nullptr && window_->history_chart()->lines().size() == 2);

        const std::filesystem::path exported = folder() / "내보내기.xlsx";
        // Row 3 is MID 2220002, which was checked once in each run. The export should hold a
        // header and two lines, with nothing in row 4.
        window_->select_source_rows({3});
        window_->export_history(QString::fromStdString(path_to_utf8(exported)));
        const tallyo::xlsx::Workbook workbook = tallyo::xlsx::Workbook::open(exported);
        const tallyo::xlsx::Sheet* sheet = workbook.sheet("조회기록");
        QVERIFY(sheet != nullptr);
        QCOMPARE(sheet->cell(1, 1)->as_text(), std::string("조회시각"));
        QCOMPARE(sheet->cell(2, 4)->as_text(), std::string("2220002"));
        QCOMPARE(sheet->cell(3, 4)->as_text(), std::string("2220002"));
        QVERIFY(sheet->cell(4, 1) == nullptr);  // only the selected product
        // The message reports the number of exported checks, two here, not the four in the store.
        QVERIFY(window_->message_text().contains(QStringLiteral("2건")));
    }

    void damaged_history_never_stops_the_window() {
        // No window or storage has been made in this folder yet, and an ofstream does not create
        // missing folders.
        std::filesystem::create_directories(folder() / "appdata" / "sales");
        std::ofstream broken(history_file(folder() / "appdata" / "sales"));
        for (int line = 0; line < 200; ++line) {
            broken << "no database, only text a crash left behind\n";
        }
        // Closing flushes the text, so the window finds the complete damaged file when it opens
        // its history.
        broken.close();
        make_window();
        // The history is usable despite the damaged file, and the user is told about it in the
        // message.
        QVERIFY(window_->history().available());
        QVERIFY(window_->message_text().contains(QStringLiteral("손상되어")));
        run_once({{2, "캠핑 의자", "1110001", "20", "발견", ""},
                  {3, "캠핑 의자", "2220002", "", "1~400위 내 미발견", ""}},
                 day(0));
        // Both rows of the new run are stored, the miss included, and nothing is counted from the
        // damaged file.
        QCOMPARE(window_->history().check_count(), 2);
    }
};

// Creates the application object the widgets need and runs the test slots. The moc include below
// is required because a Q_OBJECT class is defined in a source file.
QTEST_MAIN(HistoryChartTest)
#include "history_chart_test.moc"

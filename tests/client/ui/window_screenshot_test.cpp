// The window after a finished run, shown on a real X display (Xvfb), saved as a PNG artefact; the
// Korean texts must be drawn by a font that has their glyphs, not as empty boxes.
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/ui/sales_app.h"
#include "client/ui/ui_style.h"

using namespace tallyo::client;
using tallyo::client::test::number;
using tallyo::client::test::Rows;
using tallyo::client::test::text;

namespace {

// One character drawn alone in the font, as a black-on-white image.
QImage glyph_image(const QFont& font, char32_t character) {
    // Size, background and point size are fixed so that two glyphs can be compared pixel by pixel.
    // A new QImage holds undefined pixels, hence the fill.
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont large = font;
    large.setPointSize(28);
    painter.setFont(large);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::fromUcs4(&character, 1));
    return image;
}

// Counts pixels in the darker half of the grey scale, so the pale edges of smoothed text and a
// light background do not count.
int dark_pixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    return count;
}

}  // namespace

class WindowScreenshotTest : public QObject {
    Q_OBJECT

  private slots:
    void window_after_a_finished_run_draws_korean() {
        // The screenshot is read from the X server, so on any other platform the test fails here
        // instead of saving a picture that proves nothing.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ui::apply_application_font();

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::filesystem::path folder = utf8_to_path(dir.path().toStdString());
        Rows input{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}}};
        const char* keywords[] = {"무선 이어폰", "등산화", "여름 원피스", "캠핑 의자", "유아 물티슈"};
        // Sheet rows start at 2 below the header, so row - 2 indexes the arrays: row 2 becomes "무선
        // 이어폰,21234".
        for (int row = 2; row <= 6; ++row) {
            input[row] = {text("케이스토어"),
                          text(std::string(keywords[row - 2]) + "," + std::to_string(row) + "1234"),
                          text("https://shop.test/" + std::to_string(row))};
        }
        test::write_workbook(folder / "input.xlsx", {{"조회목록", input}});
        Rows result{
            {1,
             {text("원본행"), text("몰이름"), text("키워드"), text("MID"), text("상품링크"), text("순위"),
              text("상태"), text("확인상품수"), text("발견URL"), text("발견상품"), text("조회시각")}}};
        // Both arrays run in step with keywords. Row 3 has no rank and is not found, row 5 has no
        // rank and is incomplete, so the table shows each kind of outcome.
        const char* ranks[] = {"7", "", "52", "", "3"};
        const char* statuses[] = {"발견", "1~400위 내 미발견", "발견", "1~400위 조회 불완전", "발견"};
        for (int row = 2; row <= 6; ++row) {
            const std::string rank = ranks[row - 2];
            // The cells follow the order of the header above; an empty rank becomes a cell without
            // a value, not a cell with an empty text.
            result[row] = {number(row),
                           text("케이스토어"),
                           text(keywords[row - 2]),
                           text(std::to_string(row) + "1234"),
                           text(""),
                           rank.empty() ? tallyo::xlsx::Cell{} : text(rank),
                           text(statuses[row - 2]),
                           number(80),
                           text(""),
                           text(rank.empty() ? "" : std::string(keywords[row - 2]) + " | 인기 상품"),
                           text("2026-12-18 10:0" + std::to_string(row) + ":00")};
        }
        test::write_workbook(folder / "result_fixture.xlsx", {{"조회결과", result}});
        // The window starts its worker with its own environment, so these have to be set before
        // the click that starts the run. They name the program to run, the result file and the
        // output line it works with.
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(STAND_IN_WORKER));
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(folder / "result_fixture.xlsx")));
        qputenv("STAND_IN_LINES", "저장 완료: 5/5행");

        const ClientStorage storage(folder / "appdata" / "sales", folder / "docs");
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(folder / "input.xlsx");
        storage.update_settings(settings);
        std::filesystem::create_directories(folder / "install");
        // Nothing is placed at the program path given here; the worker comes from
        // TALLYO_WORKER_PROGRAM.
        ui::SalesApp window(ui::SalesAppOptions{storage, folder / "install", folder / "install" / "Tallyo"});
        window.resize(1540, 940);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.select_source_rows({2, 3, 4, 5, 6});
        window.fast_button()->click();
        // This fixture's run is expected to end with "오류 종료", not "완료"; waiting for the latter
        // would run into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!window.run_active() && window.status_text() == QStringLiteral("오류 종료"),
                                 15000);
        QTest::qWait(300);  // let the display catch up with the last repaint

        // What the X server shows, not just what the widgets would paint.
        const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
        QVERIFY(!shot.isNull());
        const QString artefacts = QString::fromUtf8(ARTIFACTS_DIR);
        QVERIFY(QDir().mkpath(artefacts));
        const QString file = artefacts + QStringLiteral("/client_window.png");
        QVERIFY(shot.save(file));
        qInfo("screenshot: %s", qPrintable(file));

        // The font used covers Hangul and has a glyph for every character shown.
        const QFontInfo used(window.font());
        QVERIFY2(QFontDatabase::writingSystems(used.family()).contains(QFontDatabase::Korean),
                 qPrintable(used.family()));
        const QFontMetrics metrics(window.font());
        const QString shown =
            window.status_text() + window.message_text() + QStringLiteral("탈리오 검사 결과 몰이름 키워드");
        // Goes through whole code points, not UTF-16 units, so a character outside the basic plane
        // would be looked up as one character. A failure prints its hexadecimal code.
        for (const char32_t character : shown.toUcs4()) {
            QVERIFY2(metrics.inFontUcs4(character), qPrintable(QString::number(character, 16)));
        }
        // Real glyphs differ from each other; a missing-glyph box looks the same for every one.
        const QImage first = glyph_image(window.font(), U'탈');
        const QImage second = glyph_image(window.font(), U'리');
        // Shows that the first glyph was drawn at all; without it, a blank image next to a drawn
        // one would pass the comparison below.
        QVERIFY(dark_pixels(first) > 30);
        QVERIFY(first != second);

        // The screenshot holds drawn text where the table is: dark pixels on the light surface.
        const QRect table_area(window.table()->mapTo(&window, QPoint(0, 0)), window.table()->size());
        const QImage table_shot = shot.copy(table_area);
        // Well above what a few lines or a lone mark would give, so an empty table area does not
        // pass.
        QVERIFY(dark_pixels(table_shot) > 500);
    }
};

QTEST_MAIN(WindowScreenshotTest)
#include "window_screenshot_test.moc"

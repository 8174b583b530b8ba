// The window on the screens sellers work on (a real X display, Xvfb, of the size CTest gives it):
// it opens inside the screen's usable area, every control of it can be reached, the table scrolls
// inside itself, a PNG of it with a list of 30 rows is kept, and it comes back where it was closed.
#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"
#include "client/ui/ui_style.h"

using namespace tallyo::client;
using tallyo::client::test::number;
using tallyo::client::test::Rows;
using tallyo::client::test::text;
using tallyo::client::ui::SalesApp;

namespace {

constexpr int ROWS = 30;

QString describe(const QWidget* widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) {
        name += QLatin1Char('#') + widget->objectName();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        name += QStringLiteral(" \"%1\"").arg(button->text());
    } else if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        name += QStringLiteral(" \"%1\"").arg(label->text());
    }
    return name;
}

// The window's own controls: buttons, entries, the bar, the table and every text, not the parts the
// table and the scroll areas are made of.
QList<QWidget*> controls(SalesApp& window) {
    QList<QWidget*> found;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QProgressBar*>(widget) || qobject_cast<QLabel*>(widget) ||
                             widget == window.table();
        bool inside_table = false;
        for (QWidget* parent = widget->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
            inside_table = inside_table || parent == window.table();
        }
        if (control && !inside_table && widget->isVisibleTo(&window)) {
            found.push_back(widget);
        }
    }
    return found;
}

// The part of the window's inside where the widget shows: its visible region (what scroll areas
// and parents leave of it), mapped into the window.
bool fully_shown(SalesApp& window, QWidget* widget) {
    const QRect inside(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    return window.rect().contains(inside) && widget->visibleRegion().boundingRect() == widget->rect() &&
           !widget->visibleRegion().isEmpty();
}

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    // 1: every control shows at once; 0: a control may need its column scrolled (very small screens).
    bool strict_ = qEnvironmentVariableIntValue("FIT_STRICT") == 1;

    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }
    ClientStorage storage() const { return ClientStorage(folder() / "appdata" / "sales", folder() / "docs"); }
    std::unique_ptr<SalesApp> open_window() {
        std::filesystem::create_directories(folder() / "install");
        auto window = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage(), folder() / "install", folder() / "install" / "Tallyo"});
        window->show_fitted();
        return window;
    }
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ui::apply_application_font();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());

        // Thirty rows with long names, results for most and a row held for the next run.
        Rows input{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}}};
        Rows result{
            {1,
             {text("원본행"), text("몰이름"), text("키워드"), text("MID"), text("상품링크"), text("순위"),
              text("상태"), text("확인상품수"), text("발견URL"), text("발견상품"), text("조회시각")}}};
        for (int row = 2; row < 2 + ROWS; ++row) {
            const std::string keyword = "여름 린넨 원피스 " + std::to_string(row);
            const std::string mid = "8812004" + std::to_string(1000 + row);
            input[row] = {text("케이스토어 공식몰 " + std::to_string(row)), text(keyword + "," + mid),
                          text("https://smartstore.shop.test/casestore/products/" + mid)};
            if (row == 5) {
                continue;  // held: no result row
            }
            const bool found = row % 4 != 0;
            result[row] = {number(row),
                           text("케이스토어 공식몰"),
                           text(keyword),
                           text(mid),
                           text(""),
                           found ? text(std::to_string(row * 3)) : tallyo::xlsx::Cell{},
                           text(found ? "발견" : "1~400위 내 미발견"),
                           number(80),
                           text(""),
                           text(found ? keyword + " | 시원한 여름 신상 린넨 롱 원피스" : ""),
                           text("2026-12-18 10:12:00")};
        }
        test::write_workbook(folder() / "input.xlsx", {{"조회목록", input}});
        test::write_workbook(folder() / "result_fixture.xlsx", {{"조회결과", result}});
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(folder() / "input.xlsx");
        storage().update_settings(settings);
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(STAND_IN_WORKER));
        qputenv("STAND_IN_RESULT", QByteArray::fromStdString(path_to_utf8(folder() / "result_fixture.xlsx")));
        qputenv("STAND_IN_LINES",
                "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:여름 린넨 원피스 5\\n\\n"
                "이번 실행 완료: 29/30건 / 다음 실행 재시도 1건");
        qInfo("screen %dx%d, usable %dx%d at (%d, %d), scale %.2f",
              QGuiApplication::primaryScreen()->size().width(),
              QGuiApplication::primaryScreen()->size().height(), available().width(), available().height(),
              available().x(), available().y(), QGuiApplication::primaryScreen()->devicePixelRatio());
    }

    void every_control_is_reachable_on_the_screen() {
        std::unique_ptr<SalesApp> window = open_window();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->model()->rowCount(), ROWS);
        window->select_all();
        window->fast_button()->click();
        // The worker held one row for the next run: the run ends complete, the row shows for retry.
        QTRY_VERIFY_WITH_TIMEOUT(!window->run_active() && window->status_text() == QStringLiteral("완료"),
                                 15000);
        QTest::qWait(300);  // the last layout and repaint reach the display

        // No larger than the usable area, and on it.
        QVERIFY2(available().contains(window->frameGeometry()),
                 qPrintable(QStringLiteral("window %1,%2 %3x%4")
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())));

        const QList<QWidget*> shown = controls(*window);
        QVERIFY(shown.size() > 30);
        for (QWidget* widget : shown) {
            if (!fully_shown(*window, widget) && !strict_) {
                // A very small screen: the control's column scrolls, and scrolled there it shows.
                for (QWidget* parent = widget->parentWidget(); parent != nullptr;
                     parent = parent->parentWidget()) {
                    if (auto* area = qobject_cast<QScrollArea*>(parent)) {
                        area->ensureWidgetVisible(widget, 0, 0);
                        break;
                    }
                }
                QCoreApplication::processEvents();
            }
            QVERIFY2(fully_shown(*window, widget), qPrintable(describe(widget)));
            // Its text is not cut short either.
            if (auto* text = qobject_cast<QLabel*>(widget); text != nullptr && !text->wordWrap()) {
                QVERIFY2(text->width() >= text->sizeHint().width(), qPrintable(describe(widget)));
            }
        }
        for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
            area->verticalScrollBar()->setValue(0);
            area->horizontalScrollBar()->setValue(0);
            if (strict_) {
                // At this size nothing but the table scrolls.
                QVERIFY2(!area->verticalScrollBar()->isVisible(), qPrintable(area->objectName()));
                QVERIFY2(!area->horizontalScrollBar()->isVisible(), qPrintable(area->objectName()));
            }
        }

        // The table keeps its rows and columns inside itself: both of its bars scroll, and its last
        // row and column can be brought into view.
        QTableView* table = window->table();
        QVERIFY(table->verticalScrollBar()->maximum() > 0);
        QVERIFY(table->horizontalScrollBar()->maximum() > 0);
        // Rows of 32 px in view: several on the laptop screens, two at least on the smallest.
        QVERIFY2(table->viewport()->height() >= (strict_ ? 6 : 2) * 32,
                 qPrintable(QString::number(table->viewport()->height())));
        const QModelIndex corner = window->model()->index(ROWS - 1, window->model()->columnCount() - 1);
        table->scrollTo(corner);
        QVERIFY(table->viewport()->rect().intersects(table->visualRect(corner)));
        table->scrollToTop();
        table->horizontalScrollBar()->setValue(0);

        // The held row is there to see.
        QCOMPARE(window->model()->rows()[3].status, std::string("다음 실행 재시도"));
        QCOMPARE(window->metric(3), QStringLiteral("1"));

        QTest::qWait(300);
        const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
        QVERIFY(!shot.isNull());
        const QString artefacts = QString::fromUtf8(ARTIFACTS_DIR);
        QVERIFY(QDir().mkpath(artefacts));
        const QSize screen =
            QGuiApplication::primaryScreen()->size() * QGuiApplication::primaryScreen()->devicePixelRatio();
        const QString file =
            artefacts + QStringLiteral("/client_window_%1x%2.png").arg(screen.width()).arg(screen.height());
        QVERIFY(shot.save(file));
        qInfo("screenshot: %s", qPrintable(file));
    }

    void the_window_opens_where_it_was_closed() {
        const QRect area = available();
        {
            std::unique_ptr<SalesApp> window = open_window();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            window->showNormal();  // a first start opens maximised
            // Smaller than the area, as far as the window's minimum allows, and off its corner.
            const QSize size = (area.size() - QSize(80, 60)).expandedTo(window->minimumSize());
            const QPoint corner = area.topLeft() + QPoint((area.width() - size.width()) / 2,
                                                          (area.height() - size.height()) / 2);
            const QRect moved(corner, size);
            window->setGeometry(moved);
            QTRY_COMPARE(window->geometry(), moved);
            QVERIFY(window->close());
            const nlohmann::ordered_json stored =
                storage().settings().value("window_geometry", nlohmann::ordered_json());
            QCOMPARE(stored.value("x", -1), moved.x());
            QCOMPARE(stored.value("y", -1), moved.y());
            QCOMPARE(stored.value("width", -1), moved.width());
            QCOMPARE(stored.value("height", -1), moved.height());
            QCOMPARE(stored.value("maximized", true), false);
            // The other settings stay.
            QVERIFY(storage().settings().contains("input_path"));

            std::unique_ptr<SalesApp> again = open_window();
            QVERIFY(QTest::qWaitForWindowExposed(again.get()));
            QTRY_COMPARE(again->geometry(), moved);
        }

        // Closed on a larger screen, or partly off this one: it comes back inside the usable area.
        nlohmann::ordered_json change;
        change["window_geometry"] = {{"x", area.x() - 200},
                                     {"y", area.y() + 100},
                                     {"width", area.width() + 900},
                                     {"height", area.height() + 500},
                                     {"maximized", false}};
        storage().update_settings(change);
        std::unique_ptr<SalesApp> window = open_window();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTest::qWait(200);
        QVERIFY(area.contains(window->frameGeometry()));
        QCOMPARE(window->geometry().size(), window->geometry().size().boundedTo(area.size()));
    }
};

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"

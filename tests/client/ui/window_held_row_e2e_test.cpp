// The window with the real worker against the site simulator in a headless Chromium, where one
// keyword meets the portal's restriction page on every document: the worker rests twice, holds that
// row for the next run and ends; the window shows the row as held, counts it under RETRY and picks
// exactly it for "실패만 다시".
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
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

// Two restriction rests of 120 s each, Chromium's start and three rows on a busy two-core machine.
constexpr int RUN_TIMEOUT_MS = 11 * 60 * 1000;

struct Placed {
    std::string keyword;
    std::string mid;
    int rank;  // 0: the keyword is restricted on every document
};

// Rows 2, 3 and 4: the restricted row sits between two that are found, so the rows around it end
// the restriction streak and its second restriction holds it instead of starting a recovery check.
const std::vector<Placed> kPlaced{
    {"편백 도마", "88600000001", 4},
    {"대나무 수저", "88600000002", 0},
    {"린넨 앞치마", "88600000003", 9},
};
constexpr int kHeldSourceRow = 3;

}  // namespace

class WindowHeldRowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<tallyo::test::SiteProcess> site_;
    std::unique_ptr<SalesApp> window_;
    int port_ = 0;

    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }

  private slots:
    void initTestCase() {
        ui::apply_application_font();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());

        nlohmann::json scenario = {{"keywords", nlohmann::json::object()}};
        std::vector<tallyo::test::InputLine> lines;
        for (const Placed& placed : kPlaced) {
            if (placed.rank > 0) {
                scenario["keywords"][placed.keyword]["plants"].push_back(
                    {{"mid", placed.mid}, {"rank", placed.rank}, {"carrier", "catalog_link"}});
            } else {
                scenario["faults"].push_back({{"kind", "restriction"}, {"keyword", placed.keyword}});
            }
            lines.push_back({"테스트몰", placed.keyword + "," + placed.mid, ""});
        }
        scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
        site_ = std::make_unique<tallyo::test::SiteProcess>(scenario, folder());
        tallyo::test::write_input_workbook(folder() / "input.xlsx", lines);

        port_ = tallyo::test::free_loopback_port();
        const QProcessEnvironment environment =
            tallyo::test::engine_environment(folder(), site_->origin(), port_);
        for (const char* name : {"LOCALAPPDATA", "PELK_SEARCH_ORIGIN", "PELK_PORTAL_DOMAINS",
                                 "PELK_DEBUG_PORT", "PELK_CHROME_ARGS"}) {
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        }
        for (const char* name : {"PELK_CHROME", "TALLYO_WORKER_PROGRAM"}) {
            qunsetenv(name);
        }

        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(folder() / "input.xlsx");
        storage.update_settings(settings);
        std::filesystem::create_directories(folder() / "install");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "install", utf8_to_path(TALLYO_PROGRAM)});
        window_->show();
        QCOMPARE(window_->model()->rowCount(), static_cast<int>(kPlaced.size()));
    }

    void cleanupTestCase() {
        if (window_ && window_->run_active()) {
            const std::filesystem::path stop =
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

    void a_row_restricted_on_every_document_is_held_for_the_next_run() {
        window_->select_all();
        window_->fast_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window_->run_active(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!window_->run_active(), RUN_TIMEOUT_MS);
        qInfo("finished: %s / %s", qPrintable(window_->status_text()), qPrintable(window_->message_text()));
        // The worker ended its run itself and held the row: a complete run with one row for the next.
        QCOMPARE(window_->status_text(), QStringLiteral("완료"));
        QVERIFY2(
            window_->message_text().startsWith(QStringLiteral("검색을 완료했습니다. 다음 실행 재시도 1건")),
            qPrintable(window_->message_text()));
        QVERIFY(site_->documents_for("대나무 수저") >= 2);

        for (const TableRow& row : window_->model()->rows()) {
            const Placed& placed = kPlaced[static_cast<size_t>(row.source_row - 2)];
            if (row.source_row == kHeldSourceRow) {
                QCOMPARE(row.status, std::string("다음 실행 재시도"));
                QCOMPARE(row.rank, std::string("-"));
            } else {
                QCOMPARE(row.status, std::string("발견"));
                QCOMPARE(row.rank, std::to_string(placed.rank));
            }
        }
        QCOMPARE(window_->metric(2), QStringLiteral("2"));
        QCOMPARE(window_->metric(3), QStringLiteral("1"));
        QCOMPARE(window_->time_left_text(), QStringLiteral("예상 남은시간 00:00:00"));

        window_->retry_failed_button()->click();
        QCOMPARE(window_->selected_source_rows(), (std::vector<int>{kHeldSourceRow}));
        QCOMPARE(window_->metric(1), QStringLiteral("1"));
    }
};

QTEST_MAIN(WindowHeldRowTest)
#include "window_held_row_e2e_test.moc"

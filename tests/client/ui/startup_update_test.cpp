// The window's start-up release check against the release-service stand-in, offscreen. The
// installations it may touch are temporary folders, never the build the test runs from.
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/ui/sales_app.h"
#include "client/ui/startup_update.h"
#include "client/ui/ui_style.h"
#include "release_service.h"
#include "update/update_manager.h"

using namespace tallyo::client;
using tallyo::client::test::Rows;
using tallyo::client::test::text;
using tallyo::client::ui::SalesApp;
using tallyo::test::ReleaseService;

namespace {

// Upper limit for the polled waits, in milliseconds. A wait returns as soon as its condition
// holds, so a large value slows down failing runs, not passing ones.
constexpr int CHECK_TIMEOUT_MS = 20000;

// This and start_buttons_disabled() each require all three buttons to agree, so one is not the
// negation of the other. With fast disabled and the other two enabled, both return false, and a
// half-switched row of buttons fails whichever helper a test uses.
bool start_buttons_enabled(const SalesApp& window) {
    return window.fast_button()->isEnabled() && window.normal_button()->isEnabled() &&
           window.slow_button()->isEnabled();
}
bool start_buttons_disabled(const SalesApp& window) {
    return !window.fast_button()->isEnabled() && !window.normal_button()->isEnabled() &&
           !window.slow_button()->isEnabled();
}

}  // namespace

// Tests of the start-up check that share one fixture. init() gives each test, and each data row, a
// new folder, service and window slot. A test then sets the service's answer and the release
// marker before it starts the check, because starting it sends the request. Once the check is
// idle, the test reads the outcome from the window's texts, its last message box and the requests
// the service recorded.
class StartupUpdateTest : public QObject {
    Q_OBJECT

  private:
    // Owns the folder that the other paths derive from, and removes it when reset, so it has to
    // outlive the window and the service.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ReleaseService> service_;
    std::unique_ptr<SalesApp> window_;
    // Borrowed pointer to the running check: nothing here deletes it. It stays null in tests that
    // use the program's own hook, which therefore poll the status text instead of calling
    // wait_idle().
    ui::StartupUpdate* check_ = nullptr;

    // Goes through UTF-8 in both directions, so a temporary path with non-ASCII characters
    // survives the change from QString to a filesystem path.
    std::filesystem::path folder() const { return utf8_to_path(dir_->path().toStdString()); }
    std::filesystem::path temp() const { return folder() / "tmp"; }
    // The installation the update manager would replace: a temporary folder.
    std::filesystem::path install_dir() const { return folder() / "installed"; }

    // Marks the temporary installation as an installed package (not a development build).
    void make_installed() { std::ofstream(install_dir() / tallyo::update::kReleaseMarker) << "{}"; }

    // Opens the window with the check as its start-up hook and waits until the check has ended.
    void open_window() {
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        // Shared because the hook below captures its own reference, which keeps the manager alive
        // after this function returns.
        auto manager = std::make_shared<const tallyo::update::UpdateManager>(
            tallyo::update::SalesApiClient(service_->base_url(), 5.0), install_dir(),
            install_dir() / "Tallyo");
        // The hook has to be set before show(), and it must have run by the time show() returns,
        // since check_ is tested on the next line without the event loop being run here.
        window_->set_startup_hook(
            [this, manager](SalesApp& shown) { check_ = ui::start_update_check(shown, manager); });
        window_->show();
        QVERIFY(check_ != nullptr);
    }

    // Runs the event loop while polling, so network answers and timers can arrive. open_window()
    // returns as soon as the check exists; this is the step that lets it finish.
    void wait_idle() { QTRY_VERIFY_WITH_TIMEOUT(check_->idle(), CHECK_TIMEOUT_MS); }

    int package_requests() const {
        int count = 0;
        for (const ReleaseService::Request& request : service_->requests()) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test: "/packages/Tallyo.zip" adds 1, "/old/packages/Tallyo.zip" adds 0.
            count += request.path.rfind("/packages/", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Files the download left in the temporary folder.
    std::vector<std::string> left_in_temp() const { return test::folder_entries(temp()); }

  private slots:
    void initTestCase() { ui::apply_application_font(); }

    // Qt Test calls this before every test function and data row. The folder comes first because
    // temp(), install_dir() and folder() all dereference dir_.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        std::filesystem::create_directories(temp());
        std::filesystem::create_directories(install_dir());
        std::filesystem::create_directories(folder() / "window");
        // Points the process's temporary folder into the test's own, so left_in_temp() sees the
        // downloads of this test and no other program's files.
        qputenv("TMPDIR", QByteArray::fromStdString(path_to_utf8(temp())));
        service_ = std::make_unique<ReleaseService>();
        // The content need not be an archive: the tests that download it end at the hash check or
        // at the missing helper, before anything would unpack it.
        service_->add_package("Tallyo.zip", QByteArray("not really a zip, never installed"));
        // Drops the pointer left from the previous test, whose window is gone. A stale value would
        // satisfy the null check in open_window() even if the hook had not run.
        check_ = nullptr;
    }

    // Also runs after a failed test. The window goes first, while the service and folder it uses
    // still exist. TMPDIR is cleared last, or the next init() would try to create its
    // QTemporaryDir inside a folder that has been removed.
    void cleanup() {
        window_.reset();
        service_.reset();
        dir_.reset();
        qunsetenv("TMPDIR");
    }

    void no_newer_release_says_ready() {
        // Offers the running version itself, so the equal case must count as "not newer". The
        // marker set next rules out the development-build path as the reason for the quiet result.
        service_->set_release(service_->release_for(tallyo::update::APP_VERSION, "Tallyo.zip"));
        make_installed();
        open_window();
        wait_idle();
        QCOMPARE(window_->status_text(), QStringLiteral("사용 가능"));
        QVERIFY(window_->last_message() == nullptr);
        QVERIFY(start_buttons_enabled(*window_));
        QCOMPARE(package_requests(), 0);
        // The check named the running version.
        QVERIFY(!service_->requests().empty());
        // The version is written out here, so raising APP_VERSION means changing this string too,
        // and keeping the versions offered as newer, such as 1.0.3, above it.
        QCOMPARE(service_->requests().front().query, std::string("current=1.0.2"));
    }

    void a_newer_optional_release_asks_and_no_leaves_everything() {
        // Chosen to catch a comparison by text: "1.0.10" sorts before "1.0.2" as a string, but is
        // newer when the parts are compared as numbers.
        service_->set_release(service_->release_for("1.0.10", "Tallyo.zip"));
        make_installed();
        open_window();
        wait_idle();
        QCOMPARE(window_->status_text(), QStringLiteral("사용 가능"));
        // The check already counts as idle while its question is open, so idle means that no
        // request or download is going on, not that the seller has answered.
        QVERIFY(window_->last_message() != nullptr);
        QCOMPARE(window_->last_message()->windowTitle(), QStringLiteral("프로그램 업데이트"));
        QCOMPARE(window_->last_message()->text(),
                 QStringLiteral("새 버전 1.0.10을 설치합니다.\n프로그램이 자동으로 다시 실행됩니다."));
        QVERIFY(start_buttons_enabled(*window_));

        window_->last_message()->done(QMessageBox::No);
        // That something does not happen cannot be polled for, so a fixed wait gives a wrongly
        // started download time to reach the service before the count is read.
        QTest::qWait(200);
        QCOMPARE(window_->status_text(), QStringLiteral("사용 가능"));
        QVERIFY(start_buttons_enabled(*window_));
        QCOMPARE(package_requests(), 0);
        QVERIFY(window_->isVisible());
    }

    // "Yes" downloads and verifies; the temporary installation has no helper, so nothing is
    // started and the window stays, with the message and its start buttons back.
    void yes_downloads_and_a_missing_helper_is_an_error() {
        service_->set_release(service_->release_for("1.0.3", "Tallyo.zip"));
        make_installed();
        open_window();
        wait_idle();
        QVERIFY(window_->last_message() != nullptr);
        window_->last_message()->done(QMessageBox::Yes);
        // Read straight after done(), with no event loop in between: the answer itself has to
        // switch the texts and disable the buttons, leaving no moment in which a run could be
        // started.
        QCOMPARE(window_->status_text(), QStringLiteral("업데이트 중"));
        QCOMPARE(window_->message_text(), QStringLiteral("새 버전을 내려받고 있습니다."));
        QVERIFY(start_buttons_disabled(*window_));
        // Makes the next wait meaningful. If the check were still idle here, wait_idle() would
        // return at once and the checks after it would read the state before the download.
        QVERIFY(!check_->idle());

        wait_idle();
        QCOMPARE(package_requests(), 1);
        QCOMPARE(window_->status_text(), QStringLiteral("확인 필요"));
        QCOMPARE(window_->message_text(), QString::fromUtf8(tallyo::update::kHelperMissingMessage));
        // A second box by now: the update question had the title "프로그램 업데이트", the error box has
        // the program's name.
        QCOMPARE(window_->last_message()->windowTitle(), QStringLiteral("탈리오"));
        QVERIFY(start_buttons_enabled(*window_));
        QVERIFY(window_->isVisible());
        QCOMPARE(left_in_temp(), std::vector<std::string>{});  // the package went with the failure
    }

    // A mandatory release is fetched without a question; a wrong hash stops it before the helper.
    void a_mandatory_release_with_a_wrong_hash_is_never_installed() {
        nlohmann::json release = service_->release_for("1.1.0", "Tallyo.zip", true);
        // Sixty-four hex digits are the right length for a SHA-256 value, so the hash is well
        // formed and merely different. The mismatch shows only after the package is fetched, hence
        // one package request below.
        release["sha256"] = std::string(64, 'a');
        service_->set_release(release);
        make_installed();
        open_window();
        wait_idle();
        QCOMPARE(package_requests(), 1);
        QCOMPARE(window_->status_text(), QStringLiteral("확인 필요"));
        QCOMPARE(window_->message_text(), QStringLiteral("업데이트 파일 검증에 실패했습니다."));
        QCOMPARE(window_->last_message()->windowTitle(), QStringLiteral("탈리오"));
        // Even a mandatory release gives the buttons back when its update fails, unlike the
        // development build's report, where a mandatory release keeps them disabled.
        QVERIFY(start_buttons_enabled(*window_));
        QCOMPARE(left_in_temp(), std::vector<std::string>{});
    }

    // Qt Test pairs this with the function of the same name without "_data" and runs that once per
    // row, with init() and cleanup() around each.
    void a_development_build_only_reports_a_release_data() {
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("optional") << false;
        QTest::newRow("mandatory") << true;
    }
    void a_development_build_only_reports_a_release() {
        QFETCH(bool, mandatory);
        service_->set_release(service_->release_for("1.0.3", "Tallyo.zip", mandatory));
        open_window();  // no release marker: a development build
        wait_idle();
        QCOMPARE(window_->status_text(), QStringLiteral("업데이트 준비"));
        QCOMPARE(
            window_->message_text(),
            QStringLiteral("새 판매용 버전 1.0.3이 등록되었습니다. 개발 실행에서는 자동 교체하지 않습니다."));
        // The report goes to the window's message line alone; no box is opened.
        QVERIFY(window_->last_message() == nullptr);
        // Both helpers are asked because each is false for a mixed state. Optional must give
        // disabled false and enabled true, mandatory the reverse.
        QCOMPARE(start_buttons_disabled(*window_), mandatory);
        QCOMPARE(start_buttons_enabled(*window_), !mandatory);
        QCOMPARE(package_requests(), 0);
    }

    void a_service_error_shows_its_message_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        using Mode = ReleaseService::LatestMode;
        // The service's own message is shown word for word when the error carries one in JSON; the
        // other rows expect a fixed text for each kind of bad answer.
        QTest::newRow("500 with a message")
            << int(Mode::error_json) << QStringLiteral("점검 중입니다.") << QStringLiteral("점검 중입니다.");
        QTest::newRow("500 without JSON")
            << int(Mode::error_text) << QString() << QStringLiteral("서버 요청이 거절되었습니다.");
        QTest::newRow("not JSON") << int(Mode::not_json) << QString()
                                  << QStringLiteral("서버 응답을 확인할 수 없습니다.");
        // A list is valid JSON of the wrong shape, and gets a different text from an answer that
        // is not JSON at all.
        QTest::newRow("a list") << int(Mode::list) << QString()
                                << QStringLiteral("서버 요청에 실패했습니다.");
    }
    void a_service_error_shows_its_message() {
        QFETCH(int, mode);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        // The mode travels through the data table as an int and becomes the enum again here.
        service_->set_latest_mode(static_cast<ReleaseService::LatestMode>(mode), message.toStdString());
        make_installed();
        open_window();
        wait_idle();
        QCOMPARE(window_->status_text(), QStringLiteral("확인 필요"));
        QCOMPARE(window_->message_text(), expected);
        QVERIFY(window_->last_message() != nullptr);
        QCOMPARE(window_->last_message()->windowTitle(), QStringLiteral("탈리오"));
        QCOMPARE(window_->last_message()->text(), expected);
        QVERIFY(start_buttons_enabled(*window_));
    }

    void an_unreachable_service_is_an_error() {
        // Copied before the service is destroyed. The manager below gets this old address, not
        // that of the new service created in its place.
        const std::string address = service_->base_url();
        service_.reset();  // nothing listens there any more
        service_ = std::make_unique<ReleaseService>();
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        auto manager = std::make_shared<const tallyo::update::UpdateManager>(
            tallyo::update::SalesApiClient(address, 5.0), install_dir(), install_dir() / "Tallyo");
        // Started directly, without a hook or show(): the check also has to report its result on a
        // window that was never shown.
        check_ = ui::start_update_check(*window_, manager);
        wait_idle();
        QCOMPARE(window_->status_text(), QStringLiteral("확인 필요"));
        QCOMPARE(window_->message_text(), QString::fromUtf8(tallyo::update::kUnreachableMessage));
    }

    // A mandatory release found while a run goes on waits for the run: the window cannot close
    // during a run, and the helper would replace a program still running.
    void a_mandatory_release_waits_for_the_run_under_way() {
        // Rows are keyed by their sheet row number: row 1 is the header, and row 2 is the single
        // product, with keyword "의자" and MID "1000" in one cell separated by a comma.
        Rows rows{{1, {text("몰이름"), text("키워드,MID"), text("상품링크")}},
                  {2, {text("몰"), text("의자,1000"), text("")}}};
        test::write_workbook(folder() / "input.xlsx", {{"조회목록", rows}});
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        nlohmann::ordered_json settings;
        settings["input_path"] = path_to_utf8(folder() / "input.xlsx");
        // Stored before the window is built, so that it starts with this list and select_all() has
        // a row to select.
        storage.update_settings(settings);
        // Both variables must be set before the click below, because a child process receives its
        // environment when it starts.
        qputenv("TALLYO_WORKER_PROGRAM", QByteArray(STAND_IN_WORKER));
        qputenv("STAND_IN_WAIT_FOR_STOP", "1");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        window_->show();
        window_->select_all();
        window_->fast_button()->click();
        // An enabled stop button is the sign that the run is under way; the check must not start
        // earlier, or it would find no run to wait for.
        QTRY_VERIFY_WITH_TIMEOUT(window_->stop_button()->isEnabled(), CHECK_TIMEOUT_MS);

        nlohmann::json release = service_->release_for("1.1.0", "Tallyo.zip", true);
        release["sha256"] = std::string(64, 'a');
        service_->set_release(release);
        make_installed();
        auto manager = std::make_shared<const tallyo::update::UpdateManager>(
            tallyo::update::SalesApiClient(service_->base_url(), 5.0), install_dir(),
            install_dir() / "Tallyo");
        check_ = ui::start_update_check(*window_, manager);
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("업데이트 중"), CHECK_TIMEOUT_MS);
        // The status already says that the update is in progress, yet the package must not be
        // requested. The wait leaves room for a download that starts too early to show up in the
        // count.
        QTest::qWait(1200);
        QCOMPARE(package_requests(), 0);
        QVERIFY(start_buttons_disabled(*window_));

        window_->stop_search();
        // stop_search() asks first, and this "Yes" is what stops the run. The check then goes on
        // to its download, which ends at the wrong hash.
        window_->last_message()->done(QMessageBox::Yes);
        wait_idle();
        // Cleared ahead of the checks below, since a failing QVERIFY or QCOMPARE returns at once
        // and would leave them set for later tests.
        qunsetenv("TALLYO_WORKER_PROGRAM");
        qunsetenv("STAND_IN_WAIT_FOR_STOP");
        QVERIFY(!window_->run_active());
        QCOMPARE(package_requests(), 1);
        QCOMPARE(window_->message_text(), QStringLiteral("업데이트 파일 검증에 실패했습니다."));
        QVERIFY(start_buttons_enabled(*window_));
    }

    // The program's own hook: the service named by PELK_SERVER_URL, and the test's build folder as
    // the installation, which carries no release marker and so is never replaced.
    void the_programs_hook_treats_its_build_as_a_development_run() {
        service_->set_release(service_->release_for("2.0", "Tallyo.zip", true));
        // The added slash covers a service address written with one at its end.
        qputenv("PELK_SERVER_URL", QByteArray::fromStdString(service_->base_url() + "/"));
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        window_->set_startup_hook(ui::startup_update_hook);
        window_->show();
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("업데이트 준비"), CHECK_TIMEOUT_MS);
        qunsetenv("PELK_SERVER_URL");
        // Disabled buttons show that the mandatory release was really read: with no check made,
        // the same status text appears with the buttons enabled.
        QVERIFY(start_buttons_disabled(*window_));
        QCOMPARE(package_requests(), 0);
    }

    // A build folder with no service named makes no release check at all: no request, no box, and
    // "업데이트 준비" (it once showed an error box at every start when nothing listened).
    void the_programs_hook_makes_no_check_in_a_build_folder() {
        // Offered although it should not be asked for: if a check were made after all, the
        // recorded request and the disabled buttons would give it away.
        service_->set_release(service_->release_for("2.0", "Tallyo.zip", true));
        qunsetenv("PELK_SERVER_URL");
        const ClientStorage storage(folder() / "appdata" / "sales", folder() / "docs");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        window_->set_startup_hook(ui::startup_update_hook);
        window_->show();
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("업데이트 준비"), CHECK_TIMEOUT_MS);
        QTest::qWait(300);
        QCOMPARE(window_->status_text(), QStringLiteral("업데이트 준비"));
        QVERIFY(window_->last_message() == nullptr);
        QVERIFY(service_->requests().empty());
        QVERIFY(start_buttons_enabled(*window_));
    }

    // Damaged files of the window's own (once an uncaught exception at every start) are set aside
    // and the window starts.
    void damaged_client_files_are_set_aside_and_the_window_starts() {
        const std::filesystem::path data = folder() / "appdata" / "sales";
        std::filesystem::create_directories(data);
        const std::string records =
            R"({"products": [{"keyword": "a", "mid": "1", "records": [{"run_id": "r", "rank": 2, "checked_at": 17}]}]})";
        // Both files are valid JSON with the wrong shape, such as a list where settings belong.
        // Each stream is a temporary that closes at the end of its statement, so the content is on
        // disk before the storage is built.
        std::ofstream(data / "rank_records.json") << records;
        std::ofstream(data / "settings.json") << "[\"not\", \"settings\"]";
        qunsetenv("PELK_SERVER_URL");
        const ClientStorage storage(data, folder() / "docs");
        window_ = std::make_unique<SalesApp>(
            ui::SalesAppOptions{storage, folder() / "window", folder() / "window" / "Tallyo"});
        window_->set_startup_hook(ui::startup_update_hook);
        window_->show();
        QTRY_COMPARE_WITH_TIMEOUT(window_->status_text(), QStringLiteral("업데이트 준비"), CHECK_TIMEOUT_MS);
        int set_aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            const std::string name = path_to_utf8(entry.path().filename());
            // Matches by prefix, leaving open what follows "damaged-"; each match adds 1, so one
            // file of each kind gives the expected 2.
            set_aside +=
                name.starts_with("rank_records.json.damaged-") || name.starts_with("settings.json.damaged-");
        }
        QCOMPARE(set_aside, 2);
        QVERIFY(!std::filesystem::exists(data / "rank_records.json"));
    }

    // The window may go while the service has not answered; the answer then reaches nothing.
    void closing_the_window_during_the_check_is_safe() {
        // The service takes the request and does not answer, which keeps the check pending when
        // the window is destroyed.
        service_->set_latest_mode(ReleaseService::LatestMode::hang);
        open_window();
        QTest::qWait(100);
        window_.reset();
        // Keeps the event loop running after the window is gone, so a late callback would run now.
        // There is nothing to compare: the test passes by getting through this wait without a
        // crash.
        QTest::qWait(200);
    }
};

QTEST_MAIN(StartupUpdateTest)
#include "startup_update_test.moc"

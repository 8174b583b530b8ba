/*
 * Gives browser tests their isolated surroundings and their polling waits. The environment
 * redirects the settings to a temporary folder and a free port, and its destructor ends the
 * browser there before deleting the folder. The waits poll on engine_clock(), so a clock override
 * changes their pace.
 */
#include "browser_test_support.h"

#include <string>

#include <QHostAddress>
#include <QTcpServer>
#include <QtGlobal>

#include "engine/browser/chrome_launcher.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::test {
using engine::debug_chrome_ready;
using engine::engine_clock;
using engine::EngineSettings;
using engine::initialize_settings;
using engine::settings;

// Port 0 leaves the choice to the kernel. The probing server closes on return, which frees the
// number for the caller; 0 means that listening failed.
int free_port() {
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        return 0;
    }
    return server.serverPort();
}

// The deadline is checked before each probe, so zero seconds gives false without probing; the two
// waits below test their condition first.
QCoro::Task<bool> wait_until_debug_port_answers(double seconds) {
    const double deadline = engine_clock().monotonic() + seconds;
    while (engine_clock().monotonic() < deadline) {
        if (co_await debug_chrome_ready()) {
            co_return true;
        }
        co_await engine_clock().sleep(0.1);
    }
    co_return false;
}

QCoro::Task<bool> wait_until_debug_port_closes(double seconds) {
    const double deadline = engine_clock().monotonic() + seconds;
    while (co_await debug_chrome_ready()) {
        if (engine_clock().monotonic() >= deadline) {
            co_return false;
        }
        co_await engine_clock().sleep(0.05);
    }
    co_return true;
}

QCoro::Task<bool> wait_until_process_ends(long long pid, double seconds) {
    const double deadline = engine_clock().monotonic() + seconds;
    while (process_alive(pid)) {
        if (engine_clock().monotonic() >= deadline) {
            co_return false;
        }
        co_await engine_clock().sleep(0.05);
    }
    co_return true;
}

QCoro::Task<> ScaledClock::sleep(double seconds) {
    // The scale is asked anew at each sleep, so a test can change the pace midway.
    co_await real_.sleep(seconds * scale_());
}

HeadlessChromeEnvironment::HeadlessChromeEnvironment() {
    const std::filesystem::path root = base();
    saved_local_app_data_ = qgetenv("LOCALAPPDATA");
    // Set before initialize_settings(), so that paths read from it there fall inside the temporary
    // tree.
    qputenv("LOCALAPPDATA", (root / "local").string().c_str());
    std::filesystem::create_directories(root / "engine");
    initialize_settings(root / "engine");
    port_ = free_port();
    EngineSettings& values = settings();
    values.DEBUG_PORT = port_;
    values.CHROME_EXTRA_ARGS = {"--headless=new",
                                "--disable-gpu",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--no-default-browser-check",
                                "--disable-dev-shm-usage"};
}

HeadlessChromeEnvironment::~HeadlessChromeEnvironment() {
    // Let the browser and its helpers go before its profile folder is removed.
    end_debug_chrome(port_);
    std::error_code error;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(base(), error);
    qputenv("LOCALAPPDATA", saved_local_app_data_);
}

std::filesystem::path HeadlessChromeEnvironment::base() const {
    return temp_.path().toStdString();
}

}  // namespace tallyo::test

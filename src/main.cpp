// Tallyo's entry: the desktop window, the engine worker (--engine-worker) or the update
// installation (--apply-update).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"
#include "client/ui/startup_update.h"
#include "engine/engine_worker.h"
#include "platform/platform.h"
#include "tallyo_version.h"
#include "update/staged_install.h"
#include "update/update_manager.h"

namespace {

constexpr const char* USAGE =
    "usage: Tallyo                        open the window\n"
    "       Tallyo --engine-worker …      the engine worker the window starts (Tallyo --engine-worker "
    "--help)\n"
    "       Tallyo --apply-update <package> <install_dir> <process_id> <restart_executable>\n"
    "       Tallyo --help | --version\n";

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "%sTallyo: error: %s\n", USAGE, problem.c_str());
    return 2;
}

// TALLYO_WINDOW_SNAPSHOT=<file.png>: once the window is up with its list and its release check has
// answered (or 15 s have passed), print one JSON line of what it shows, save a picture of it to the
// file and close. The demo's test looks at a real window this way.
void take_snapshot_when_settled(tallyo::client::ui::SalesApp& window, const QString& picture, int waited_ms) {
    constexpr int STEP_MS = 200;
    const auto* check = window.findChild<tallyo::client::ui::StartupUpdate*>();
    const bool settled =
        check != nullptr && check->idle() && window.status_text() != QStringLiteral("준비 중");
    if (!settled && waited_ms < 15000) {
        QTimer::singleShot(STEP_MS, &window, [&window, picture, waited_ms] {
            take_snapshot_when_settled(window, picture, waited_ms + STEP_MS);
        });
        return;
    }
    nlohmann::ordered_json shown;
    shown["title"] = window.windowTitle().toStdString();
    shown["status"] = window.status_text().toStdString();
    shown["message"] = window.message_text().toStdString();
    const QAbstractItemModel* model = window.model();
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (int column = 0; column < model->columnCount(); ++column) {
        headers.push_back(model->headerData(column, Qt::Horizontal).toString().toStdString());
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int row = 0; row < model->rowCount(); ++row) {
        nlohmann::ordered_json cells = nlohmann::ordered_json::array();
        for (int column = 0; column < model->columnCount(); ++column) {
            cells.push_back(model->data(model->index(row, column)).toString().toStdString());
        }
        rows.push_back(std::move(cells));
    }
    shown["headers"] = std::move(headers);
    shown["rows"] = std::move(rows);
    shown["picture_saved"] = window.grab().save(picture, "PNG");
    std::printf("window: %s\n", shown.dump().c_str());
    std::fflush(stdout);
    window.close();
}

void snapshot_hook(tallyo::client::ui::SalesApp& window) {
    tallyo::client::ui::startup_update_hook(window);
    const QString picture = qEnvironmentVariable("TALLYO_WINDOW_SNAPSHOT");
    QTimer::singleShot(500, &window,
                       [&window, picture] { take_snapshot_when_settled(window, picture, 500); });
}

}  // namespace

int main(int argc, char** argv) {
    // Korean folder names reach the worker intact only through the wide command line on Windows.
    const std::vector<std::string> arguments = tallyo::platform::utf8_arguments(argc, argv);
    if (arguments.size() >= 2 && arguments[1] == "--engine-worker") {
        QCoreApplication app(argc, argv);
        try {
            return tallyo::engine::run_worker({arguments.begin() + 2, arguments.end()});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Tallyo engine worker failed: %s\n", error.what());
            return 1;
        }
    }
    if (arguments.size() >= 2 && arguments[1] == "--apply-update") {
        if (arguments.size() != 6) {
            return usage_error("--apply-update takes four operands, got " +
                               std::to_string(arguments.size() - 2));
        }
        QCoreApplication app(argc, argv);
        return tallyo::update::run_update_command({arguments.begin() + 1, arguments.end()});
    }
    if (arguments.size() >= 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        std::printf("%s", USAGE);
        return 0;
    }
    if (arguments.size() >= 2 && arguments[1] == "--version") {
        std::printf("Tallyo %s\n", TALLYO_VERSION);
        return 0;
    }
    // Single-dash words are Qt's own window options (-platform, -style …); a double-dash one that is
    // none of the above is a mistake, not a request for the window.
    for (size_t index = 1; index < arguments.size(); ++index) {
        if (arguments[index].rfind("--", 0) == 0) {
            return usage_error("unknown option: " + arguments[index]);
        }
    }
    // An update cut off by a kill or a power loss is taken back before the window reads anything.
    tallyo::update::recover_installation_at_startup();
    if (!qEnvironmentVariableIsEmpty("TALLYO_WINDOW_SNAPSHOT")) {
        return tallyo::client::ui::run_gui(argc, argv, snapshot_hook);
    }
    // The window asks the release service once it is up.
    return tallyo::client::ui::run_gui(argc, argv, tallyo::client::ui::startup_update_hook);
}

// Tallyo's entry: the desktop window, the engine worker (--engine-worker) or the update
// installation (--apply-update).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "client/ui/sales_app.h"
#include "client/ui/startup_update.h"
#include "engine/engine_worker.h"
#include "platform/platform.h"
#include "update/staged_install.h"
#include "update/update_manager.h"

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
    if (arguments.size() == 6 && arguments[1] == "--apply-update") {
        QCoreApplication app(argc, argv);
        return tallyo::update::run_update_command({arguments.begin() + 1, arguments.end()});
    }
    // An update cut off by a kill or a power loss is taken back before the window reads anything.
    tallyo::update::recover_installation_at_startup();
    // The window asks the release service once it is up.
    return tallyo::client::ui::run_gui(argc, argv, tallyo::client::ui::startup_update_hook);
}

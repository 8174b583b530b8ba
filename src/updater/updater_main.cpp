// PelkUpdater: waits for the program to exit, installs the release package and starts it again.
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/platform.h"
#include "update/update_manager.h"

int main(int argc, char** argv) {
    // Qt's own facilities (temporary folder, file names) want an application object.
    QCoreApplication app(argc, argv);
    // Korean folder names arrive intact only through the wide command line on Windows.
    const std::vector<std::string> all = tallyo::platform::utf8_arguments(argc, argv);
    const std::vector<std::string> arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
    return tallyo::update::run_update_command(arguments);
}

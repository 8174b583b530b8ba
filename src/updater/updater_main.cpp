// PelkUpdater: waits for the program to exit, installs the release package and starts it again.
#include <string>
#include <vector>

#include <QCoreApplication>

#include "update/update_manager.h"

int main(int argc, char** argv) {
    // Qt's own facilities (temporary folder, file names) want an application object.
    QCoreApplication app(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return tallyo::update::run_update_command(arguments);
}

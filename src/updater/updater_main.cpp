// PelkUpdater: waits for the program to exit, installs the release package and starts it again.
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/platform.h"
#include "tallyo_version.h"
#include "update/update_manager.h"

namespace {

constexpr const char* USAGE =
    "usage: PelkUpdater --apply-update <package> <install_dir> <process_id> <restart_executable>\n"
    "       PelkUpdater --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    // Korean folder names arrive intact only through the wide command line on Windows.
    const std::vector<std::string> all = tallyo::platform::utf8_arguments(argc, argv);
    const std::vector<std::string> arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::printf("%s", USAGE);
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("PelkUpdater %s\n", TALLYO_VERSION);
        return 0;
    }
    if (arguments.size() != 5 || arguments[0] != "--apply-update") {
        // Touches nothing: no trace file, no folder.
        std::fprintf(stderr, "%sPelkUpdater: error: expected --apply-update and four operands\n", USAGE);
        return 2;
    }
    // Qt's own facilities (temporary folder, file names) want an application object.
    QCoreApplication app(argc, argv);
    return tallyo::update::run_update_command(arguments);
}

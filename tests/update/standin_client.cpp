// A stand-in for the desktop program in the whole-update test: at start it does what the window
// does (the start-up check, then download, verification and hand-off to the helper, answering "yes"
// to the question) and writes each step as a line to the file named by TALLYO_STANDIN_REPORT.
// Built twice, as an old and a new version (TALLYO_STANDIN_VERSION).
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include "update/api_client.h"
#include "update/paths.h"
#include "update/update_manager.h"

namespace {

void report(const std::string& line) {
    const QByteArray file = qgetenv("TALLYO_STANDIN_REPORT");
    if (!file.isEmpty()) {
        std::ofstream out(file.toStdString(), std::ios::app);
        out << line << "\n";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

QCoro::Task<int> start_up() {
    using namespace tallyo::update;
    const QString install_dir = QCoreApplication::applicationDirPath();
    report(std::string("started ") + TALLYO_STANDIN_VERSION + " in " + QDir::currentPath().toStdString());
    const std::optional<std::string> server = configured_server_url(
        install_dir, QStringLiteral(":/tallyo"), !is_development_build(to_path(install_dir)));
    if (!server) {
        report("no release check");
        co_return 0;
    }
    const UpdateManager manager(SalesApiClient(*server), to_path(install_dir),
                                to_path(QCoreApplication::applicationFilePath()), TALLYO_STANDIN_VERSION);
    const StartupCheck check = co_await manager.check_at_startup();
    if (check.error) {
        report("error " + *check.error);
        co_return 3;
    }
    if (check.update) {
        const UpdatePlan plan = manager.plan(*check.update);
        if (plan.action == UpdateAction::ask_user || plan.action == UpdateAction::install_now) {
            report("installing " + plan.version);
            const InstallOutcome outcome = co_await manager.install(*check.update);
            if (!outcome.helper_started) {
                report("error " + outcome.error_message);
                co_return 4;
            }
            report("handed over");
            co_return 0;
        }
        report("not installed: " + plan.message_text);
    }
    if (check.ready) {
        report(std::string("ready ") + TALLYO_STANDIN_VERSION);
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::optional<QCoro::Task<>> running;
    QTimer::singleShot(0, [&running] {
        running.emplace([]() -> QCoro::Task<> {
            const int code = co_await start_up();
            QCoreApplication::exit(code);
        }());
    });
    return app.exec();
}

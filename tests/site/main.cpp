// tallyo-site: serves the simulated results site on the loopback address until it is killed.
//   tallyo-site [--port N] [--scenario file.json]
// The first line of output is "tallyo-site listening on http://127.0.0.1:PORT".
#include <cstdio>
#include <fstream>
#include <iostream>

#include <QCoreApplication>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "scenario.h"
#include "site_server.h"

namespace {

// The result becomes the exit code: 2 for a bad command line, where a scenario or listening
// failure gives 1.
int usage(const char* problem) {
    std::cerr << "tallyo-site: " << problem << "\nusage: tallyo-site [--port N] [--scenario file.json]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Stays 0 without --port, so the address printed at the end is asked of the server, not built
    // from this variable.
    quint16 port = 0;
    QString scenario_path;
    for (int index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        // An option given last, without its value, fails this test and ends as an unknown
        // argument. The ++index below consumes the value.
        if (argument == "--port" && index + 1 < arguments.size()) {
            bool ok = false;
            const uint value = arguments[++index].toUInt(&ok);
            // The range check has to come before the cast, which would turn 65536 into 0.
            if (!ok || value > 65535) {
                return usage("--port needs a port number");
            }
            port = static_cast<quint16>(value);
        } else if (argument == "--scenario" && index + 1 < arguments.size()) {
            scenario_path = arguments[++index];
        } else {
            return usage("unknown argument");
        }
    }

    tallyo::site::SiteServer server;
    if (!scenario_path.isEmpty()) {
        std::ifstream file(scenario_path.toStdString());
        if (!file) {
            std::cerr << "tallyo-site: cannot read scenario \"" << scenario_path.toStdString() << "\"\n";
            return 1;
        }
        // The scenario is set before the server starts, so the first request already meets it.
        // Syntax errors from parse and errors from from_json end in the same catch.
        try {
            server.site().set_scenario(tallyo::site::Scenario::from_json(nlohmann::json::parse(file)));
        } catch (const std::exception& error) {
            std::cerr << "tallyo-site: scenario \"" << scenario_path.toStdString() << "\": " << error.what()
                      << "\n";
            return 1;
        }
    }
    if (server.start(port) == 0) {
        std::cerr << "tallyo-site: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    // std::endl flushes, so a process reading this through a pipe gets the line while the event
    // loop runs.
    std::cout << "tallyo-site listening on " << server.origin().toStdString() << std::endl;
    return app.exec();
}

// tallyo-release-service: the release service stand-in on its own, for trying an update by hand.
//   tallyo-release-service --port 8765 --version 1.0.3 --package Tallyo-1.0.3.zip [--mandatory]
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "release_service.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"port", "port on 127.0.0.1", "port", "8765"});
    parser.addOption({"version", "version of the release offered", "version"});
    parser.addOption({"package", "zip package of the release", "file"});
    parser.addOption({"mandatory", "offer the release as mandatory"});
    parser.process(app);

    // toUShort gives 0 for text that is not a number or is above 65535, such as 70000, and port 0
    // lets the system pick a free one. The address printed below shows the port in use.
    tallyo::test::ReleaseService service(static_cast<quint16>(parser.value("port").toUShort()));
    if (parser.isSet("package")) {
        QFile package(parser.value("package"));
        if (!package.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(parser.value("package")));
            return 1;
        }
        // Only the last part of the path is kept, so builds/Tallyo-1.0.3.zip is served as
        // /packages/Tallyo-1.0.3.zip.
        const std::string name = QFileInfo(package.fileName()).fileName().toStdString();
        // The package goes in first because release_for takes the hash and size from the stored
        // bytes.
        service.add_package(name, package.readAll());
        service.set_release(
            service.release_for(parser.value("version").toStdString(), name, parser.isSet("mandatory")));
    }
    std::printf("release service on %s\n", service.base_url().c_str());
    // Output to a pipe is buffered in full, and exec() keeps running, so without the flush a
    // reader would not see the address.
    std::fflush(stdout);
    return app.exec();
}

/*
 * Starts a headless Chromium with its own temporary profile and finds its DevTools port by polling
 * the file the browser writes there. Control runs from launch() through start(), which builds the
 * command line and waits for the port, to connect(), which attaches a client at endpoint(). The
 * chosen port is the one link between these steps, so connect() needs a finished start(). Failures
 * are thrown as exceptions carrying the end of the browser's log, and the destructor undoes
 * whatever had been reached by then.
 */
#include "support/chromium.h"

#include <stdexcept>

#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/platform.h"
#include "support/chrome_processes.h"

namespace tallyo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string when the log cannot be opened, so an error message can be built in any
// case. The cut counts bytes, not characters.
QString log_tail(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray text = file.readAll();
    return QString::fromUtf8(text.right(2000));
}

// The port from DevToolsActivePort ("{port}\n/devtools/browser/{id}"), or 0 while not written.
int read_active_port(const QString& profile) {
    QFile file(profile + QStringLiteral("/DevToolsActivePort"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The newline after the number shows that the number is complete: "49200\n/devtools/browser/x"
    // splits into two parts and gives 49200, while a bare "492" is one part and counts as not
    // written yet.
    if (lines.size() < 2) {
        return 0;  // still being written
    }
    bool ok = false;
    const int port = lines[0].trimmed().toInt(&ok);
    return ok ? port : 0;
}

}  // namespace

QString chromium_executable() {
    const QString configured = qEnvironmentVariable("PELK_CHROME");
    if (!configured.isEmpty()) {
        return configured;
    }
    if (QFileInfo::exists(QStringLiteral("/usr/bin/chromium"))) {
        return QStringLiteral("/usr/bin/chromium");
    }
    const QString found = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    // The bare name is kept when nothing was found, so that the failed start names it in its
    // message.
    return found.isEmpty() ? QStringLiteral("chromium") : found;
}

QStringList chromium_arguments(const QString& profile_dir, int port) {
    QStringList arguments{
        QStringLiteral("--headless=new"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--user-data-dir=") + profile_dir,
        QStringLiteral("--remote-debugging-port=") + QString::number(port),
    };
    // Chromium refuses to start its sandbox as root, so a root user, common in containers, needs
    // the flag.
    if (platform::running_as_root()) {
        arguments << QStringLiteral("--no-sandbox");
    }
    arguments << QProcess::splitCommand(qEnvironmentVariable("PELK_CHROME_ARGS"));
    arguments << QStringLiteral("about:blank");
    return arguments;
}

QCoro::Task<std::unique_ptr<Chromium>> Chromium::start(std::chrono::milliseconds timeout) {
    // The constructor is private, which std::make_unique cannot reach. From here on the pointer
    // owns everything: a throw below runs the destructor, which ends the process if it is running.
    std::unique_ptr<Chromium> chromium(new Chromium());
    if (!chromium->profile_.isValid()) {
        throw std::runtime_error("could not make a temporary profile folder for Chromium");
    }
    const QString log_path = chromium->profile_.filePath(QStringLiteral("chromium.log"));
    chromium->process_.setStandardOutputFile(log_path);
    // Append keeps the second stream from truncating the file it shares with the first.
    chromium->process_.setStandardErrorFile(log_path, QIODevice::Append);
    chromium->process_.start(chromium_executable(), chromium_arguments(chromium->profile_.path(), 0));
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (chromium->process_.state() == QProcess::NotRunning) {
            // The log lies in the profile folder, which goes away with the object, so its end is
            // copied into the message before the throw.
            throw std::runtime_error("Chromium (" + chromium_executable().toStdString() +
                                     ") did not start: " + chromium->process_.errorString().toStdString() +
                                     "\n" + log_tail(log_path).toStdString());
        }
        chromium->port_ = read_active_port(chromium->profile_.path());
        if (chromium->port_ != 0) {
            co_return chromium;
        }
        // The deadline is tested after the port, so a port written during the last pause still
        // counts.
        if (Clock::now() >= deadline) {
            throw std::runtime_error("Chromium did not open its DevTools port within " +
                                     std::to_string(timeout.count()) + " ms\n" +
                                     log_tail(log_path).toStdString());
        }
        // Suspending lets the event loop run, through which QProcess learns that the browser has
        // exited.
        co_await QCoro::sleepFor(std::chrono::milliseconds(25));
    }
}

QCoro::Task<std::unique_ptr<Chromium>> Chromium::launch(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto chromium = co_await start(timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Both steps share one timeout, but connecting gets at least a second: with 30 s given and
    // 29.5 s used, 500 ms are left and 1000 ms are allowed.
    co_await chromium->connect(std::max(left, std::chrono::milliseconds(1000)));
    co_return chromium;
}

QCoro::Task<std::shared_ptr<cdp::Browser>> Chromium::connect(std::chrono::milliseconds timeout) {
    // The member changes only after this succeeds; a failed attempt throws and leaves the former
    // client in place.
    auto browser = co_await cdp::Browser::connect(endpoint(), timeout);
    // QCoro 0.8 moves from an lvalue given to co_return: never co_return a member itself.
    browser_ = browser;
    co_return browser;
}

QString Chromium::endpoint() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port_);
}

void Chromium::kill() {
    if (process_.state() != QProcess::NotRunning) {
        // The state changes only once QProcess has noticed the exit, so running() may stay true
        // for a moment after this.
        process_.kill();
    }
}

bool Chromium::running() const {
    return process_.state() != QProcess::NotRunning;
}

Chromium::~Chromium() {
    if (browser_ != nullptr) {
        browser_->disconnect();
        browser_.reset();
    }
    if (process_.state() != QProcess::NotRunning) {
        // The whole tree has to be gone before the members are destroyed, because the profile
        // folder is deleted with them.
        end_process_tree(static_cast<long>(process_.processId()));
        // Lets QProcess collect the exit of a process that was ended from outside it.
        process_.waitForFinished(5000);
    }
}

}  // namespace tallyo::test

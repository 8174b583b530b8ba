// A headless Chromium for tests: started with a fresh profile on a free port, connected through
// our own DevTools client, killed and cleaned up on destruction.
#pragma once

#include <chrono>
#include <memory>

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "cdp/browser.h"

namespace tallyo::test {

// The browser executable: PELK_CHROME, else /usr/bin/chromium, else chromium on PATH.
QString chromium_executable();

// The headless command line for a profile folder and a debugging port (0: Chrome picks one):
// the fixed flags, --no-sandbox only as root, then PELK_CHROME_ARGS split like a shell does.
QStringList chromium_arguments(const QString& profile_dir, int port);

// One running headless Chromium. The destructor kills it and removes its profile (it waits for
// the process there, which only tests may do).
class Chromium {
  public:
    // Starts the browser and waits for its DevTools port (DevToolsActivePort in the profile).
    // Throws std::runtime_error when it does not come up within `timeout`.
    static QCoro::Task<std::unique_ptr<Chromium>> start(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // start() and then a connection of our client to it.
    static QCoro::Task<std::unique_ptr<Chromium>> launch(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Connects (again) to the browser's HTTP endpoint and keeps that connection as browser().
    QCoro::Task<std::shared_ptr<cdp::Browser>> connect(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The connected client; nullptr before connect().
    std::shared_ptr<cdp::Browser> browser() const { return browser_; }
    // The DevTools port the browser chose.
    int port() const { return port_; }
    // "http://127.0.0.1:{port}".
    QString endpoint() const;
    // The profile folder.
    QString profile_dir() const { return profile_.path(); }
    // Ends the browser process at once, as a crash or a user quitting would; returns at once.
    void kill();
    // True while the process runs.
    bool running() const;

  private:
    Chromium() = default;

    QTemporaryDir profile_;
    QProcess process_;
    int port_ = 0;
    std::shared_ptr<cdp::Browser> browser_;
};

}  // namespace tallyo::test

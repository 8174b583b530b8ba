// The window's start-up release check: asks the release service once the window is up, shows what
// it found in the status line or a box, and installs an accepted or mandatory release.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "update/update_manager.h"

namespace tallyo::client::ui {

class SalesApp;

// Lives as a child of the window. The service calls are coroutines on the window's event loop,
// so the window never waits for the network; every widget call happens on the window's thread.
class StartupUpdate : public QObject {
    Q_OBJECT

  public:
    StartupUpdate(SalesApp& window, std::shared_ptr<const update::UpdateManager> manager);

    // Starts the check (once).
    void start();
    // True once the check and any installation it started have ended.
    bool idle() const { return !busy_; }

  signals:
    // The helper runs; the window is about to close so that it can replace the program.
    void helper_started();

  private:
    QCoro::Task<> check(QPointer<SalesApp> window, std::shared_ptr<const update::UpdateManager> manager);
    QCoro::Task<> install(QPointer<SalesApp> window, std::shared_ptr<const update::UpdateManager> manager,
                          nlohmann::json release);
    void handle_update(const nlohmann::json& release);
    void begin_install(const nlohmann::json& release);

    QPointer<SalesApp> window_;
    std::shared_ptr<const update::UpdateManager> manager_;
    QCoro::Task<> check_task_;
    QCoro::Task<> install_task_;
    bool started_ = false;
    bool busy_ = false;
};

// Starts the check on `window` with this manager; gives the check (owned by the window).
StartupUpdate* start_update_check(SalesApp& window, std::shared_ptr<const update::UpdateManager> manager);

// The start-up hook of the installed program: the release service configured beside the running
// executable, the executable's folder as the installation.
void startup_update_hook(SalesApp& window);

}  // namespace tallyo::client::ui

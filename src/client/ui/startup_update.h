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

// What the status line says when no release check is made: in a build folder, and in an installed
// build that names no release service (it never asks whoever listens on this machine's loopback).
inline constexpr const char* kDevelopmentStatus = "업데이트 준비";
inline constexpr const char* kNoServerStatus = "업데이트 확인 안 함";
inline constexpr const char* kNoServerMessage = "업데이트 서버가 설정되지 않아 새 버전을 확인하지 않습니다.";

// The start-up hook of the installed program: the release service configured beside the running
// executable, the executable's folder as the installation. A development build makes no check
// unless PELK_SERVER_URL names a service.
void startup_update_hook(SalesApp& window);

}  // namespace tallyo::client::ui

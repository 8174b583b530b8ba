#include "client/ui/startup_update.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <exception>
#include <utility>

#include "client/client_text.h"
#include "client/ui/sales_app.h"

namespace tallyo::client::ui {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

StartupUpdate::StartupUpdate(SalesApp& window, std::shared_ptr<const update::UpdateManager> manager)
    : QObject(&window), window_(&window), manager_(std::move(manager)) {}

void StartupUpdate::start() {
    if (started_) {
        return;
    }
    started_ = true;
    busy_ = true;
    check_task_ = check(window_, manager_);
}

QCoro::Task<> StartupUpdate::check(QPointer<SalesApp> window,
                                   std::shared_ptr<const update::UpdateManager> manager) {
    // The manager travels with the coroutine: it must outlive the call even if the window goes.
    QPointer<StartupUpdate> self(this);
    update::StartupCheck found;
    try {
        found = co_await manager->check_at_startup();
    } catch (const std::exception&) {
        // Service failures come as ApiError inside the check; anything else still ends it visibly.
        found.error = update::kFailedMessage;
    }
    if (!window || !self) {
        co_return;
    }
    busy_ = false;
    if (found.error) {
        window->on_error(q(*found.error));
        co_return;
    }
    // "사용 가능" first: the notice or question of an offered release then stays readable.
    if (found.ready) {
        window->set_status_line(QString::fromUtf8(update::kReadyStatus));
    }
    if (found.update) {
        handle_update(*found.update);
    }
}

void StartupUpdate::handle_update(const nlohmann::json& release) {
    const update::UpdatePlan plan = manager_->plan(release);
    switch (plan.action) {
        case update::UpdateAction::ignore:
            return;
        case update::UpdateAction::development_notice:
            window_->set_status_line(q(plan.status_text), q(plan.message_text));
            if (plan.disable_start_buttons) {
                window_->set_start_buttons_enabled(false);
            }
            return;
        case update::UpdateAction::ask_user: {
            QPointer<StartupUpdate> self(this);
            window_->ask(q(plan.dialog_title), q(plan.dialog_text), [self, release](bool yes) {
                if (yes && self) {
                    self->begin_install(release);
                }
            });
            return;
        }
        case update::UpdateAction::install_now:
            begin_install(release);
            return;
    }
}

void StartupUpdate::begin_install(const nlohmann::json& release) {
    if (!window_ || busy_) {
        return;
    }
    busy_ = true;
    window_->set_start_buttons_enabled(false);
    window_->set_status_line(QString::fromUtf8(update::kUpdatingStatus),
                             QString::fromUtf8(update::kUpdatingMessage));
    install_task_ = install(window_, manager_, release);
}

QCoro::Task<> StartupUpdate::install(QPointer<SalesApp> window,
                                     std::shared_ptr<const update::UpdateManager> manager,
                                     nlohmann::json release) {
    QPointer<StartupUpdate> self(this);
    // The helper replaces the program once it has ended, and the window does not close during a
    // run: a run already under way finishes (or is stopped) first.
    while (window && self && window->run_active()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    }
    if (!window || !self) {
        co_return;
    }
    window->set_start_buttons_enabled(false);
    window->set_status_line(QString::fromUtf8(update::kUpdatingStatus),
                            QString::fromUtf8(update::kUpdatingMessage));
    update::InstallOutcome outcome;
    try {
        outcome = co_await manager->install(std::move(release));
    } catch (const std::exception&) {
        // A failure the update steps do not word themselves (a full disk, say) must not leave the
        // window "업데이트 중" with its start buttons off for good.
        outcome.helper_started = false;
        outcome.error_message = update::kDownloadFailedMessage;
    }
    if (!window || !self) {
        co_return;
    }
    busy_ = false;
    if (!outcome.helper_started) {
        window->on_error(q(outcome.error_message));
        co_return;
    }
    emit helper_started();
    // The helper waits for this process to end before it replaces the program.
    window->close();
}

StartupUpdate* start_update_check(SalesApp& window, std::shared_ptr<const update::UpdateManager> manager) {
    auto* check = new StartupUpdate(window, std::move(manager));
    check->start();
    return check;
}

void startup_update_hook(SalesApp& window) {
    const QString install_dir = QCoreApplication::applicationDirPath();
    const bool development = update::is_development_build(utf8_to_path(install_dir.toStdString()));
    // A build folder is never replaced, so it asks nobody: unless a service is named for it
    // explicitly (PELK_SERVER_URL), it only says that it is ready.
    if (development && qEnvironmentVariableIsEmpty("PELK_SERVER_URL")) {
        window.set_status_line(QString::fromUtf8(kDevelopmentStatus));
        return;
    }
    const std::optional<std::string> url =
        update::configured_server_url(install_dir, QStringLiteral(":/tallyo"), !development);
    if (!url) {
        window.set_status_line(QString::fromUtf8(kNoServerStatus), QString::fromUtf8(kNoServerMessage));
        return;
    }
    auto manager = std::make_shared<const update::UpdateManager>(
        update::SalesApiClient(*url), utf8_to_path(install_dir.toStdString()),
        utf8_to_path(QCoreApplication::applicationFilePath().toStdString()));
    start_update_check(window, std::move(manager));
}

}  // namespace tallyo::client::ui

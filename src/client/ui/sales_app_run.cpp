// The window's run: starting one from the selected rows, the worker's output while it runs, its
// end, and the stop request.
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <set>

#include "client/client_text.h"
#include "client/run_control.h"
#include "client/run_preparation.h"
#include "client/ui/sales_app.h"
#include "client/ui/worker_run.h"

namespace tallyo::client::ui {
namespace {

// Text from the client library is UTF-8 in std::string; fromStdString decodes it as UTF-8, so
// Korean text arrives intact in the widgets.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Wall-clock seconds with millisecond resolution: 1500 ms gives 1.5. tick_elapsed compares this
// value with the run's started_at, so both must stay in seconds since the epoch.
double now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

// The guard comes before speed_ is stored: a press during a run must not change speed_, because
// the started handler in on_launch still reads it for the mode text.
void SalesApp::start_with_speed(const QString& speed) {
    if (worker_ != nullptr || preparation_ != nullptr) {
        return;
    }
    speed_ = speed.toStdString();
    start_search();
}

// Runs on the window's thread and does the checks that need widgets, then leaves the slower
// preparation to a thread. Each early return happens before the start buttons are turned off, so a
// refused start leaves them as they were. A run counts as under way from the moment preparation_
// is set, not only once worker_ exists.
void SalesApp::start_search() {
    if (worker_ != nullptr || preparation_ != nullptr) {
        return;
    }
    // The selection is taken as source row numbers before load_input refills items_; table
    // positions could mean other products after the reload.
    const std::vector<int> selected = selected_source_rows();
    if (selected.empty()) {
        show_box(QMessageBox::Warning, QStringLiteral("검색 대상"),
                 QStringLiteral("조회할 상품 행을 선택해 주세요."));
        return;
    }
    load_input(input_path_, true);
    if (items_.empty()) {
        show_box(QMessageBox::Warning, QStringLiteral("검색 목록"),
                 QStringLiteral("검색 가능한 상품이 없습니다."));
        return;
    }
    // Keeps only the selected rows that are still in the reloaded list, in the order of items_. If
    // rows 5, 9 and 12 were selected and the file now holds only 5 and 12, kept is 5, 12 and the
    // run goes on without row 9. Only an empty kept stops the start.
    const std::set<int> wanted(selected.begin(), selected.end());
    std::vector<int> kept;
    for (const InputItem& item : items_) {
        if (wanted.contains(item.source_row)) {
            kept.push_back(item.source_row);
        }
    }
    if (kept.empty()) {
        show_box(
            QMessageBox::Warning, QStringLiteral("검색 대상"),
            QStringLiteral("선택한 상품 행을 현재 엑셀에서 찾을 수 없습니다. 목록을 새로고침해 주세요."));
        return;
    }
    // The reload may have changed what the table shows as selected, so the selection is set again
    // to exactly the rows that will run.
    select_source_rows(kept);
    const std::optional<int> max_rank = parse_max_rank(max_rank_->text().toStdString());
    if (!max_rank) {
        show_box(QMessageBox::Warning, QStringLiteral("최대 순위"),
                 QStringLiteral("검색 최대 순위는 1~400 사이 숫자로 입력하세요."));
        return;
    }
    try {
        nlohmann::ordered_json change;
        change["speed_profile"] = speed_;
        change["max_rank"] = *max_rank;
        options_.storage.update_settings(change);
    } catch (const std::exception&) {
        // Remembering the choice is a convenience; the run does not depend on it.
    }
    // From here on each way out has to turn the buttons back on: on_error does so when there is no
    // worker, and on_finished does so after a run.
    set_start_buttons_enabled(false);

    // A copy of the items of this run. on_finished matches the results against it, so loading
    // items_ again in the meantime does not change which rows the run is judged by.
    run_items_.clear();
    const std::set<int> kept_rows(kept.begin(), kept.end());
    for (const InputItem& item : items_) {
        if (kept_rows.contains(item.source_row)) {
            run_items_.push_back(item);
        }
    }

    // The request and the storage are copied into the thread's function, so preparation reads no
    // member of the window from another thread.
    RunRequest request{input_path_, speed_, *max_rank, kept};
    const ClientStorage storage = options_.storage;
    QPointer<SalesApp> window(this);
    // prepare_run works off the window's thread, and its outcome returns through invokeMethod with
    // the window as context, which queues the call onto the window's thread. Widgets may only be
    // touched there. The QPointer is tested again inside the queued call.
    preparation_ = QThread::create([window, storage, request] {
        try {
            nlohmann::ordered_json run_state = prepare_run(storage, request);
            QMetaObject::invokeMethod(window, [window, run_state] {
                if (window) {
                    window->on_launch(run_state);
                }
            });
        } catch (const std::exception&) {
            // Whatever failed, the user is told to check the input file.
            QMetaObject::invokeMethod(window, [window] {
                if (window) {
                    window->on_error(q(std::string(PREPARATION_ERROR_MESSAGE)));
                }
            });
        }
    });
    preparation_->setParent(this);  // a window closed while preparing still frees it
    // The thread posts on_launch or on_error before it finishes, so that call is handled first and
    // preparation_ is cleared afterwards. After a successful launch worker_ is already set by
    // then, which leaves no gap in which a second start could pass the guard.
    connect(preparation_, &QThread::finished, this, [this] {
        preparation_->deleteLater();
        preparation_ = nullptr;
    });
    preparation_->start();
}

// Also serves errors that arrive during a run, such as a failed stop request or a failed release
// check. The start buttons stay off while worker_ is set, since the run is still going.
void SalesApp::on_error(const QString& message) {
    status_->setText(QStringLiteral("확인 필요"));
    message_->setText(message);
    if (worker_ == nullptr) {
        set_start_buttons_enabled(true);
    }
    show_box(QMessageBox::Critical, QStringLiteral("탈리오"), message);
}

// Second half of a start, on the window's thread once prepare_run has delivered the run's state.
// It resets what the previous run left (held rows, finish times), builds the worker's arguments
// and environment, and connects the signals before starting, so that no early signal is lost.
void SalesApp::on_launch(nlohmann::ordered_json run_state) {
    run_state_ = std::move(run_state);
    held_ = HeldRows{};
    finished_at_.clear();
    const int count = run_state_.value("requested_count", 0);
    message_->setText(QStringLiteral("%1건 검색을 시작합니다.").arg(count));
    QStringList arguments;
    try {
        // Must come before worker_arguments: it sets up what the launch needs, and the arguments
        // are built from the same run_state_ afterwards.
        prepare_worker_launch(run_state_);
        for (const std::string& argument : worker_arguments(run_state_)) {
            arguments << q(argument);
        }
    } catch (const std::exception&) {
        // A run folder that cannot be set up is a launch failure like any other.
        set_start_buttons_enabled(true);
        on_error(QStringLiteral("검색 프로그램을 시작하지 못했습니다."));
        return;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RANK_GUI_MODE"), QStringLiteral("1"));
    // The worker writes UTF-8 itself; a UTF-8 locale keeps anything it starts doing the same.
    if (!environment.contains(QStringLiteral("LC_ALL")) && !environment.contains(QStringLiteral("LANG"))) {
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    }
    const std::filesystem::path program = worker_program(options_.own_executable);
    // The last argument is the worker's working folder, the installation folder, so relative paths
    // in the worker do not depend on where this program was started.
    worker_ = std::make_unique<WorkerRun>(q(path_to_utf8(program)), arguments, environment,
                                          q(path_to_utf8(options_.installation_dir)));
    connect(worker_.get(), &WorkerRun::start_failed, this, [this](const QString&) {
        // Releasing the pointer also makes worker_ null, which is what lets the next start pass
        // the guard in start_search.
        worker_.release()->deleteLater();  // not inside its own signal
        set_start_buttons_enabled(true);
        on_error(QStringLiteral("검색 프로그램을 시작하지 못했습니다."));
    });
    // The status becomes "running" and is saved only once the process really exists; a launch that
    // fails leaves no such record.
    connect(worker_.get(), &WorkerRun::started, this, [this, count] {
        run_state_["status"] = "running";
        try {
            options_.storage.save_active_run(run_state_);
        } catch (const std::exception&) {
            // The record is for the user's support; the run goes on without it.
        }
        status_->setText(QStringLiteral("검색 중"));
        mode_->setText(q(client::mode_text(run_state_.value("max_rank", 400), speed_)));
        const ProgressView view = progress_view(0, count);
        progress_->setValue(0);
        progress_text_->setText(q(view.count_text));
        percent_->setText(QStringLiteral("0%"));
        stop_->setEnabled(true);
        tick_elapsed();
    });
    connect(worker_.get(), &WorkerRun::line_read, this, &SalesApp::on_worker_line);
    connect(worker_.get(), &WorkerRun::finished, this, &SalesApp::on_finished);
    worker_->start();
}

// Interprets one line of worker output. Progress is handled before the security state because
// on_progress writes message_ too: on a line that carries both, the security text must be the one
// that stays.
void SalesApp::on_worker_line(const QString& line) {
    const int count = run_state_.value("requested_count", 0);
    const WorkerLineEvent event = parse_worker_line(line.toStdString(), count);
    note_held_rows(held_, event);
    if (event.completed) {
        on_progress(*event.completed, count);
    }
    if (event.security_required) {
        status_->setText(QStringLiteral("보안 확인 대기"));
        message_->setText(
            QStringLiteral("브라우저에서 보안 확인을 완료해 주세요. 완료되면 자동으로 이어집니다."));
    } else if (event.security_cleared) {
        status_->setText(QStringLiteral("검색 중"));
        message_->setText(QStringLiteral("보안 확인이 완료되어 검색을 계속합니다."));
    }
}

void SalesApp::on_progress(int completed, int total) {
    // Each newly saved row is timed now; the pace of the estimate comes from these times.
    const double now = now_seconds();
    // Brings the list up to the reported total. If it holds 2 times and the worker reports 5,
    // three entries get the same time; a repeated or lower total adds nothing.
    while (static_cast<int>(finished_at_.size()) < completed) {
        finished_at_.push_back(now);
    }
    tick_elapsed();
    const ProgressView view = progress_view(completed, total);
    progress_text_->setText(q(view.count_text));
    progress_->setValue(static_cast<int>(view.percent));
    percent_->setText(q(view.percent_text));
    metrics_[2]->setText(QString::number(completed));
    message_->setText(q(view.message));
}

// Handles every end of a process that did start: normal, stopped, failed or crashed (exit code
// -1). The result workbook is read in each case, so rows saved before a stop or an error still
// reach the table, the records and the history.
void SalesApp::on_finished(int exit_code) {
    // The worker's thread has ended its output; the run object goes once this slot returns.
    worker_.release()->deleteLater();
    stop_->setEnabled(false);
    set_start_buttons_enabled(true);

    const std::filesystem::path result_path = utf8_to_path(run_state_.value("result_path", std::string()));
    ResultSummary summary;
    try {
        summary = summarize_result(result_path);
    } catch (const std::exception&) {
        // An unreadable result workbook shows as no results; the finish status says the rest.
    }
    // A normal exit means the run reached its end: its rows without a result were held.
    held_.run_ended = held_.run_ended || exit_code == 0;
    const int held_count = named_held_rows(summary, run_items_, held_);
    add_held_rows(summary, run_items_, held_);
    // Taken after add_held_rows, so the table, the record and the history all show the summary as
    // that call leaves it.
    latest_results_ = summary.rows;
    latest_run_id_ = run_state_.value("request_id", std::string());
    try {
        records_.record_run(latest_run_id_, latest_results_);
    } catch (const std::exception&) {
        // Only the "변동" column of later runs misses this run.
    }
    record_history(latest_run_id_, latest_results_);
    render_items();
    metrics_[2]->setText(QString::number(summary.completed_count));

    const int count = run_state_.value("requested_count", 0);
    const std::string status = finish_status(exit_code, summary.completed_count, count, held_count);
    if (status == "completed") {
        run_state_["status"] = "completed";
        try {
            // The finished state is saved before the record is cleared, so a record that cannot be
            // cleared says "completed" and not "running".
            options_.storage.save_active_run(run_state_);
            options_.storage.clear_active_run();
        } catch (const std::exception&) {
            // A record left behind only says a run happened.
        }
        status_->setText(QStringLiteral("완료"));
        progress_->setValue(100);
        // The bar is full although the count may be lower: with 10 requested, 8 completed and 2
        // held, a completed run shows "8 / 10" at 100%, and the message names the 2 to retry.
        progress_text_->setText(QStringLiteral("%1 / %2").arg(summary.completed_count).arg(count));
        percent_->setText(QStringLiteral("100%"));
        const QString result_name = q(path_to_utf8(result_path.filename()));
        // Rows the worker held after a second restriction are a planned ending, not a failure.
        message_->setText(held_count > 0
                              ? QStringLiteral("검색을 완료했습니다. 다음 실행 재시도 %1건 / 결과 파일: %2")
                                    .arg(held_count)
                                    .arg(result_name)
                              : QStringLiteral("검색을 완료했습니다. 결과 파일: %1").arg(result_name));
    } else if (status == "stopped") {
        status_->setText(QStringLiteral("중지됨"));
        message_->setText(QStringLiteral("검색을 중지했습니다. 완료된 결과는 저장되어 있습니다."));
    } else {
        status_->setText(QStringLiteral("오류 종료"));
        message_->setText(QStringLiteral("검색 중 오류가 발생했습니다."));
    }
    mode_->setText(QStringLiteral("작업모드: 대기"));
    elapsed_->setText(QStringLiteral("경과시간 00:00:00"));
    time_left_->setText(q(client::time_left_text(0.0)));
}

// Asks first, then requests the stop through the run's stop file. The process is not killed here:
// the worker ends by itself and on_finished sets the final texts.
void SalesApp::stop_search() {
    if (worker_ == nullptr || run_state_.is_null()) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("검색 중지"),
                                QStringLiteral("현재 검색을 중지하시겠습니까?\n완료된 결과는 저장됩니다."),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    last_message_ = box;
    connect(box, &QMessageBox::finished, this, [this](int answer) {
        // open() does not block, so the run can end while the question is on screen. worker_ is
        // checked again at the answer, and a late "Yes" does nothing.
        if (answer != QMessageBox::Yes || worker_ == nullptr) {
            return;
        }
        try {
            request_stop(utf8_to_path(run_state_.value("stop_file", std::string())));
        } catch (const std::exception& error) {
            on_error(QString::fromUtf8(error.what()));
            return;
        }
        // One request is enough, so the button goes off until the started handler of a later run
        // enables it.
        stop_->setEnabled(false);
        status_->setText(QStringLiteral("중지 중"));
    });
    box->open();
}

// Refreshes both time labels and shows zeros when no worker exists. Without a started_at in the
// state, now stands in for it and the elapsed time is zero.
void SalesApp::tick_elapsed() {
    if (worker_ == nullptr) {
        elapsed_->setText(QStringLiteral("경과시간 00:00:00"));
        time_left_->setText(q(client::time_left_text(0.0)));
        return;
    }
    const double now = now_seconds();
    const double started_at = run_state_.value("started_at", now);
    elapsed_->setText(q(client::elapsed_text(started_at, now)));
    time_left_->setText(q(client::time_left_text(
        estimate_time_left(started_at, finished_at_, run_state_.value("requested_count", 0), now))));
}

}  // namespace tallyo::client::ui

#include "client/ui/sales_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "client/bulk_input.h"
#include "client/client_text.h"
#include "client/run_control.h"
#include "client/run_preparation.h"
#include "client/ui/bulk_input_dialog.h"
#include "client/ui/result_model.h"
#include "client/ui/ui_style.h"
#include "client/ui/worker_run.h"

namespace tallyo::client::ui {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::filesystem::path to_path(const QString& text) {
    return utf8_to_path(text.toStdString());
}

double now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

SalesApp::SalesApp(SalesAppOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      records_(options_.storage.root() / "rank_records.json") {
    setWindowTitle(QStringLiteral("탈리오 v%1").arg(QString::fromLatin1(APP_VERSION)));
    resize(1540, 940);
    setMinimumSize(1000, 680);
    setStyleSheet(window_style_sheet());

    const nlohmann::ordered_json settings = options_.storage.settings();
    if (settings.contains("input_path") && settings["input_path"].is_string() &&
        !settings["input_path"].get<std::string>().empty()) {
        input_path_ = utf8_to_path(settings["input_path"].get<std::string>());
    } else {
        input_path_ = options_.installation_dir / "input.xlsx";
    }
    if (settings.contains("speed_profile") && settings["speed_profile"].is_string()) {
        speed_ = settings["speed_profile"].get<std::string>();
    }
    QString max_rank = QStringLiteral("400");
    if (settings.contains("max_rank") && settings["max_rank"].is_number_integer()) {
        max_rank = QString::number(settings["max_rank"].get<long long>());
    }

    build_layout();
    max_rank_->setText(max_rank);

    elapsed_timer_ = new QTimer(this);
    elapsed_timer_->setInterval(1000);
    connect(elapsed_timer_, &QTimer::timeout, this, &SalesApp::tick_elapsed);
    elapsed_timer_->start();

    load_input(input_path_, true);
    setup_history();
}

SalesApp::~SalesApp() {
    if (preparation_ != nullptr) {
        preparation_->wait();
    }
}

QString SalesApp::status_text() const {
    return status_->text();
}
QString SalesApp::message_text() const {
    return message_->text();
}
QString SalesApp::progress_text() const {
    return progress_text_->text();
}
QString SalesApp::percent_text() const {
    return percent_->text();
}
QString SalesApp::mode_text() const {
    return mode_->text();
}
QString SalesApp::elapsed_text() const {
    return elapsed_->text();
}
int SalesApp::progress_value() const {
    return progress_->value();
}
QString SalesApp::metric(int index) const {
    return metrics_[index]->text();
}

void SalesApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!started_up_) {
        started_up_ = true;
        if (startup_hook_) {
            startup_hook_(*this);
        }
    }
}

void SalesApp::show_box(int icon, const QString& title, const QString& text) {
    // Opened, not exec()'d: the window's loop keeps running (no nested event loop).
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    last_message_ = box;
    box->open();
}

std::vector<int> SalesApp::selected_source_rows() const {
    std::vector<int> lines;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        lines.push_back(index.row());
    }
    std::sort(lines.begin(), lines.end());
    std::vector<int> rows;
    for (const int line : lines) {
        rows.push_back(model_->rows()[static_cast<size_t>(line)].source_row);
    }
    return rows;
}

void SalesApp::select_source_rows(const std::vector<int>& rows) {
    QItemSelection selection;
    for (const int row : rows) {
        const int line = model_->line_of(row);
        if (line >= 0) {
            selection.select(model_->index(line, 0), model_->index(line, model_->columnCount() - 1));
        }
    }
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    update_selected_metric();
}

void SalesApp::update_selected_metric() {
    metrics_[1]->setText(QString::number(table_->selectionModel()->selectedRows().size()));
}

void SalesApp::render_items() {
    contents_ = table_contents(items_, latest_results_, failed_only_->isChecked());
    fill_changes();
    model_->set_rows(contents_.rows);
    metrics_[0]->setText(QString::number(contents_.total_count));
    metrics_[2]->setText(QString::number(contents_.completed_count));
    metrics_[3]->setText(QString::number(contents_.failed_count));
    update_selected_metric();
}

void SalesApp::set_status_line(const QString& status, const QString& message) {
    status_->setText(status);
    if (!message.isEmpty()) {
        message_->setText(message);
    }
}

void SalesApp::ask(const QString& title, const QString& text, std::function<void(bool)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    last_message_ = box;
    connect(box, &QMessageBox::finished, this,
            [answered = std::move(answered)](int answer) { answered(answer == QMessageBox::Yes); });
    box->open();
}

void SalesApp::set_start_buttons_enabled(bool enabled) {
    fast_->setEnabled(enabled);
    normal_->setEnabled(enabled);
    slow_->setEnabled(enabled);
}

bool SalesApp::load_input(const std::filesystem::path& path, bool quiet) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        if (!quiet) {
            show_box(QMessageBox::Warning, QStringLiteral("검색 목록"),
                     QStringLiteral("엑셀 파일을 찾을 수 없습니다."));
        }
        return false;
    }
    try {
        InputWorkbook workbook = load_input_items(path);
        items_ = std::move(workbook.items);
    } catch (const std::exception& error) {
        // Any failure of reading the workbook is shown to the user; the loaded items stay.
        if (!quiet) {
            show_box(QMessageBox::Critical, QStringLiteral("검색 목록"),
                     QStringLiteral("엑셀 파일을 읽지 못했습니다.\n%1").arg(QString::fromUtf8(error.what())));
        }
        return false;
    }
    input_path_ = path;
    input_entry_->setText(q(path_to_utf8(path)));
    try {
        nlohmann::ordered_json change;
        change["input_path"] = path_to_utf8(path);
        options_.storage.update_settings(change);
    } catch (const std::exception&) {
        // The list is loaded; only remembering it for the next start failed.
    }
    render_items();
    message_->setText(QStringLiteral("검색 가능한 상품 %1건을 불러왔습니다.").arg(items_.size()));
    return true;
}

void SalesApp::choose_input() {
    auto* dialog =
        new QFileDialog(this, QStringLiteral("검색 목록 선택"), q(path_to_utf8(input_path_.parent_path())),
                        QStringLiteral("Excel (*.xlsx)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) {
            load_input(to_path(file), false);
        }
    });
    dialog->open();
}

void SalesApp::reload_input() {
    load_input(input_path_, false);
}

void SalesApp::select_all() {
    table_->selectAll();
    update_selected_metric();
}

void SalesApp::select_none() {
    table_->clearSelection();
    update_selected_metric();
}

void SalesApp::select_failed() {
    select_source_rows(failed_source_rows(contents_));
}

void SalesApp::start_with_speed(const QString& speed) {
    if (worker_ != nullptr || preparation_ != nullptr) {
        return;
    }
    speed_ = speed.toStdString();
    start_search();
}

void SalesApp::start_search() {
    if (worker_ != nullptr || preparation_ != nullptr) {
        return;
    }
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
    set_start_buttons_enabled(false);

    RunRequest request{input_path_, speed_, *max_rank, kept};
    const ClientStorage storage = options_.storage;
    QPointer<SalesApp> window(this);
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
    connect(preparation_, &QThread::finished, this, [this] {
        preparation_->deleteLater();
        preparation_ = nullptr;
    });
    preparation_->start();
}

void SalesApp::on_error(const QString& message) {
    status_->setText(QStringLiteral("확인 필요"));
    message_->setText(message);
    if (worker_ == nullptr) {
        set_start_buttons_enabled(true);
    }
    show_box(QMessageBox::Critical, QStringLiteral("탈리오"), message);
}

void SalesApp::on_launch(nlohmann::ordered_json run_state) {
    run_state_ = std::move(run_state);
    const int count = run_state_.value("requested_count", 0);
    message_->setText(QStringLiteral("%1건 검색을 시작합니다.").arg(count));
    QStringList arguments;
    try {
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
    worker_ = std::make_unique<WorkerRun>(q(path_to_utf8(program)), arguments, environment,
                                          q(path_to_utf8(options_.installation_dir)));
    connect(worker_.get(), &WorkerRun::start_failed, this, [this](const QString&) {
        worker_.release()->deleteLater();  // not inside its own signal
        set_start_buttons_enabled(true);
        on_error(QStringLiteral("검색 프로그램을 시작하지 못했습니다."));
    });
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
    });
    connect(worker_.get(), &WorkerRun::line_read, this, &SalesApp::on_worker_line);
    connect(worker_.get(), &WorkerRun::finished, this, &SalesApp::on_finished);
    worker_->start();
}

void SalesApp::on_worker_line(const QString& line) {
    const int count = run_state_.value("requested_count", 0);
    const WorkerLineEvent event = parse_worker_line(line.toStdString(), count);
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
    const ProgressView view = progress_view(completed, total);
    progress_text_->setText(q(view.count_text));
    progress_->setValue(static_cast<int>(view.percent));
    percent_->setText(q(view.percent_text));
    metrics_[2]->setText(QString::number(completed));
    message_->setText(q(view.message));
}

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
    const std::string status = finish_status(exit_code, summary.completed_count, count);
    if (status == "completed") {
        run_state_["status"] = "completed";
        try {
            options_.storage.save_active_run(run_state_);
            options_.storage.clear_active_run();
        } catch (const std::exception&) {
            // A record left behind only says a run happened.
        }
        status_->setText(QStringLiteral("완료"));
        progress_->setValue(100);
        progress_text_->setText(QStringLiteral("%1 / %2").arg(summary.completed_count).arg(count));
        percent_->setText(QStringLiteral("100%"));
        message_->setText(QStringLiteral("검색을 완료했습니다. 결과 파일: %1")
                              .arg(q(path_to_utf8(result_path.filename()))));
    } else if (status == "stopped") {
        status_->setText(QStringLiteral("중지됨"));
        message_->setText(QStringLiteral("검색을 중지했습니다. 완료된 결과는 저장되어 있습니다."));
    } else {
        status_->setText(QStringLiteral("오류 종료"));
        message_->setText(QStringLiteral("검색 중 오류가 발생했습니다."));
    }
    mode_->setText(QStringLiteral("작업모드: 대기"));
    elapsed_->setText(QStringLiteral("경과시간 00:00:00"));
}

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
        if (answer != QMessageBox::Yes || worker_ == nullptr) {
            return;
        }
        try {
            request_stop(utf8_to_path(run_state_.value("stop_file", std::string())));
        } catch (const std::exception& error) {
            on_error(QString::fromUtf8(error.what()));
            return;
        }
        stop_->setEnabled(false);
        status_->setText(QStringLiteral("중지 중"));
    });
    box->open();
}

void SalesApp::open_results_folder() {
    try {
        const std::filesystem::path folder = options_.storage.documents_dir() / "results";
        std::filesystem::create_directories(folder);
        QDesktopServices::openUrl(QUrl::fromLocalFile(q(path_to_utf8(folder))));
    } catch (const std::exception& error) {
        on_error(QString::fromUtf8(error.what()));
    }
}

void SalesApp::open_bulk_input() {
    if (worker_ != nullptr) {
        show_box(QMessageBox::Warning, QStringLiteral("작업 중"),
                 QStringLiteral("작업을 먼저 중지해 주세요."));
        return;
    }
    auto* dialog = new BulkInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStyleSheet(window_style_sheet());
    bulk_dialog_ = dialog;
    connect(dialog, &BulkInputDialog::apply_requested, this, &SalesApp::apply_bulk_input);
    dialog->open();
}

void SalesApp::apply_bulk_input(const std::vector<BulkEntry>& entries, bool replace) {
    const std::vector<BulkEntry> all = bulk_input_entries(items_, entries, replace);
    std::filesystem::path destination;
    try {
        destination = options_.storage.documents_dir() / "input" / utf8_to_path("탈리오_일괄입력.xlsx");
        write_bulk_input(destination, all);
    } catch (const std::exception&) {
        // The dialog stays open with the pasted text; the message says what the user can act on.
        if (bulk_dialog_) {
            bulk_dialog_->show_error(QStringLiteral("입력 저장"),
                                     QStringLiteral("일괄 입력 파일을 저장하지 못했습니다."));
        }
        return;
    }
    load_input(destination, false);
    status_->setText(QStringLiteral("입력 완료"));
    message_->setText(q(bulk_input_done_message(entries.size(), replace)));
    if (bulk_dialog_) {
        bulk_dialog_->accept();
    }
}

void SalesApp::tick_elapsed() {
    if (worker_ == nullptr) {
        elapsed_->setText(QStringLiteral("경과시간 00:00:00"));
        return;
    }
    elapsed_->setText(q(client::elapsed_text(run_state_.value("started_at", now_seconds()), now_seconds())));
}

void SalesApp::closeEvent(QCloseEvent* event) {
    if (worker_ != nullptr) {
        show_box(QMessageBox::Warning, QStringLiteral("검색 진행 중"),
                 QStringLiteral("먼저 검색을 중지해 주세요."));
        event->ignore();
        return;
    }
    event->accept();
}

int run_gui(int argc, char** argv, std::function<void(SalesApp&)> on_started) {
    QApplication app(argc, argv);
    apply_application_font();
    SalesAppOptions options{ClientStorage(), to_path(QCoreApplication::applicationDirPath()),
                            to_path(QCoreApplication::applicationFilePath())};
    SalesApp window(std::move(options));
    window.set_startup_hook(std::move(on_started));
    window.showMaximized();
    return app.exec() == 0 ? 0 : 1;
}

}  // namespace tallyo::client::ui

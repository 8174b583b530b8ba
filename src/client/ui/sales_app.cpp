/*
 * Builds and places the client's main window, loads the input workbook into the table and guards
 * the window while a worker runs. A list reaches the screen along one path: load_input fills
 * items_, render_items joins them with latest_results_ into contents_, and the model and metric
 * cards are filled from that. The widgets come from build_layout, so nothing may touch them before
 * the constructor has called it. Message boxes and dialogs open without blocking; their answers
 * arrive later through signals. Geometry travels from closeEvent through the settings to the next
 * start's show_fitted.
 */
#include "client/ui/sales_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "client/bulk_input.h"
#include "client/client_text.h"
#include "client/ui/bulk_input_dialog.h"
#include "client/ui/result_model.h"
#include "client/ui/ui_style.h"
#include "client/ui/worker_run.h"

namespace tallyo::client::ui {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Goes through UTF-8 because a path built from a plain narrow string is read in the active code
// page on Windows, which would garble Korean names.
std::filesystem::path to_path(const QString& text) {
    return utf8_to_path(text.toStdString());
}

constexpr QSize DESIGN_SIZE(1540, 940);
constexpr QSize DESIGN_MINIMUM(1000, 680);

// The window's geometry as closed last time, from the settings: `window_geometry`.
std::optional<QRect> saved_geometry(const nlohmann::ordered_json& settings, bool* maximized) {
    const auto found = settings.find("window_geometry");
    if (found == settings.end() || !found->is_object()) {
        return std::nullopt;
    }
    const nlohmann::ordered_json& stored = *found;
    // One missing or non-integer value discards the whole rectangle; show_fitted then opens the
    // window as on a first start.
    for (const char* key : {"x", "y", "width", "height"}) {
        if (!stored.contains(key) || !stored[key].is_number_integer()) {
            return std::nullopt;
        }
    }
    // Clamped while still a long long, so a huge number cannot wrap when narrowed: 5000000000
    // becomes 100000. The bound also keeps x + width far from int overflow.
    const auto value = [&](const char* key) {
        return static_cast<int>(std::clamp<long long>(stored[key].get<long long>(), -100000, 100000));
    };
    const QRect rect(value("x"), value("y"), value("width"), value("height"));
    if (rect.width() <= 0 || rect.height() <= 0) {
        return std::nullopt;
    }
    // The flag is written only once the rectangle has been accepted. On every earlier return the
    // caller's value stays, so the caller must initialise it.
    const auto flag = stored.find("maximized");
    *maximized = flag != stored.end() && flag->is_boolean() && flag->get<bool>();
    return rect;
}

}  // namespace

QRect fitted_window_geometry(const QRect& available, const std::optional<QRect>& saved) {
    // Without a known screen there is nothing to fit into, so the saved rectangle is used
    // unchanged.
    if (available.isEmpty()) {
        return saved.value_or(QRect(QPoint(0, 0), DESIGN_SIZE));
    }
    if (saved && saved->intersects(available)) {
        // The size is cut first: only then is each clamp's upper bound no lower than its lower
        // bound, as std::clamp requires. QRect::right() is left + width - 1, hence the + 1. On a
        // 1920-wide area starting at 0, a 1540-wide window saved at x = 600 moves to 1919 + 1 -
        // 1540 = 380.
        const QSize size = saved->size().boundedTo(available.size());
        // Moved only as far as it takes to lie inside the area.
        const int x = std::clamp(saved->x(), available.left(), available.right() + 1 - size.width());
        const int y = std::clamp(saved->y(), available.top(), available.bottom() + 1 - size.height());
        return {QPoint(x, y), size};
    }
    // Also reached when the saved rectangle lies wholly outside the area, as after a monitor was
    // unplugged. On a 1366 x 728 area the design size shrinks to exactly that and fills it.
    QRect placed(QPoint(0, 0), DESIGN_SIZE.boundedTo(available.size()));
    placed.moveCenter(available.center());
    return placed;
}

// Settings are read first, the widgets built next and only then filled. records_ can take its path
// from options_ because options_ is declared before it in the class and is therefore initialised
// first.
SalesApp::SalesApp(SalesAppOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      records_(options_.storage.root() / "rank_records.json") {
    setWindowTitle(QStringLiteral("탈리오 v%1").arg(QString::fromLatin1(APP_VERSION)));
    // Never larger than the screen: the design size and minimum shrink to a small screen's area.
    const QRect available = screen() ? screen()->availableGeometry() : QRect();
    const QRect fitted = fitted_window_geometry(available, std::nullopt);
    setMinimumSize(available.isEmpty() ? DESIGN_MINIMUM : DESIGN_MINIMUM.boundedTo(available.size()));
    resize(fitted.size());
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
    // Kept as text until build_layout has made the line edit it goes into.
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

    // Quiet, so that a missing workbook brings up no box before the window itself is shown; the
    // item list is then just empty.
    load_input(input_path_, true);
    setup_history();
}

// Blocks until the preparation thread has ended, since Qt aborts the program when a QThread is
// destroyed while still running.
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
QString SalesApp::time_left_text() const {
    return time_left_->text();
}
int SalesApp::progress_value() const {
    return progress_->value();
}
// The index must be 0 to 3; it goes straight into the four-element array.
QString SalesApp::metric(int index) const {
    return metrics_[index]->text();
}

// Qt sends a show event each time the window is shown again, so the flag limits the hook to the
// first. It is set before the call, so a show caused by the hook itself cannot run it twice.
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
    // The box frees itself when closed, and last_message_, a QPointer, then turns null by itself.
    // Opening a second box moves the pointer on while the first stays open.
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

// Replaces the selection with these rows, or clears it when none is shown. Rows the table does not
// show give a negative line and are skipped. Each range spans all columns because selectedRows()
// counts only fully selected rows, and the ranges are applied in one call so the selection changes
// once.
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

// Rebuilds the whole table from items_, latest_results_ and the failed-only box, so it has to be
// called after any of them changes. fill_changes runs before the model is given the rows.
void SalesApp::render_items() {
    contents_ = table_contents(items_, latest_results_, failed_only_->isChecked());
    fill_changes();
    model_->set_rows(contents_.rows);
    metrics_[0]->setText(QString::number(contents_.total_count));
    metrics_[2]->setText(QString::number(contents_.completed_count));
    metrics_[3]->setText(QString::number(contents_.failed_count));
    // Qt drops the selection on a model reset without emitting selectionChanged, so the count is
    // taken again here.
    update_selected_metric();
}

void SalesApp::set_status_line(const QString& status, const QString& message) {
    status_->setText(status);
    // An empty message, the default, keeps the line as it was, so a caller can change the status
    // alone.
    if (!message.isEmpty()) {
        message_->setText(message);
    }
}

void SalesApp::ask(const QString& title, const QString& text, std::function<void(bool)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    last_message_ = box;
    // Closing the box with Esc counts as "no", so the callback gets false then too. With the
    // window as context, the connection ends when the window is destroyed.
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
    // The error_code overload does not throw; a path that cannot be examined counts as not found.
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
    // Reached only after the workbook was read, so after a failed choice reload_input still goes
    // to the previous path.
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
    // A cancelled dialog emits no fileSelected, so the current list stays.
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
    // Only selects the failed rows; no run is started here.
    select_source_rows(failed_source_rows(contents_));
}

void SalesApp::open_results_folder() {
    try {
        const std::filesystem::path folder = options_.storage.documents_dir() / "results";
        // Created first, as there may be no folder to open yet; an existing one is left alone.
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
    // The merged list is written to a workbook and read back through load_input, so it becomes the
    // input path and is remembered like a chosen file.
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
    // Set after load_input, which puts its own text into message_. The count is of the pasted
    // entries, not the merged list: 3 entries added to 10 are reported as 3.
    status_->setText(QStringLiteral("입력 완료"));
    message_->setText(q(bulk_input_done_message(entries.size(), replace)));
    if (bulk_dialog_) {
        bulk_dialog_->accept();
    }
}

void SalesApp::show_fitted() {
    bool maximized = false;
    const std::optional<QRect> saved = saved_geometry(options_.storage.settings(), &maximized);
    // No screen holds the centre when its monitor is gone; the window's own screen is tried next,
    // then the primary one.
    QScreen* target = saved ? QGuiApplication::screenAt(saved->center()) : nullptr;
    if (target == nullptr) {
        target = screen() ? screen() : QGuiApplication::primaryScreen();
    }
    const QRect available = target ? target->availableGeometry() : QRect();
    if (!available.isEmpty()) {
        // Set before the geometry, because a minimum larger than this screen would override the
        // fitted size.
        setMinimumSize(DESIGN_MINIMUM.boundedTo(available.size()));
    }
    const QRect placed = fitted_window_geometry(available, saved);
    // Needed even when the window opens maximised: this is the rectangle it returns to when
    // restored.
    setGeometry(placed);
    if (maximized || !saved) {
        showMaximized();
    } else {
        show();
    }
    // The rectangles are the window's inside; the window manager's frame is known only once it is
    // shown, and it must stay on the screen too.
    if (!available.isEmpty() && !isMaximized()) {
        const QRect frame = frameGeometry();
        if (!available.contains(frame)) {
            // Shrinks the area by the frame's thickness on each side and fits again. With a
            // 31-pixel title bar and no other border, a window filling a 1040-high area from y = 0
            // ends at y = 31 with height 1009.
            const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                                   frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
            setGeometry(fitted_window_geometry(available.marginsRemoved(margins), geometry()));
        }
    }
}

void SalesApp::save_window_geometry() {
    // A maximised window stores the rectangle it would be restored to; otherwise the
    // screen-filling size would become its normal size next time.
    const QRect normal = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
    nlohmann::ordered_json stored;
    stored["x"] = normal.x();
    stored["y"] = normal.y();
    stored["width"] = normal.width();
    stored["height"] = normal.height();
    stored["maximized"] = isMaximized();
    nlohmann::ordered_json change;
    change["window_geometry"] = std::move(stored);
    try {
        options_.storage.update_settings(change);
    } catch (const std::exception&) {
        // Only the next start's placement is lost.
    }
}

void SalesApp::closeEvent(QCloseEvent* event) {
    if (worker_ != nullptr) {
        show_box(QMessageBox::Warning, QStringLiteral("검색 진행 중"),
                 QStringLiteral("먼저 검색을 중지해 주세요."));
        // show_box returns at once, so the close is refused here and the user has to close again
        // after stopping.
        event->ignore();
        return;
    }
    save_window_geometry();
    event->accept();
}

// The order matters: paths and widgets need the QApplication, the font must be set before the
// layout measures text with it, and the hook must be in place before show_fitted triggers the
// first show event. Any non-zero loop result becomes 1.
int run_gui(int argc, char** argv, std::function<void(SalesApp&)> on_started) {
    QApplication app(argc, argv);
    apply_application_font();
    SalesAppOptions options{ClientStorage(), to_path(QCoreApplication::applicationDirPath()),
                            to_path(QCoreApplication::applicationFilePath())};
    SalesApp window(std::move(options));
    window.set_startup_hook(std::move(on_started));
    window.show_fitted();
    return app.exec() == 0 ? 0 : 1;
}

}  // namespace tallyo::client::ui

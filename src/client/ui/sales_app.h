// The desktop client's main window: load a list, pick rows, run the worker, watch it, stop it and
// read its results back into the table.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/history_store.h"
#include "client/rank_records.h"
#include "client/result_table.h"
#include "client/storage.h"
#include "client/ui/bulk_input_dialog.h"
#include "client/workbook_tools.h"
#include "update/update_manager.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;

namespace tallyo::client::ui {

class HistoryChartDialog;
class ResultModel;
class WorkerRun;

// The client's version, shown in the title and the sidebar: the one the release check compares.
using update::APP_VERSION;

// Where the window opens on a screen whose usable area is `available`: the geometry it was closed
// with when that is given and still overlaps the area (moved and shrunk to lie inside it), else the
// design size of 1540 x 940 at most, centred.
QRect fitted_window_geometry(const QRect& available, const std::optional<QRect>& saved);

// What the window was given to work with.
struct SalesAppOptions {
    ClientStorage storage;
    std::filesystem::path installation_dir;  // holds the default input.xlsx and the worker's folder
    std::filesystem::path own_executable;    // started again as the worker
};

class SalesApp : public QMainWindow {
    Q_OBJECT

  public:
    explicit SalesApp(SalesAppOptions options, QWidget* parent = nullptr);
    ~SalesApp() override;

    // The buttons and entries of the window, for the start-up seam and for tests.
    QPushButton* fast_button() const { return fast_; }
    QPushButton* normal_button() const { return normal_; }
    QPushButton* slow_button() const { return slow_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* retry_failed_button() const { return retry_failed_; }
    QPushButton* export_history_button() const { return export_history_; }
    QPushButton* history_chart_button() const { return history_chart_button_; }
    // The check history (never null; it may be unavailable) and the chart dialog while open.
    const HistoryStore& history() const { return *history_; }
    HistoryChartDialog* history_chart() const;
    QLineEdit* max_rank_entry() const { return max_rank_; }
    QCheckBox* failed_only_check() const { return failed_only_; }
    QTableView* table() const { return table_; }
    ResultModel* model() const { return model_; }
    QString status_text() const;
    QString message_text() const;
    QString progress_text() const;
    QString percent_text() const;
    QString mode_text() const;
    QString elapsed_text() const;
    QString time_left_text() const;
    int progress_value() const;
    // The metric cards: total, selected, completed, failed.
    QString metric(int index) const;
    // The message box last shown (tests answer it), or nullptr once it is closed.
    QMessageBox* last_message() const { return last_message_; }
    BulkInputDialog* bulk_dialog() const { return bulk_dialog_; }
    bool run_active() const { return worker_ != nullptr; }
    const nlohmann::ordered_json& current_run() const { return run_state_; }
    // Source rows of the selected table lines, in table order.
    std::vector<int> selected_source_rows() const;
    // Selects the table lines of these source rows (those shown).
    void select_source_rows(const std::vector<int>& rows);

    // Shows the window on its screen as fitted_window_geometry places it: maximised on the first
    // start and when it was closed maximised.
    void show_fitted();

    // Called once the window is up; the start-up release check hooks in here. What it reports it
    // hands to the window's thread (a queued call) and shows with the three calls below.
    void set_startup_hook(std::function<void(SalesApp&)> hook) { startup_hook_ = std::move(hook); }
    // The status and message lines ("사용 가능", "업데이트 중", ...).
    void set_status_line(const QString& status, const QString& message = {});
    // The "error" event: status "확인 필요", the message, an error box titled "탈리오", and the start
    // buttons enabled again when no worker runs.
    void on_error(const QString& message);
    // The three start buttons; a mandatory update keeps them disabled.
    void set_start_buttons_enabled(bool enabled);
    // A yes/no question in a box opened over the window (no nested loop); `answered` gets true
    // for "yes". The box is last_message() while it is open.
    void ask(const QString& title, const QString& text, std::function<void(bool)> answered);

  public slots:
    void start_with_speed(const QString& speed);
    void start_search();
    void stop_search();
    void open_results_folder();
    void open_bulk_input();
    void choose_input();
    void reload_input();
    void select_all();
    void select_none();
    void select_failed();
    // Loads a workbook as the input list; quiet loading shows no box. True when it loaded.
    bool load_input(const std::filesystem::path& path, bool quiet);
    // The rank chart of the selected rows' products (the first selected keyword, its MIDs).
    void open_history_chart();
    // The chart of the table line's product, with the other selected MIDs of its keyword.
    void open_history_chart_for_line(int line);
    // "기록 내보내기": the history of the selected rows' products (all when none is selected) to a
    // workbook; `destination` empty asks for it with a file dialog.
    void export_history(const QString& destination = {});

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void build_layout();
    QWidget* build_sidebar();
    QWidget* build_main_area();
    void render_items();
    void update_selected_metric();
    void show_box(int icon, const QString& title, const QString& text);
    void on_launch(nlohmann::ordered_json run_state);
    void on_worker_line(const QString& line);
    void on_progress(int completed, int total);
    void on_finished(int exit_code);
    void apply_bulk_input(const std::vector<BulkEntry>& entries, bool replace);
    void tick_elapsed();
    void save_window_geometry();
    void setup_history();
    void record_history(const std::string& run_id, const std::vector<ResultRow>& rows);
    void fill_changes();
    std::vector<HistoryProduct> selected_products() const;

    SalesAppOptions options_;
    RankRecords records_;
    std::unique_ptr<HistoryStore> history_;
    QPointer<HistoryChartDialog> history_chart_;
    std::filesystem::path input_path_;
    std::string speed_ = "normal";
    std::vector<InputItem> items_;
    std::vector<ResultRow> latest_results_;
    std::vector<InputItem> run_items_;  // the rows of the current run, as they were started
    HeldRows held_;                     // what the current run's output said of held rows
    std::vector<double> finished_at_;   // when each row of the current run was saved
    std::string latest_run_id_;
    TableContents contents_;
    nlohmann::ordered_json run_state_;
    std::unique_ptr<WorkerRun> worker_;
    class QThread* preparation_ = nullptr;
    std::function<void(SalesApp&)> startup_hook_;
    bool started_up_ = false;

    QLabel* status_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* progress_text_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* mode_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* time_left_ = nullptr;
    QLabel* metrics_[4] = {};
    QProgressBar* progress_ = nullptr;
    QLineEdit* max_rank_ = nullptr;
    QLineEdit* input_entry_ = nullptr;
    QPushButton* fast_ = nullptr;
    QPushButton* normal_ = nullptr;
    QPushButton* slow_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* retry_failed_ = nullptr;
    QPushButton* export_history_ = nullptr;
    QPushButton* history_chart_button_ = nullptr;
    QCheckBox* failed_only_ = nullptr;
    QTableView* table_ = nullptr;
    ResultModel* model_ = nullptr;
    QTimer* elapsed_timer_ = nullptr;
    QPointer<QMessageBox> last_message_;
    QPointer<BulkInputDialog> bulk_dialog_;
};

// The window entry: `Tallyo` without worker or update arguments. `on_started` runs once the window
// is shown (the start-up release check goes there). Returns the exit status.
int run_gui(int argc, char** argv, std::function<void(SalesApp&)> on_started = {});

}  // namespace tallyo::client::ui

// The window's side of the check history: storing a finished run, the "변동" column, the rank
// chart and "기록 내보내기".
#include <QDateTime>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

#include <set>
#include <utility>

#include "client/client_text.h"
#include "client/history_export.h"
#include "client/ui/history_chart.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"

namespace tallyo::client::ui {

HistoryChartDialog* SalesApp::history_chart() const {
    return history_chart_;
}

// Importing comes before render_items, so the first drawing from the store can already use the
// imported records. The table must have its model by now, because its selection model is connected
// below.
void SalesApp::setup_history() {
    history_ = std::make_unique<HistoryStore>(history_file(options_.storage.root()));
    if (history_->available()) {
        history_->import_rank_records(records_);
    }
    render_items();  // "변동" from the store from now on
    if (!history_->notice().empty()) {
        message_->setText(QString::fromStdString(history_->notice()));
    }
    connect(table_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { open_history_chart_for_line(index.row()); });
    // An open chart follows the selection.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // An empty selection is ignored here, because open_history_chart would answer it with a
        // message box whenever the user clears the selection.
        if (history_chart_ != nullptr && history_chart_->isVisible() && !selected_products().empty()) {
            open_history_chart();
        }
    });
}

// Runs without an id are skipped before the store is asked to reopen, and a store that stays
// closed ends the call silently; a failed write shows a warning. An existing chart reads again
// only after the run is in the store.
void SalesApp::record_history(const std::string& run_id, const std::vector<ResultRow>& rows) {
    if (run_id.empty() || !history_->retry_open()) {
        return;
    }
    if (!history_->record_run(run_id, run_state_.value("speed_profile", speed_), rows)) {
        show_box(QMessageBox::Warning, QStringLiteral("순위 기록"),
                 QString::fromStdString(history_->notice()));
        return;
    }
    if (history_chart_ != nullptr) {
        history_chart_->refresh();
    }
}

// history_ is null until setup_history has run, so earlier calls fall back to records_, as do
// calls with an unavailable store.
void SalesApp::fill_changes() {
    if (history_ != nullptr && history_->available()) {
        history_->fill_changes(contents_, latest_run_id_);
    } else {
        records_.fill_changes(contents_, latest_run_id_);
    }
}

// Lines sharing keyword and MID count once: two shops listing the same pair give one product. The
// order follows the selected rows, which matters because open_history_chart takes its keyword from
// the first product.
std::vector<HistoryProduct> SalesApp::selected_products() const {
    std::vector<HistoryProduct> products;
    std::set<std::pair<std::string, std::string>> seen;
    for (const int source_row : selected_source_rows()) {
        for (const TableRow& row : contents_.rows) {
            if (row.source_row == source_row && seen.insert({row.keyword, row.mid}).second) {
                products.push_back({row.keyword, row.mid});
            }
        }
    }
    return products;
}

void SalesApp::open_history_chart() {
    const std::vector<HistoryProduct> products = selected_products();
    if (products.empty()) {
        show_box(QMessageBox::Information, QStringLiteral("순위 기록"),
                 QStringLiteral("순위 기록을 볼 상품 행을 선택해 주세요."));
        return;
    }
    // One keyword per chart: its ranks are one scale. The other MIDs of that keyword come along.
    const std::string keyword = products.front().keyword;
    // Selecting (A, 1), (B, 2) and (A, 3) charts MIDs 1 and 3 of A and leaves B out.
    std::vector<std::string> mids;
    for (const HistoryProduct& product : products) {
        if (product.keyword == keyword) {
            mids.push_back(product.mid);
        }
    }
    // The range is read from the old dialog before it goes, so a chart that follows the selection
    // keeps the user's choice.
    int days = chart_day_ranges().front();
    if (history_chart_ != nullptr) {
        days = history_chart_->days();
        history_chart_->close();
        history_chart_->deleteLater();
    }
    auto* dialog = new HistoryChartDialog(history_.get(), keyword, std::move(mids), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_days(days);
    history_chart_ = dialog;
    dialog->show();
}

// A line already in the selection leaves it untouched, so the other selected MIDs can share the
// chart. Another line is selected first, because open_history_chart works from the selection
// alone.
void SalesApp::open_history_chart_for_line(int line) {
    if (line < 0 || line >= static_cast<int>(contents_.rows.size())) {
        return;
    }
    const TableRow& row = contents_.rows[static_cast<size_t>(line)];
    const std::vector<int> selected = selected_source_rows();
    if (std::find(selected.begin(), selected.end(), row.source_row) == selected.end()) {
        select_source_rows({row.source_row});
    }
    open_history_chart();
}

// An empty destination asks for the file, and cancelling that dialog ends the call without a
// message.
void SalesApp::export_history(const QString& destination) {
    if (!history_->available()) {
        show_box(QMessageBox::Warning, QStringLiteral("기록 내보내기"),
                 QString::fromStdString(history_->notice().empty()
                                            ? std::string("기록 저장소를 사용할 수 없습니다.")
                                            : history_->notice()));
        return;
    }
    QString target = destination;
    if (target.isEmpty()) {
        const std::filesystem::path folder = options_.storage.documents_dir() / "results";
        const QString name =
            QStringLiteral("탈리오_순위기록_%1.xlsx")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
        target = QFileDialog::getSaveFileName(
            this, QStringLiteral("기록 내보내기"),
            QString::fromStdString(path_to_utf8(folder / utf8_to_path(name.toStdString()))),
            QStringLiteral("Excel (*.xlsx)"));
        if (target.isEmpty()) {
            return;
        }
    }
    const std::vector<HistoryCheck> checks = history_->checks_of(selected_products());
    try {
        // The qualifier is needed: inside this class the plain name finds the member, which takes
        // a QString. A thrown exception becomes an error box, and the success text below is then
        // not reached.
        client::export_history(utf8_to_path(target.toStdString()), checks);
    } catch (const std::exception& error) {
        show_box(QMessageBox::Critical, QStringLiteral("기록 내보내기"),
                 QStringLiteral("기록을 저장하지 못했습니다.\n%1").arg(QString::fromUtf8(error.what())));
        return;
    }
    message_->setText(
        QStringLiteral("조회 기록 %1건을 내보냈습니다: %2")
            .arg(checks.size())
            .arg(QString::fromStdString(path_to_utf8(utf8_to_path(target.toStdString()).filename()))));
}

}  // namespace tallyo::client::ui

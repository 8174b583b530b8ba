// A product's rank for its keyword over time: rank 1 at the top, one line per MID, checks that did
// not find the product (or could not finish) as marks on the bottom edge, a tip on every point.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "client/history_store.h"

class QComboBox;
class QLabel;

QT_BEGIN_NAMESPACE
class QChart;
class QChartView;
QT_END_NAMESPACE

namespace tallyo::client::ui {

// One point of the chart: the check's time (ms since 1970, local time read from `checked_at`).
struct ChartPoint {
    qint64 time_ms = 0;
    int rank = 0;  // found checks only
    std::string checked_at;
};

// What the chart draws for one MID.
struct ChartLine {
    std::string mid;
    std::vector<std::vector<ChartPoint>> segments;  // runs of found checks; a miss breaks the line
    std::vector<ChartPoint> not_found;              // checks that read the range and did not find it
    std::vector<ChartPoint> incomplete;             // checks that could not read the whole range
};

// The lines of `checks` (several MIDs of one keyword, any order), MIDs in first-seen order, each
// by time. Checks with an unreadable time are left out; error checks are no measurement.
std::vector<ChartLine> chart_lines(const std::vector<HistoryCheck>& checks);

// The `checked_at` text of `days` days before `now`; nullopt for 0 (all checks).
std::optional<std::string> history_since(int days, const QDateTime& now);

// The day ranges the chart offers, first the default.
const std::vector<int>& chart_day_ranges();  // 30, 7, 90, 0 (all)

// The dialog: the keyword's chosen MIDs, the range chooser, the chart.
class HistoryChartDialog : public QDialog {
    Q_OBJECT

  public:
    HistoryChartDialog(const HistoryStore* store, std::string keyword, std::vector<std::string> mids,
                       QWidget* parent = nullptr);

    // Shows the last `days` days (0: all); the chooser follows.
    void set_days(int days);
    int days() const { return days_; }
    // Reads the checks again (after a run was stored).
    void refresh();
    QChart* chart() const { return chart_; }
    QChartView* chart_view() const { return view_; }
    const std::vector<ChartLine>& lines() const { return lines_; }
    // The tip text of a point, as shown on hover.
    static QString point_tip(const std::string& mid, const ChartPoint& point, const QString& what);

  private:
    void rebuild();

    const HistoryStore* store_;
    std::string keyword_;
    std::vector<std::string> mids_;
    int days_ = 30;
    std::vector<ChartLine> lines_;
    QComboBox* range_ = nullptr;
    QLabel* empty_note_ = nullptr;
    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
};

}  // namespace tallyo::client::ui

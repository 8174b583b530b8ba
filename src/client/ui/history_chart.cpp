/*
 * Turns stored checks into drawable lines and shows them in a dialog with a range chooser. Each
 * rebuild reads the checks of the chosen MIDs, has chart_lines split them into runs and misses,
 * then computes axis limits and adds series, legend entries and hover tips. set_days and refresh
 * lead to rebuild, which first discards the previous series and axes. Times travel as text in one
 * fixed format, read by time_of and written by history_since, so the two must stay in step.
 */
#include "client/ui/history_chart.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace tallyo::client::ui {
namespace {

// Picked by a line's position modulo eight, so a ninth MID takes the first colour again.
const QColor LINE_COLOURS[] = {QColor("#5B5CF0"), QColor("#0EA5E9"), QColor("#16A34A"), QColor("#D97706"),
                               QColor("#DB2777"), QColor("#7C3AED"), QColor("#0F766E"), QColor("#B45309")};
const QColor NOT_FOUND_COLOUR("#B42318");
const QColor INCOMPLETE_COLOUR("#94A3B8");

std::optional<qint64> time_of(const std::string& checked_at) {
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(checked_at), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!time.isValid()) {
        return std::nullopt;
    }
    return time.toMSecsSinceEpoch();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Works in two passes: one line per MID in the caller's order, then the checks by time to fill
// them. A found check extends the MID's current run; a miss or an incomplete check ends it. Rank
// 3, miss, rank 5 give two one-point segments and one not_found mark; rank 3, error, rank 5 give
// one segment of two points. A MID with only error checks still gets an empty line.
std::vector<ChartLine> chart_lines(const std::vector<HistoryCheck>& checks) {
    std::vector<const HistoryCheck*> ordered;
    for (const HistoryCheck& check : checks) {
        ordered.push_back(&check);
    }
    // Comparing text is enough, since year-first, zero-padded times sort in time order. Equal
    // times keep the caller's order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const HistoryCheck* a, const HistoryCheck* b) {
        return a->checked_at < b->checked_at;
    });
    std::vector<ChartLine> lines;
    // The reference points into lines, so a later push_back may invalidate it.
    const auto line_of = [&](const std::string& mid) -> ChartLine& {
        for (ChartLine& line : lines) {
            if (line.mid == mid) {
                return line;
            }
        }
        lines.push_back(ChartLine{mid, {}, {}, {}});
        return lines.back();
    };
    // MIDs in the order the caller listed them first.
    for (const HistoryCheck& check : checks) {
        // Creating every line now fixes the vector's size, so open_segment has one flag per line
        // and the lookups below add nothing.
        line_of(check.mid);
    }
    std::vector<bool> open_segment(lines.size(), false);
    for (const HistoryCheck* check : ordered) {
        const std::optional<qint64> time = time_of(check->checked_at);
        if (!time) {
            continue;
        }
        ChartLine& line = line_of(check->mid);
        const size_t index = static_cast<size_t>(&line - lines.data());
        const ChartPoint point{*time, check->rank, check->checked_at};
        switch (check->outcome) {
            case CheckOutcome::found:
                if (!open_segment[index]) {
                    line.segments.emplace_back();
                    open_segment[index] = true;
                }
                line.segments.back().push_back(point);
                break;
            case CheckOutcome::not_found:
                line.not_found.push_back(point);
                open_segment[index] = false;
                break;
            case CheckOutcome::incomplete:
                line.incomplete.push_back(point);
                open_segment[index] = false;
                break;
            case CheckOutcome::error:
                break;  // no measurement: neither a point nor a break
        }
    }
    return lines;
}

// The time of day is kept: 7 days before 15:00 starts at 15:00, not at midnight. Negative counts
// act like 0.
std::optional<std::string> history_since(int days, const QDateTime& now) {
    if (days <= 0) {
        return std::nullopt;
    }
    return now.addDays(-days).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

const std::vector<int>& chart_day_ranges() {
    // The first entry has to equal the initial value of days_, because the constructor draws with
    // days_ while the chooser shows its first item.
    static const std::vector<int> ranges{30, 7, 90, 0};
    return ranges;
}

QString HistoryChartDialog::point_tip(const std::string& mid, const ChartPoint& point, const QString& what) {
    return QStringLiteral("MID %1\n%2\n%3").arg(q(mid), q(point.checked_at), what);
}

// The store is borrowed and has to stay alive as long as the dialog can rebuild; with null the
// dialog shows a note and an empty chart.
HistoryChartDialog::HistoryChartDialog(const HistoryStore* store, std::string keyword,
                                       std::vector<std::string> mids, QWidget* parent)
    : QDialog(parent), store_(store), keyword_(std::move(keyword)), mids_(std::move(mids)) {
    setWindowTitle(QStringLiteral("순위 기록 - %1").arg(q(keyword_)));
    resize(980, 600);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("%1 · 순위 변화").arg(q(keyword_)));
    title->setObjectName("card_title");
    top->addWidget(title);
    top->addStretch(1);
    range_ = new QComboBox;
    for (const int days : chart_day_ranges()) {
        range_->addItem(days == 0 ? QStringLiteral("전체") : QStringLiteral("최근 %1일").arg(days), days);
    }
    top->addWidget(range_);
    layout->addLayout(top);
    empty_note_ = new QLabel;
    layout->addWidget(empty_note_);

    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    view_ = new QChartView(chart_);
    view_->setRenderHint(QPainter::Antialiasing);
    layout->addWidget(view_, 1);

    // Connected after the items are added, because adding the first one changes the current index
    // and would run set_days before chart_ exists. The first drawing is therefore requested
    // explicitly.
    connect(range_, &QComboBox::currentIndexChanged, this,
            [this](int index) { set_days(range_->itemData(index).toInt()); });
    rebuild();
}

// With 30 shown, set_days(7) only moves the chooser; the signal calls set_days(7) again, and that
// second call, now with a matching index, stores the value and rebuilds.
void HistoryChartDialog::set_days(int days) {
    const int index = range_->findData(days);
    if (index >= 0 && index != range_->currentIndex()) {
        range_->setCurrentIndex(index);  // comes back here through the signal
        return;
    }
    if (days_ == days && !lines_.empty()) {
        return;
    }
    days_ = days;
    rebuild();
}

void HistoryChartDialog::refresh() {
    rebuild();
}

// The limits have to be known before any miss is placed, since misses are drawn at the bottom
// value, and the axes must exist before a series is attached to them.
void HistoryChartDialog::rebuild() {
    chart_->removeAllSeries();
    // removeAllSeries deletes the series, but removeAxis hands the axis back to the caller;
    // without the delete each rebuild would leave the old axes behind.
    for (QAbstractAxis* axis : chart_->axes()) {
        chart_->removeAxis(axis);
        delete axis;
    }
    std::vector<HistoryCheck> checks;
    const std::optional<std::string> since = history_since(days_, QDateTime::currentDateTime());
    if (store_ != nullptr) {
        for (const std::string& mid : mids_) {
            std::vector<HistoryCheck> some = store_->checks({keyword_, mid}, since);
            checks.insert(checks.end(), some.begin(), some.end());
        }
    }
    lines_ = chart_lines(checks);
    if (store_ == nullptr || !store_->available()) {
        empty_note_->setText(QStringLiteral("기록 저장소를 사용할 수 없어 순위 기록을 보여 줄 수 없습니다."));
    } else if (checks.empty()) {
        empty_note_->setText(QStringLiteral("이 기간에 저장된 조회 기록이 없습니다."));
    } else {
        empty_note_->setText(QStringLiteral("조회 %1건 · 아래쪽 표시는 순위 밖(미발견)과 조회 불완전입니다.")
                                 .arg(checks.size()));
    }

    // Starting at 10 keeps a usable scale when ranks are shallow or absent: 10 + 1 + 9 = 20, so
    // the axis ends at 20. A deepest rank of 95 gives 95 + 9 + 9 = 113, cut to 110.
    int deepest = 10;
    qint64 first = QDateTime::currentMSecsSinceEpoch();
    qint64 last = first;
    if (since) {
        first = QDateTime::fromString(q(*since), QStringLiteral("yyyy-MM-dd HH:mm:ss")).toMSecsSinceEpoch();
    }
    for (const ChartLine& line : lines_) {
        const auto widen = [&](const ChartPoint& point) {
            first = std::min(first, point.time_ms);
            last = std::max(last, point.time_ms);
        };
        for (const auto& segment : line.segments) {
            for (const ChartPoint& point : segment) {
                deepest = std::max(deepest, point.rank);
                widen(point);
            }
        }
        std::for_each(line.not_found.begin(), line.not_found.end(), widen);
        std::for_each(line.incomplete.begin(), line.incomplete.end(), widen);
    }
    // Ten per cent below the deepest rank is where the misses sit, clear of every line.
    const int bottom = ((deepest + deepest / 10 + 9) / 10) * 10;

    auto* x_axis = new QDateTimeAxis;
    x_axis->setFormat(QStringLiteral("MM-dd HH:mm"));
    x_axis->setTickCount(7);
    // A fortieth of the span on each side, at least an hour: 30 days (720 hours) give 18 hours.
    // The minimum keeps the axis from collapsing when the span is tiny.
    const qint64 margin = std::max<qint64>((last - first) / 40, 60 * 60 * 1000);
    x_axis->setRange(QDateTime::fromMSecsSinceEpoch(first - margin),
                     QDateTime::fromMSecsSinceEpoch(last + margin));
    auto* y_axis = new QValueAxis;
    y_axis->setReverse(true);  // rank 1 at the top
    y_axis->setRange(1, bottom);
    y_axis->setLabelFormat(QStringLiteral("%d"));
    y_axis->setTitleText(QStringLiteral("순위"));
    chart_->addAxis(x_axis, Qt::AlignBottom);
    chart_->addAxis(y_axis, Qt::AlignLeft);

    // A series must be in the chart before it can join an axis, and its legend marker exists only
    // from then on, so callers attach before they touch markers.
    const auto attach = [&](QXYSeries* series) {
        chart_->addSeries(series);
        series->attachAxis(x_axis);
        series->attachAxis(y_axis);
    };
    // The points are copied into the handler because it runs long after this method has returned.
    const auto hover = [this](QXYSeries* series, std::string mid, std::vector<ChartPoint> points, bool ranked,
                              QString what) {
        connect(series, &QXYSeries::hovered, this,
                [this, mid, points, ranked, what](const QPointF& at, bool entered) {
                    if (!entered) {
                        QToolTip::hideText();
                        return;
                    }
                    // The signal gives a position, not an index, so the tip takes the point with
                    // the closest time; rank plays no part.
                    const auto nearest = std::min_element(
                        points.begin(), points.end(), [&](const ChartPoint& a, const ChartPoint& b) {
                            return std::llabs(a.time_ms - static_cast<qint64>(at.x())) <
                                   std::llabs(b.time_ms - static_cast<qint64>(at.x()));
                        });
                    if (nearest == points.end()) {
                        return;
                    }
                    QToolTip::showText(
                        QCursor::pos(),
                        point_tip(mid, *nearest, ranked ? QStringLiteral("%1위").arg(nearest->rank) : what),
                        view_);
                });
    };

    bool not_found_named = false;
    bool incomplete_named = false;
    for (size_t index = 0; index < lines_.size(); ++index) {
        const ChartLine& line = lines_[index];
        const QColor colour = LINE_COLOURS[index % std::size(LINE_COLOURS)];
        const QString name = QStringLiteral("MID %1").arg(q(line.mid));
        std::vector<ChartPoint> found;
        bool named = false;
        for (const auto& segment : line.segments) {
            // One series per segment leaves a gap at a miss, where a single series would join the
            // points across it.
            auto* series = new QLineSeries;
            series->setColor(colour);
            QPen pen(colour);
            pen.setWidth(2);
            series->setPen(pen);
            for (const ChartPoint& point : segment) {
                series->append(static_cast<qreal>(point.time_ms), point.rank);
                found.push_back(point);
            }
            series->setName(name);
            attach(series);
            if (named) {
                // All segments of a MID carry the same name, so just the first keeps its legend
                // entry.
                chart_->legend()->markers(series).front()->setVisible(false);
            }
            named = true;
        }
        if (!found.empty()) {
            // Dots make a one-point segment visible, which has no line to draw, and they carry the
            // hover tips.
            auto* dots = new QScatterSeries;
            dots->setColor(colour);
            dots->setBorderColor(colour);
            dots->setMarkerSize(8);
            for (const ChartPoint& point : found) {
                dots->append(static_cast<qreal>(point.time_ms), point.rank);
            }
            attach(dots);
            chart_->legend()->markers(dots).front()->setVisible(false);
            hover(dots, line.mid, found, true, {});
        }
        if (!line.not_found.empty()) {
            auto* marks = new QScatterSeries;
            marks->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
            marks->setMarkerSize(11);
            marks->setColor(NOT_FOUND_COLOUR);
            marks->setBorderColor(colour);
            for (const ChartPoint& point : line.not_found) {
                marks->append(static_cast<qreal>(point.time_ms), bottom);
            }
            marks->setName(QStringLiteral("순위 밖(미발견)"));
            attach(marks);
            // One legend entry serves the misses of all MIDs; the border colour tells which MID a
            // mark belongs to.
            chart_->legend()->markers(marks).front()->setVisible(!not_found_named);
            not_found_named = true;
            hover(marks, line.mid, line.not_found, false, QStringLiteral("순위 밖(미발견)"));
        }
        if (!line.incomplete.empty()) {
            auto* marks = new QScatterSeries;
            marks->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
            marks->setMarkerSize(12);
            marks->setColor(INCOMPLETE_COLOUR);
            marks->setBorderColor(colour);
            for (const ChartPoint& point : line.incomplete) {
                marks->append(static_cast<qreal>(point.time_ms), bottom);
            }
            marks->setName(QStringLiteral("조회 불완전"));
            attach(marks);
            chart_->legend()->markers(marks).front()->setVisible(!incomplete_named);
            incomplete_named = true;
            hover(marks, line.mid, line.incomplete, false, QStringLiteral("조회 불완전"));
        }
    }
}

}  // namespace tallyo::client::ui

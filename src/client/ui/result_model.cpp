/*
 * Serves prepared rows to the table view as text, alignment, colours and headings. Column
 * positions tie the parts together: result_columns fixes their order, cell_text maps the same
 * numbers to row fields, and alignment and headings index that list, so a new column has to be
 * added in both places. Rows arrive as a whole through set_rows, and the view then asks data for
 * one cell and role at a time.
 */
#include "client/ui/result_model.h"

#include <QBrush>
#include <QString>

#include "client/ui/ui_style.h"

namespace tallyo::client::ui {
namespace {

// number is the one field that is not text and returns early; the others share the conversion at
// the end. Column 11, the last, is handled by default.
QString cell_text(const TableRow& row, int column) {
    const std::string* text = nullptr;
    switch (column) {
        case 0:
            return QString::number(row.number);
        case 1:
            text = &row.shop_name;
            break;
        case 2:
            text = &row.keyword;
            break;
        case 3:
            text = &row.mid;
            break;
        case 4:
            text = &row.product_url;
            break;
        case 5:
            text = &row.rank;
            break;
        case 6:
            text = &row.change;
            break;
        case 7:
            text = &row.status;
            break;
        case 8:
            text = &row.checked;
            break;
        case 9:
            text = &row.time;
            break;
        case 10:
            text = &row.match;
            break;
        default:
            text = &row.ad_slot;
            break;
    }
    return QString::fromStdString(*text);
}

}  // namespace

const std::vector<ResultColumn>& result_columns() {
    static const std::vector<ResultColumn> columns = {
        {"number", "순번", 52, true, false},
        {"shop", "몰이름", 120, false, true},
        {"keyword", "키워드", 164, false, true},
        {"mid", "상품 MID", 124, false, false},
        {"url", "상품링크", 260, false, true},
        {"rank", "순위", 64, true, false},
        {"change", "변동", 64, true, false},
        {"row_status", "상태", 126, true, false},
        {"checked", "확인상품수", 88, true, false},
        {"time", "조회시각", 138, false, false},
        {"match", "발견상품/매칭 정보", 320, false, true},
        {"ad_slot", "광고위치", 130, true, false},
    };
    return columns;
}

// The reset pair tells views that their indexes no longer hold, and they drop the selection with
// them. A caller that wants it kept has to restore it afterwards, for example through line_of.
void ResultModel::set_rows(std::vector<TableRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Scans from the top, so the first match wins if a source_row occurs twice.
int ResultModel::line_of(int source_row) const {
    for (size_t line = 0; line < rows_.size(); ++line) {
        if (rows_[line].source_row == source_row) {
            return static_cast<int>(line);
        }
    }
    return -1;
}

int ResultModel::rowCount(const QModelIndex& parent) const {
    // Cells have no children, so a valid parent has to report no rows; otherwise the flat table
    // would look like a tree.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ResultModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(result_columns().size());
}

QVariant ResultModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the current size, since an index may predate a set_rows with
    // fewer rows.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const TableRow& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return cell_text(row, index.column());
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignVCenter |
                                       (result_columns()[static_cast<size_t>(index.column())].centred
                                            ? Qt::AlignHCenter
                                            : Qt::AlignLeft));
        case Qt::BackgroundRole:
            // An untagged row gives no brush, so the view's own background shows, while its text
            // colour is still set explicitly below.
            switch (row.tag) {
                case RowTag::Found:
                    return QBrush(colors::FOUND_BACKGROUND);
                case RowTag::NotFound:
                    return QBrush(colors::NOT_FOUND_BACKGROUND);
                case RowTag::Error:
                    return QBrush(colors::ERROR_BACKGROUND);
                case RowTag::None:
                    return {};
            }
            return {};
        case Qt::ForegroundRole:
            switch (row.tag) {
                case RowTag::Found:
                    return QBrush(colors::FOUND_TEXT);
                case RowTag::NotFound:
                    return QBrush(colors::NOT_FOUND_TEXT);
                case RowTag::Error:
                    return QBrush(colors::ERROR_TEXT);
                case RowTag::None:
                    return QBrush(colors::TEXT);
            }
            return {};
        default:
            return {};
    }
}

QVariant ResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(result_columns().size())) {
        // Row headers and other roles keep the base class's answer, which numbers the rows from 1.
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return QString::fromUtf8(result_columns()[static_cast<size_t>(section)].heading);
}

}  // namespace tallyo::client::ui

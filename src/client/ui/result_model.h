// The result table's rows for a QTableView: one line per shown input item, coloured by its tag.
#pragma once

#include <QAbstractTableModel>

#include <vector>

#include "client/result_table.h"

namespace tallyo::client::ui {

// Column keys, headings, widths and alignment of the result table.
struct ResultColumn {
    const char* key;
    const char* heading;
    int width;
    bool centred;
    bool stretches;
};
const std::vector<ResultColumn>& result_columns();

class ResultModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row.
    void set_rows(std::vector<TableRow> rows);
    const std::vector<TableRow>& rows() const { return rows_; }
    // The table line showing `source_row`, or -1.
    int line_of(int source_row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<TableRow> rows_;
};

}  // namespace tallyo::client::ui

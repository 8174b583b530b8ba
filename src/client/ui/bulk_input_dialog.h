// The bulk-input window: pasted lines become input entries that the main window appends to or
// puts in place of the loaded list.
#pragma once

#include <QDialog>

#include <vector>

#include "client/workbook_tools.h"

class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;

namespace tallyo::client::ui {

class BulkInputDialog : public QDialog {
    Q_OBJECT

  public:
    explicit BulkInputDialog(QWidget* parent);

    QPlainTextEdit* editor() const { return editor_; }
    QLabel* line_counter() const { return counter_; }
    QPushButton* append_button() const { return append_; }
    QPushButton* replace_button() const { return replace_; }
    // The message box last shown over this window (tests read it), or nullptr.
    QMessageBox* last_message() const { return last_message_; }

    // Shows an error box over this window, which stays open.
    void show_error(const QString& title, const QString& text);

  signals:
    // Pasted text parsed without errors: the window writes the entries and closes this dialog
    // (or calls show_error when writing fails).
    void apply_requested(const std::vector<BulkEntry>& entries, bool replace);

  private:
    void apply(bool replace);

    QPlainTextEdit* editor_;
    QLabel* counter_;
    QPushButton* append_;
    QPushButton* replace_;
    QMessageBox* last_message_ = nullptr;
};

}  // namespace tallyo::client::ui

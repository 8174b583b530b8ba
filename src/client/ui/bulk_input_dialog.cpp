/*
 * Builds the modal paste window and turns its text into entries for whoever listens to
 * apply_requested. Every edit sends the whole text to bulk_line_count_text for the counter, while
 * parsing waits for one of the two apply buttons. Both share apply, which either shows the
 * parser's message or emits the entries with the chosen mode. A successful apply leaves the window
 * open until the receiver closes it.
 */
#include "client/ui/bulk_input_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/bulk_input.h"

namespace tallyo::client::ui {

BulkInputDialog::BulkInputDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("상품 일괄 입력"));
    resize(940, 700);
    setMinimumSize(720, 520);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    auto* title = new QLabel(QStringLiteral("상품 일괄 입력"));
    title->setObjectName(QStringLiteral("card_title"));
    auto* top = new QHBoxLayout;
    auto* hints = new QVBoxLayout;
    hints->addWidget(title);
    auto* hint = new QLabel(QStringLiteral("몰이름, 키워드, MID, 상품링크를 한 줄에 하나씩 붙여넣으세요."));
    hint->setObjectName(QStringLiteral("card_sub"));
    auto* formats = new QLabel(QStringLiteral("쉼표 또는 탭 구분 지원 · 헤더 행 자동 제외"));
    formats->setObjectName(QStringLiteral("card_sub"));
    hints->addWidget(hint);
    hints->addWidget(formats);
    top->addLayout(hints, 1);
    // The empty text is counted here because textChanged has not fired yet; the counter would
    // otherwise stay blank until the first edit.
    counter_ = new QLabel(QString::fromStdString(bulk_line_count_text("")));
    counter_->setObjectName(QStringLiteral("pill"));
    top->addWidget(counter_, 0, Qt::AlignTop);
    layout->addLayout(top);

    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("editor_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    editor_ = new QPlainTextEdit;
    // Without wrapping, a long product link stays on one visual row, so rows on screen match input
    // lines.
    editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor_->setUndoRedoEnabled(true);
    frame_layout->addWidget(editor_);
    layout->addWidget(frame, 1);

    auto* footer = new QHBoxLayout;
    auto* footer_hint = new QLabel(QStringLiteral("붙여넣은 뒤 목록에 추가하거나 전체 교체할 수 있습니다."));
    footer_hint->setObjectName(QStringLiteral("card_sub"));
    footer->addWidget(footer_hint, 1);
    append_ = new QPushButton(QStringLiteral("목록에 추가"));
    append_->setObjectName(QStringLiteral("main_button"));
    replace_ = new QPushButton(QStringLiteral("전체 교체"));
    replace_->setObjectName(QStringLiteral("select_button"));
    auto* cancel = new QPushButton(QStringLiteral("취소"));
    cancel->setObjectName(QStringLiteral("toolbar_button"));
    footer->addWidget(append_);
    footer->addWidget(replace_);
    footer->addWidget(cancel);
    layout->addLayout(footer);

    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        counter_->setText(QString::fromStdString(bulk_line_count_text(editor_->toPlainText().toStdString())));
    });
    connect(append_, &QPushButton::clicked, this, [this] { apply(false); });
    connect(replace_, &QPushButton::clicked, this, [this] { apply(true); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void BulkInputDialog::show_error(const QString& title, const QString& text) {
    // Opened, not exec()'d: no nested event loop.
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    last_message_ = box;
    // Box A may be destroyed after box B was shown, and must not clear the pointer to B. The
    // comparison lets only the box still named by last_message_ reset it, so last_message() does
    // not return a deleted box.
    connect(box, &QObject::destroyed, this, [this, box] {
        if (last_message_ == box) {
            last_message_ = nullptr;
        }
    });
    box->open();
}

void BulkInputDialog::apply(bool replace) {
    const BulkParseResult parsed = parse_bulk_input(editor_->toPlainText().toStdString());
    // One message from the parser stops the whole batch; the text stays in the editor to be
    // corrected.
    if (!parsed.message.empty()) {
        show_error(QStringLiteral("입력 확인"), QString::fromStdString(parsed.message));
        return;
    }
    emit apply_requested(parsed.entries, replace);
}

}  // namespace tallyo::client::ui

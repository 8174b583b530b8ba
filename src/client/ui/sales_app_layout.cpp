// The main window's frames, cards, buttons and table: built once by the constructor.
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QVBoxLayout>

#include "client/client_text.h"
#include "client/run_control.h"
#include "client/ui/result_model.h"
#include "client/ui/sales_app.h"

namespace tallyo::client::ui {
namespace {

// The role becomes the object name, which Qt style sheets select by, so several widgets may share
// one. The widget is made without a parent, as in the two helpers below; the layout it is added to
// hands it to the widget that layout belongs to.
QLabel* label(const QString& text, const char* role) {
    auto* widget = new QLabel(text);
    widget->setObjectName(QString::fromLatin1(role));
    return widget;
}

QPushButton* button(const QString& text, const char* role) {
    auto* widget = new QPushButton(text);
    widget->setObjectName(QString::fromLatin1(role));
    widget->setCursor(Qt::PointingHandCursor);
    return widget;
}

QFrame* card(const char* role = "card") {
    auto* frame = new QFrame;
    frame->setObjectName(QString::fromLatin1(role));
    return frame;
}

// The 600 x 600 symbol region of a brand image, or a null pixmap.
QPixmap brand_symbol(const std::filesystem::path& file) {
    const QImage image(QString::fromStdString(path_to_utf8(file)));
    // The crop starts at 200 and is 600 long, so it ends at 800. QImage::copy would pad a smaller
    // image with blank pixels instead of failing, so such an image is turned down here. An
    // unreadable file gives a null image and ends the same way.
    if (image.isNull() || image.width() < 800 || image.height() < 800) {
        return {};
    }
    return QPixmap::fromImage(image.copy(200, 200, 600, 600));
}

// Holds a column that needs more height than a small screen gives: it scrolls instead of being cut.
// On a screen of usual size the column fits and no scroll bar shows.
QScrollArea* scrolling(QWidget* content, const char* role) {
    auto* area = new QScrollArea;
    area->setObjectName(QString::fromLatin1(role));
    area->setWidget(content);
    // Lets the column grow with the viewport; it scrolls only once the viewport is smaller than
    // the column's minimum size. The scroll area owns the content from setWidget on.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return area;
}

}  // namespace

// Creates the widgets the rest of the class reaches through its pointers, which are null until
// then, so the constructor calls it before setting the rank text or loading a list. It needs
// options_ for the image folder. The central widget owns the whole tree and goes to the window.
void SalesApp::build_layout() {
    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QScrollArea* sidebar = scrolling(build_sidebar(), "sidebar_scroll");
    // The sidebar keeps 240 pixels and the main area, the only one with a stretch factor, takes
    // all remaining width.
    sidebar->setFixedWidth(240);
    layout->addWidget(sidebar);
    QScrollArea* main_area = scrolling(build_main_area(), "main_scroll");
    // Overrides the policy set by scrolling(): cards and table may need more width than a small
    // screen has left beside the sidebar.
    main_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(main_area, 1);
    setCentralWidget(central);

    const QPixmap icon = brand_symbol(options_.installation_dir / "assets" / "kesmit-symbol.png");
    // Without a usable image the window simply keeps its default icon.
    if (!icon.isNull()) {
        setWindowIcon(QIcon(icon));
    }
}

QWidget* SalesApp::build_sidebar() {
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(18, 18, 18, 16);
    layout->setSpacing(8);

    auto* brand = new QHBoxLayout;
    QPixmap symbol = brand_symbol(options_.installation_dir / "assets" / "kesmit-symbol-white.png");
    // Falls back from the white symbol to the ordinary one; when neither can be used, the brand
    // row shows only the names.
    if (symbol.isNull()) {
        symbol = brand_symbol(options_.installation_dir / "assets" / "kesmit-symbol.png");
    }
    if (!symbol.isNull()) {
        auto* image = new QLabel;
        // Reduces the 600 x 600 crop to 60 x 60, with smoothing because a tenfold reduction would
        // otherwise look jagged.
        image->setPixmap(symbol.scaled(60, 60, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        brand->addWidget(image);
    }
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(label(QStringLiteral("탈리오"), "brand_title"));
    names->addWidget(label(QStringLiteral("KESMIT\nv%1").arg(QString::fromLatin1(APP_VERSION)), "brand_sub"));
    brand->addLayout(names, 1);
    layout->addLayout(brand);

    QFrame* status_card = card("sidebar_card");
    auto* status_layout = new QHBoxLayout(status_card);
    status_layout->setContentsMargins(12, 11, 12, 11);
    status_ = label(QStringLiteral("준비 중"), "status_text");
    status_layout->addWidget(status_, 1, Qt::AlignRight);
    layout->addWidget(status_card);

    layout->addWidget(label(QStringLiteral("RUN CONTROL"), "sidebar_section"));
    QFrame* rank_card = card("sidebar_card");
    auto* rank_layout = new QHBoxLayout(rank_card);
    rank_layout->setContentsMargins(12, 11, 12, 11);
    rank_layout->addWidget(new QLabel(QStringLiteral("최대 순위")));
    max_rank_ = new QLineEdit;
    max_rank_->setAlignment(Qt::AlignCenter);
    // Room for seven digits in the current font plus 12 pixels: with digits 8 pixels wide that is
    // 8 * 7 + 12 = 68. The metrics are read once, so the application font has to be set before the
    // window is built.
    max_rank_->setFixedWidth(max_rank_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 7 + 12);
    rank_layout->addWidget(max_rank_, 0, Qt::AlignRight);
    layout->addWidget(rank_card);

    fast_ = button(QStringLiteral("▶  빠른 조회"), "main_button");
    layout->addWidget(fast_);
    auto* speeds = new QHBoxLayout;
    normal_ = button(QStringLiteral("보통"), "speed_button");
    slow_ = button(QStringLiteral("느림"), "speed_button");
    speeds->addWidget(normal_);
    speeds->addWidget(slow_);
    layout->addLayout(speeds);
    // The lambdas supply the speed name, since clicked carries only a checked flag.
    connect(fast_, &QPushButton::clicked, this, [this] { start_with_speed(QStringLiteral("fast")); });
    connect(normal_, &QPushButton::clicked, this, [this] { start_with_speed(QStringLiteral("normal")); });
    connect(slow_, &QPushButton::clicked, this, [this] { start_with_speed(QStringLiteral("slow")); });

    layout->addWidget(label(QStringLiteral("DATA"), "sidebar_section"));
    // Slots listed here must take no arguments, so that one pointer type fits them all and
    // clicked's flag is dropped. The buttons appear in the order of this table.
    const std::pair<QString, void (SalesApp::*)()> data_buttons[] = {
        {QStringLiteral("▣  엑셀 불러오기"), &SalesApp::choose_input},
        {QStringLiteral("＋  일괄 입력"), &SalesApp::open_bulk_input},
        {QStringLiteral("↻  입력 새로고침"), &SalesApp::reload_input},
        {QStringLiteral("⇩  결과 폴더"), &SalesApp::open_results_folder},
    };
    for (const auto& [text, slot] : data_buttons) {
        QPushButton* data_button = button(text, "sidebar_button");
        connect(data_button, &QPushButton::clicked, this, slot);
        layout->addWidget(data_button);
    }

    // Takes up the spare height, which keeps the stop button at the bottom of the sidebar.
    layout->addStretch(1);
    stop_ = button(QStringLiteral("■  작업 종료"), "stop_button");
    // No worker exists while the window is being built, so there is nothing to stop yet.
    stop_->setEnabled(false);
    connect(stop_, &QPushButton::clicked, this, &SalesApp::stop_search);
    layout->addWidget(stop_);
    return sidebar;
}

// Stacks header, metric cards, progress, input bar and result table from top to bottom. The texts
// set here are what the window shows until the first load or run changes them.
QWidget* SalesApp::build_main_area() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("main_area"));
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(label(QStringLiteral("Shopping Rank Monitor"), "page_title"));
    QLabel* header_sub =
        label(QStringLiteral("네이버 쇼핑 순위를 빠르게 확인하고 요청 상태까지 함께 모니터링합니다."),
              "header_sub");
    header_sub->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // never widens the window
    titles->addWidget(header_sub);
    header->addLayout(titles, 1);
    auto* run_texts = new QVBoxLayout;
    run_texts->setSpacing(2);
    mode_ = label(QStringLiteral("작업모드: 대기"), "mode_text");
    elapsed_ = label(QStringLiteral("경과시간 00:00:00"), "elapsed_text");
    // The client:: qualifier is required: inside the class the plain name finds the member
    // time_left_text(), which takes no argument.
    time_left_ = label(QString::fromStdString(client::time_left_text(0.0)), "elapsed_text");
    for (QLabel* run_text : {mode_, elapsed_, time_left_}) {
        run_text->setAlignment(Qt::AlignRight);
        run_texts->addWidget(run_text);
    }
    header->addLayout(run_texts);
    layout->addLayout(header);

    auto* metrics = new QHBoxLayout;
    // The order is a contract with the code that fills the cards: render_items writes slots 0, 2
    // and 3, and update_selected_metric writes slot 1. Moving an entry here would put a number
    // under the wrong name.
    const std::pair<const char*, const char*> metric_names[] = {
        {"TOTAL", "전체 항목"}, {"SELECTED", "선택 항목"}, {"DONE", "완료"}, {"RETRY", "실패 / 재조회"}};
    for (size_t index = 0; index < 4; ++index) {
        QFrame* metric_card = card();
        auto* metric_layout = new QVBoxLayout(metric_card);
        metric_layout->addWidget(label(QString::fromLatin1(metric_names[index].first), "metric_name"));
        metrics_[index] = label(QStringLiteral("0"), "metric_value");
        metric_layout->addWidget(metrics_[index]);
        // The Korean caption has to be decoded as UTF-8; fromLatin1, enough for the English name
        // above, would turn each byte into a character of its own.
        metric_layout->addWidget(label(QString::fromUtf8(metric_names[index].second), "card_sub"));
        metrics->addWidget(metric_card, 1);
    }
    layout->addLayout(metrics);

    QFrame* progress_card = card();
    auto* progress_layout = new QVBoxLayout(progress_card);
    auto* progress_top = new QHBoxLayout;
    auto* progress_titles = new QVBoxLayout;
    progress_titles->addWidget(label(QStringLiteral("작업 진행률"), "card_title"));
    message_ = label(QStringLiteral("프로그램을 준비하고 있습니다."), "card_sub");
    // A result file's long name must not widen the window past the screen.
    message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progress_titles->addWidget(message_);
    progress_top->addLayout(progress_titles, 1);
    percent_ = label(QStringLiteral("0%"), "pill");
    progress_text_ = label(QStringLiteral("0 / 0"), "card_sub");
    progress_top->addWidget(percent_);
    progress_top->addWidget(progress_text_);
    progress_layout->addLayout(progress_top);
    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // The bar's own text is off because the percent_ label beside the message shows the figure.
    progress_->setTextVisible(false);
    progress_layout->addWidget(progress_);
    layout->addWidget(progress_card);

    QFrame* input_bar = card();
    auto* input_layout = new QHBoxLayout(input_bar);
    input_layout->addWidget(label(QStringLiteral("INPUT"), "metric_name"));
    input_entry_ = new QLineEdit;
    // The path cannot be typed in; load_input writes it here after a workbook was read, so the
    // entry does not show a file that failed to load.
    input_entry_->setReadOnly(true);
    input_layout->addWidget(input_entry_, 1);
    QPushButton* browse = button(QStringLiteral("찾아보기"), "toolbar_button");
    connect(browse, &QPushButton::clicked, this, &SalesApp::choose_input);
    input_layout->addWidget(browse);
    layout->addWidget(input_bar);

    QFrame* result_card = card();
    auto* result_layout = new QVBoxLayout(result_card);
    auto* toolbar = new QHBoxLayout;
    toolbar->addWidget(label(QStringLiteral("검사 결과"), "card_title"));
    toolbar->addWidget(label(QStringLiteral("LIVE TABLE"), "pill"));
    toolbar->addStretch(1);
    QPushButton* all = button(QStringLiteral("전체선택"), "select_button");
    QPushButton* none = button(QStringLiteral("선택해제"), "toolbar_button");
    retry_failed_ = button(QStringLiteral("실패만 다시"), "toolbar_button");
    failed_only_ = new QCheckBox(QStringLiteral("실패만"));
    connect(all, &QPushButton::clicked, this, &SalesApp::select_all);
    connect(none, &QPushButton::clicked, this, &SalesApp::select_none);
    // Wired to the selection only: a click marks the failed rows and leaves starting to the speed
    // buttons.
    connect(retry_failed_, &QPushButton::clicked, this, &SalesApp::select_failed);
    // The new state is not passed on, as render_items reads the box itself. The rows are rebuilt
    // from memory and the workbook is not read again.
    connect(failed_only_, &QCheckBox::toggled, this, [this] { render_items(); });
    toolbar->addWidget(all);
    toolbar->addWidget(none);
    toolbar->addWidget(retry_failed_);
    history_chart_button_ = button(QStringLiteral("순위 기록"), "toolbar_button");
    export_history_ = button(QStringLiteral("기록 내보내기"), "toolbar_button");
    connect(history_chart_button_, &QPushButton::clicked, this, &SalesApp::open_history_chart);
    // A lambda is needed here: a pointer to export_history would lose its default argument, and
    // clicked's bool does not convert to a QString.
    connect(export_history_, &QPushButton::clicked, this, [this] { export_history(); });
    toolbar->addWidget(history_chart_button_);
    toolbar->addWidget(export_history_);
    toolbar->addWidget(failed_only_);
    result_layout->addLayout(toolbar);

    // The window is the model's parent because a view does not take ownership of the model it
    // shows.
    model_ = new ResultModel(this);
    table_ = new QTableView;
    table_->setModel(model_);
    // Whole rows are selected, which is what selectedRows() relies on: it leaves out rows with
    // only some cells selected. Extended mode allows ranges and Ctrl-clicks.
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->verticalHeader()->setVisible(false);
    // Row height comes from the vertical header even while that is hidden.
    table_->verticalHeader()->setDefaultSectionSize(32);
    table_->horizontalHeader()->setMinimumSectionSize(44);
    // The last column fills whatever width is left, so the width given to it below does not decide
    // its final size.
    table_->horizontalHeader()->setStretchLastSection(true);
    // Has to follow setModel, since the header has no columns before that. Position in
    // result_columns() is taken as the model's column number, so both must keep the same order.
    for (size_t column = 0; column < result_columns().size(); ++column) {
        table_->setColumnWidth(static_cast<int>(column), result_columns()[column].width);
    }
    // Must come after setModel, which gives the view a new selection model; a connection made
    // earlier would not reach it. It catches selections made with mouse or keyboard, which pass
    // through none of the select methods.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { update_selected_metric(); });
    table_->setMinimumHeight(120);  // a few rows stay in view; the rest scroll inside the table
    result_layout->addWidget(table_, 1);
    // The only card with a stretch factor, so extra window height goes to the table and not to the
    // cards above.
    layout->addWidget(result_card, 1);
    return area;
}

}  // namespace tallyo::client::ui

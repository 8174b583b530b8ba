/*
 * Chooses the font family that can draw the window's Korean text and supplies the one style sheet
 * that gives the widgets their look. The font is set on the whole application, while the sheet is
 * plain text that the caller applies. Sheet rules reach widgets through their object names, so the
 * names set where the widgets are built and the names here must match. The font functions need an
 * existing application object, because Qt's font database depends on it.
 */
#include "client/ui/ui_style.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace tallyo::client::ui {

// Tries exact family names in order of preference, so the first installed one wins: with both
// "Noto Sans KR" and "NanumGothic" present, the result is "Noto Sans KR".
QString hangul_font_family() {
    const QStringList installed = QFontDatabase::families();
#ifdef Q_OS_WIN
    const QStringList preferred = {QStringLiteral("Malgun Gothic")};
#else
    const QStringList preferred = {QStringLiteral("Noto Sans CJK KR"), QStringLiteral("Noto Sans KR"),
                                   QStringLiteral("NanumGothic")};
#endif
    for (const QString& family : preferred) {
        if (installed.contains(family)) {
            return family;
        }
    }
#ifndef Q_OS_WIN
    // Asks for families that declare support for Korean writing. This is skipped on Windows, where
    // a missing preferred font leads straight to the system font.
    const QStringList korean = QFontDatabase::families(QFontDatabase::Korean);
    if (!korean.isEmpty()) {
        return korean.front();
    }
#endif
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// Sets the default for all widgets; sizes and weights in the style sheet override it for the
// widgets they match, but the family stays, as no rule there names one.
void apply_application_font() {
    QApplication::setFont(QFont(hangul_font_family(), 9));
}

// A misspelt or renamed object name raises no error; the widget just loses its look. State rules
// change only what they list: a disabled #stop_button gets the text colour #7A5A62 and keeps the
// background #43202A of its base rule. Several colours repeat the palette in the header as
// literals, for example #F4F7FB for BACKGROUND and #0B1220 for SIDEBAR, so a palette change has to
// be made in both places.
QString window_style_sheet() {
    // Sizes are points, as the window's design gives them.
    return QStringLiteral(R"(
QMainWindow, #main_area { background: #F4F7FB; }
#sidebar, #sidebar_scroll, #sidebar_scroll > QWidget { background: #0B1220; }
#main_scroll, #main_scroll > QWidget { background: #F4F7FB; }
#sidebar QLabel { background: transparent; }
#brand_title { color: #FFFFFF; font-size: 17pt; font-weight: bold; }
#brand_sub { color: #8FA1BC; font-size: 8pt; }
#sidebar_section { color: #71839F; font-size: 8pt; font-weight: bold; }
#sidebar_card { background: #111C2F; border-radius: 4px; }
#sidebar_card QLabel { color: #8FA1BC; font-size: 8pt; }
#sidebar_card QLineEdit { background: #FFFFFF; color: #0F172A; padding: 2px; }
QPushButton { font-size: 9pt; font-weight: bold; }
#main_button { background: #5B5CF0; color: #FFFFFF; border: none; padding: 10px 13px; font-size: 10pt; }
#main_button:pressed, #main_button:hover { background: #4B4CD8; }
#main_button:disabled { background: #A8A9E8; }
#sidebar_button { background: #111C2F; color: #DCE6F4; border: none; padding: 10px 13px; text-align: left; }
#sidebar_button:pressed, #sidebar_button:hover { background: #172641; color: #FFFFFF; }
#speed_button { background: #111C2F; color: #DCE6F4; border: none; padding: 9px 10px; }
#speed_button:pressed, #speed_button:hover { background: #172641; color: #FFFFFF; }
#speed_button:disabled, #sidebar_button:disabled { color: #4B5B75; }
#stop_button { background: #43202A; color: #FFE2E2; border: none; padding: 10px 13px; }
#stop_button:pressed, #stop_button:hover { background: #582734; }
#stop_button:disabled { color: #7A5A62; }
#toolbar_button { background: #F8FAFC; color: #334155; border: 1px solid #E2E8F0; padding: 8px 11px; }
#select_button { background: #EEF2FF; color: #4650C8; border: 1px solid #E0E7FF; padding: 8px 11px; }
#page_title { color: #0F172A; font-size: 20pt; font-weight: bold; }
#header_sub { color: #64748B; font-size: 9pt; }
#mode_text { color: #0F172A; font-size: 10pt; font-weight: bold; }
#elapsed_text { color: #64748B; font-size: 10pt; font-weight: bold; }
#card { background: #FFFFFF; border: 1px solid #E2E8F0; }
#card QLabel, #card QCheckBox { background: transparent; border: none; }
#card QCheckBox { color: #334155; font-size: 9pt; font-weight: bold; }
#card QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #94A3B8; background: #FFFFFF; }
#card QCheckBox::indicator:checked { background: #5B5CF0; border-color: #5B5CF0; }
#card_title { color: #0F172A; font-size: 13pt; font-weight: bold; }
#card_sub { color: #64748B; font-size: 9pt; }
#metric_value { color: #0F172A; font-size: 18pt; font-weight: bold; }
#metric_name { color: #64748B; font-size: 8pt; font-weight: bold; }
#pill { background: #EEF0FF; color: #4B4CD8; font-size: 9pt; font-weight: bold; padding: 4px 8px; }
QProgressBar { background: #E8EDF5; border: none; max-height: 9px; }
QProgressBar::chunk { background: #5B5CF0; }
QTableView { background: #FFFFFF; font-size: 9pt; selection-background-color: #E4E8FF;
             selection-color: #0F172A; gridline-color: #EEF2F7; }
QHeaderView::section { background: #F4F7FB; color: #475569; font-size: 9pt; font-weight: bold;
                       padding: 9px 10px; border: none; border-bottom: 1px solid #E2E8F0; }
#editor_frame { background: #F8FAFC; border: 1px solid #E2E8F0; }
)");
}

}  // namespace tallyo::client::ui

// The window's look: palette, style sheet and the font family that draws Hangul.
#pragma once

#include <QColor>
#include <QString>

namespace tallyo::client::ui {

// Palette of the window.
namespace colors {
inline const QColor BACKGROUND{0xF4, 0xF7, 0xFB};
inline const QColor SURFACE{0xFF, 0xFF, 0xFF};
inline const QColor SIDEBAR{0x0B, 0x12, 0x20};
inline const QColor TEXT{0x0F, 0x17, 0x2A};
inline const QColor FOUND_BACKGROUND{0xEC, 0xFD, 0xF5};
inline const QColor FOUND_TEXT{0x16, 0x65, 0x34};
inline const QColor NOT_FOUND_BACKGROUND{0xFF, 0xF7, 0xED};
inline const QColor NOT_FOUND_TEXT{0x9A, 0x34, 0x12};
inline const QColor ERROR_BACKGROUND{0xFF, 0xF1, 0xF2};
inline const QColor ERROR_TEXT{0xB4, 0x23, 0x18};
}  // namespace colors

// The family every text of the window uses. Windows: "Malgun Gothic", the system's Korean UI font,
// else the system UI font. Elsewhere: a Noto CJK family when installed, else the first installed
// family that covers Hangul, else the system UI font.
QString hangul_font_family();

// Makes hangul_font_family() the application's font (9 points); called before the window is made.
void apply_application_font();

// The style sheet of the main window and the bulk-input dialog (object names select the roles).
QString window_style_sheet();

}  // namespace tallyo::client::ui

/*
 * Handles UTF-8 text partly through Qt and partly byte by byte: trimming and replacing decode it,
 * while cutting only reads lead bytes.
 */
#include "engine/rank_engine/text.h"

#include <algorithm>

#include <QList>
#include <QString>

namespace tallyo::engine {

std::string trim(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

std::string cut_text(std::string_view text, size_t count) {
    size_t position = 0;
    size_t characters = 0;
    while (position < text.size() && characters < count) {
        const auto lead = static_cast<unsigned char>(text[position]);
        // The lead byte gives the length of the character, so cutting "가나" to 1 keeps three bytes.
        // An invalid lead byte counts as one character, which keeps the loop advancing.
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 1;
        // A sequence broken off at the end must not push the position past the text.
        position = std::min(text.size(), position + length);
        ++characters;
    }
    return std::string(text.substr(0, position));
}

bool replace_control_characters(std::string& text) {
    const auto is_control = [](char32_t code) {
        return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
    };
    // Most cells hold none; leave them untouched without a round trip through UTF-16.
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }) &&
        text.find("\xC2") == std::string::npos && text.find("\xE2\x80") == std::string::npos) {
        // C2 leads the encoded C1 characters and E2 80 the two separators. Both also lead ordinary
        // characters, such as the no-break space, so a match only means that the text has to be
        // decoded.
        return false;
    }
    const QList<uint> codes = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    QString cleaned;
    bool replaced = false;
    bool in_run = false;
    for (const uint code : codes) {
        if (is_control(code)) {
            // "a\r\n\tb" becomes "a b"; blanks already beside a run are kept.
            if (!in_run) {
                cleaned += u' ';
            }
            in_run = true;
            replaced = true;
            continue;
        }
        in_run = false;
        const char32_t character = code;
        cleaned += QString::fromUcs4(&character, 1);
    }
    if (replaced) {
        text = cleaned.toStdString();
    }
    return replaced;
}

}  // namespace tallyo::engine

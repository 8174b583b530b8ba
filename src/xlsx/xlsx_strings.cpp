// Strings of a workbook: shared-string items, inline strings and their character escapes.
#include "xlsx/xlsx_strings.h"

#include "xlsx/xlsx_package.h"

#include <QXmlStreamReader>

namespace tallyo::xlsx {

namespace {

int hex_value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

// Strings escape characters that XML cannot carry (a carriage return, control characters) as
// "_xHHHH_", one UTF-16 unit each; "_x005F_" is an escaped underscore.
QString decode_escapes(const QString& text) {
    if (!text.contains(QLatin1String("_x"))) {
        return text;
    }
    QString decoded;
    decoded.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_') {
            int value = 0;
            bool valid = true;
            for (qsizetype k = i + 2; k < i + 6 && valid; ++k) {
                const int digit = hex_value(text[k]);
                valid = digit >= 0;
                value = value * 16 + digit;
            }
            if (valid) {
                decoded += QChar(static_cast<char16_t>(value));
                i += 6;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

}  // namespace

// The text of a string item (<si> or <is>): plain <t>, or the <t> of each rich-text run <r>.
// Phonetic guides (<rPh>) are annotations, not part of the text.
std::string read_string_item(QXmlStreamReader& xml, const Package& package, std::string_view part) {
    QString text;
    // Entities declared by the document can make a short part decode to far more text.
    const auto append = [&](const QString& piece) {
        package.charge_text(part, static_cast<uint64_t>(piece.size()));
        text += piece;
    };
    while (xml.readNextStartElement()) {
        if (xml.name() == u"t") {
            append(xml.readElementText());
        } else if (xml.name() == u"r") {
            while (xml.readNextStartElement()) {
                if (xml.name() == u"t") {
                    append(xml.readElementText());
                } else {
                    xml.skipCurrentElement();
                }
            }
        } else {
            xml.skipCurrentElement();
        }
    }
    return decode_escapes(text).toStdString();
}

std::vector<std::string> read_shared_strings(const Package& package, const std::string& part) {
    std::vector<std::string> strings;
    QXmlStreamReader xml(package.read_part(part));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"si") {
            strings.push_back(read_string_item(xml, package, part));
        }
    }
    if (xml.hasError()) {
        package.fail_xml(part, xml);
    }
    return strings;
}

}  // namespace tallyo::xlsx

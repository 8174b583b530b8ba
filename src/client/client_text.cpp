/*
 * Converts text between UTF-8, Qt strings and filesystem paths; lengths are passed along
 * explicitly because a string_view need not end in a null character.
 */
#include "client/client_text.h"

#include <QString>

namespace tallyo::client {

std::string trim(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

std::string remove_blanks(std::string_view text) {
    QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    value.removeIf([](QChar character) { return character.isSpace(); });
    return value.toStdString();
}

std::string path_to_utf8(const std::filesystem::path& path) {
    // u8string() gives UTF-8 on every platform, whereas string() uses the native narrow encoding
    // on Windows.
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::filesystem::path utf8_to_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace tallyo::client

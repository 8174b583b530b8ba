// Paths between Qt's texts and std::filesystem, UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>

#include <QDir>
#include <QString>

namespace tallyo::update {

inline std::filesystem::path to_path(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<size_t>(utf8.size())));
}

inline QString to_qstring(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

inline std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

// The system's temporary folder (TMPDIR here, TEMP on Windows).
inline std::filesystem::path temp_folder() {
    return to_path(QDir::tempPath());
}

}  // namespace tallyo::update

/*
 * Saves what a tab shows to disk as a PNG and an HTML file that share one name stem. The stem
 * joins the cleaned keyword, the label and a local time stamp from the engine clock. Browser
 * errors are swallowed for each file apart, so a failed screenshot still leaves the HTML.
 */
#include "engine/page/debug_capture.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

// Replaces an existing file, so two captures with the same keyword and label in the same second
// leave only the later one. A short write returns false.
bool write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(bytes) == bytes.size();
}

}  // namespace

std::string debug_capture_keyword(std::string_view keyword) {
    static const QRegularExpression OTHER_RUN(QStringLiteral("[^A-Za-z0-9\\x{AC00}-\\x{D7A3}_-]+"));
    QString text = QString::fromUtf8(keyword.data(), static_cast<qsizetype>(keyword.size()));
    // A whole run becomes a single underscore: "red shoes (2)" gives "red_shoes_2_".
    text.replace(OTHER_RUN, QStringLiteral("_"));
    return text.toStdString();
}

std::string debug_capture_stem(std::string_view keyword, std::string_view label, double wall_seconds) {
    // Casting NaN or infinity to an integer is undefined, so such a time becomes the epoch.
    const qint64 milliseconds =
        std::isfinite(wall_seconds) ? static_cast<qint64>(std::floor(wall_seconds * 1000.0)) : 0;
    const QString stamp = QDateTime::fromMSecsSinceEpoch(milliseconds)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyyMMdd_HHmmss"));
    return debug_capture_keyword(keyword) + "_" + std::string(label) + "_" + stamp.toStdString();
}

QCoro::Task<> save_debug(std::shared_ptr<cdp::Page> page, std::string keyword, std::string label) {
    const std::filesystem::path folder = settings().DEBUG_DIR;
    if (folder.empty() || !page) {
        co_return;
    }
    std::error_code error;
    // Creates the last folder level only. Its error is not read, because the directory test that
    // follows decides whether to go on.
    std::filesystem::create_directory(folder, error);
    if (!std::filesystem::is_directory(folder, error)) {
        co_return;
    }
    // Built once, before the slow screenshot, so that both files carry the same stamp.
    const QString stem =
        QString::fromStdU16String(folder.u16string()) + QStringLiteral("/") +
        QString::fromStdString(debug_capture_stem(keyword, label, engine_clock().wall_time()));
    try {
        const QByteArray png = co_await page->screenshot_full_page();
        write_file(stem + QStringLiteral(".png"), png);
    } catch (const cdp::Error&) {
        // a capture is evidence, not a requirement
    }
    try {
        const std::string html = co_await page->content();
        write_file(stem + QStringLiteral(".html"), QByteArray::fromStdString(html));
    } catch (const cdp::Error&) {
    }
}

}  // namespace tallyo::engine

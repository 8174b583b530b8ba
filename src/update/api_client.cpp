/*
 * Finds the release service's address, sends it JSON requests and downloads packages, with
 * failures of the service or the transfer reported as ApiError. Both network routines take the
 * same path: the address is checked with is_permitted_url, each redirect passes through
 * guard_redirects, and the coroutine suspends until the reply ends or a time limit passes. A JSON
 * answer is held to a size and a nesting bound before it is parsed. A package is streamed into a
 * temporary file and hashed on the way, and takes its final name only after the length and status
 * checks. State lives in the coroutine's own locals, which the signal handlers capture by
 * reference.
 */
#include "update/api_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QUrl>

#include "platform/platform.h"

namespace tallyo::update {
namespace {

constexpr const char* kUserAgent = "PELK-Sales-Client/1";
constexpr qint64 kDownloadChunk = 1048576;
constexpr std::chrono::seconds kDownloadTimeout{120};
// How long a download may run as a whole; only a guard, since the transfer time-out above ends a
// stalled one long before.
constexpr std::chrono::hours kDownloadGuard{6};

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> server_url_from_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // With exceptions switched off, broken JSON comes back as a discarded value. That is not an
    // object, so a damaged file counts as no configuration and the search moves on to the next
    // source.
    const nlohmann::json config = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!config.is_object()) {
        return std::nullopt;
    }
    const auto value = config.find("server_url");
    if (value == config.end() || !value->is_string()) {
        return std::nullopt;
    }
    std::string url = QString::fromStdString(value->get<std::string>()).trimmed().toStdString();
    // A value of blanks only is trimmed to nothing and treated like a missing entry.
    if (url.empty()) {
        return std::nullopt;
    }
    return url;
}

// Redirects are followed only to addresses the client may use at all.
void guard_redirects(QNetworkReply* reply) {
    // Under the user-verified policy Qt holds a redirect until redirectAllowed is emitted, so a
    // request with that policy needs this handler. Refusing a target aborts the reply, which then
    // ends with an error that the caller turns into its usual failure.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        if (is_permitted_url(target.toString())) {
            emit reply->redirectAllowed();
        } else {
            reply->abort();
        }
    });
}

// Fractions below a millisecond are cut off: 15.0 gives 15000 and 0.0125 gives 12.
std::chrono::milliseconds to_milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

ApiError::ApiError(const std::string& message, int status, nlohmann::json payload)
    : std::runtime_error(message), message_(message), status_(status), payload_(std::move(payload)) {
    // Whoever catches the error can look up fields in the payload without testing its type first.
    if (!payload_.is_object()) {
        payload_ = nlohmann::json::object();
    }
}

nlohmann::json parse_bounded_json(const QByteArray& text, int max_depth) {
    // The nesting is measured before parsing: the parsed value is copied, compared and destroyed
    // recursively elsewhere.
    int depth = 0;
    // Brackets inside strings are text and must not count. In {"a":"[["} the depth stays at 1. The
    // escape flag keeps \" from ending the string too early.
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 65th open bracket is refused. The caller sees the same
            // discarded value as for malformed JSON.
            if (++depth > max_depth) {
                return nlohmann::json(nlohmann::json::value_t::discarded);
            }
        } else if (c == ']' || c == '}') {
            // Unbalanced closing brackets may take the count below zero; the parser then rejects
            // such text itself.
            --depth;
        }
    }
    return nlohmann::json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

std::optional<std::string> configured_server_url(const QString& install_dir, const QString& resource_dir,
                                                 bool installed_build) {
    const std::string url = configured_server_url(install_dir, resource_dir);
    const bool configured = !QProcessEnvironment::systemEnvironment()
                                 .value(QStringLiteral("PELK_SERVER_URL"))
                                 .trimmed()
                                 .isEmpty() ||
                            server_url_from_file(install_dir + QStringLiteral("/server_config.json")) ||
                            (!resource_dir.isEmpty() &&
                             server_url_from_file(resource_dir + QStringLiteral("/server_config.json")));
    if (installed_build && !configured) {
        return std::nullopt;
    }
    return url;
}

std::string configured_server_url(const QString& install_dir, const QString& resource_dir) {
    const QString from_environment =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("PELK_SERVER_URL")).trimmed();
    if (!from_environment.isEmpty()) {
        return strip_trailing_slashes(from_environment.toStdString());
    }
    // The first folder with a usable entry wins, so the install folder overrides the resources. An
    // empty folder name is skipped, as it would otherwise point at the root of the file system.
    for (const QString& folder : {install_dir, resource_dir}) {
        if (folder.isEmpty()) {
            continue;
        }
        if (const auto url = server_url_from_file(folder + QStringLiteral("/server_config.json"))) {
            return strip_trailing_slashes(*url);
        }
    }
    return strip_trailing_slashes(kDefaultServerUrl);
}

bool is_permitted_url(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return false;
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    if (scheme != QLatin1String("http")) {
        return false;
    }
    const QString host = parsed.host().toLower();
    if (host == QLatin1String("localhost")) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

SalesApiClient::SalesApiClient(std::string base_url, double timeout)
    : base_url_(strip_trailing_slashes(std::move(base_url))), timeout_(timeout) {}

QCoro::Task<nlohmann::json> SalesApiClient::latest_release(std::string current_version) const {
    // Form encoding: unreserved characters stay, a blank becomes '+'.
    QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(current_version));
    // A real plus sign is already "%2B" at this point, so "1.2+b 3" is sent as "1.2%2Bb+3" and the
    // two stay distinct.
    encoded.replace("%20", "+");
    const std::string path = "/api/v1/releases/latest?current=" + encoded.toStdString();
    nlohmann::json answer = co_await _request("GET", path);
    co_return answer;
}

// The arguments are taken by value because a coroutine keeps its own copies across suspension,
// whereas a reference to a caller's temporary could dangle.
QCoro::Task<nlohmann::json> SalesApiClient::_request(std::string method, std::string path,
                                                     std::optional<nlohmann::json> payload,
                                                     std::optional<double> timeout) const {
    const QString url = QString::fromStdString(base_url_ + path);
    if (!is_permitted_url(url)) {
        throw ApiError(kUnreachableMessage);
    }
    const auto limit = to_milliseconds(timeout.value_or(timeout_));
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", kUserAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    // This limit concerns a stalled transfer and starts afresh when bytes move. The wait further
    // down bounds the request as a whole.
    request.setTransferTimeout(static_cast<int>(limit.count()));
    QByteArray body;
    if (payload) {
        body = QByteArray::fromStdString(payload->dump(-1, ' ', false));
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    }

    // The manager owns the reply, so it has to live until the body and attributes have been read.
    // Both go when the coroutine ends.
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.sendCustomRequest(request, QByteArray::fromStdString(method), body);
    guard_redirects(reply);
    bool too_large = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, &too_large](qint64 received, qint64) {
                         // The bytes that arrive are counted, so the bound holds without an
                         // announced length. The flag is set before the abort because aborting can
                         // run further handlers at once.
                         if (received > kMaxAnswerBytes && !too_large) {
                             too_large = true;
                             reply->abort();
                         }
                     });
    // The five extra seconds let the transfer time-out act first on a silent server. With the
    // default of 15 seconds, the whole request gets at most 20.
    const bool finished = co_await qCoro(reply).waitForFinished(limit + std::chrono::seconds(5));
    // Tested before anything else, since the abort also leaves a network error that would
    // otherwise be reported as an unreachable server.
    if (too_large) {
        throw ApiError(kUnreadableMessage);
    }
    if (!finished) {
        reply->abort();
        throw ApiError(kUnreachableMessage);
    }

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = status_attribute.isValid() ? status_attribute.toInt() : 0;
    const QByteArray text = reply->readAll();
    // Qt reports 4xx and 5xx answers as network errors too. The status must be examined before
    // reply->error(), or the service's own message would be lost.
    if (status >= 400) {
        nlohmann::json error_body = parse_bounded_json(text);
        std::string message = kRefusedMessage;
        if (error_body.is_object()) {
            const auto field = error_body.find("message");
            if (field != error_body.end() && field->is_string() && !field->get<std::string>().empty()) {
                message = field->get<std::string>();
            }
        } else {
            error_body = nlohmann::json::object();
        }
        throw ApiError(message, status, error_body);
    }
    if (reply->error() != QNetworkReply::NoError || status == 0) {
        throw ApiError(kUnreachableMessage);
    }

    // The parser refuses malformed UTF-8 inside strings as well as malformed JSON.
    const nlohmann::json answer = parse_bounded_json(text);
    if (answer.is_discarded()) {
        throw ApiError(kUnreadableMessage);
    }
    if (!answer.is_object()) {
        throw ApiError(kFailedMessage, 0, nlohmann::json::object());
    }
    const auto ok = answer.find("ok");
    // HTTP success is not enough: "ok" must be the boolean true, so a missing field or the number
    // 1 counts as failure. The error then carries status 0 and the whole answer as its payload.
    if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
        std::string message = kFailedMessage;
        const auto field = answer.find("message");
        if (field != answer.end() && field->is_string() && !field->get<std::string>().empty()) {
            message = field->get<std::string>();
        }
        throw ApiError(message, 0, answer);
    }
    co_return answer;
}

QCoro::Task<std::string> SalesApiClient::download(std::string url, std::filesystem::path destination,
                                                  std::optional<std::int64_t> expected_size) const {
    // A declared size lowers the bound but cannot raise it: 5000000 gives 5000000, while 3 GiB
    // gives the 2 GiB ceiling and the download ends in failure.
    const std::int64_t most = std::min(expected_size.value_or(kMaxPackageBytes), kMaxPackageBytes);
    // Deletes whatever stands at the destination, including a file from an earlier download, so a
    // failed call leaves no package there that could be taken for the new one. It returns the
    // error, and the throw stays visible at the call.
    const auto fail = [&destination]() -> ApiError {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        return ApiError(kDownloadFailedMessage);
    };
    const QString address = QString::fromStdString(url);
    if (!is_permitted_url(address)) {
        throw fail();
    }
    std::error_code created;
    if (destination.has_parent_path()) {
        std::filesystem::create_directories(destination.parent_path(), created);
    }
    if (created) {
        throw fail();
    }

    // The body is written beside the destination and renamed over it only once it is whole.
    // Through the UTF-8 path helpers: path.string() is in the ANSI code page on Windows.
    QSaveFile file(QString::fromStdString(platform::path_to_utf8(destination)));
    if (!file.open(QIODevice::WriteOnly)) {
        throw fail();
    }
    QCryptographicHash digest(QCryptographicHash::Sha256);
    QNetworkRequest request{QUrl(address)};
    request.setRawHeader("User-Agent", kUserAgent);
    // The bytes as the service stores them: its announced length and the release's checksum are
    // those of the package, not of a decoded body.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kDownloadTimeout).count()));

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(request);
    guard_redirects(reply);
    // After a redirect Qt may still report the redirect answer's length; the checksum of the
    // release then tells a short body.
    bool redirected = false;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [&redirected] { redirected = true; });
    bool write_failed = false;
    qint64 received = 0;
    // Moves the waiting bytes to the file and the digest in steps of at most 1 MiB. The size is
    // checked before writing, and only written bytes are hashed and counted, so the file, the
    // digest and the count stay in step.
    const auto drain = [reply, &file, &digest, &write_failed, &received, most] {
        while (!write_failed && reply->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kDownloadChunk);
            if (received + chunk.size() > most) {
                write_failed = true;  // more than the release declares: not its package
                reply->abort();
                return;
            }
            if (file.write(chunk) != chunk.size()) {
                write_failed = true;
                reply->abort();
                return;
            }
            digest.addData(chunk);
            received += chunk.size();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    const bool finished = co_await qCoro(reply).waitForFinished(kDownloadGuard);
    if (!finished) {
        reply->abort();
    }
    // Takes up bytes that came after the last readyRead signal. The length checks below need the
    // final count. After an abort the reply is closed and the loop does nothing.
    drain();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A connection closed early can end the reply without an error; the announced length tells.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // If 1000 bytes are announced and 900 arrive, the body is short even though Qt saw no error.
    // The declared size is compared in either case, redirected or not.
    const bool cut_short = (!redirected && announced.isValid() && announced.toLongLong() != received) ||
                           (expected_size && received != *expected_size);
    if (!finished || write_failed || cut_short || reply->error() != QNetworkReply::NoError ||
        !status.isValid() || status.toInt() >= 300) {
        file.cancelWriting();
        file.commit();  // drops the temporary file
        throw fail();
    }
    // Qt's own buffer must be handed to the system before the sync, and both must precede the
    // rename. Otherwise a power cut could leave the final name on incomplete contents.
    if (!file.flush()) {
        file.cancelWriting();
        file.commit();
        throw fail();
    }
    platform::sync_file_to_disk(file.handle());
    if (!file.commit()) {
        throw fail();
    }
    // The checksum is returned, not compared here; matching it against the release is up to the
    // caller.
    co_return digest.result().toHex().toLower().toStdString();
}

}  // namespace tallyo::update

/*
 * Runs an HTTP server on localhost whose answers, faulty ones included, are chosen by the test.
 * handleRequest records each request and then tries redirects, the release query, the echo path
 * and package downloads, in that order. A path that none of them takes is answered by
 * missingHandler with a 404. Modes, release, packages and redirects are plain members read when a
 * request arrives, so a change made between two requests affects the second. base_url reports the
 * port that was bound, and the download addresses are built from it.
 */
#include "release_service.h"

#include <stdexcept>

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace tallyo::test {
namespace {

// The no-store header keeps a caching client from reusing an earlier answer after a test has
// switched the mode.
void answer(QHttpServerResponder& responder, const QByteArray& body, int status,
            const QByteArray& mime_type = "application/json; charset=utf-8") {
    QHttpServerResponder::HeaderList headers{{"Content-Type", mime_type}, {"Cache-Control", "no-store"}};
    responder.write(body, headers, static_cast<QHttpServerResponder::StatusCode>(status));
}

QByteArray dump(const nlohmann::json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false));
}

// A header the client did not send comes back as an empty string.
std::string header(const QHttpServerRequest& request, const char* name) {
    return request.value(QByteArray(name)).toStdString();
}

}  // namespace

ReleaseService::ReleaseService(quint16 port) {
    // listen returns the port it bound, which differs from the argument when that is 0, and
    // returns 0 on failure.
    port_ = listen(QHostAddress::LocalHost, port);
    if (port_ == 0) {
        throw std::runtime_error("the release service could not listen on 127.0.0.1");
    }
}

std::string ReleaseService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ReleaseService::package_url(const std::string& name) const {
    return base_url() + "/packages/" + name;
}

// Only error_json and not_ok_message send the message. A call that leaves it out clears the one
// set before.
void ReleaseService::set_latest_mode(LatestMode mode, std::string error_message) {
    latest_mode_ = mode;
    error_message_ = std::move(error_message);
}

nlohmann::json ReleaseService::release_for(const std::string& version, const std::string& name,
                                           bool mandatory) const {
    const auto package = packages_.find(name);
    // An unknown name does not fail: the record then has size 0 and the hash of no bytes. Call
    // add_package first to get values that match the download.
    const QByteArray bytes = package == packages_.end() ? QByteArray() : package->second;
    return {{"version", version},
            {"mandatory", mandatory},
            {"file_name", name},
            {"download_url", package_url(name)},
            {"sha256", QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString()},
            {"size", bytes.size()}};
}

bool ReleaseService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Request record;
    record.method = request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET";
    record.path = request.url().path().toStdString();
    // The query keeps its percent escapes, so a test can check how the client encoded it.
    record.query = request.url().query(QUrl::FullyEncoded).toStdString();
    record.user_agent = header(request, "User-Agent");
    record.accept = header(request, "Accept");
    record.content_type = header(request, "Content-Type");
    record.body = request.body();
    // Recorded before any answer is chosen, so requests that hang, are redirected or end in a 404
    // also show up in requests().
    requests_.push_back(record);

    // Redirects come first and can therefore take over a built-in path, such as the release query
    // or a package.
    if (const auto redirect = redirects_.find(record.path); redirect != redirects_.end()) {
        QHttpServerResponder responder = makeResponder(request, socket);
        QHttpServerResponder::HeaderList headers{{"Location", QByteArray::fromStdString(redirect->second)}};
        responder.write(QByteArray(), headers, QHttpServerResponder::StatusCode::Found);
        return true;
    }
    if (record.path == "/api/v1/releases/latest") {
        answer_latest(request, socket);
        return true;
    }
    if (record.path == "/api/v1/echo") {
        // Gives back what it received: the client's request encoding is visible to tests.
        QHttpServerResponder responder = makeResponder(request, socket);
        // With exceptions switched off, a malformed body gives a discarded value instead of
        // throwing inside the handler.
        const nlohmann::json received = nlohmann::json::parse(record.body.toStdString(), nullptr, false);
        answer(responder, dump({{"ok", true}, {"received", received}}), 200);
        return true;
    }
    const std::string prefix = "/packages/";
    // rfind with position 0 matches only at the start, so /packages/a.zip gives the name a.zip.
    if (record.path.rfind(prefix, 0) == 0) {
        answer_package(request, socket, record.path.substr(prefix.size()));
        return true;
    }
    // Returning false makes the server call missingHandler.
    return false;
}

void ReleaseService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    answer(responder, "not found", 404, "text/plain");
}

void ReleaseService::answer_latest(const QHttpServerRequest& request, QTcpSocket* socket) {
    if (latest_mode_ == LatestMode::hang) {
        return;  // no responder: the connection stays open and silent
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    switch (latest_mode_) {
        case LatestMode::error_json:
            answer(responder, dump({{"ok", false}, {"message", error_message_}}), 500);
            return;
        case LatestMode::error_text:
            answer(responder, "<html>Internal Server Error</html>", 500, "text/html");
            return;
        case LatestMode::list:
            answer(responder, "[1, 2, 3]", 200);
            return;
        case LatestMode::not_ok:
            answer(responder, R"({"ok": false})", 200);
            return;
        case LatestMode::not_ok_message:
            answer(responder, dump({{"ok", false}, {"message", error_message_}}), 200);
            return;
        case LatestMode::not_json:
            answer(responder, "ok, but not JSON", 200);
            return;
        case LatestMode::bad_utf8:
            // The bytes 0xFF and 0xFE cannot occur in UTF-8. The structure is otherwise valid
            // JSON, so only the text encoding is at fault.
            answer(responder, QByteArray("{\"ok\": true, \"note\": \"\xff\xfe\"}"), 200);
            return;
        case LatestMode::deeply_nested:
            // The brackets balance and add up to about 800 KB, so the difficulty is depth, not
            // size: a parser that recurses once per array may run out of stack.
            answer(responder,
                   "{\"ok\": true, \"latest_release\": " + QByteArray(400000, '[') + QByteArray(400000, ']') +
                       "}",
                   200);
            return;
        case LatestMode::huge:
            answer(responder,
                   "{\"ok\": true, \"update_available\": false, \"note\": \"" +
                       QByteArray(4 * 1024 * 1024, 'x') + "\"}",
                   200);
            return;
        // hang has already returned above; naming it here lets the switch cover every mode without
        // a default.
        case LatestMode::normal:
        case LatestMode::hang:
            break;
    }
    const std::string current = QUrlQuery(request.url())
                                    .queryItemValue(QStringLiteral("current"), QUrl::FullyDecoded)
                                    .replace(QLatin1Char('+'), QLatin1Char(' '))
                                    .toStdString();
    nlohmann::json body{{"ok", true}};
    // release_ is null until set_release is given an object, and the answer then has no
    // latest_release key.
    const bool has_release = release_.is_object();
    // A forced value wins even when there is no release. Otherwise any difference counts, not just
    // a newer version: a client at 1.0.4 is offered 1.0.3.
    const bool available =
        forced_available_.value_or(has_release && release_.value("version", "") != current);
    body["update_available"] = available;
    if (has_release) {
        body["latest_release"] = release_;
    }
    answer(responder, dump(body), 200);
}

void ReleaseService::answer_package(const QHttpServerRequest& request, QTcpSocket* socket,
                                    const std::string& name) {
    const auto package = packages_.find(name);
    // An unknown name and the missing mode give the same 404, so the client cannot tell them
    // apart.
    if (package == packages_.end() || package_mode_ == PackageMode::missing) {
        QHttpServerResponder responder = makeResponder(request, socket);
        answer(responder, "no such package", 404, "text/plain");
        return;
    }
    if (package_mode_ == PackageMode::broken_off) {
        // Written by hand: a responder would always finish the body it announced.
        const QByteArray& bytes = package->second;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                          QByteArray::number(bytes.size()) + "\r\nConnection: close\r\n\r\n";
        // For a package of 1001 bytes the header announces 1001 and 500 are sent.
        socket->write(head + bytes.left(bytes.size() / 2));
        socket->flush();
        // disconnectFromHost closes only after pending data is written, so the client gets the
        // headers and the first half before the connection ends.
        socket->disconnectFromHost();
        return;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    answer(responder, package->second, 200, "application/zip");
}

}  // namespace tallyo::test

/*
 * Answers loopback HTTP requests from tables a test fills in, and from files when no table entry
 * fits. Each request is first counted and logged by handleRequest, then matched against the
 * hanging paths, the routes and the root folder, in that order. The add_* methods only fill the
 * tables, so a test can change an answer between two requests. Replies with a fixed body go
 * through answer(), which sets the headers.
 */
#include "support/fixture_server.h"

#include <stdexcept>

#include <QFile>
#include <QHostAddress>
#include <QUrl>

#include "support/test_paths.h"

namespace tallyo::test {
namespace {

QByteArray mime_type_of(const QString& path) {
    static const std::map<QString, QByteArray> types{
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("json"), "application/json"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("svg"), "image/svg+xml"},
        {QStringLiteral("txt"), "text/plain; charset=utf-8"},
        {QStringLiteral("woff2"), "font/woff2"},
    };
    // "/cdp/basic.HTML" gives "html". A path without a dot comes back whole, matches no entry and
    // is sent as plain bytes.
    const auto it = types.find(path.section('.', -1).toLower());
    return it == types.end() ? QByteArray("application/octet-stream") : it->second;
}

void answer(QHttpServerResponder& responder, const QByteArray& body, const QByteArray& mime_type,
            int status) {
    // Never cached: a test that changes a route must see the change.
    QHttpServerResponder::HeaderList headers{{"Content-Type", mime_type}, {"Cache-Control", "no-store"}};
    responder.write(body, headers, static_cast<QHttpServerResponder::StatusCode>(status));
}

}  // namespace

FixtureServer::FixtureServer(std::filesystem::path root) : root_(std::move(root)) {
    // Port 0 lets the system pick a free one, so test programs running side by side do not
    // collide. A result of 0 means that listening failed.
    port_ = listen(QHostAddress::LocalHost, 0);
    if (port_ == 0) {
        throw std::runtime_error("the fixture server could not listen on 127.0.0.1");
    }
}

FixtureServer::FixtureServer() : FixtureServer(fixture("pages")) {}

QString FixtureServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port_) + path;
}

void FixtureServer::add_route(const QString& path, Handler handler) {
    // Adding the same path again replaces the earlier handler.
    routes_[path] = std::move(handler);
}

void FixtureServer::add_page(const QString& path, QByteArray body, QByteArray mime_type) {
    // The handler owns the body and type, since it runs long after this call has returned.
    add_route(path, [body = std::move(body), mime_type = std::move(mime_type)](
                        const QHttpServerRequest&, QHttpServerResponder& responder) {
        answer(responder, body, mime_type, 200);
    });
}

void FixtureServer::add_json(const QString& path, const nlohmann::json& body, int status) {
    // The document is turned into text now, so later changes to the caller's object do not reach
    // the answer.
    const QByteArray text = QByteArray::fromStdString(body.dump());
    add_route(path, [text, status](const QHttpServerRequest&, QHttpServerResponder& responder) {
        answer(responder, text, "application/json; charset=utf-8", status);
    });
}

void FixtureServer::add_hang(const QString& path) {
    hangs_.insert(path);
}

int FixtureServer::hits(const QString& path) const {
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

bool FixtureServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    const QString path = request.url().path();
    // Counted before any routing, so requests that hang or end in a 404 show up in hits() as well.
    ++hits_[path];
    log_.push_back(request.url().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
    // Tested first, so a hanging path wins over a route or file of the same name.
    if (hangs_.contains(path)) {
        // No responder is ever made: the connection stays open and silent.
        return true;
    }
    const auto route = routes_.find(path);
    if (route != routes_.end()) {
        QHttpServerResponder responder = makeResponder(request, socket);
        route->second(request, responder);
        return true;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    serve_file(path, responder);
    return true;
}

void FixtureServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    answer(responder, "not found", "text/plain", 404);
}

void FixtureServer::serve_file(const QString& path, QHttpServerResponder& responder) const {
    const std::string relative = path.toStdString();
    // "/" names no file, having nothing after the slash. A path with ".." gets a 404 even where
    // the dots are part of a file name.
    if (root_.empty() || relative.find("..") != std::string::npos || relative.size() < 2) {
        answer(responder, "not found", "text/plain", 404);
        return;
    }
    // The leading slash has to go: joining a std::filesystem path with an absolute one would drop
    // the root.
    QFile file(QString::fromStdString((root_ / relative.substr(1)).string()));
    if (!file.open(QIODevice::ReadOnly)) {
        answer(responder, "not found", "text/plain", 404);
        return;
    }
    answer(responder, file.readAll(), mime_type_of(path), 200);
}

}  // namespace tallyo::test

/*
 * Answers browser requests from a map of fixed pages and logs each one handled, so tests can ask
 * afterwards which paths and hosts arrived. Pages are added with serve(), which replaces an
 * earlier page at the same path.
 */
#include "loopback_site.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

namespace tallyo::test {

LoopbackSite::LoopbackSite() { port_ = listen(QHostAddress(QHostAddress::LocalHost), 0); }

std::string LoopbackSite::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackSite::serve(const std::string& path, const std::string& mime_type, const std::string& body) {
    pages_[path] = {mime_type, body};
}

bool LoopbackSite::received_path(const std::string& path) const {
    for (const Received& item : received_) {
        if (item.path == path) {
            return true;
        }
    }
    return false;
}

bool LoopbackSite::received_host(const std::string& host) const {
    for (const Received& item : received_) {
        // Cuts the port off: "a.test:8080" compares as "a.test". Without a colon, find gives npos
        // and substr keeps the whole text.
        if (item.host.substr(0, item.host.find(':')) == host) {
            return true;
        }
    }
    return false;
}

bool LoopbackSite::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    const std::string path = request.url().path().toStdString();
    // Logged before the lookup, so requests answered with 404 count too. The path excludes the
    // query: "/ok?x=1" is stored and looked up as "/ok".
    received_.push_back({request.value("Host").toStdString(), path});
    QHttpServerResponder responder = makeResponder(request, socket);
    const auto page = pages_.find(path);
    if (page == pages_.end()) {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    } else {
        const QByteArray body = QByteArray::fromStdString(page->second.second);
        responder.write(body, {{"Content-Type", QByteArray::fromStdString(page->second.first)},
                               {"Access-Control-Allow-Origin", "*"}});
    }
    // True tells Qt that the request was dealt with, including the 404 case.
    return true;
}

void LoopbackSite::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace tallyo::test

/*
 * Turns each HTTP request into a SiteRequest, lets SearchSite answer it and sends the answer in
 * one of three ways: at once, from a timer, or from the list of held answers. A search-API request
 * first releases what is held under its keyword and then gets its own answer. Waiting answers keep
 * their responder alive and watch the socket through a guarded pointer, since the connection may
 * end meanwhile. A hold that runs out is dropped without being sent.
 */
#include "site_server.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QTcpSocket>
#include <QTimer>

namespace tallyo::site {
namespace {

std::string method_name(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        default:
            return "OTHER";
    }
}

// A held answer is given up after this long, so a forgotten stall cannot keep a socket forever.
constexpr int kLongestHoldMs = 60000;

}  // namespace

SiteServer::SiteServer(QObject* parent) : QAbstractHttpServer(parent) {}

SiteServer::~SiteServer() = default;

quint16 SiteServer::start(quint16 port) {
    port_ = listen(QHostAddress::LocalHost, port);
    return port_;
}

QString SiteServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

// A held answer counts until it is released or times out, a delayed one until its timer fires,
// even if its socket has gone by then.
int SiteServer::pending_answers() const {
    return delayed_ + static_cast<int>(held_.size());
}

bool SiteServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    SiteRequest site_request;
    site_request.method = method_name(request.method());
    const QUrl url = request.url();
    // Path and query stay percent-encoded, so SearchSite gets the escapes undecoded.
    site_request.path = url.path(QUrl::FullyEncoded).toStdString();
    site_request.query = url.query(QUrl::FullyEncoded).toStdString();
    site_request.body = request.body();

    if (site_request.path == "/api/search/all") {
        // The page aborted (or moved on from) any answer held for this keyword's last click.
        release_held(QUrlQuery(url).queryItemValue("query", QUrl::FullyDecoded).toStdString());
    }
    // This comes after the release above, so an answer that this request itself puts on hold waits
    // for the next API call instead of being released at once.
    SiteReply reply = site_.handle(site_request);

    QHttpServerResponder responder = makeResponder(request, socket);
    if (reply.hold) {
        Held held{reply.hold_key, std::make_shared<QHttpServerResponder>(std::move(responder)), socket,
                  reply};
        held_.push_back(std::move(held));
        const long long seq = reply.log_seq;
        // The entry is looked up by its log number because positions in held_ shift as others
        // leave. If it was released earlier, the loop finds nothing.
        QTimer::singleShot(kLongestHoldMs, this, [this, seq] {
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->reply.log_seq == seq) {
                    held_.erase(it);
                    break;
                }
            }
        });
        return true;
    }
    if (reply.delay_ms <= 0) {
        deliver(responder, socket, reply);
        return true;
    }
    // A responder can be moved but not copied; the shared pointer lets the timer's callback carry
    // it.
    auto shared = std::make_shared<QHttpServerResponder>(std::move(responder));
    QPointer<QTcpSocket> guard(socket);
    ++delayed_;
    QTimer::singleShot(reply.delay_ms, this, [this, shared, guard, reply] {
        --delayed_;
        if (guard) {
            deliver(*shared, guard, reply);
        }
    });
    return true;
}

// handleRequest() returns true on every path, so this is only the fallback for a request it would
// decline.
void SiteServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(QHttpServerResponder::StatusCode::NotFound);
}

void SiteServer::release_held(const std::string& key) {
    std::vector<Held> released;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->key == key) {
            released.push_back(std::move(*it));
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    // The matches have left held_ before the first is sent, so sending never happens while that
    // list is being walked. The log gets the status even when the socket has gone.
    for (Held& held : released) {
        site_.log().set_status(held.reply.log_seq, held.reply.status);
        if (held.socket) {
            deliver(*held.responder, held.socket, held.reply);
        }
    }
}

void SiteServer::deliver(QHttpServerResponder& responder, QTcpSocket* socket, const SiteReply& reply) {
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
        return;  // the browser gave up on this answer
    }
    QHttpServerResponse response(reply.content_type, reply.body,
                                 static_cast<QHttpServerResponse::StatusCode>(reply.status));
    for (const auto& [name, value] : reply.headers) {
        response.setHeader(name, value);
    }
    response.write(std::move(responder));
}

}  // namespace tallyo::site

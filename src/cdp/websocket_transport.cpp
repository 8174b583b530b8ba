#include "cdp/websocket_transport.h"

#include <QNetworkProxy>

#include "cdp/alarm.h"
#include "cdp/errors.h"
#include "cdp/pending.h"

namespace tallyo::cdp {
namespace {

constexpr const char* kOpenLabel = "WebSocket.open";

}  // namespace

QCoro::Task<std::unique_ptr<WebSocketTransport>> WebSocketTransport::open(QUrl url,
                                                                          std::chrono::milliseconds timeout,
                                                                          InterruptCheck check) {
    // No Origin header (Chrome refuses foreign origins) and never a proxy: the endpoint is local.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    socket->setProxy(QNetworkProxy::NoProxy);
    detail::Pending<detail::Done> opened;
    const auto target = url.toString().toStdString();
    QObject::connect(socket, &QWebSocket::connected, socket, [opened] { opened.resolve({}); });
    QObject::connect(
        socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
        [opened, socket, target](QAbstractSocket::SocketError) {
            opened.fail(Error("could not open \"" + target + "\": " + socket->errorString().toStdString(),
                              kOpenLabel));
        });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [opened, target] {
        opened.fail(Error("\"" + target + "\" closed during the handshake", kOpenLabel));
    });
    detail::Alarm deadline(timeout, [opened, target, timeout] {
        opened.fail(TimeoutError(
            "opening \"" + target + "\" timed out after " + std::to_string(timeout.count()) + " ms",
            kOpenLabel));
    });
    detail::InterruptPoll interrupt(std::move(check),
                                    [opened](std::exception_ptr error) { opened.reject(error); });
    socket->open(url);
    try {
        co_await opened;
    } catch (...) {
        // Possibly inside one of the socket's own signals: let the loop delete it.
        QObject::disconnect(socket, nullptr, socket, nullptr);
        socket->deleteLater();
        throw;
    }
    QObject::disconnect(socket, nullptr, socket, nullptr);
    co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(socket));
}

WebSocketTransport::WebSocketTransport(QWebSocket* socket) : socket_(socket) {
    // The one reader of this socket: QWebSocket drops frames nobody listens for, so nothing else
    // may ever wait on textMessageReceived.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketTransport::on_text);
    QObject::connect(socket, &QWebSocket::disconnected, this, &WebSocketTransport::on_disconnected);
}

WebSocketTransport::~WebSocketTransport() {
    sink_ = nullptr;
    if (socket_ != nullptr) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        // This may run inside one of the socket's own signals: close and delete it later.
        QWebSocket* socket = socket_;
        socket->close();
        socket->deleteLater();
    }
}

void WebSocketTransport::set_sink(TransportSink* sink) {
    sink_ = sink;
}

void WebSocketTransport::send(const std::string& text) {
    if (open_ && socket_ != nullptr) {
        socket_->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }
}

void WebSocketTransport::close() {
    if (open_ && socket_ != nullptr) {
        socket_->close();
    }
}

bool WebSocketTransport::is_open() const {
    return open_;
}

void WebSocketTransport::on_text(const QString& text) {
    if (sink_ != nullptr) {
        const QByteArray bytes = text.toUtf8();
        // The sink may destroy this transport; nothing here is touched after the call.
        sink_->on_transport_message(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }
}

void WebSocketTransport::on_disconnected() {
    if (!open_) {
        return;
    }
    open_ = false;
    std::string reason = "the WebSocket disconnected";
    if (socket_ != nullptr) {
        const auto close_reason = socket_->closeReason();
        if (!close_reason.isEmpty()) {
            reason += ": " + close_reason.toStdString();
        } else if (socket_->error() != QAbstractSocket::UnknownSocketError) {
            reason += ": " + socket_->errorString().toStdString();
        }
    }
    if (sink_ != nullptr) {
        sink_->on_transport_closed(std::move(reason));
    }
}

}  // namespace tallyo::cdp

// The WebSocket transport to Chrome's DevTools endpoint.
#pragma once

#include <chrono>
#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>

#include "cdp/interrupt.h"
#include "cdp/transport.h"

namespace tallyo::cdp {

// A QWebSocket with one permanent reader: every text frame goes to the sink as it arrives.
class WebSocketTransport : public QObject, public Transport {
  public:
    // Opens a WebSocket to `url`; throws cdp::Error on refusal and cdp::TimeoutError on time-out.
    // `check` is asked meanwhile; what it throws ends the attempt.
    static QCoro::Task<std::unique_ptr<WebSocketTransport>> open(QUrl url, std::chrono::milliseconds timeout,
                                                                 InterruptCheck check = {});
    ~WebSocketTransport() override;

    void set_sink(TransportSink* sink) override;
    void send(const std::string& text) override;
    void close() override;
    bool is_open() const override;

  private:
    explicit WebSocketTransport(QWebSocket* socket);
    void on_text(const QString& text);
    void on_disconnected();

    QPointer<QWebSocket> socket_;
    TransportSink* sink_ = nullptr;
    bool open_ = true;
};

}  // namespace tallyo::cdp

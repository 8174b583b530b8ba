// The HTTP server of the simulated results site: listens on the loopback address, hands each
// request to SearchSite and delivers its answer at once, after a delay, or (for a stalled page
// change) only when the next search-API call of the same keyword arrives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QAbstractHttpServer>
#include <QPointer>
#include <QString>

#include "search_site.h"

class QTcpSocket;
class QHttpServerResponder;

namespace tallyo::site {

// The server. Everything runs on the thread's event loop; nothing blocks it.
class SiteServer : public QAbstractHttpServer {
    Q_OBJECT

  public:
    // A server with the empty scenario; call start() to listen.
    explicit SiteServer(QObject* parent = nullptr);
    ~SiteServer() override;

    // Listens on 127.0.0.1:`port` (0: a free port); returns the port, or 0 on failure.
    quint16 start(quint16 port = 0);
    // The listening port (0 before start()).
    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>".
    QString origin() const;

    // The site's logic and state: scenario, log and ground truth.
    SearchSite& site() { return site_; }
    const SearchSite& site() const { return site_; }
    // The number of answers being held back (delayed or stalled).
    int pending_answers() const;

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    struct Held {
        std::string key;
        std::shared_ptr<QHttpServerResponder> responder;
        QPointer<QTcpSocket> socket;
        SiteReply reply;
    };

    void deliver(QHttpServerResponder& responder, QTcpSocket* socket, const SiteReply& reply);
    void release_held(const std::string& key);

    SearchSite site_;
    quint16 port_ = 0;
    int delayed_ = 0;
    std::vector<Held> held_;
};

}  // namespace tallyo::site

// A tiny HTTP server on 127.0.0.1 for browser tests: fixed bodies by path, and a log of every
// request it received (host header and path), so a test can tell what the browser really sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QAbstractHttpServer>

namespace tallyo::test {

class LoopbackSite final : public QAbstractHttpServer {
public:
    struct Received {
        std::string host;  // the Host header
        std::string path;
    };

    LoopbackSite();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Serves `body` with `mime_type` at `path`; other paths answer 404.
    void serve(const std::string& path, const std::string& mime_type, const std::string& body);
    const std::vector<Received>& received() const { return received_; }
    // True when some request for `path` arrived (any host).
    bool received_path(const std::string& path) const;
    // True when some request with this Host header (port stripped) arrived.
    bool received_host(const std::string& host) const;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    int port_ = 0;
    std::map<std::string, std::pair<std::string, std::string>> pages_;
    std::vector<Received> received_;
};

}  // namespace tallyo::test

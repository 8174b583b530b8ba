// A loopback HTTP server for browser tests: the HTML fixtures under a folder, plus pages, JSON
// answers and never-answering addresses that a test adds.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QString>
#include <nlohmann/json.hpp>

namespace tallyo::test {

// Listens on 127.0.0.1 on a free port. Paths a test added win over files; other paths are files
// under the root folder ("/cdp/basic.html" is root/cdp/basic.html); anything else is a 404.
class FixtureServer : public QAbstractHttpServer {
  public:
    // What a route does with one request: answer through the responder, or keep quiet.
    using Handler = std::function<void(const QHttpServerRequest&, QHttpServerResponder&)>;

    // Serves the files under `root` (none when empty). Throws std::runtime_error if it cannot listen.
    explicit FixtureServer(std::filesystem::path root);
    // Serves tests/fixtures/pages/.
    FixtureServer();

    // The port it listens on.
    quint16 port() const { return port_; }
    // "http://127.0.0.1:{port}{path}".
    QString url(const QString& path) const;

    // Answers requests for `path` (query ignored) with a handler of the test's own.
    void add_route(const QString& path, Handler handler);
    // Answers `path` with a fixed body.
    void add_page(const QString& path, QByteArray body, QByteArray mime_type = "text/html; charset=utf-8");
    // Answers `path` with a JSON document and a status.
    void add_json(const QString& path, const nlohmann::json& body, int status = 200);
    // Accepts requests for `path` and never answers them.
    void add_hang(const QString& path);

    // How many requests for `path` arrived (query ignored).
    int hits(const QString& path) const;
    // Every requested path with its query, in arrival order.
    const std::vector<std::string>& request_log() const { return log_; }

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    void serve_file(const QString& path, QHttpServerResponder& responder) const;

    std::filesystem::path root_;
    quint16 port_ = 0;
    std::map<QString, Handler> routes_;
    std::set<QString> hangs_;
    std::map<QString, int> hits_;
    std::vector<std::string> log_;
};

}  // namespace tallyo::test

// A local stand-in for the maker's release service: the release query and package downloads, and
// the faults a client must survive (refusals, odd answers, a download that breaks off).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHttpServerRequest>
#include <QString>
#include <nlohmann/json.hpp>

namespace tallyo::test {

class ReleaseService : public QAbstractHttpServer {
  public:
    // How the release query is answered.
    enum class LatestMode {
        normal,          // {"ok": true, "update_available": …, "latest_release": …}
        error_json,      // 500 with {"message": error_message}
        error_text,      // 500 with a body that is not JSON
        list,            // 200 with a JSON list
        not_ok,          // 200 with {"ok": false} and no message
        not_ok_message,  // 200 with {"ok": false, "message": error_message}
        not_json,        // 200 with a body that is not JSON
        bad_utf8,        // 200 with JSON whose text is not UTF-8
        hang,            // never answers
        deeply_nested,   // 200 with a small answer nested 400,000 arrays deep
        huge,            // 200 with a valid answer of 4 MB
    };
    // How a package download is answered.
    enum class PackageMode {
        full,        // the whole package
        broken_off,  // announces the whole length, sends half, closes the connection
        missing,     // 404
    };

    // Listens on 127.0.0.1 on a free port (or `port`). Throws std::runtime_error if it cannot.
    explicit ReleaseService(quint16 port = 0);

    quint16 port() const { return port_; }
    // "http://127.0.0.1:{port}".
    std::string base_url() const;
    // The download address of a package added with add_package.
    std::string package_url(const std::string& name) const;

    // The release offered. update_available is true when the client's version differs from it,
    // unless forced.
    void set_release(nlohmann::json release) { release_ = std::move(release); }
    void force_update_available(std::optional<bool> value) { forced_available_ = value; }
    void set_latest_mode(LatestMode mode, std::string error_message = {});
    void set_package_mode(PackageMode mode) { package_mode_ = mode; }
    // Serves `bytes` at /packages/{name}.
    void add_package(const std::string& name, QByteArray bytes) { packages_[name] = std::move(bytes); }

    // Answers `path` with a 302 redirect to `target`.
    void add_redirect(const std::string& path, std::string target) { redirects_[path] = std::move(target); }

    // A release record for a package added here: its URL and its true SHA-256.
    nlohmann::json release_for(const std::string& version, const std::string& name,
                               bool mandatory = false) const;

    // What arrived, in order.
    struct Request {
        std::string method;
        std::string path;   // path only
        std::string query;  // raw query text
        std::string user_agent;
        std::string accept;
        std::string content_type;
        QByteArray body;
    };
    const std::vector<Request>& requests() const { return requests_; }

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    void answer_latest(const QHttpServerRequest& request, QTcpSocket* socket);
    void answer_package(const QHttpServerRequest& request, QTcpSocket* socket, const std::string& name);

    quint16 port_ = 0;
    nlohmann::json release_;
    std::optional<bool> forced_available_;
    LatestMode latest_mode_ = LatestMode::normal;
    std::string error_message_;
    PackageMode package_mode_ = PackageMode::full;
    std::map<std::string, QByteArray> packages_;
    std::map<std::string, std::string> redirects_;
    std::vector<Request> requests_;
};

}  // namespace tallyo::test

// The release service client: asks whether a newer release exists and downloads its package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

namespace tallyo::update {

// Messages shown to the user, exactly as the service client words them.
inline constexpr const char* kRefusedMessage = "서버 요청이 거절되었습니다.";
inline constexpr const char* kUnreachableMessage = "서버에 연결할 수 없습니다. 잠시 후 다시 시도하세요.";
inline constexpr const char* kUnreadableMessage = "서버 응답을 확인할 수 없습니다.";
inline constexpr const char* kFailedMessage = "서버 요청에 실패했습니다.";
inline constexpr const char* kDownloadFailedMessage = "업데이트 파일을 내려받지 못했습니다.";

// The one failure of every service call: a ready-to-show Korean message, the HTTP status of a
// rejected request (0 without an HTTP answer) and the decoded answer object (empty otherwise).
class ApiError : public std::runtime_error {
  public:
    ApiError(const std::string& message, int status = 0, nlohmann::json payload = nlohmann::json::object());
    const std::string& message() const { return message_; }
    int status() const { return status_; }
    const nlohmann::json& payload() const { return payload_; }

  private:
    std::string message_;
    int status_;
    nlohmann::json payload_;
};

// The largest service answer read (a release query's answer is a few hundred bytes), and the
// deepest nesting of its arrays and objects: a hostile answer must not exhaust memory or stack.
inline constexpr std::int64_t kMaxAnswerBytes = 1024 * 1024;
inline constexpr int kMaxAnswerDepth = 64;
// The largest package downloaded when the release declares no size.
inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{2} * 1024 * 1024 * 1024;

// The JSON value of `text`, discarded when it is not JSON or nests deeper than `max_depth`.
nlohmann::json parse_bounded_json(const QByteArray& text, int max_depth = kMaxAnswerDepth);

// The address of the release service of development builds and tests when nothing else is configured.
inline constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8765";

// The service's base URL: PELK_SERVER_URL, else `server_url` of server_config.json in
// `install_dir`, then in `resource_dir` (a folder or a Qt resource prefix such as ":/tallyo"),
// else kDefaultServerUrl; trailing slashes removed.
std::string configured_server_url(const QString& install_dir, const QString& resource_dir);

// The same for a program that knows whether it is an installed build: an installed build with no
// configured service gives nothing (it makes no release check), since any local process could
// listen on the loopback default.
std::optional<std::string> configured_server_url(const QString& install_dir, const QString& resource_dir,
                                                 bool installed_build);

// True for the addresses the client may talk to: https anywhere, plain http only to this machine's
// loopback. A release package fetched over plain http from elsewhere could be swapped on the way.
bool is_permitted_url(const QString& url);

// JSON over HTTP to the release service. Holds no mutable state; every call makes its own network
// access manager on the calling thread, so calls may run on any thread with an event loop.
class SalesApiClient {
  public:
    explicit SalesApiClient(std::string base_url, double timeout = 15.0);

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

    // GET /api/v1/releases/latest?current=<version>. Gives the whole answer object
    // (`update_available`, `latest_release`). Throws ApiError.
    QCoro::Task<nlohmann::json> latest_release(std::string current_version) const;

    // Downloads `url` into `destination`, creating its parent folders, never leaving a partial file:
    // the body goes to a temporary file beside it, reaches the disk, then is renamed. Gives the
    // lower-case hexadecimal SHA-256 of the bytes written. The body must have `expected_size` bytes
    // when given, and never more than kMaxPackageBytes. Throws ApiError.
    QCoro::Task<std::string> download(std::string url, std::filesystem::path destination,
                                      std::optional<std::int64_t> expected_size = std::nullopt) const;

    // The single request routine of the service calls. `path` may carry a query.
    QCoro::Task<nlohmann::json> _request(std::string method, std::string path,
                                         std::optional<nlohmann::json> payload = std::nullopt,
                                         std::optional<double> timeout = std::nullopt) const;

  private:
    std::string base_url_;
    double timeout_;
};

}  // namespace tallyo::update

// Loopback HTTP requests for the simulator's tests, awaited with QCoro.
#pragma once

#include <string>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <nlohmann/json.hpp>

namespace tallyo::site::test {

// One answer: status 0 when the request failed or timed out.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QByteArray location;  // the Location header (redirects are not followed)
    QByteArray content_type;
    QByteArray list_hold;  // the x-list-hold header
    std::string text() const { return body.toStdString(); }
    nlohmann::json json() const { return nlohmann::json::parse(body.toStdString(), nullptr, false); }
};

// GET `url`, giving up after `timeout_ms`.
QCoro::Task<HttpAnswer> http_get(QNetworkAccessManager* network, QString url, int timeout_ms = 5000);
// POST `body` (JSON) to `url`.
QCoro::Task<HttpAnswer> http_post(QNetworkAccessManager* network, QString url, QByteArray body,
                                  int timeout_ms = 5000);

// The results-document or search-API address of the simulator at `origin`.
QString results_url(const QString& origin, const QString& path, const QString& keyword, int page, int size);

}  // namespace tallyo::site::test

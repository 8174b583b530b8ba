/*
 * Sends GET and POST requests through Qt's network manager and turns each reply into a plain
 * HttpAnswer. Both calls build their request in one helper, which sets the timeout and turns
 * redirects off, and both await the reply in another, which copies out status, body and headers
 * before the reply is released. The results address is built separately, so callers can pass it to
 * either call.
 */
#include "http_client.h"

#include <memory>

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace tallyo::site::test {
namespace {

QNetworkRequest make_request(const QString& url, int timeout_ms) {
    QNetworkRequest request{QUrl(url)};
    // Qt would otherwise follow a redirect by itself, and the tests could not see the 3xx status
    // or its Location header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeout_ms);
    return request;
}

QCoro::Task<HttpAnswer> finish(QNetworkReply* raw) {
    // The deleter uses deleteLater because the coroutine may resume from within one of the reply's
    // own signals, where deleting it at once would destroy an object still in use.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        raw, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply.get();
    HttpAnswer answer;
    // A reply that never got an HTTP response has no status attribute, and the invalid variant
    // converts to 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.location = reply->rawHeader("Location");
    answer.content_type = reply->rawHeader("Content-Type");
    answer.list_hold = reply->rawHeader("x-list-hold");
    co_return answer;
}

}  // namespace

QCoro::Task<HttpAnswer> http_get(QNetworkAccessManager* network, QString url, int timeout_ms) {
    QNetworkReply* reply = network->get(make_request(url, timeout_ms));
    co_return co_await finish(reply);
}

QCoro::Task<HttpAnswer> http_post(QNetworkAccessManager* network, QString url, QByteArray body,
                                  int timeout_ms) {
    QNetworkRequest request = make_request(url, timeout_ms);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = network->post(request, body);
    co_return co_await finish(reply);
}

QString results_url(const QString& origin, const QString& path, const QString& keyword, int page, int size) {
    // The arg calls bind to the literal alone, before the parts are joined. Escapes in the encoded
    // keyword, such as %20 for a space, are therefore not taken for placeholders.
    return origin + path + "?query=" + QString::fromUtf8(QUrl::toPercentEncoding(keyword)) +
           QStringLiteral("&pagingIndex=%1&pagingSize=%2&productSet=total&sort=rel&viewType=list")
               .arg(page)
               .arg(size);
}

}  // namespace tallyo::site::test

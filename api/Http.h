// One HTTP exchange as the handlers see it: the server (api/HttpServer.h)
// reads and bounds the request on its own thread and hands it whole to the
// Qt thread, where a handler answers it; the answer goes back the same way.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace smsdp::api {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;   // "GET", "POST", ... as sent
    QByteArray target;   // the request target as sent: path and query ("/v1/messages?limit=10")
    HeaderList headers;  // names as sent; look them up with header()
    QByteArray body;     // at most the [api] body limit
    QHostAddress peer;
    bool tls = false;

    // The first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray& name) const {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // Content-Type among them
    QByteArray body;

    static HttpResponse json(int status, const QByteArray& body) {
        return {status, {{"Content-Type", "application/json"}}, body};
    }
    static HttpResponse text(int status, const QByteArray& body) {
        return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
    }
};

}  // namespace smsdp::api

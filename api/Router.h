// The routes of smsdp-api: each is a method, a path pattern and the right a
// caller's token must hold, with a handler run on the Qt thread. The router
// answers 404 for an unknown path, 405 (with Allow) for a known path under
// another method, 401 without a valid token and 403 without the right,
// 429 past the token's rate (api/Auth.h), and counts every answer for
// /metrics by route pattern and status.
#pragma once

#include "api/Http.h"

#include <QMap>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace smsdp::api {

class Auth;
class Metrics;

enum class Right { None, Send, Read, Admin };  // None: no token needed

// What a handler is given: the request, the values of the pattern's
// "{name}" parts, the decoded query items, and the caller's token name
// (empty for routes of Right::None).
struct RouteCall {
    const HttpRequest& request;
    QMap<QString, QString> params;
    QList<QPair<QString, QString>> query;
    QString token;

    QString queryValue(const QString& key) const {
        for (const auto& [k, v] : query)
            if (k == key)
                return v;
        return {};
    }
};

using RouteHandler = std::function<HttpResponse(const RouteCall&)>;

class Router {
public:
    Router(Auth* auth, Metrics* metrics);  // either may be null (tests)

    // pattern: "/v1/messages/{id}"; a "{name}" part matches one non-empty
    // path segment (percent-decoded).
    void add(const QByteArray& method, const QString& pattern, Right right, RouteHandler handler);

    // Never throws: a handler's exception is a 500 with no detail, and one
    // journal line.
    HttpResponse handle(const HttpRequest& request);

    struct Route {
        QByteArray method;
        QString pattern;
        Right right;
    };
    std::vector<Route> routes() const;  // for the OpenAPI check

private:
    struct Entry {
        Route route;
        RouteHandler handler;
    };
    std::vector<Entry> entries_;
    Auth* auth_;
    Metrics* metrics_;
};

// A JSON error body {"error": code, "message": text[, "fields": [...]]}.
HttpResponse errorResponse(int status, const QString& code, const QString& message);

// One field of a request that cannot be used: its name as the caller wrote
// it ("to", "to[2]", "limit") and what is wrong with it.
struct FieldError {
    QString field;
    QString message;
};
// The same with {"field": ..., "message": ...} for each field.
HttpResponse errorResponse(int status, const QString& code, const QString& message,
                           const QList<FieldError>& fields);

}  // namespace smsdp::api

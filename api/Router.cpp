/*
 * Dispatches each HttpRequest to the first registered route whose pattern and method match. It
 * checks the route's right through Auth before calling the route's handler. Routes are tried in
 * the order add was called. A path that matches only under other methods gets 405 with an Allow
 * header, and a path matching nothing gets 404. Exceptions from matching, auth or a handler become
 * JSON error answers, with DbError split between 500 and 503. Every request, whatever its outcome,
 * is timed, counted in Metrics under its route pattern, and logged without its target.
 */
#include "api/Router.h"

#include "api/Auth.h"
#include "api/Log.h"
#include "api/Metrics.h"
#include "core/Error.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <exception>

namespace smsdp::api {
namespace {

// The path and query of a request target: origin form ("/v1/messages?x=1"),
// or absolute form ("http://host/v1/messages", RFC 9112 3.2.2), whose
// scheme and authority are dropped. No path: the target cannot be served.
struct Target {
    bool usable = false;
    QByteArray path;
    QByteArray query;
};

Target splitTarget(QByteArray target) {
    Target t;
    // The fragment is cut first, so a '#' never reaches the path or the query split below.
    if (const qsizetype fragment = target.indexOf('#'); fragment >= 0)
        target.truncate(fragment);
    if (!target.startsWith('/')) {
        const qsizetype scheme = target.indexOf("://");
        // With no "://", or one at position 0 with no scheme before it, usable stays false and the
        // router answers 400.
        if (scheme <= 0)
            return t;
        const qsizetype path = target.indexOf('/', scheme + 3);
        const qsizetype query = target.indexOf('?', scheme + 3);
        if (path < 0 || (query >= 0 && query < path))
            target = "/" + (query >= 0 ? target.mid(query) : QByteArray());
        else
            target = target.mid(path);
    }
    const qsizetype q = target.indexOf('?');
    t.path = q >= 0 ? target.left(q) : target;
    t.query = q >= 0 ? target.mid(q + 1) : QByteArray();
    t.usable = true;
    return t;
}

// A percent-encoded part as text; in a query (form encoding) "+" stands for a blank.
QString decodePart(QByteArray part, bool form) {
    // '+' becomes a blank before percent decoding, so "%2B" still decodes to a literal '+'.
    if (form)
        part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

QList<QPair<QString, QString>> decodeQuery(const QByteArray& query) {
    QList<QPair<QString, QString>> items;
    // Empty items from "&&" or a trailing '&' are skipped, and a key without '=' gets an empty
    // value. Duplicate keys are kept in order, each as its own pair.
    for (const QByteArray& item : query.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype eq = item.indexOf('=');
        if (eq < 0)
            items.append({decodePart(item, true), QString()});
        else
            items.append({decodePart(item.left(eq), true), decodePart(item.mid(eq + 1), true)});
    }
    return items;
}

// Matches the raw segments of a path against a pattern's; fills the
// "{name}" parts, decoded.
bool matches(const QStringList& pattern, const QList<QByteArray>& segments, QMap<QString, QString>& params) {
    if (pattern.size() != segments.size())
        return false;
    QMap<QString, QString> found;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QString& p = pattern[i];
        // Only "{x}" with at least one inner character is a parameter; "{}" is compared literally.
        // An empty segment never fills a parameter, so "/v1/messages/" does not match
        // "/v1/messages/{id}".
        if (p.size() > 2 && p.startsWith(u'{') && p.endsWith(u'}')) {
            if (segments[i].isEmpty())
                return false;
            // Path parameters are decoded without form rules, so '+' stays '+'.
            found.insert(p.mid(1, p.size() - 2), decodePart(segments[i], false));
        } else if (segments[i] != p.toUtf8()) {
            return false;
        }
    }
    // params is replaced only on a full match, so a failed try leaves the caller's map as it was.
    params = std::move(found);
    return true;
}

QList<QByteArray> pathSegments(const QByteArray& path) {
    QList<QByteArray> segments = path.split('/');
    // For a path starting with '/', split gives an empty first item, which is removed here. A
    // trailing '/' still leaves an empty last segment, so "/v1/" has two segments.
    segments.removeFirst();  // before the leading "/"
    return segments;
}

QStringList patternSegments(const QString& pattern) {
    QStringList segments = pattern.split(u'/');
    segments.removeFirst();
    return segments;
}

QString rightName(Right r) {
    switch (r) {
        case Right::Send:
            return QStringLiteral("send");
        case Right::Read:
            return QStringLiteral("read");
        case Right::Admin:
            return QStringLiteral("admin");
        case Right::None:
            break;
    }
    return QStringLiteral("none");
}

// Builds the JSON error for a failed auth check, using Auth's own message when Auth gave one.
HttpResponse authFailure(const AuthResult& a, Right needed) {
    HttpResponse r;
    switch (a.status) {
        case 401:
            r = errorResponse(401, QStringLiteral("unauthorized"),
                              a.message.isEmpty()
                                  ? QStringLiteral("a valid token is needed: Authorization: Bearer TOKEN")
                                  : a.message);
            break;
        case 403:
            r = errorResponse(403, QStringLiteral("forbidden"),
                              a.message.isEmpty()
                                  ? QStringLiteral("the token lacks the right %1").arg(rightName(needed))
                                  : a.message);
            break;
        case 429:
            r = errorResponse(
                429, QStringLiteral("rate_limited"),
                a.message.isEmpty() ? QStringLiteral("too many requests for this token") : a.message);
            // Retry-After is at least 1 second, including when Auth gave 0, a negative value or
            // none.
            r.headers.append(qMakePair(QByteArray("Retry-After"),
                                       QByteArray::number(std::max(1, a.retryAfterS.value_or(1)))));
            return r;
        default:
            // Any other status is passed through with the code unauthorized and no challenge
            // header.
            return errorResponse(a.status, QStringLiteral("unauthorized"), a.message);
    }
    // RFC 6750, 3: a 401 always challenges; a 403 says the scope it lacked.
    const QByteArray challenge = !a.challenge.isEmpty() ? a.challenge
                                 : a.status == 401      ? QByteArray("Bearer realm=\"smsdp\"")
                                                        : QByteArray();
    // A 403 without a challenge from Auth sends no WWW-Authenticate header.
    if (!challenge.isEmpty())
        r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), challenge));
    return r;
}

// The first line of an error's text: a driver's detail lines may quote the
// values of a row, which no journal line carries.
QString firstLine(const QString& text) {
    // section keeps the text up to the first line feed, and simplified trims it and collapses runs
    // of whitespace.
    return text.section(u'\n', 0, 0).simplified();
}

}  // namespace

Router::Router(Auth* auth, Metrics* metrics) : auth_(auth), metrics_(metrics) {}

void Router::add(const QByteArray& method, const QString& pattern, Right right, RouteHandler handler) {
    entries_.push_back({{method, pattern, right}, std::move(handler)});
}

std::vector<Router::Route> Router::routes() const {
    std::vector<Route> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_)
        out.push_back(e.route);
    return out;
}

HttpResponse Router::handle(const HttpRequest& request) {
    QElapsedTimer clock;
    clock.start();
    QString route;
    QString token;
    HttpResponse response;
    try {
        // route stays empty until a route is found. A 400, 404 or 405 is therefore counted and
        // logged as route none.
        const Target target = splitTarget(request.target);
        if (!target.usable) {
            response = errorResponse(400, QStringLiteral("bad_request"),
                                     QStringLiteral("the request target is not a path"));
        } else {
            const QList<QByteArray> segments = pathSegments(target.path);
            const Entry* found = nullptr;
            QMap<QString, QString> params;
            QList<QByteArray> allowed;
            // The first entry whose pattern and method both match wins. Entries whose pattern
            // matches under another method add that method once each, in registration order, for
            // the 405 answer.
            for (const Entry& e : entries_) {
                QMap<QString, QString> p;
                if (!matches(patternSegments(e.route.pattern), segments, p))
                    continue;
                if (e.route.method == request.method) {
                    found = &e;
                    params = std::move(p);
                    break;
                }
                if (!allowed.contains(e.route.method))
                    allowed.append(e.route.method);
            }
            if (found) {
                route = found->route.pattern;
                std::optional<AuthResult> auth;
                // A route with Right::None, or a router built without Auth, skips the check, and
                // the token then stays empty in the log.
                if (found->route.right != Right::None && auth_) {
                    auth = auth_->check(request, found->route.right);
                    token = auth->token;
                }
                if (auth && auth->status != 200) {
                    response = authFailure(*auth, found->route.right);
                } else {
                    // The handler gets the decoded path parameters, the query pairs and the token
                    // Auth returned.
                    const RouteCall call{request, std::move(params), decodeQuery(target.query), token};
                    response = found->handler(call);
                }
            } else if (!allowed.isEmpty()) {
                response = errorResponse(405, QStringLiteral("method_not_allowed"),
                                         QStringLiteral("%1 is not served here; allowed: %2")
                                             .arg(QString::fromLatin1(request.method.left(32)),
                                                  QString::fromLatin1(allowed.join(", "))));
                response.headers.append(qMakePair(QByteArray("Allow"), allowed.join(", ")));
            } else {
                response =
                    errorResponse(404, QStringLiteral("not_found"), QStringLiteral("no such resource"));
            }
        }
    } catch (const DbError& e) {
        // The database is away (or busy): the same request may work soon.
        // A statement refused for good is the server's fault.
        if (e.permanent()) {
            // The log keeps only the first line of the driver's text.
            logError(QStringLiteral("%1 %2: database refused: %3")
                         .arg(QString::fromLatin1(request.method), route, firstLine(e.text())));
            response = errorResponse(500, QStringLiteral("internal"), QStringLiteral("internal error"));
        } else {
            logWarning(QStringLiteral("%1 %2: database unavailable: %3")
                           .arg(QString::fromLatin1(request.method), route, firstLine(e.text())));
            response = errorResponse(503, QStringLiteral("unavailable"),
                                     QStringLiteral("the database cannot be reached; try again"));
            // Retry-After 1 tells the client it may repeat the same request after a second.
            response.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
        }
    } catch (const std::exception& e) {
        logError(
            QStringLiteral("%1 %2: internal error: %3")
                .arg(QString::fromLatin1(request.method), route, firstLine(QString::fromUtf8(e.what()))));
        response = errorResponse(500, QStringLiteral("internal"), QStringLiteral("internal error"));
    } catch (...) {
        logError(QStringLiteral("%1 %2: internal error").arg(QString::fromLatin1(request.method), route));
        response = errorResponse(500, QStringLiteral("internal"), QStringLiteral("internal error"));
    }
    // The time is taken after the catch blocks, so failed requests are measured and counted too.
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (metrics_)
        metrics_->countRequest(request.method, route, response.status, seconds);
    // The access line: never the target itself, whose path and query may
    // carry numbers or a Kannel password.
    logInfo(QStringLiteral("%1 %2 %3 %4 ms%5")
                .arg(QString::fromLatin1(request.method.left(32)),
                     route.isEmpty() ? QStringLiteral("(no route)") : route)
                .arg(response.status)
                .arg(seconds * 1000, 0, 'f', 1)
                .arg(token.isEmpty() ? QString() : QStringLiteral(" token ") + token));
    return response;
}

HttpResponse errorResponse(int status, const QString& code, const QString& message) {
    return errorResponse(status, code, message, {});
}

// The fields array is added only when there are field errors, and the body is written as compact
// JSON.
HttpResponse errorResponse(int status, const QString& code, const QString& message,
                           const QList<FieldError>& fields) {
    QJsonObject o{{QStringLiteral("error"), code}, {QStringLiteral("message"), message}};
    if (!fields.isEmpty()) {
        QJsonArray list;
        for (const FieldError& f : fields)
            list.append(
                QJsonObject{{QStringLiteral("field"), f.field}, {QStringLiteral("message"), f.message}});
        o.insert(QStringLiteral("fields"), list);
    }
    return HttpResponse::json(status, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace smsdp::api

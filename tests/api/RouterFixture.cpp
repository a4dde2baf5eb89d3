/*
 * Builds a full router over a test database and a temporary settings file, then hands it requests
 * as in-memory objects. The constructor creates each piece in dependency order and makes a token
 * with the admin right. call() adds the Authorization and Content-Type headers a client would
 * send, and as() goes through call() with that token.
 */
#include "tests/api/RouterFixture.h"

#include "api/Log.h"
#include "api/Routes.h"
#include "api/WebhookRoutes.h"
#include "core/ApiTokenStore.h"

#include <QFile>

namespace smsdp::test {

RouterFixture::RouterFixture(Engine e, const QString& iniText) {
    api::setLogQuiet(true);
    t_ = std::make_unique<TestDb>(e);
    // dir_ is a QTemporaryDir member, so the file lives as long as the fixture; a failed open or
    // write throws Error instead of leaving a half-built fixture.
    const QString path = dir_.filePath(QStringLiteral("sys.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(iniText.toUtf8()) < 0)
        throw Error(QStringLiteral("cannot write %1").arg(path));
    f.close();
    ini_ = std::make_unique<IniFile>(path);
    settings_ = std::make_unique<Settings>(*ini_);
    auth_ = std::make_unique<api::Auth>(db(), 0);
    // The router is given the addresses of auth_ and metrics_, so those members must outlive it.
    router_ = std::make_unique<api::Router>(auth_.get(), &metrics_);
    api::registerRoutes(*router_, db(), *settings_, *auth_, metrics_);
    api::registerWebhookRoutes(*router_, db());
    // Made only after every route is registered, carrying the "admin" right alone, and kept for
    // as().
    full_ = token(QStringLiteral("full"), {QStringLiteral("admin")});
}

RouterFixture::~RouterFixture() = default;

QByteArray RouterFixture::token(const QString& name, const QStringList& rights) {
    return ApiTokenStore(db()).add(name, rights).toUtf8();
}

api::HttpResponse RouterFixture::call(const QByteArray& method, const QByteArray& target,
                                      const QByteArray& body, const QByteArray& bearer,
                                      const api::HeaderList& headers) {
    api::HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = headers;
    if (!bearer.isEmpty())
        r.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + bearer));
    // The JSON default applies only to a non-empty body whose given headers set no Content-Type;
    // an empty body gets no Content-Type at all.
    if (!body.isEmpty() && r.header("Content-Type").isNull())
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return router_->handle(r);
}

api::HttpResponse RouterFixture::as(const QByteArray& method, const QByteArray& target,
                                    const QByteArray& body) {
    return call(method, target, body, full_);
}

// Matches case-insensitively and returns the first match, or an empty array when no header has
// that name.
QByteArray RouterFixture::header(const api::HttpResponse& r, const QByteArray& name) {
    for (const auto& [k, v] : r.headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

}  // namespace smsdp::test

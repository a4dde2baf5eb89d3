// The routes of smsdp-api in-process, as the server's Qt thread runs them:
// a real database (a fresh SQLite file, or a schema of its own on the
// PostgreSQL server of SMSDP_TEST_PG), the real token check with tokens
// made in ApiTokens, the router with every route (the webhooks' too), and requests handed to it
// whole, without sockets.
#pragma once

#include "api/Auth.h"
#include "api/Http.h"
#include "api/Metrics.h"
#include "api/Router.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "tests/support/TestDb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>

namespace smsdp::test {

class RouterFixture {
public:
    // `iniText`: the settings file's text ([api] kannel=1 by default).
    explicit RouterFixture(Engine e, const QString& iniText = QStringLiteral("[api]\nkannel=1\n"));
    ~RouterFixture();

    TestDb& t() { return *t_; }
    Database& db() { return t_->db(); }
    api::Router& router() { return *router_; }
    api::Metrics& metrics() { return metrics_; }

    // A token in force with those rights ("send,read").
    QByteArray token(const QString& name, const QStringList& rights);
    // The token of every right, made first.
    const QByteArray& fullToken() const { return full_; }

    // A request as the server hands it over: the Bearer token given (none
    // when empty), a JSON Content-Type with a body.
    api::HttpResponse call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                           const QByteArray& bearer = {}, const api::HeaderList& headers = {});
    // The same with the token of every right.
    api::HttpResponse as(const QByteArray& method, const QByteArray& target, const QByteArray& body = {});

    static QJsonObject json(const api::HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); }
    static QByteArray header(const api::HttpResponse& r, const QByteArray& name);

private:
    std::unique_ptr<TestDb> t_;
    QTemporaryDir dir_;
    std::unique_ptr<IniFile> ini_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<api::Auth> auth_;
    api::Metrics metrics_;
    std::unique_ptr<api::Router> router_;
    QByteArray full_;
};

}  // namespace smsdp::test

// Tokens end to end: made, revoked and listed by the real smsdp-send, and
// presented to the real smsdp-api over its socket, on SQLite and PostgreSQL.
// 401 with a challenge, 403 without the right, the route served with it, a
// revoke refused at the next request of the running process, Kannel's
// username/password for the same tokens, 429 with Retry-After past the
// rate; and no line of the program's journal holds a token.
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/support/TestDb.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <gtest/gtest.h>

namespace smsdp::test {
namespace {

ProgramRun smsdpSend(const QString& settings, const QStringList& args) {
    return runProgram(QStringLiteral(SMSDP_SEND_PROGRAM), QStringList{"--config", settings} + args);
}

QByteArray request(const QByteArray& method, const QByteArray& target, const QString& token,
                   const QByteArray& body = {}) {
    QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        r += "Authorization: Bearer " + token.toLatin1() + "\r\n";
    if (!body.isEmpty())
        r += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

QByteArray kannel(const QString& name, const QString& password) {
    return "/cgi-bin/sendsms?username=" + QUrl::toPercentEncoding(name) +
           "&password=" + QUrl::toPercentEncoding(password) + "&to=10086&text=hello";
}

class TokensOnTheProgram : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
    }

    // sys.ini with these [api] lines; the token of each name made by smsdp-send.
    void setUp(const QByteArray& apiLines, const QList<QPair<QString, QString>>& tokens) {
        settings = writeApiSettings(dir.path(), t->connectionString(), apiLines);
        ASSERT_FALSE(settings.isEmpty());
        for (const auto& [name, rights] : tokens) {
            const ProgramRun r = smsdpSend(settings, {"--token-add", name, "--rights", rights});
            ASSERT_EQ(r.code, 0) << r.err.toStdString();
            made[name] = r.out.trimmed();
        }
        api = std::make_unique<ApiProcess>(settings);
        ASSERT_TRUE(api->start()) << api->log().toStdString();
    }

    int status(const QByteArray& method, const QByteArray& target, const QString& token,
               const QByteArray& body = {}) {
        const std::optional<RawResponse> r = exchange(api->port(), request(method, target, token, body));
        return r ? r->status : -1;
    }

    // No line of the journal holds a token's secret.
    void expectNoTokenInTheJournal() {
        const QString log = api->log();
        for (const QString& token : made)
            EXPECT_FALSE(log.contains(token.section(u'_', 2))) << log.toStdString();
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDb> t;
    QString settings;
    QMap<QString, QString> made;
    std::unique_ptr<ApiProcess> api;
};

TEST_P(TokensOnTheProgram, RightsRevocationAndKannel) {
    setUp("kannel=1\n", {{"sender", "send"}, {"reader", "read"}, {"root", "admin"}, {"gone", "admin"}});
    ASSERT_EQ(smsdpSend(settings, {"--token-revoke", "gone"}).code, 0);

    const QByteArray message = R"({"to": "10086", "text": "hello"})";
    const QString mistyped = made["root"].chopped(1) + (made["root"].endsWith(u'A') ? u'B' : u'A');
    const struct {
        const char* what;
        QByteArray method, target;
        QString token;
        int status;
    } cases[] = {
        {"no token", "GET", "/v1/status", {}, 401},
        {"a mistyped token", "GET", "/v1/status", mistyped, 401},
        {"a revoked token", "GET", "/v1/status", made["gone"], 401},
        {"read: the status", "GET", "/v1/status", made["reader"], 200},
        {"send: no status", "GET", "/v1/status", made["sender"], 403},
        {"admin: the status", "GET", "/v1/status", made["root"], 200},
        {"read: no webhooks", "GET", "/v1/webhooks", made["reader"], 403},
        {"admin: the webhooks", "GET", "/v1/webhooks", made["root"], 200},
        {"health without a token", "GET", "/healthz", {}, 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(c.method, c.target, c.token), c.status) << c.what;

    const std::optional<RawResponse> refused = exchange(api->port(), request("GET", "/v1/status", {}));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->header("WWW-Authenticate").startsWith("Bearer"))
        << refused->header("WWW-Authenticate").toStdString();

    EXPECT_EQ(status("POST", "/v1/messages", made["reader"], message), 403);
    EXPECT_EQ(status("POST", "/v1/messages", made["sender"], message), 202);
    EXPECT_EQ(status("POST", "/v1/messages", made["root"], message), 202);

    // Kannel's form: a token's name and the token; it must hold send.
    EXPECT_EQ(status("GET", kannel("sender", made["sender"]), {}), 202);
    EXPECT_EQ(status("GET", kannel("sender", made["root"]), {}), 403);
    EXPECT_EQ(status("GET", kannel("reader", made["reader"]), {}), 403);
    EXPECT_EQ(status("GET", kannel("gone", made["gone"]), {}), 403);

    // A revoke by another program reaches the running one at the next request.
    ASSERT_EQ(smsdpSend(settings, {"--token-revoke", "reader"}).code, 0);
    EXPECT_EQ(status("GET", "/v1/status", made["reader"]), 401);
    EXPECT_EQ(status("GET", "/v1/status", made["root"]), 200);

    // Who called is in the access lines by name; never a token.
    ASSERT_EQ(api->stop(), 0);
    expectNoTokenInTheJournal();
    EXPECT_TRUE(api->log().contains(QStringLiteral("token root"))) << api->log().toStdString();

    // The last use is noted: listed by smsdp-send.
    const ProgramRun list = smsdpSend(settings, {"--token-list"});
    ASSERT_EQ(list.code, 0);
    const QStringList lines = list.out.split(u'\n', Qt::SkipEmptyParts);
    const auto root = std::find_if(lines.begin(), lines.end(),
                                   [](const QString& l) { return l.startsWith(QStringLiteral("root ")); });
    ASSERT_NE(root, lines.end()) << list.out.toStdString();
    EXPECT_FALSE(root->contains(QStringLiteral("  -  "))) << root->toStdString();
}

TEST_P(TokensOnTheProgram, PastTheRateIs429WithRetryAfter) {
    setUp("rate=3\nkannel=1\n", {{"busy", "send,read"}, {"calm", "read"}});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status("GET", "/v1/status", made["busy"]), 200) << i;
    const std::optional<RawResponse> past = exchange(api->port(), request("GET", "/v1/status", made["busy"]));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 429);
    // One request every 20 s: the wait is a whole number of seconds within it.
    bool number = false;
    const int wait = past->header("Retry-After").toInt(&number);
    EXPECT_TRUE(number) << past->header("Retry-After").toStdString();
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 20);
    // Kannel's form counts against the same token; another token is free.
    EXPECT_EQ(status("GET", kannel("busy", made["busy"]), {}), 429);
    EXPECT_EQ(status("GET", "/v1/status", made["calm"]), 200);
    ASSERT_EQ(api->stop(), 0);
    expectNoTokenInTheJournal();
}

INSTANTIATE_TEST_SUITE_P(Engines, TokensOnTheProgram, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
}  // namespace smsdp::test

// Who may call smsdp-api, on real tokens in a real database: the
// Authorization header read as RFC 6750 writes it, 401 with its challenge
// for a missing or bad token, 403 for a missing right (admin holds send and
// read), 429 with the seconds to wait past a token's rate, each token with
// its own bucket on a clock the test moves, and Kannel's username/password
// pair for the same tokens. No answer carries the token.
#include "tests/support/TestDb.h"

#include "api/Auth.h"
#include "api/RateLimiter.h"
#include "core/ApiTokenStore.h"

#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::api;
using namespace smsdp::test;
using namespace std::chrono_literals;

namespace {

using Time = std::chrono::steady_clock::time_point;

HttpRequest withHeaders(HeaderList headers) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/v1/status";
    r.headers = std::move(headers);
    return r;
}

HttpRequest bearer(const QString& token) {
    return withHeaders({{"Authorization", "Bearer " + token.toLatin1()}});
}

// Nothing a caller is told holds a token or its secret.
void expectNoSecret(const AuthResult& r, const QStringList& tokens) {
    for (const QString& token : tokens) {
        EXPECT_FALSE(r.message.contains(token.section(u'_', 2))) << r.message.toStdString();
        EXPECT_FALSE(r.challenge.contains(token.section(u'_', 2).toLatin1())) << r.challenge.toStdString();
    }
}

class AuthCheck : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        ApiTokenStore store(t->db());
        send = store.add(QStringLiteral("sender"), {kRightSend});
        read = store.add(QStringLiteral("reader"), {kRightRead});
        both = store.add(QStringLiteral("both"), {kRightSend, kRightRead});
        admin = store.add(QStringLiteral("root"), {kRightAdmin});
        revoked = store.add(QStringLiteral("old"), {kRightAdmin});
        store.revoke(QStringLiteral("old"));
    }

    Auth auth(int perMinute) {
        return Auth(t->db(), perMinute, [this] { return now; });
    }
    QStringList all() const { return {send, read, both, admin, revoked}; }

    std::unique_ptr<TestDb> t;
    QString send, read, both, admin, revoked;
    Time now{};
};

TEST_P(AuthCheck, TheAuthorizationHeader) {
    Auth a = auth(0);
    const QByteArray token = admin.toLatin1();
    const QByteArray realm = "Bearer realm=\"smsdp\"";
    const QByteArray invalid = "Bearer realm=\"smsdp\", error=\"invalid_token\"";
    const struct {
        const char* what;
        HeaderList headers;
        int status;
        QByteArray challenge;
    } cases[] = {
        {"the token", {{"Authorization", "Bearer " + token}}, 200, {}},
        {"the header's name in any case", {{"authorization", "Bearer " + token}}, 200, {}},
        {"the scheme in any case", {{"Authorization", "bEARER " + token}}, 200, {}},
        {"several blanks after the scheme", {{"Authorization", "Bearer   " + token}}, 200, {}},
        {"blanks around the value", {{"Authorization", " \tBearer " + token + " \t"}}, 200, {}},
        {"no header", {}, 401, realm},
        {"another header", {{"X-Api-Key", token}}, 401, realm},
        {"another scheme", {{"Authorization", "Basic " + token.toBase64()}}, 401, realm},
        {"the token without a scheme", {{"Authorization", token}}, 401, realm},
        {"the scheme alone", {{"Authorization", "Bearer"}}, 401, invalid},
        {"the scheme and a blank", {{"Authorization", "Bearer "}}, 401, invalid},
        {"a tab after the scheme", {{"Authorization", "Bearer\t" + token}}, 401, realm},
        {"two tokens", {{"Authorization", "Bearer " + token + " " + token}}, 401, invalid},
        {"a comma after it", {{"Authorization", "Bearer " + token + ","}}, 401, invalid},
        {"a character outside the token's grammar",
         {{"Authorization", "Bearer " + token + "!"}},
         401,
         invalid},
        {"the header twice",
         {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}},
         401,
         invalid},
        {"a mistyped token", {{"Authorization", "Bearer " + token.chopped(1) + "x"}}, 401, invalid},
        {"a revoked token", {{"Authorization", "Bearer " + revoked.toLatin1()}}, 401, invalid},
        {"a token of another form", {{"Authorization", "Bearer abc.def~ghi+/=="}}, 401, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AuthResult r = a.check(withHeaders(c.headers), Right::Read);
        EXPECT_EQ(r.status, c.status) << r.message.toStdString();
        EXPECT_EQ(r.challenge, c.challenge);
        EXPECT_EQ(r.token, c.status == 200 ? QStringLiteral("root") : QString());
        EXPECT_FALSE(r.retryAfterS);
        EXPECT_EQ(r.message.isEmpty(), c.status == 200);
        expectNoSecret(r, all());
    }
    // A route that needs no right looks at no header.
    EXPECT_EQ(a.check(withHeaders({{"Authorization", "Bearer nonsense"}}), Right::None).status, 200);
}

TEST_P(AuthCheck, RightsAdminHoldsSendAndRead) {
    Auth a = auth(0);
    const struct {
        QString* token;
        const char* name;
        int send, read, admin;  // the status for each right needed
    } cases[] = {
        {&send, "sender", 200, 403, 403},
        {&read, "reader", 403, 200, 403},
        {&both, "both", 200, 200, 403},
        {&admin, "root", 200, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [right, status] : {std::pair{Right::Send, c.send}, std::pair{Right::Read, c.read},
                                            std::pair{Right::Admin, c.admin}}) {
            const AuthResult r = a.check(bearer(*c.token), right);
            EXPECT_EQ(r.status, status) << rightWord(right).toStdString();
            EXPECT_EQ(r.token, QString::fromUtf8(c.name));
            if (status == 403) {
                EXPECT_TRUE(r.message.contains(rightWord(right))) << r.message.toStdString();
                EXPECT_EQ(r.challenge, "Bearer realm=\"smsdp\", error=\"insufficient_scope\", scope=\"" +
                                           rightWord(right).toLatin1() + '"');
            }
            expectNoSecret(r, all());
        }
    }
}

TEST_P(AuthCheck, EachTokenHasItsOwnBucketWithRetryAfter) {
    Auth a = auth(3);  // one request every 20 s, three at once
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.check(bearer(send), Right::Send).status, 200) << i;
    AuthResult r = a.check(bearer(send), Right::Send);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.retryAfterS, 20);
    EXPECT_EQ(r.token, QStringLiteral("sender"));
    expectNoSecret(r, all());

    // Another token is not held back; a refused text spends no one's bucket.
    EXPECT_EQ(a.check(bearer(read), Right::Read).status, 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(a.check(bearer(send.chopped(1) + u'x'), Right::Send).status, 401);

    now += 19s;
    EXPECT_EQ(a.check(bearer(send), Right::Send).retryAfterS, 1);
    now += 1s;
    EXPECT_EQ(a.check(bearer(send), Right::Send).status, 200);
    EXPECT_EQ(a.check(bearer(send), Right::Send).retryAfterS, 20);
    // A request past the rate counts before the right: a token cannot probe
    // faster by asking for what it may not do.
    EXPECT_EQ(a.check(bearer(send), Right::Admin).status, 429);

    // A minute of rest fills the bucket again, and no more than full.
    now += 10min;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.check(bearer(send), Right::Send).status, 200) << i;
    EXPECT_EQ(a.check(bearer(send), Right::Send).status, 429);

    // 0: no limit.
    Auth unlimited = auth(0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(unlimited.check(bearer(send), Right::Send).status, 200) << i;
}

TEST_P(AuthCheck, KannelNameAndPassword) {
    Auth a = auth(2);
    const struct {
        const char* what;
        QString name, password;
        int status;
    } cases[] = {
        {"a send token", QStringLiteral("sender"), send, 200},
        {"an admin token", QStringLiteral("root"), admin, 200},
        {"a read token", QStringLiteral("reader"), read, 403},
        {"another token's name", QStringLiteral("root"), send, 401},
        {"the name in other case", QStringLiteral("Sender"), send, 401},
        {"a revoked token", QStringLiteral("old"), revoked, 401},
        {"a wrong password", QStringLiteral("sender"), send.chopped(1) + u'x', 401},
        {"the name as password", QStringLiteral("sender"), QStringLiteral("sender"), 401},
        {"nothing", QString(), QString(), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AuthResult r = a.checkNamePassword(c.name, c.password);
        EXPECT_EQ(r.status, c.status) << r.message.toStdString();
        expectNoSecret(r, all());
    }
    // The same bucket as the token's Bearer requests: "sender" spent one above.
    EXPECT_EQ(a.check(bearer(send), Right::Send).status, 200);
    const AuthResult past = a.checkNamePassword(QStringLiteral("sender"), send);
    EXPECT_EQ(past.status, 429);
    EXPECT_EQ(past.retryAfterS, 30);
}

// The database away or without the table: the check throws, for the router
// to answer as it answers every database failure; no caller is let in.
TEST_P(AuthCheck, ADatabaseFailureIsNoAdmission) {
    Auth a = auth(0);
    t->admin(QStringLiteral("drop table ApiTokens"));
    t->db().close();
    EXPECT_THROW(a.check(bearer(admin), Right::Read), DbError);
    EXPECT_THROW(a.checkNamePassword(QStringLiteral("root"), admin), DbError);
    // A text that is no token is refused before any statement.
    EXPECT_EQ(a.check(bearer(QStringLiteral("nonsense")), Right::Read).status, 401);
}

INSTANTIATE_TEST_SUITE_P(Engines, AuthCheck, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

TEST(RateLimiter, RefillsEvenlyAndSaysHowLongToWait) {
    Time now{};
    RateLimiter limiter(600, [&] { return now; });  // 10 a second, 600 at once
    for (int i = 0; i < 600; ++i)
        ASSERT_FALSE(limiter.take(QStringLiteral("a"))) << i;
    EXPECT_EQ(limiter.take(QStringLiteral("a")), 1);  // 100 ms, rounded up to a whole second
    now += 99ms;
    EXPECT_EQ(limiter.take(QStringLiteral("a")), 1);
    now += 1ms;
    EXPECT_FALSE(limiter.take(QStringLiteral("a")));
    EXPECT_TRUE(limiter.take(QStringLiteral("a")));
    now += 1s;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(limiter.take(QStringLiteral("a"))) << i;
    EXPECT_TRUE(limiter.take(QStringLiteral("a")));

    const struct {
        int perMinute;
        int retryAfter;  // after the bucket is spent
    } rates[] = {{1, 60}, {2, 30}, {7, 9}, {60, 1}, {100000, 1}};
    for (const auto& r : rates) {
        RateLimiter l(r.perMinute, [&] { return now; });
        for (int i = 0; i < r.perMinute; ++i)
            ASSERT_FALSE(l.take(QStringLiteral("k"))) << r.perMinute << " " << i;
        EXPECT_EQ(l.take(QStringLiteral("k")), r.retryAfter) << r.perMinute;
        EXPECT_FALSE(l.take(QStringLiteral("other"))) << r.perMinute;
    }
}

}  // namespace

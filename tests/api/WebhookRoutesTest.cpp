// The /v1/webhooks routes through the router, without sockets, on a real
// SQLite file and a real PostgreSQL schema: a webhook made, listed and
// removed; its secret answered once and never again; every field that
// cannot be used named; the deliveries listed and replayed; a database
// without the tables answered 503.
#include "api/Router.h"
#include "api/WebhookRoutes.h"
#include "core/EventStore.h"
#include "tests/support/TestDb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace smsdp::api {
namespace {

using test::Engine;

// Each test gets a new TestDb for its engine and a Router that holds the webhook routes from
// registerWebhookRoutes, so requests go straight through router_->handle() with no socket in
// between. Every test runs twice, once for SQLite and once for PostgreSQL.
class WebhookRoutesTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        // unavailable() gives a non-empty reason when this engine cannot be reached, and
        // GTEST_SKIP() then leaves SetUp before any database is made.
        if (const QString why = test::unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        tdb_ = std::make_unique<test::TestDb>(GetParam());
        router_ = std::make_unique<Router>(nullptr, nullptr);
        registerWebhookRoutes(*router_, tdb_->db());
    }

    // Builds the HttpRequest by hand. Content-Type is set only when there is a body, so the "no
    // body" case sends neither a body nor the header.
    HttpResponse call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {}) {
        HttpRequest r;
        r.method = method;
        r.target = target;
        r.body = body;
        if (!body.isEmpty())
            r.headers.append(
                qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")));
        return router_->handle(r);
    }

    // For a body that is not a JSON object, fromJson gives a null document and object() gives an
    // empty object, so the tests' value() lookups just miss.
    static QJsonObject json(const HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); }

    // Header names are matched case-insensitively and the first match wins. An absent header gives
    // an empty QByteArray, which the EXPECT_EQ checks on Location and Cache-Control then fail on.
    static QByteArray header(const HttpResponse& r, const QByteArray& name) {
        for (const auto& [k, v] : r.headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }

    std::unique_ptr<test::TestDb> tdb_;
    std::unique_ptr<Router> router_;
};

TEST_P(WebhookRoutesTest, MadeListedRemovedAndTheSecretShownOnce) {
    // The caller's own secret is checked three times: it comes back in the 201 answer, it is what
    // EventStore stores, and it is absent from the list and deliveries bodies.
    const QByteArray secret = "a-secret-of-the-callers-own-42";
    // "message.sent" appears twice in events; the check below expects the duplicate dropped and
    // the first-seen order kept.
    const HttpResponse made = call("POST", "/v1/webhooks",
                                   R"({"url": "https://hooks.example.com/sms?k=1", "events": ["message.sent",
                                       "message.failed", "message.sent"], "secret": ")" +
                                       secret + R"("})");
    ASSERT_EQ(made.status, 201) << made.body.constData();
    const QJsonObject m = json(made);
    const qint64 id = m.value(QStringLiteral("id")).toInteger();
    EXPECT_GT(id, 0);
    EXPECT_EQ(header(made, "Location"), "/v1/webhooks/" + QByteArray::number(id));
    // Cache-Control no-store goes with the only answer that carries the secret.
    EXPECT_EQ(header(made, "Cache-Control"), "no-store");
    EXPECT_EQ(m.value(QStringLiteral("secret")).toString(), QString::fromUtf8(secret));
    EXPECT_EQ(m.value(QStringLiteral("url")).toString(), QStringLiteral("https://hooks.example.com/sms?k=1"));
    EXPECT_EQ(m.value(QStringLiteral("events")).toArray(), (QJsonArray{"message.sent", "message.failed"}));
    // createdAt must be ISO 8601 to the second, ending in Z or a ±hh:mm offset.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"))
                    .match(m.value(QStringLiteral("createdAt")).toString())
                    .hasMatch());

    // Made without one, a secret of 32 random bytes, a new one each time.
    const HttpResponse made2 = call("POST", "/v1/webhooks", R"({"url": "http://127.0.0.1:9/in"})");
    // made2 sends no events field and made3 sends an empty list; both read back as an empty array,
    // which a webhook takes to mean every type.
    const HttpResponse made3 =
        call("POST", "/v1/webhooks", R"({"url": "http://127.0.0.1:9/in", "events": []})");
    ASSERT_EQ(made2.status, 201);
    ASSERT_EQ(made3.status, 201);
    const QString s2 = json(made2).value(QStringLiteral("secret")).toString();
    const QString s3 = json(made3).value(QStringLiteral("secret")).toString();
    // 64 lower-case hex digits is 32 bytes hex-encoded. The check below, that s2 and s3 differ,
    // shows each one is newly made.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(s2).hasMatch())
        << s2.toStdString();
    EXPECT_NE(s2, s3);
    EXPECT_EQ(json(made2).value(QStringLiteral("events")).toArray(), QJsonArray());

    // What the signer will use is what was answered.
    EventStore store(tdb_->db());
    // The stored secrets are keyed by webhook id, so each one can be compared with what its own
    // 201 answer showed.
    std::map<qint64, QString> stored;
    for (const Webhook& w : store.webhooks())
        stored[w.id] = w.secret;
    EXPECT_EQ(stored[id], QString::fromUtf8(secret));
    EXPECT_EQ(stored[json(made2).value(QStringLiteral("id")).toInteger()], s2);

    // Never again: not in the list, not in the deliveries.
    const HttpResponse list = call("GET", "/v1/webhooks");
    ASSERT_EQ(list.status, 200);
    const QJsonArray hooks = json(list).value(QStringLiteral("webhooks")).toArray();
    ASSERT_EQ(hooks.size(), 3);
    for (const QJsonValue h : hooks)
        EXPECT_FALSE(h.toObject().contains(QStringLiteral("secret")));
    // The first hook made is listed first.
    EXPECT_EQ(hooks[0].toObject().value(QStringLiteral("id")).toInteger(), id);
    EXPECT_EQ(hooks[0].toObject().value(QStringLiteral("events")).toArray(),
              (QJsonArray{"message.sent", "message.failed"}));
    // The whole list body is searched, not just the secret fields, so no secret may show up under
    // any other key either.
    for (const QString& s : {QString::fromUtf8(secret), s2, s3})
        EXPECT_FALSE(list.body.contains(s.toUtf8()));
    {
        // Records a sent event, a type the first hook asked for, in a committed transaction as the
        // gateway does. The deliveries listing of that hook is then built from real rows and can
        // be searched for the secret.
        Transaction tx(tdb_->db());
        recordEvent(tdb_->db(), kEventSent, {{QStringLiteral("id"), 5}});
        tx.commit();
    }
    const HttpResponse deliveries = call("GET", "/v1/webhooks/" + QByteArray::number(id) + "/deliveries");
    ASSERT_EQ(deliveries.status, 200);
    EXPECT_FALSE(deliveries.body.contains(secret));

    // A second DELETE of the same id gets 404, not 204, and that hook's deliveries route also
    // answers 404 once it is gone.
    ASSERT_EQ(call("DELETE", "/v1/webhooks/" + QByteArray::number(id)).status, 204);
    EXPECT_EQ(json(call("GET", "/v1/webhooks")).value(QStringLiteral("webhooks")).toArray().size(), 2);
    EXPECT_EQ(call("DELETE", "/v1/webhooks/" + QByteArray::number(id)).status, 404);
    EXPECT_EQ(call("GET", "/v1/webhooks/" + QByteArray::number(id) + "/deliveries").status, 404);
    // Ids that are not positive integers get 404, the same as unknown ids, never 400.
    for (const QByteArray& bad : {QByteArray("abc"), QByteArray("0"), QByteArray("-1"), QByteArray("1.5")})
        EXPECT_EQ(call("DELETE", "/v1/webhooks/" + bad).status, 404) << bad.constData();
}

TEST_P(WebhookRoutesTest, EveryFieldThatCannotBeUsedIsNamed) {
    // fields holds the names the 400 answer must give, in the order it gives them.
    struct Case {
        const char* name;
        QByteArray body;
        const char* code;
        QStringList fields;
    };
    // A valid url reused by the later cases, so each of those cases has exactly one bad field.
    const QByteArray url = R"("url": "https://hooks.example.com/in")";
    // "all at once" expects url, events and secret all named, so validation collects every fault
    // before it answers. Bodies that are not a JSON object get invalid_json and no fields.
    const std::vector<Case> cases = {
        {"no body", "", "invalid_json", {}},
        {"not JSON", "url=https://x", "invalid_json", {}},
        {"a list", "[1, 2]", "invalid_json", {}},
        {"no url", R"({"events": ["message.sent"]})", "invalid_request", {"url"}},
        {"url not a string", R"({"url": 5})", "invalid_request", {"url"}},
        {"ftp", R"({"url": "ftp://hooks.example.com/in"})", "invalid_request", {"url"}},
        {"no host", R"({"url": "http:///in"})", "invalid_request", {"url"}},
        {"relative", R"({"url": "/in"})", "invalid_request", {"url"}},
        {"a password in it", R"({"url": "https://u:pw@hooks.example.com/in"})", "invalid_request", {"url"}},
        {"a fragment", R"({"url": "https://hooks.example.com/in#x"})", "invalid_request", {"url"}},
        {"too long",
         R"({"url": "https://hooks.example.com/)" + QByteArray(2100, 'a') + R"("})",
         "invalid_request",
         {"url"}},
        {"events not a list", "{" + url + R"(, "events": "message.sent"})", "invalid_request", {"events"}},
        {"unknown type",
         "{" + url + R"(, "events": ["message.sent", "message.read"]})",
         "invalid_request",
         {"events"}},
        {"type not a string", "{" + url + R"(, "events": [7]})", "invalid_request", {"events"}},
        {"secret too short", "{" + url + R"(, "secret": "short"})", "invalid_request", {"secret"}},
        {"secret too long",
         "{" + url + R"(, "secret": ")" + QByteArray(201, 'k') + R"("})",
         "invalid_request",
         {"secret"}},
        {"secret with a blank",
         "{" + url + R"(, "secret": "sixteen chars and more"})",
         "invalid_request",
         {"secret"}},
        {"secret not text", "{" + url + R"(, "secret": 1234567890123456789})", "invalid_request", {"secret"}},
        {"an unknown field",
         "{" + url + R"(, "secret": "0123456789abcdef", "retries": 3})",
         "invalid_request",
         {"retries"}},
        {"all at once",
         R"({"url": "gopher://x", "events": ["x"], "secret": "s"})",
         "invalid_request",
         {"url", "events", "secret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = call("POST", "/v1/webhooks", c.body);
        // Every case must be answered 400. The error code, the top-level message and a message for
        // each named field are checked below.
        EXPECT_EQ(r.status, 400) << r.body.constData();
        const QJsonObject o = json(r);
        EXPECT_EQ(o.value(QStringLiteral("error")).toString(), QString::fromLatin1(c.code));
        EXPECT_FALSE(o.value(QStringLiteral("message")).toString().isEmpty());
        QStringList named;
        for (const QJsonValue f : o.value(QStringLiteral("fields")).toArray()) {
            named << f.toObject().value(QStringLiteral("field")).toString();
            EXPECT_FALSE(f.toObject().value(QStringLiteral("message")).toString().isEmpty());
        }
        // The comparison is on the whole ordered list, so a missing, extra or reordered field
        // fails.
        EXPECT_EQ(named, c.fields);
    }
    // No rejected body may leave a webhook behind.
    EXPECT_TRUE(EventStore(tdb_->db()).webhooks().empty());
}

TEST_P(WebhookRoutesTest, DeliveriesListedAndReplayed) {
    // A secret of 16 characters is accepted here. No events are named, so the hook gets every
    // type.
    const HttpResponse made =
        call("POST", "/v1/webhooks", R"({"url": "http://127.0.0.1:9/in", "secret": "0123456789abcdef"})");
    ASSERT_EQ(made.status, 201);
    const QByteArray hook = QByteArray::number(json(made).value(QStringLiteral("id")).toInteger());
    EventStore store(tdb_->db());
    // Three events with ids 1 to 3, the middle one a received event, each in its own committed
    // transaction.
    for (int i = 1; i <= 3; ++i) {
        Transaction tx(tdb_->db());
        recordEvent(tdb_->db(), i == 2 ? kEventReceived : kEventSent, {{QStringLiteral("id"), i}});
        tx.commit();
    }
    const HttpResponse listed = call("GET", "/v1/webhooks/" + hook + "/deliveries");
    ASSERT_EQ(listed.status, 200) << listed.body.constData();
    const QJsonArray all = json(listed).value(QStringLiteral("deliveries")).toArray();
    ASSERT_EQ(all.size(), 3);
    // Deliveries come newest first: all[0] is the event with id 3 (sent) and all[1] the one with
    // id 2 (received). Nothing here sends them, so attempts is 0 and lastStatus and doneAt are
    // null.
    const QJsonObject newest = all[0].toObject();
    EXPECT_EQ(newest.value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(newest.value(QStringLiteral("webhook")).toInteger(), hook.toLongLong());
    EXPECT_EQ(newest.value(QStringLiteral("attempts")).toInt(), 0);
    EXPECT_TRUE(newest.value(QStringLiteral("lastStatus")).isNull());
    EXPECT_TRUE(newest.value(QStringLiteral("doneAt")).isNull());
    EXPECT_EQ(newest.value(QStringLiteral("event")).toObject().value(QStringLiteral("type")).toString(),
              kEventSent);
    EXPECT_EQ(
        all[1].toObject().value(QStringLiteral("event")).toObject().value(QStringLiteral("type")).toString(),
        kEventReceived);
    EXPECT_EQ(json(call("GET", "/v1/webhooks/" + hook + "/deliveries?limit=2"))
                  .value(QStringLiteral("deliveries"))
                  .toArray()
                  .size(),
              2);
    // Each of these limits is answered 400 with "limit" as the first named field.
    for (const QByteArray& limit : {QByteArray("0"), QByteArray("501"), QByteArray("x"), QByteArray("-3")}) {
        const HttpResponse r = call("GET", "/v1/webhooks/" + hook + "/deliveries?limit=" + limit);
        EXPECT_EQ(r.status, 400) << limit.constData();
        EXPECT_EQ(
            json(r).value(QStringLiteral("fields")).toArray()[0].toObject().value(QStringLiteral("field")),
            QStringLiteral("limit"));
    }
    EXPECT_EQ(call("GET", "/v1/webhooks/999999/deliveries").status, 404);

    // A dead one back to pending; a pending one or none cannot be replayed.
    const qint64 id = newest.value(QStringLiteral("id")).toInteger();
    const QByteArray replay = "/v1/deliveries/" + QByteArray::number(id) + "/replay";
    // The delivery is still pending, so replay answers 404, the same as for an id that does not
    // exist.
    EXPECT_EQ(call("POST", replay).status, 404);
    // markFailed with its last argument true makes the delivery dead, as the backlog count of 1
    // shows.
    store.markFailed(id, QStringLiteral("HTTP 500"), 500, QDateTime::currentDateTimeUtc(), true);
    EXPECT_EQ(store.backlog().dead, 1);
    const HttpResponse replayed = call("POST", replay);
    ASSERT_EQ(replayed.status, 202) << replayed.body.constData();
    EXPECT_EQ(json(replayed).value(QStringLiteral("state")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(store.backlog().dead, 0);
    // Pending is 3: the replayed delivery plus the two that never left pending.
    EXPECT_EQ(store.backlog().pending, 3);
    EXPECT_EQ(call("POST", replay).status, 404);
    EXPECT_EQ(call("POST", "/v1/deliveries/999999/replay").status, 404);
    EXPECT_EQ(call("POST", "/v1/deliveries/x/replay").status, 404);
}

// A database made before the webhook tables: the routes say so, and nothing breaks.
TEST_P(WebhookRoutesTest, WithoutTheTablesEachRouteSaysSo) {
    // The admin connection drops the tables, so every route meets a database without them.
    tdb_->admin(QStringLiteral("drop table WebhookDeliveries; drop table Webhooks; drop table Events"));
    const std::vector<std::pair<QByteArray, QByteArray>> calls = {
        {"GET", "/v1/webhooks"},
        {"POST", "/v1/webhooks"},
        {"DELETE", "/v1/webhooks/1"},
        {"GET", "/v1/webhooks/1/deliveries"},
        {"POST", "/v1/deliveries/1/replay"},
    };
    for (const auto& [method, target] : calls) {
        SCOPED_TRACE(target.constData());
        // POST /v1/webhooks gets a valid body so that it gets past validation to the database,
        // instead of being answered 400 for an empty body.
        const HttpResponse r = call(method, target,
                                    method == "POST" && target == "/v1/webhooks"
                                        ? QByteArray(R"({"url": "http://127.0.0.1:9/in"})")
                                        : QByteArray());
        EXPECT_EQ(r.status, 503) << r.body.constData();
        EXPECT_EQ(json(r).value(QStringLiteral("error")).toString(), QStringLiteral("unavailable"));
    }
}

// Each instance is named after engineName(), so failures read as Sqlite or Postgres.
INSTANTIATE_TEST_SUITE_P(Engines, WebhookRoutesTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

}  // namespace
}  // namespace smsdp::api

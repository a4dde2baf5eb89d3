// The OpenAPI document against the server: every route of the router is an
// operation of the document with the same right, and every operation a
// route; the document served is the one in the repository and each of its
// references resolves; and the answers of a run through every route, good
// and bad, have a status the operation names and a body its schema takes
// (strictly: no member the schema does not name), as do the requests sent.
#include "tests/api/RouterFixture.h"
#include "tests/api/SchemaCheck.h"

#include "api/Auth.h"
#include "api/Routes.h"
#include "core/EventStore.h"
#include "core/GatewayStore.h"
#include "core/InBoxStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// Reads api/openapi.json from the source tree. A file that will not open or JSON that will not
// parse is recorded as a non-fatal failure, and the caller then gets an empty object, so the later
// checks fail as well.
QJsonObject repositoryDocument() {
    QFile f(QStringLiteral(SMSDP_SOURCE_DIR "/api/openapi.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(f.readAll(), &e);
    EXPECT_EQ(e.error, QJsonParseError::NoError) << e.errorString().toStdString();
    return d.object();
}

// Walks the JSON depth first and gathers the string value of every "$ref" member at any depth,
// inside objects and arrays alike.
void collectRefs(const QJsonValue& v, QStringList& refs) {
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String("$ref"))
                refs << it.value().toString();
            collectRefs(it.value(), refs);
        }
    } else if (v.isArray()) {
        for (const QJsonValue& x : v.toArray())
            collectRefs(x, refs);
    }
}

// Parameterised by database engine. Each test is skipped when unavailable() gives a reason for
// that engine; otherwise it gets a new RouterFixture and the document read from the repository.
class OpenApi : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        f = std::make_unique<RouterFixture>(GetParam());
        doc = repositoryDocument();
    }
    // Looks up paths[pattern][method], with the method lowercased because the document keys
    // operations that way ("POST" becomes "post"). A missing level at any depth yields an empty
    // object, which callers take as "not documented".
    QJsonObject operation(const QByteArray& method, const QString& pattern) const {
        return doc.value("paths")
            .toObject()
            .value(pattern)
            .toObject()
            .value(QString::fromLatin1(method).toLower())
            .toObject();
    }
    std::unique_ptr<RouterFixture> f;
    QJsonObject doc;
};

// The check runs both ways. Each route must find its operation carrying the same x-smsdp-right,
// and the final comparison of the (pattern, method) sets catches an operation that no route
// serves.
TEST_P(OpenApi, TheDocumentAndTheRouterHaveTheSameRoutesAndRights) {
    std::set<std::pair<QString, QString>> routed, documented;
    for (const api::Router::Route& r : f->router().routes()) {
        const QString method = QString::fromLatin1(r.method).toLower();
        routed.insert({r.pattern, method});
        SCOPED_TRACE((method + " " + r.pattern).toStdString());
        const QJsonObject op = operation(r.method, r.pattern);
        ASSERT_FALSE(op.isEmpty()) << "not in the document";
        // Right::None is spelled "none" in the document; every other right uses rightWord's
        // spelling.
        const QString right = r.right == api::Right::None ? QStringLiteral("none") : api::rightWord(r.right);
        EXPECT_EQ(op.value("x-smsdp-right").toString(), right);
        // A route without a token says so; the others take the document's bearer.
        EXPECT_EQ(op.contains("security") && op.value("security").toArray().isEmpty(),
                  r.right == api::Right::None);
        EXPECT_FALSE(op.value("operationId").toString().isEmpty());
    }
    // Every key under a path item is taken as a method, so path items may hold only operations for
    // the two sets to be equal.
    const QJsonObject paths = doc.value("paths").toObject();
    for (auto p = paths.begin(); p != paths.end(); ++p)
        for (const QString& method : p.value().toObject().keys())
            documented.insert({p.key(), method});
    EXPECT_EQ(routed, documented);
}

TEST_P(OpenApi, TheServedDocumentIsTheRepositorysAndItsReferencesResolve) {
    const api::HttpResponse r = f->call("GET", "/v1/openapi.json");
    ASSERT_EQ(r.status, 200);
    // QJsonObject equality compares member for member, so the served copy must match the file
    // exactly, not just be a valid document.
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object(), doc);
    EXPECT_TRUE(doc.value("openapi").toString().startsWith("3.1"));
    QStringList refs;
    collectRefs(doc, refs);
    // Requiring at least one reference keeps the resolve loop below from passing with nothing to
    // check.
    EXPECT_FALSE(refs.isEmpty());
    for (const QString& ref : refs)
        EXPECT_FALSE(resolveRef(ref, doc).isEmpty()) << ref.toStdString();
}

// The cases run in order against one database, and many of them depend on rows made by earlier
// ones. The seeding gives a connected gateway, one inbox message and one OutBox row that is
// already claimed.
TEST_P(OpenApi, EveryAnswerIsAsTheDocumentSays) {
    const QByteArray reader = f->token("reader", {"read"});
    const QByteArray sender = f->token("kannel", {"send"});
    // The send token is used as the password of the sendsms calls, so it is percent-encoded to
    // survive in a query string or form body.
    const QByteArray pw = QUrl::toPercentEncoding(QString::fromUtf8(sender));
    const QByteArray full = f->fullToken();
    GatewayRow g;
    g.name = "gw1";
    g.state = kGatewayConnected;
    g.lastSeen = g.stateSince = g.started = QDateTime::currentDateTime();
    g.signalDbm = -65;
    GatewayStore(f->db()).write(g);
    InBoxMessage in;
    in.sender = "+8613900000000";
    in.msg = "hello";
    in.scTime = "2026-12-18 01:00:00+08:00";
    in.gateway = "gw1";
    InBoxStore(f->db()).store({in});
    // This row, claimed by gw1, is expected to take the first id of a fresh table: "{old}" is
    // mapped to 1 below, and the case that deletes it expects 409.
    f->t().admin(
        "insert into OutBox (Mbno, Msg, V1, V2, SendTime, ClaimedBy, Refs, report) values "
        "('10086', 'old', '已发', '发送中', '2026-12-01 08:00:00', 'gw1', '17:0', 0)");

    // target may hold "{old}", "{one}" or "{list}", which are replaced before the call. pattern is
    // the documented path key used to find the operation, since a target like "/v1/messages/5" is
    // not itself a key of the document.
    struct Case {
        QByteArray method, target;
        QString pattern;
        QByteArray body;
        int status;
        QByteArray token = "full";  // "full", "reader", "sender", "none"
        api::HeaderList headers = {};
        std::function<void()> before = {};  // what the database must hold first
    };
    // An event for the webhook made before, its delivery given up on: what
    // the deliveries list and the replay answer about.
    const auto deadDelivery = [&] {
        {
            // The event is committed before the store claims it, so that the claim can see it.
            Transaction tx(f->db());
            recordEvent(f->db(), kEventSent, QJsonObject{{"id", 1}, {"to", "10086"}, {"state", "sent"}});
            tx.commit();
        }
        EventStore events(f->db());
        // Every delivery now due is claimed and marked failed with the last argument true. The
        // deliveries list and the replay of delivery 1 that follow rely on that state.
        for (const Delivery& d : events.claimDue(QStringLiteral("test"), 10, 60))
            events.markFailed(d.id, QStringLiteral("connection refused"), std::nullopt,
                              QDateTime::currentDateTimeUtc(), true);
    };
    // Order matters here. Sending "k1" again with the same body answers 202, and with another text
    // 409. Deleting "{list}" answers 200 and then 404. The webhook made by the 201 case is id 1
    // for the deliveries, replay and delete cases.
    const std::vector<Case> cases = {
        {"POST", "/v1/messages", "/v1/messages",
         R"({"to": "10086", "text": "one", "id": "k1", "report": true})", 202},
        {"POST", "/v1/messages", "/v1/messages",
         R"({"to": "10086", "text": "one", "id": "k1", "report": true})", 202},
        {"POST", "/v1/messages", "/v1/messages", R"({"to": "10086", "text": "two", "id": "k1"})", 409},
        {"POST", "/v1/messages", "/v1/messages",
         R"({"to": ["10086", "10010"], "text": "both", "expires": 60})", 202},
        {"POST", "/v1/messages", "/v1/messages", R"({"to": "x", "text": ""})", 400},
        {"POST", "/v1/messages", "/v1/messages", "not json", 400},
        {"POST",
         "/v1/messages",
         "/v1/messages",
         R"({"to": "1", "text": "x"})",
         415,
         "full",
         {{"Content-Type", "text/plain"}}},
        {"POST", "/v1/messages", "/v1/messages", R"({"to": "1", "text": "x"})", 403, "reader"},
        {"GET", "/v1/messages/{old}", "/v1/messages/{id}", {}, 200},
        {"GET", "/v1/messages/{one}", "/v1/messages/{id}", {}, 200},
        {"GET", "/v1/messages/999", "/v1/messages/{id}", {}, 404},
        {"GET", "/v1/messages/1", "/v1/messages/{id}", {}, 401, "none"},
        {"GET", "/v1/messages?limit=2", "/v1/messages", {}, 200},
        {"GET", "/v1/messages?state=sent,waiting&after=1", "/v1/messages", {}, 200},
        {"GET", "/v1/messages?state=nope", "/v1/messages", {}, 400},
        {"DELETE", "/v1/messages/{list}", "/v1/messages/{id}", {}, 200},
        {"DELETE", "/v1/messages/{old}", "/v1/messages/{id}", {}, 409},
        {"DELETE", "/v1/messages/{list}", "/v1/messages/{id}", {}, 404},
        {"GET", "/v1/inbox", "/v1/inbox", {}, 200},
        {"GET", "/v1/inbox?limit=0", "/v1/inbox", {}, 400},
        {"GET", "/v1/gateways", "/v1/gateways", {}, 200, "reader"},
        {"GET", "/v1/status?maxAge=60", "/v1/status", {}, 200},
        {"GET", "/v1/status?maxAge=x", "/v1/status", {}, 400},
        {"GET", "/metrics", "/metrics", {}, 200},
        {"GET", "/healthz", "/healthz", {}, 200, "none"},
        {"GET", "/readyz", "/readyz", {}, 200, "none"},
        {"GET", "/v1/openapi.json", "/v1/openapi.json", {}, 200, "none"},
        {"POST", "/v1/webhooks", "/v1/webhooks",
         R"({"url": "https://example.org/hook", "events": ["message.sent"]})", 201},
        {"POST", "/v1/webhooks", "/v1/webhooks", R"({"url": "ftp://x"})", 400},
        {"GET", "/v1/webhooks", "/v1/webhooks", {}, 200},
        {"GET", "/v1/webhooks", "/v1/webhooks", {}, 403, "reader"},
        {"GET", "/v1/webhooks/1/deliveries", "/v1/webhooks/{id}/deliveries", {}, 200},
        {"GET",
         "/v1/webhooks/1/deliveries",
         "/v1/webhooks/{id}/deliveries",
         {},
         200,
         "full",
         {},
         deadDelivery},
        {"POST", "/v1/deliveries/1/replay", "/v1/deliveries/{id}/replay", {}, 202},
        {"POST", "/v1/deliveries/999/replay", "/v1/deliveries/{id}/replay", {}, 404},
        {"DELETE", "/v1/webhooks/1", "/v1/webhooks/{id}", {}, 204},
        {"DELETE", "/v1/webhooks/1", "/v1/webhooks/{id}", {}, 404},
        {"GET",
         "/cgi-bin/sendsms?username=kannel&password=" + pw + "&to=10086&text=hi",
         "/cgi-bin/sendsms",
         {},
         202,
         "none"},
        {"GET",
         "/cgi-bin/sendsms?username=kannel&password=no&to=10086&text=hi",
         "/cgi-bin/sendsms",
         {},
         403,
         "none"},
        {"POST",
         "/cgi-bin/sendsms",
         "/cgi-bin/sendsms",
         "username=kannel&password=" + pw + "&text=hi",
         400,
         "none",
         {{"Content-Type", "application/x-www-form-urlencoded"}}},
    };
    // The rows the run makes, by the answers that made them: "{one}" the
    // first message, "{list}" the first of the list.
    std::map<QByteArray, QByteArray> ids{{"{old}", "1"}};
    // Each case substitutes placeholders, calls the router, checks the status, and then checks the
    // answer, and for good JSON POSTs the request too, against the document.
    for (const Case& c : cases) {
        // before runs ahead of the call, so the database already holds what the answer is about.
        if (c.before)
            c.before();
        QByteArray target = c.target;
        // Placeholders without an entry yet are left as they are. "{one}" and "{list}" are filled
        // by earlier 202 answers to POST /v1/messages.
        for (const auto& [name, id] : ids)
            target.replace(name, id);
        SCOPED_TRACE((c.method + " " + target + " -> " + QByteArray::number(c.status)).constData());
        const QByteArray token = c.token == "full"     ? full
                                 : c.token == "reader" ? reader
                                 : c.token == "sender" ? sender
                                                       : QByteArray();
        // The "none" token, and any name not listed, sends an empty token.
        const api::HttpResponse r = f->call(c.method, target, c.body, token, c.headers);
        // This is an ASSERT because later cases depend on the rows this one makes, so the run
        // stops at the first wrong status.
        ASSERT_EQ(r.status, c.status) << r.body.constData();
        if (r.status == 202 && c.pattern == "/v1/messages") {
            const QJsonObject o = QJsonDocument::fromJson(r.body).object();
            // A multi-recipient send answers with a "messages" array, and the id of its first
            // element becomes "{list}". A single send answers with the message itself. emplace
            // never overwrites, so the repeated "k1" send leaves "{one}" as the first message's
            // id.
            const QByteArray name = o.contains("messages") ? "{list}" : "{one}";
            const QJsonObject first =
                o.contains("messages") ? o.value("messages").toArray().first().toObject() : o;
            ids.emplace(name, QByteArray::number(first.value("id").toInteger()));
        }
        const QJsonObject op = operation(c.method, c.pattern);
        ASSERT_FALSE(op.isEmpty());
        // Responses are keyed by the status as a string, for example "202". A $ref answer is
        // replaced by the component it points to.
        QJsonObject answer = op.value("responses").toObject().value(QString::number(r.status)).toObject();
        ASSERT_FALSE(answer.isEmpty()) << "status not in the document";
        if (answer.contains("$ref"))
            answer = resolveRef(answer.value("$ref").toString(), doc);
        const QJsonObject content = answer.value("content").toObject();
        // When the answer documents no content, for example the 204 of deleting a webhook, the
        // body must be empty and no schema applies.
        if (content.isEmpty()) {
            EXPECT_TRUE(r.body.isEmpty());
            continue;
        }
        // Parameters after ';' are dropped, so "application/json; charset=utf-8" is looked up as
        // "application/json".
        const QString type =
            QString::fromLatin1(RouterFixture::header(r, "Content-Type").split(';').first().trimmed());
        ASSERT_TRUE(content.contains(type)) << type.toStdString();
        const QJsonValue schema = content.value(type).toObject().value("schema");
        // Only JSON is parsed. Any other type, such as the metrics text, is checked as one string
        // against its schema.
        const QJsonValue body = type == "application/json" ? QJsonDocument::fromJson(r.body).object()
                                                           : QJsonValue(QString::fromUtf8(r.body));
        const QStringList problems = checkSchema(body, schema, doc);
        EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString() << "\n" << r.body.constData();
        // Location is only required when the documented answer lists it and the body starts with
        // an "id" member.
        if (answer.value("headers").toObject().contains("Location") && r.body.startsWith("{\"id\"")) {
            EXPECT_FALSE(RouterFixture::header(r, "Location").isEmpty());
        }
        // What was sent, where the server took it as JSON.
        if (r.status < 300 && c.method == "POST" && c.body.startsWith('{')) {
            // The request schema is taken only for 2xx POSTs whose body starts with '{', meaning
            // bodies the server accepted as JSON. Any missing level gives an undefined schema.
            const QJsonValue request = op.value("requestBody")
                                           .toObject()
                                           .value("content")
                                           .toObject()
                                           .value("application/json")
                                           .toObject()
                                           .value("schema");
            const QStringList sent = checkSchema(QJsonDocument::fromJson(c.body).object(), request, doc);
            EXPECT_TRUE(sent.isEmpty()) << sent.join("\n").toStdString();
        }
    }
}

// The checker itself refuses what breaks a schema.
TEST(SchemaChecker, RefusesWhatASchemaDoesNotTake) {
    // The Message schema must accept one complete message, and each case changes a single member
    // so that it must be refused.
    const QJsonObject document = repositoryDocument();
    const QJsonObject message{{"$ref", "#/components/schemas/Message"}};
    const QJsonObject good =
        QJsonDocument::fromJson(
            R"({"id": 1, "to": "10086", "text": "x", "user": null, "state": "sent", "attempts": 1, "reason": null,
                "inDoubt": false, "priority": 0, "queuedAt": "2026-12-18T01:00:00+08:00", "notBefore": null,
                "expires": null, "claimedAt": null, "sentAt": "2026-12-18T01:00:05Z", "gateway": "gw1",
                "port": 1, "report": {"state": "delivered", "status": 0}})")
            .object();
    // The check runs again only to print the problems when the first run found any.
    EXPECT_TRUE(checkSchema(good, message, document).isEmpty())
        << checkSchema(good, message, document).join("\n").toStdString();
    struct Case {
        const char* name;
        const char* member;
        QJsonValue value;  // undefined: the member taken out
    };
    const std::vector<Case> bad = {
        {"a missing member", "state", QJsonValue(QJsonValue::Undefined)},
        {"a state not in the enum", "state", "done"},
        {"a string for an integer", "attempts", "1"},
        {"a fraction for an integer", "attempts", 1.5},
        {"a time without its offset", "queuedAt", "2026-12-18T01:00:00"},
        {"null where none is allowed", "inDoubt", QJsonValue(QJsonValue::Null)},
        {"a member the schema does not name", "extra", 1},
        {"a report of another kind", "report", QJsonObject{{"state", "maybe"}, {"status", 0}}},
    };
    // Each case starts from a copy of the good message, so exactly one change is tested at a time.
    for (const Case& c : bad) {
        QJsonObject o = good;
        if (c.value.isUndefined())
            o.remove(c.member);
        else
            o.insert(c.member, c.value);
        EXPECT_FALSE(checkSchema(o, message, document).isEmpty()) << c.name;
    }
    // oneOf takes exactly one: a number string or a list, not a number.
    const QJsonObject to = resolveRef("#/components/schemas/NewMessage", document)
                               .value("properties")
                               .toObject()
                               .value("to")
                               .toObject();
    // The "to" property accepts a string or a list of two strings, and refuses a bare number and
    // an empty list.
    EXPECT_TRUE(checkSchema("10086", to, document).isEmpty());
    EXPECT_TRUE(checkSchema(QJsonArray{"1", "2"}, to, document).isEmpty());
    EXPECT_FALSE(checkSchema(10086, to, document).isEmpty());
    EXPECT_FALSE(checkSchema(QJsonArray{}, to, document).isEmpty());
}

// Each OpenApi test runs once per engine, named by engineName. An engine that is not available is
// skipped in SetUp rather than failed.
INSTANTIATE_TEST_SUITE_P(Engines, OpenApi, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

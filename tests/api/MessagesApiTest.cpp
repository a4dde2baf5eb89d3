// The /v1/messages routes on real SQLite and PostgreSQL databases, through
// the router as the server's Qt thread calls it: a message queued and read
// back; the field rules (one table of bodies and the fields each names, none
// of which queues a row); idempotency keys (the same request again, the same
// key with another body, another token, keys that come at once from several
// connections, a key past its day); the state of a row of every kind, the
// same in a single read and in the lists by state; paging by cursor; the
// cancel of a row against a gateway's claim of it; the rights of every
// route; and Kannel's sendsms form.
#include "tests/api/RouterFixture.h"

#include "api/MessageState.h"
#include "api/Routes.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/SqlRows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// Each test runs once per Engine value given at INSTANTIATE_TEST_SUITE_P below, on a fresh
// RouterFixture that every helper reaches through f. The helpers read and write OutBox directly,
// around the router, so a test can set a row up and then check what the API did to the table.
class MessagesApi : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        // A non-empty reason skips the test rather than failing it; f then stays null, and the
        // test body never runs.
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        f = std::make_unique<RouterFixture>(GetParam());
    }

    // Counts OutBox rows in the table itself. Most tests check it after refused requests to show
    // that no row was queued.
    qint64 rows() { return scalar(QStringLiteral("select count(*) from OutBox")).toLongLong(); }
    // Yields the first column of the first row, or a null QVariant when the query returns no rows;
    // callers then convert with toInt or toLongLong, which turn that null into 0.
    QVariant scalar(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q = f->db().run(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }
    // A time s seconds before now, in kSendTimeFormat and wrapped in single quotes so it can be
    // pasted into SQL as a literal; ago(60), for example, is the quoted time one minute ago.
    QString ago(qint64 s) const {
        return "'" + QDateTime::currentDateTime().addSecs(-s).toString(kSendTimeFormat) + "'";
    }
    // Adds a row with Mbno '10086' and Msg 'x' through the admin connection, plus any extra
    // columns and values. Each extra list gets its leading comma only when it is non-empty, so
    // insert({}, {}) gives a plain row. The two lists must match in count. The new id is read back
    // as max(ID), so the test must be the only writer at that moment.
    qint64 insert(const QString& columns, const QString& values) {
        f->t().admin(QStringLiteral("insert into OutBox (Mbno, Msg%1) values ('10086', 'x'%2)")
                         .arg(columns.isEmpty() ? QString() : ", " + columns,
                              values.isEmpty() ? QString() : ", " + values));
        return scalar(QStringLiteral("select max(ID) from OutBox")).toLongLong();
    }
    // Compact JSON for the cases built as QJsonObject; key order and spacing are Qt's, not the
    // test's.
    static QByteArray body(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

    std::unique_ptr<RouterFixture> f;
};

TEST_P(MessagesApi, QueuesOneMessageAndReadsItBack) {
    // The number's spaces and hyphens are dropped in the answer, "+86 138-0013-8000" becoming
    // "+8613800138000", and the text keeps its non-ASCII characters unchanged.
    const api::HttpResponse r =
        f->as("POST", "/v1/messages", R"({"to": "+86 138-0013-8000", "text": "你好，世界", "user": "crm"})");
    ASSERT_EQ(r.status, 202) << r.body.constData();
    const QJsonObject m = RouterFixture::json(r);
    const qint64 id = m.value("id").toInteger();
    EXPECT_EQ(RouterFixture::header(r, "Location"), "/v1/messages/" + QByteArray::number(id));
    EXPECT_EQ(m.value("state").toString(), "waiting");
    EXPECT_EQ(m.value("to").toString(), "+8613800138000");
    EXPECT_EQ(m.value("text").toString(), "你好，世界");
    EXPECT_EQ(m.value("user").toString(), "crm");
    // The pattern asks for a numeric offset such as +08:00 at the end, so a time ending in "Z"
    // would fail here.
    EXPECT_TRUE(m.value("queuedAt").toString().contains(QRegularExpression("[+-][0-9]{2}:[0-9]{2}$")))
        << m.value("queuedAt").toString().toStdString();

    // The row is what any submitter's would be: waiting, and nothing else set.
    QSqlQuery q = f->db().run("select Mbno, Msg, username, V1, V2 from OutBox where ID = ?", {id});
    // Read straight from the table: the stored number is the normalised one, and V1 and V2 are
    // both null.
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "+8613800138000");
    EXPECT_EQ(q.value(1).toString(), "你好，世界");
    EXPECT_EQ(q.value(2).toString(), "crm");
    EXPECT_TRUE(q.value(3).isNull());
    EXPECT_TRUE(q.value(4).isNull());
    // Ends the query's result set before the router runs its own statements on the same database.
    q.finish();

    // A single read of the Location given by the POST answers the very object the POST did.
    const api::HttpResponse got = f->as("GET", RouterFixture::header(r, "Location"));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(RouterFixture::json(got), m);
}

TEST_P(MessagesApi, QueuesAListAsOneRowEachOrNoneOfThem) {
    const api::HttpResponse r =
        f->as("POST", "/v1/messages",
              R"({"to": ["10086", "+8613800138000", "10010"], "text": "hi", "priority": 5})");
    ASSERT_EQ(r.status, 202) << r.body.constData();
    // With more than one message there is no single resource, so no Location header is sent.
    EXPECT_TRUE(RouterFixture::header(r, "Location").isNull());
    const QJsonArray list = RouterFixture::json(r).value("messages").toArray();
    ASSERT_EQ(list.size(), 3);
    QStringList to;
    for (const QJsonValue& m : list) {
        to << m.toObject().value("to").toString();
        EXPECT_EQ(m.toObject().value("priority").toInt(), 5);
    }
    // The answer keeps the order of the request's list.
    EXPECT_EQ(to, QStringList({"10086", "+8613800138000", "10010"}));
    EXPECT_EQ(rows(), 3);

    // One bad number: the whole list is refused and nothing is queued.
    const api::HttpResponse bad =
        f->as("POST", "/v1/messages", R"({"to": ["10086", "1OO86"], "text": "hi"})");
    // "1OO86" has the letter O twice. The field is named by its index, to[1], and the row count
    // stays 3: a list is queued whole or not at all.
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(RouterFixture::json(bad).value("fields").toArray().first().toObject().value("field").toString(),
              "to[1]");
    EXPECT_EQ(rows(), 3);
}

// Each body, and the fields its answer names; none queues anything.
TEST_P(MessagesApi, FieldErrorsNameEachFieldAndQueueNothing) {
    // Each value is one past its limit: 201 characters of text, a 51-character user, and 101
    // numbers. The accepted call at the end shows 200, 50 and one number each being taken.
    const QString long201 = QString(201, u'a');
    const QString longUser = QString(51, u'u');
    QJsonArray tooMany;
    for (int i = 0; i < 101; ++i)
        tooMany.append("10086");
    const QString tomorrow = QDateTime::currentDateTime().addDays(1).toString(Qt::ISODate);
    const QString yesterday = QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate);
    struct Case {
        const char* name;
        QJsonObject body;
        QStringList fields;
    };
    // Each case's field list is the full set its answer must name, compared after sorting. In "to
    // with a non-string", 5 and "x" are both named, since "x" is a string but not a number. In "an
    // unknown field", txt is unknown and text is missing, so both are named. A number for expires
    // is seconds from notBefore or now: 0 is refused, and 3600 after tomorrow's notBefore still
    // ends before it.
    const std::vector<Case> cases = {
        {"nothing", {}, {"to", "text"}},
        {"to a JSON number", {{"to", 10086}, {"text", "x"}}, {"to"}},
        {"to not a number", {{"to", "call me"}, {"text", "x"}}, {"to"}},
        {"to empty", {{"to", " "}, {"text", "x"}}, {"to"}},
        {"to 21 digits", {{"to", "+123456789012345678901"}, {"text", "x"}}, {"to"}},
        {"to an empty list", {{"to", QJsonArray()}, {"text", "x"}}, {"to"}},
        {"to 101 numbers", {{"to", tooMany}, {"text", "x"}}, {"to"}},
        {"to with a non-string", {{"to", QJsonArray{"10086", 5, "x"}}, {"text", "x"}}, {"to[1]", "to[2]"}},
        {"text empty", {{"to", "10086"}, {"text", ""}}, {"text"}},
        {"text 201 characters", {{"to", "10086"}, {"text", long201}}, {"text"}},
        {"text with NUL", {{"to", "10086"}, {"text", QString("a") + QChar(0) + "b"}}, {"text"}},
        {"text not a string", {{"to", "10086"}, {"text", QJsonArray{"x"}}}, {"text"}},
        {"user 51 characters", {{"to", "10086"}, {"text", "x"}, {"user", longUser}}, {"user"}},
        {"user a number", {{"to", "10086"}, {"text", "x"}, {"user", 7}}, {"user"}},
        {"priority a fraction", {{"to", "10086"}, {"text", "x"}, {"priority", 1.5}}, {"priority"}},
        {"priority too high", {{"to", "10086"}, {"text", "x"}, {"priority", 1000001}}, {"priority"}},
        {"priority a string", {{"to", "10086"}, {"text", "x"}, {"priority", "5"}}, {"priority"}},
        {"notBefore no time", {{"to", "10086"}, {"text", "x"}, {"notBefore", "tomorrow"}}, {"notBefore"}},
        {"notBefore a 13th month",
         {{"to", "10086"}, {"text", "x"}, {"notBefore", "2030-13-01T00:00:00Z"}},
         {"notBefore"}},
        {"expires zero seconds", {{"to", "10086"}, {"text", "x"}, {"expires", 0}}, {"expires"}},
        {"expires in the past", {{"to", "10086"}, {"text", "x"}, {"expires", yesterday}}, {"expires"}},
        {"expires before notBefore",
         {{"to", "10086"}, {"text", "x"}, {"notBefore", tomorrow}, {"expires", 3600}},
         {"expires"}},
        {"report not a boolean", {{"to", "10086"}, {"text", "x"}, {"report", "yes"}}, {"report"}},
        {"id empty", {{"to", "10086"}, {"text", "x"}, {"id", ""}}, {"id"}},
        {"id a number", {{"to", "10086"}, {"text", "x"}, {"id", 5}}, {"id"}},
        {"an unknown field", {{"to", "10086"}, {"txt", "x"}}, {"text", "txt"}},
    };
    // Each refusal must carry error "invalid_request", and each field entry a non-empty message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const api::HttpResponse r = f->as("POST", "/v1/messages", body(c.body));
        EXPECT_EQ(r.status, 400) << r.body.constData();
        const QJsonObject e = RouterFixture::json(r);
        EXPECT_EQ(e.value("error").toString(), "invalid_request");
        QStringList named;
        for (const QJsonValue& v : e.value("fields").toArray()) {
            named << v.toObject().value("field").toString();
            EXPECT_FALSE(v.toObject().value("message").toString().isEmpty());
        }
        named.sort();
        QStringList expected = c.fields;
        expected.sort();
        EXPECT_EQ(named, expected) << r.body.constData();
    }
    // Bodies that are no JSON object, and a body of another type.
    const std::vector<std::pair<QByteArray, int>> bodies = {
        {"", 400}, {"{", 400}, {"[1]", 400}, {"\"x\"", 400}, {"{\"to\": \"1\", \"text\": \"\xff\"}", 400}};
    // An empty body, broken JSON, an array, a bare string, and text holding the invalid UTF-8 byte
    // 0xff are each refused with 400.
    for (const auto& [b, status] : bodies)
        EXPECT_EQ(f->as("POST", "/v1/messages", b).status, status) << b.constData();
    // A valid JSON body under Content-Type text/plain is refused with 415, so the body type is
    // checked whatever the bytes are.
    EXPECT_EQ(f->call("POST", "/v1/messages", R"({"to": "10086", "text": "x"})", f->fullToken(),
                      {{"Content-Type", "text/plain"}})
                  .status,
              415);
    // Zero rows after every case above: no refused request queued anything.
    EXPECT_EQ(rows(), 0);

    // At the edges: 200 characters counted as code points, the longest user, an
    // emoji each one character.
    const QString emoji200 = QString::fromUcs4(std::u32string(200, U'😀').data(), 200);
    // The upper and lower edges are all taken at once. Two hundred emoji are 400 UTF-16 units but
    // 200 code points. The priority -1000000 is the floor, matching 1000001 refused above. Expires
    // of 172800 seconds is two days, so it ends after tomorrow's notBefore. "(010) 8888-1234"
    // becomes 01088881234, and a future notBefore makes the state scheduled.
    const api::HttpResponse ok = f->as("POST", "/v1/messages",
                                       body({{"to", "(010) 8888-1234"},
                                             {"text", emoji200},
                                             {"user", QString(50, u'u')},
                                             {"report", true},
                                             {"priority", -1000000},
                                             {"notBefore", tomorrow},
                                             {"expires", 172800}}));
    ASSERT_EQ(ok.status, 202) << ok.body.constData();
    const QJsonObject m = RouterFixture::json(ok);
    EXPECT_EQ(m.value("to").toString(), "01088881234");
    EXPECT_EQ(m.value("text").toString(), emoji200);
    EXPECT_EQ(m.value("state").toString(), "scheduled");
    EXPECT_EQ(m.value("priority").toInt(), -1000000);
}

TEST_P(MessagesApi, AKeyGivesTheSameAnswerForTheSameBodyAndRefusesAnother) {
    const QByteArray first = R"({"to": "10086", "text": "once", "id": "order-17"})";
    const api::HttpResponse a = f->as("POST", "/v1/messages", first);
    ASSERT_EQ(a.status, 202) << a.body.constData();
    // A first answer has no Idempotent-Replayed header; only replays carry it.
    EXPECT_TRUE(RouterFixture::header(a, "Idempotent-Replayed").isNull());

    // The same request, spaced and ordered otherwise: the same answer, no new row.
    const api::HttpResponse b =
        f->as("POST", "/v1/messages", "{ \"id\":\"order-17\",\n \"text\":\"once\", \"to\":\"10086\" }");
    // The same fields with other spacing and key order still match the stored request, so the key
    // is compared on content, not bytes.
    EXPECT_EQ(b.status, 202);
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(RouterFixture::header(b, "Location"), RouterFixture::header(a, "Location"));
    EXPECT_EQ(RouterFixture::header(b, "Idempotent-Replayed"), "true");
    EXPECT_EQ(rows(), 1);

    // The answer stays the first one even after the row moved on.
    f->t().admin("update OutBox set V2 = '发送中', V1 = '已发'");
    // The row has been set by hand to the V1/V2 pair the kinds table below reads as sent. The
    // replay still returns the first stored body rather than a fresh read of the row.
    EXPECT_EQ(f->as("POST", "/v1/messages", first).body, a.body);

    // The same key with another body is refused, and queues nothing.
    const api::HttpResponse c =
        f->as("POST", "/v1/messages", R"({"to": "10086", "text": "twice", "id": "order-17"})");
    // Same key, different text: 409 with error idempotency_conflict, and still one row.
    EXPECT_EQ(c.status, 409);
    EXPECT_EQ(RouterFixture::json(c).value("error").toString(), "idempotency_conflict");
    EXPECT_EQ(rows(), 1);

    // Keys are the token's own: another token's same key is a new message.
    const QByteArray other = f->token("other", {"send"});
    // A second token holding only the send right uses the same key and gets a new row, because
    // keys are kept per token.
    EXPECT_EQ(f->call("POST", "/v1/messages", first, other).status, 202);
    EXPECT_EQ(rows(), 2);
}

TEST_P(MessagesApi, AKeyIsKeptADay) {
    const QByteArray request = R"({"to": "10086", "text": "daily", "id": "k"})";
    ASSERT_EQ(f->as("POST", "/v1/messages", request).status, 202);
    // Every stored key's Created is moved two days back, past its day.
    f->t().admin("update ApiRequests set Created = " + ago(2 * 86400));
    // Past its day the same request is a new message.
    const api::HttpResponse again = f->as("POST", "/v1/messages", request);
    // No replay header and a second row: the old key no longer counts.
    EXPECT_EQ(again.status, 202);
    EXPECT_TRUE(RouterFixture::header(again, "Idempotent-Replayed").isNull());
    EXPECT_EQ(rows(), 2);
    // And the new answer is kept as any other.
    EXPECT_EQ(f->as("POST", "/v1/messages", request).body, again.body);
    // The request sent again replays the new answer, so the count stays 2.
    EXPECT_EQ(rows(), 2);
}

// Several connections (API processes) with the same key at the same moment:
// one row, and every one of them the same answer.
TEST_P(MessagesApi, OneKeyFromSeveralConnectionsAtOnceQueuesOnce) {
    // Six callers each build their own Database, Auth, Metrics, Router and routes on the one
    // connection string, as separate API processes would.
    constexpr int kCallers = 6;
    const QByteArray token = f->fullToken();
    const QString cs = f->t().connectionString();
    std::atomic<int> ready{0};
    std::vector<std::future<std::pair<int, QByteArray>>> answers;
    for (int i = 0; i < kCallers; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            // A distinct connection name for each caller thread, from its index.
            Database db(QStringLiteral("caller%1").arg(i));
            db.setConnectionString(cs);
            db.open();
            api::Auth auth(db, 0);
            api::Metrics metrics;
            api::Router router(&auth, &metrics);
            IniFile ini(QStringLiteral("/nonexistent/sys.ini"));
            Settings settings(ini);
            api::registerRoutes(router, db, settings, auth, metrics);
            api::HttpRequest r{"POST",
                               "/v1/messages",
                               {{"Authorization", "Bearer " + token}},
                               R"({"to": "10086", "text": "at once", "id": "same"})"};
            // A spin barrier: each caller counts itself ready after its setup and yields until all
            // six have, so the six handle calls start as close together as the threads allow.
            ++ready;
            while (ready.load() < kCallers)
                std::this_thread::yield();
            const api::HttpResponse a = router.handle(r);
            return std::make_pair(a.status, a.body);
        }));
    // Every caller must get 202, and since a set keeps one copy of equal bodies, a size of 1 shows
    // the six answers were byte-identical; a single row shows only one insert won.
    std::set<QByteArray> bodies;
    for (auto& a : answers) {
        const auto [status, b] = a.get();
        EXPECT_EQ(status, 202) << b.constData();
        bodies.insert(b);
    }
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_EQ(rows(), 1);
}

TEST_P(MessagesApi, EveryKindOfRowHasItsStateInAReadAndInTheListOfThatState) {
    struct Row {
        const char* state;
        QString columns, values;
        // A row with no report columns has report state "none".
        const char* report = "none";
    };
    // One hour ahead, quoted for SQL like ago().
    const QString soon = "'" + QDateTime::currentDateTime().addSecs(3600).toString(kSendTimeFormat) + "'";
    // Each entry is a row and the state it must read as. A past NotBefore is waiting; V1 with an
    // old SendTime but no V2 is waiting again; a future NotBefore is scheduled; Attempts with a
    // future NotBefore is retrying; V2 with ClaimTime is sending; Refs without report gives report
    // unknown; report 0, 33 and 65 give delivered, pending and failed; InDoubt 1 or 2 is in_doubt;
    // Reason 'expired' is expired; V2 'on hold' is held.
    const std::vector<Row> kinds = {
        {"waiting", "", ""},
        {"waiting", "NotBefore", ago(60)},                   // its time has come
        {"waiting", "V1, SendTime", "'已发', " + ago(900)},  // sent before, queued again
        {"scheduled", "NotBefore", soon},
        {"retrying", "Attempts, NotBefore, Reason", "1, " + soon + ", '+CMS ERROR: 42 congestion'"},
        {"sending", "V2, ClaimTime, ClaimedBy", "'发送中', " + ago(5) + ", 'gw1'"},
        {"sent", "V1, V2, SendTime, ClaimedBy, Attempts", "'已发', '发送中', " + ago(30) + ", 'gw1', 1"},
        {"sent", "V1, V2, SendTime, Refs", "'已发', '发送中', " + ago(30) + ", '17 18'", "unknown"},
        {"sent", "V1, V2, SendTime, Refs, report", "'已发', '发送中', " + ago(30) + ", '17:0', 0",
         "delivered"},
        {"sent", "V1, V2, SendTime, Refs, report", "'已发', '发送中', " + ago(30) + ", '17:33', 33",
         "pending"},
        {"sent", "V1, V2, SendTime, Refs, report", "'已发', '发送中', " + ago(30) + ", '17:65', 65",
         "failed"},
        {"failed", "V1, V2, SendTime, Reason", "'失败', '发送中', " + ago(30) + ", 'invalid number'"},
        {"in_doubt", "V1, V2, SendTime, InDoubt", "'失败', '发送中', " + ago(30) + ", 1"},
        {"in_doubt", "V1, V2, SendTime, InDoubt", "'失败', '发送中', " + ago(30) + ", 2"},
        {"expired", "V1, V2, SendTime, Reason", "'失败', '发送中', " + ago(30) + ", 'expired'"},
        {"held", "V2", "'on hold'"},
    };
    // Maps each state to the ids inserted in it, for the list checks further down.
    std::map<QString, std::set<qint64>> byState;
    for (const Row& k : kinds) {
        const qint64 id = insert(k.columns, k.values);
        byState[k.state].insert(id);
        SCOPED_TRACE(std::string(k.state) + " " + k.columns.toStdString());
        const api::HttpResponse r = f->as("GET", "/v1/messages/" + QByteArray::number(id));
        ASSERT_EQ(r.status, 200);
        const QJsonObject m = RouterFixture::json(r);
        EXPECT_EQ(m.value("state").toString(), k.state);
        EXPECT_EQ(m.value("report").toObject().value("state").toString(), k.report);
        // The inDoubt flag is true for in_doubt rows and false for every other state.
        EXPECT_EQ(m.value("inDoubt").toBool(), QString(k.state) == "in_doubt");
    }
    // A sending row shows its gateway from ClaimedBy and a claimedAt from ClaimTime; a retrying
    // row shows its attempts and reason.
    const QJsonObject sending =
        RouterFixture::json(f->as("GET", "/v1/messages/" + QByteArray::number(*byState["sending"].begin())));
    EXPECT_EQ(sending.value("gateway").toString(), "gw1");
    EXPECT_FALSE(sending.value("claimedAt").isNull());
    const QJsonObject retrying =
        RouterFixture::json(f->as("GET", "/v1/messages/" + QByteArray::number(*byState["retrying"].begin())));
    EXPECT_EQ(retrying.value("attempts").toInt(), 1);
    EXPECT_EQ(retrying.value("reason").toString(), "+CMS ERROR: 42 congestion");

    // Each state's list holds exactly the rows read in that state.
    for (const QString& word : api::stateWords()) {
        // limit=500 keeps each list to one page. byState[word] creates an empty set for a state
        // with no row, so such a state's list must come back empty.
        SCOPED_TRACE(word.toStdString());
        const api::HttpResponse r = f->as("GET", "/v1/messages?limit=500&state=" + word.toUtf8());
        ASSERT_EQ(r.status, 200) << r.body.constData();
        std::set<qint64> ids;
        for (const QJsonValue& m : RouterFixture::json(r).value("messages").toArray()) {
            ids.insert(m.toObject().value("id").toInteger());
            EXPECT_EQ(m.toObject().value("state").toString(), word);
        }
        EXPECT_EQ(ids, byState[word]);
    }
    // Several states at once.
    const api::HttpResponse two = f->as("GET", "/v1/messages?state=failed,in_doubt");
    // A comma-separated state filter returns the union. Each row has one state, so the count is
    // the sum of the two sets.
    EXPECT_EQ(RouterFixture::json(two).value("messages").toArray().size(),
              static_cast<qsizetype>(byState["failed"].size() + byState["in_doubt"].size()));
}

TEST_P(MessagesApi, ListsPageByCursor) {
    // Seven rows paged three at a time must give pages of 3, 3 and 1.
    for (int i = 0; i < 7; ++i)
        insert({}, {});
    std::vector<std::vector<qint64>> pages;
    QByteArray target = "/v1/messages?limit=3";
    // The guard ends the loop after ten pages even if hasMore never turns false.
    for (int guard = 0; guard < 10; ++guard) {
        const QJsonObject page = RouterFixture::json(f->as("GET", target));
        std::vector<qint64> ids;
        for (const QJsonValue& m : page.value("messages").toArray())
            ids.push_back(m.toObject().value("id").toInteger());
        pages.push_back(ids);
        // nextAfter is present exactly when hasMore is true, and it equals the last id on the
        // page; it is then passed back as after.
        EXPECT_EQ(page.value("hasMore").toBool(), !page.value("nextAfter").isNull());
        if (!page.value("hasMore").toBool())
            break;
        EXPECT_EQ(page.value("nextAfter").toInteger(), ids.back());
        target = "/v1/messages?limit=3&after=" + QByteArray::number(page.value("nextAfter").toInteger());
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].size(), 3u);
    EXPECT_EQ(pages[1].size(), 3u);
    EXPECT_EQ(pages[2].size(), 1u);
    // Ids rise from page to page, so no row is repeated or skipped between pages.
    EXPECT_LT(pages[0].back(), pages[1].front());
    EXPECT_LT(pages[1].back(), pages[2].front());

    // Each bad parameter is refused with 400 and names at least one field. limit must lie from 1
    // to 500, after must be a plain non-negative integer, state must be a known word, and a limit
    // too large for an integer is refused rather than wrapped.
    for (const char* bad : {"limit=0", "limit=501", "limit=x", "after=-1", "after=1e3", "state=done",
                            "limit=99999999999999999999"}) {
        const api::HttpResponse r = f->as("GET", QByteArray("/v1/messages?") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_FALSE(RouterFixture::json(r).value("fields").toArray().isEmpty()) << bad;
    }
    // A malformed or out-of-range id in the path gives 404, not 400, because it matches no
    // message.
    for (const char* bad : {"0", "-1", "abc", "1.5", "99999999999999999999"})
        EXPECT_EQ(f->as("GET", QByteArray("/v1/messages/") + bad).status, 404) << bad;
}

TEST_P(MessagesApi, CancelsOnlyARowNoGatewayHasTaken) {
    // Two rows no gateway has touched (one waiting, one scheduled for tomorrow), one with V2 and
    // ClaimTime set, and one already sent.
    const qint64 waiting = insert({}, {});
    const qint64 scheduled =
        insert("NotBefore", "'" + QDateTime::currentDateTime().addDays(1).toString(kSendTimeFormat) + "'");
    const qint64 claimed = insert("V2, ClaimTime", "'发送中', " + ago(1));
    const qint64 sent = insert("V1, V2, SendTime", "'已发', '发送中', " + ago(1));

    // A cancel answers 200 with state "cancelled" and deletes the row, so a later read gives 404.
    for (qint64 id : {waiting, scheduled}) {
        const api::HttpResponse r = f->as("DELETE", "/v1/messages/" + QByteArray::number(id));
        EXPECT_EQ(r.status, 200) << r.body.constData();
        EXPECT_EQ(RouterFixture::json(r).value("state").toString(), "cancelled");
        EXPECT_EQ(RouterFixture::json(r).value("id").toInteger(), id);
        EXPECT_EQ(f->as("GET", "/v1/messages/" + QByteArray::number(id)).status, 404);
    }
    // Rows taken by a gateway are refused with 409, and the answer gives the state that blocked
    // the cancel.
    for (auto [id, state] : {std::pair{claimed, "sending"}, std::pair{sent, "sent"}}) {
        const api::HttpResponse r = f->as("DELETE", "/v1/messages/" + QByteArray::number(id));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(RouterFixture::json(r).value("state").toString(), state);
    }
    // Only the claimed and sent rows are left, and cancelling an already cancelled row gives 404.
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(f->as("DELETE", "/v1/messages/" + QByteArray::number(waiting)).status, 404);
}

// The gateway's own claim and the cancel, at the same moment, again and
// again: each row is either claimed (and the cancel answered 409, the row
// kept) or cancelled (and gone, never claimed): never both, never neither.
TEST_P(MessagesApi, TheCancelAndAGatewaysClaimNeverBothWin) {
    // Forty rounds. The cancel's delay cycles through eight steps, from 0 to 1050 µs, so in some
    // rounds the cancel comes first and in others the claim does.
    constexpr int kRounds = 40;
    const QString cs = f->t().connectionString();
    int claims = 0, cancels = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::promise<void> ready, go;
        std::shared_future<void> start = go.get_future().share();
        // The gateway side runs on its own thread with its own Database, as a separate process
        // would.
        auto claim = std::async(std::launch::async, [&] {
            // The gateway's connection, its own thread's.
            Database gateway(QStringLiteral("claimer"));
            gateway.setConnectionString(cs);
            gateway.open();
            MessageStore store(gateway);
            // Its claim statement prepared and its table looked at, as a
            // running gateway's are: only the claim itself is left to race.
            store.claimNext(QStringLiteral("warm-up"));
            // ready tells the main thread the claimer is set up. The row is inserted only after
            // that, and go then releases the claim.
            ready.set_value();
            start.wait();
            std::optional<OutBoxRow> row = store.claimNext(QStringLiteral("gw1"));
            return row ? row->id : qint64(0);
        });
        ready.get_future().wait();
        const qint64 id = insert({}, {});
        go.set_value();
        // Each side first in some rounds: the cancel a little later each time.
        std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 8)));
        const api::HttpResponse r = f->as("DELETE", "/v1/messages/" + QByteArray::number(id));
        // Waits for the claim to finish; the result is the claimed row's id, or 0 when it found
        // nothing.
        const qint64 claimedId = claim.get();
        const bool present = scalar("select count(*) from OutBox where ID = ?", {id}).toInt() == 1;
        // A claimed row must have drawn a 409, still exist, and carry kClaimedWord in V2.
        // Otherwise the claim must have found nothing, and the cancel must have answered 200 and
        // removed the row.
        if (claimedId == id) {
            ++claims;
            EXPECT_EQ(r.status, 409) << "round " << round;
            EXPECT_TRUE(present);
            EXPECT_EQ(scalar("select V2 from OutBox where ID = ?", {id}).toString(), kClaimedWord);
        } else {
            ++cancels;
            EXPECT_EQ(claimedId, 0) << "round " << round;
            EXPECT_EQ(r.status, 200) << "round " << round;
            EXPECT_FALSE(present);
        }
        // Emptying OutBox makes sure the next round's claim can only find that round's row.
        f->t().admin("delete from OutBox");
    }
    EXPECT_EQ(claims + cancels, kRounds);
    // The counts go into the test report to show how the race fell; the test does not require both
    // outcomes to occur.
    RecordProperty("claims", claims);
    RecordProperty("cancels", cancels);
}

// Which right each route needs: without a token 401, with a token that lacks
// the right 403, with it not 401 or 403.
TEST_P(MessagesApi, EveryRouteAsksForItsRight) {
    // Two tokens, each with one right, so each can serve as the token that lacks a right for the
    // other's routes.
    const QByteArray reader = f->token("reader", {"read"});
    const QByteArray sender = f->token("sender", {"send"});
    struct Case {
        QByteArray method, target;
        const char* right;  // "none", "read", "send", "admin"
    };
    const std::vector<Case> cases = {
        {"POST", "/v1/messages", "send"},    {"GET", "/v1/messages", "read"},
        {"GET", "/v1/messages/1", "read"},   {"DELETE", "/v1/messages/1", "send"},
        {"GET", "/v1/inbox", "read"},        {"GET", "/v1/gateways", "read"},
        {"GET", "/v1/status", "read"},       {"GET", "/metrics", "read"},
        {"GET", "/healthz", "none"},         {"GET", "/readyz", "none"},
        {"GET", "/v1/openapi.json", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + " " + c.target).constData());
        // A POST carries a valid body, so a token with the right can get past the rights check to
        // the route itself.
        const QByteArray body = c.method == "POST" ? R"({"to": "10086", "text": "x"})" : QByteArray();
        const api::HttpResponse none = f->call(c.method, c.target, body);
        const std::string right = c.right;
        // Public routes answer 200 with no token at all.
        if (right == "none") {
            EXPECT_EQ(none.status, 200);
            continue;
        }
        // No token and a malformed token both give 401, and the first must carry WWW-Authenticate.
        // For read routes the sender token lacks the right; for every other route it is the reader
        // token.
        EXPECT_EQ(none.status, 401);
        EXPECT_FALSE(RouterFixture::header(none, "WWW-Authenticate").isEmpty());
        EXPECT_EQ(f->call(c.method, c.target, body, "smsdp_1_notatoken").status, 401);
        const QByteArray& lacking = right == "read" ? sender : reader;
        EXPECT_EQ(f->call(c.method, c.target, body, lacking).status, 403);
        const QByteArray& holding = right == "read" ? reader : sender;
        const int status = f->call(c.method, c.target, body, holding).status;
        EXPECT_NE(status, 401);
        EXPECT_NE(status, 403);
    }
    // Unknown paths and methods.
    EXPECT_EQ(f->as("GET", "/v1/nothing").status, 404);
    // A trailing slash does not match the message route, a target without a leading slash is a bad
    // request, and PUT on a message gives 405 with the methods that path allows.
    EXPECT_EQ(f->as("GET", "/v1/messages/").status, 404);
    EXPECT_EQ(f->as("GET", "nonsense").status, 400);
    const api::HttpResponse put = f->as("PUT", "/v1/messages/1");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(RouterFixture::header(put, "Allow"), "GET, DELETE");
}

TEST_P(MessagesApi, KannelsSendsmsQueuesThroughTheSameInsert) {
    const QByteArray sender = f->token("kannel", {"send"});
    const QByteArray reader = f->token("look", {"read"});
    const QByteArray text = QUrl::toPercentEncoding("你好 Kannel");
    const QByteArray pw = QUrl::toPercentEncoding(QString::fromUtf8(sender));
    // The password is the token, percent-encoded. In the to field, %2B is a literal plus and the
    // bare '+' decodes to a space, which separates two numbers, so two rows are queued. Their ids
    // come back comma-separated in X-Smsdp-Message-Ids, in the order of the numbers.
    const api::HttpResponse r = f->call(
        "GET", "/cgi-bin/sendsms?username=kannel&password=" + pw + "&to=%2B8613800138000+10086&text=" + text);
    ASSERT_EQ(r.status, 202) << r.body.constData();
    EXPECT_TRUE(r.body.startsWith("0: Accepted for delivery"));
    const QList<QByteArray> ids = RouterFixture::header(r, "X-Smsdp-Message-Ids").split(',');
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(scalar("select Mbno from OutBox where ID = ?", {ids[0].toLongLong()}).toString(),
              "+8613800138000");
    EXPECT_EQ(scalar("select Msg from OutBox where ID = ?", {ids[1].toLongLong()}).toString(), "你好 Kannel");

    // The same as a POSTed form, deferred: queued for later.
    const api::HttpResponse form = f->call(
        "POST", "/cgi-bin/sendsms", "username=kannel&password=" + pw + "&to=10086&text=later&deferred=10", {},
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The same form POSTed with deferred=10 answers "3: Queued for later delivery", and the row
    // reads as scheduled. The total is then 3: two from the GET and one from here.
    ASSERT_EQ(form.status, 202) << form.body.constData();
    EXPECT_TRUE(form.body.startsWith("3: Queued for later delivery"));
    const qint64 later = RouterFixture::header(form, "X-Smsdp-Message-Ids").toLongLong();
    EXPECT_EQ(RouterFixture::json(f->as("GET", "/v1/messages/" + QByteArray::number(later)))
                  .value("state")
                  .toString(),
              "scheduled");
    EXPECT_EQ(rows(), 3);

    struct Case {
        QByteArray query;
        int status;
    };
    // Bad credentials, including a token without the send right or none at all, give 403 rather
    // than 401. A missing or bad number, missing text, text that is not valid UTF-8, or a
    // non-numeric deferred give 400. The row count staying 3 shows none of these queued anything.
    const std::vector<Case> refused = {
        {"username=kannel&password=wrong&to=10086&text=x", 403},
        {"username=look&password=" + QUrl::toPercentEncoding(QString::fromUtf8(reader)) + "&to=10086&text=x",
         403},
        {"to=10086&text=x", 403},
        {"username=kannel&password=" + pw + "&text=x", 400},
        {"username=kannel&password=" + pw + "&to=abc&text=x", 400},
        {"username=kannel&password=" + pw + "&to=10086", 400},
        {"username=kannel&password=" + pw + "&to=10086&text=%FF%FE", 400},
        {"username=kannel&password=" + pw + "&to=10086&text=x&deferred=soon", 400},
    };
    for (const Case& c : refused)
        EXPECT_EQ(f->call("GET", "/cgi-bin/sendsms?" + c.query).status, c.status) << c.query.constData();
    EXPECT_EQ(rows(), 3);
}

// An OutBox from before NotBefore: plain messages go on, and an option
// that needs the column is refused with the statement that adds it.
TEST_P(MessagesApi, AnOlderTableTakesPlainMessagesAndNamesTheMissingColumn) {
    // Both indexes are dropped before the column itself, then forgetColumns is called before any
    // route runs against the altered table.
    f->t().admin("drop index if exists OutBox_pick");
    f->t().admin("drop index if exists OutBox_scheduled");
    f->t().admin("alter table OutBox drop column NotBefore");
    f->db().forgetColumns("OutBox");
    EXPECT_EQ(f->as("POST", "/v1/messages", R"({"to": "10086", "text": "plain"})").status, 202);
    const QString tomorrow = QDateTime::currentDateTime().addDays(1).toString(Qt::ISODate);
    const api::HttpResponse r =
        f->as("POST", "/v1/messages", body({{"to", "10086"}, {"text", "later"}, {"notBefore", tomorrow}}));
    // An option that needs NotBefore is refused with 422. The message quotes the exact statement
    // that adds the column, and a deferred sendsms is refused with a body naming NotBefore; only
    // the plain message was queued.
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(RouterFixture::json(r).value("message").toString().contains(
        "alter table OutBox add column NotBefore timestamp"))
        << r.body.constData();
    const QByteArray pw = QUrl::toPercentEncoding(QString::fromUtf8(f->token("kannel", {"send"})));
    const api::HttpResponse k =
        f->call("GET", "/cgi-bin/sendsms?username=kannel&password=" + pw + "&to=10086&text=later&deferred=5");
    EXPECT_EQ(k.status, 400);
    EXPECT_TRUE(k.body.contains("NotBefore")) << k.body.constData();
    EXPECT_EQ(rows(), 1);
    // What is read back of such a row has no time it cannot have.
    const QJsonObject m = RouterFixture::json(f->as("GET", "/v1/messages?state=waiting"))
                              .value("messages")
                              .toArray()
                              .first()
                              .toObject();
    // The row read back has a null notBefore, since the table has no such column.
    EXPECT_EQ(m.value("state").toString(), "waiting");
    EXPECT_TRUE(m.value("notBefore").isNull());
}

TEST_P(MessagesApi, KannelsFormIsOffUnlessSwitchedOn) {
    // A fixture whose settings are only an empty [api] section answers 404 on the sendsms path
    // that f serves in the tests above.
    RouterFixture off(GetParam(), QStringLiteral("[api]\n"));
    EXPECT_EQ(off.call("GET", "/cgi-bin/sendsms?username=full&password=x&to=10086&text=x").status, 404);
}

// The test names carry the engine name from engineName, so each run shows which database it used.
INSTANTIATE_TEST_SUITE_P(Engines, MessagesApi, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

// Webhook delivery in-process, on a real SQLite file and a real PostgreSQL
// schema, to a real receiver on the loopback (tests/api/WebhookReceiver.h)
// that checks every signature with OpenSSL: events written as the gateway
// writes them (recordEvent() in a committed transaction) reach the
// webhooks that want them, signed, once each when all goes well, and again
// with the same event ID when a try fails or its process goes away.
#include "api/WebhookDelivery.h"
#include "api/WebhookJson.h"
#include "api/WebhookSignature.h"
#include "core/Database.h"
#include "core/EventStore.h"
#include "tests/api/WebhookReceiver.h"
#include "tests/support/TestDb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <set>

namespace smsdp::api {
namespace {

using namespace std::chrono_literals;
using test::Engine;
using test::WebhookReceiver;

const QByteArray kSecret = "the-receivers-shared-secret";

// Quick enough for a test: a second between tries, a lease of a few.
WebhookTiming quick() {
    WebhookTiming t;
    t.timeout = 1500ms;
    t.firstRetry = 1s;
    t.maxRetry = 2s;
    t.giveUp = 1h;
    t.lease = 4s;
    t.poll = 100ms;
    t.listeningPoll = 1s;
    return t;
}

// Runs the Qt events of this thread until `done` or `timeoutMs`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Runs the Qt events for `ms`, so that what should not happen has its chance.
void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

class WebhookDeliveryTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (const QString why = test::unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        tdb_ = std::make_unique<test::TestDb>(GetParam());
        writer_ = std::make_unique<Database>(QStringLiteral("writer"));
        writer_->setConnectionString(tdb_->connectionString());
        writer_->open();
    }

    Database& db() { return tdb_->db(); }

    // What the gateway does: the event in a transaction of its own, committed.
    qint64 record(const QString& type, const QJsonObject& data) {
        Transaction tx(*writer_);
        recordEvent(*writer_, type, data);
        tx.commit();
        QSqlQuery q = writer_->run(QStringLiteral("select max(ID) from Events"));
        return q.next() ? q.value(0).toLongLong() : 0;
    }

    std::vector<qint64> eventIds() {
        std::vector<qint64> ids;
        QSqlQuery q = writer_->run(QStringLiteral("select ID from Events order by ID"));
        while (q.next())
            ids.push_back(q.value(0).toLongLong());
        return ids;
    }

    // The only delivery of `webhook` (the test makes one event for it).
    Delivery onlyDelivery(qint64 webhook) {
        EventStore store(*writer_);
        const auto all = store.recentDeliveries(webhook, 10);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Delivery{} : all.front();
    }

    std::unique_ptr<WebhookDelivery> delivery(WebhookTiming timing = quick()) {
        auto d = std::make_unique<WebhookDelivery>(db(), timing);
        d->start();
        return d;
    }

    std::unique_ptr<test::TestDb> tdb_;
    std::unique_ptr<Database> writer_;
};

QJsonObject sentData(qint64 id) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("to"), QStringLiteral("+8613800000001")},
            {QStringLiteral("state"), QStringLiteral("sent")},
            {QStringLiteral("inDoubt"), false},
            {QStringLiteral("attempts"), 1}};
}

TEST_P(WebhookDeliveryTest, EventReachesItsWebhookSigned) {
    WebhookReceiver receiver(kSecret);
    EventStore store(db());
    const qint64 hook = store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const qint64 event = record(kEventSent, sentData(17));
    auto d = delivery();

    ASSERT_TRUE(receiver.waitFor([](const auto& r) { return !r.empty(); }, 15000));
    ASSERT_TRUE(spinUntil([&] { return onlyDelivery(hook).state == QStringLiteral("done"); }, 5000));
    spinFor(500);  // a poll or more: a done delivery is not sent again
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.eventId, event);
    EXPECT_TRUE(r.signatureOk) << r.header("x-smsdp-signature").constData();
    // The receiver's own check, with its tolerance for the clock.
    EXPECT_TRUE(webhookSignatureValid(kSecret, r.header("x-smsdp-timestamp"), r.body,
                                      r.header("x-smsdp-signature"), QDateTime::currentSecsSinceEpoch()));
    const qint64 stamped = r.header("x-smsdp-timestamp").toLongLong();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, QDateTime::currentSecsSinceEpoch());

    EXPECT_EQ(r.json.value(QStringLiteral("id")).toInteger(), event);
    EXPECT_EQ(r.json.value(QStringLiteral("type")).toString(), kEventSent);
    EXPECT_EQ(r.json.value(QStringLiteral("data")).toObject(), sentData(17));
    const QString created = r.json.value(QStringLiteral("createdAt")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"))
                    .match(created)
                    .hasMatch())
        << created.toStdString();
    EXPECT_LE(std::abs(QDateTime::fromString(created, Qt::ISODate).toSecsSinceEpoch() - before), 60);
    EXPECT_EQ(r.json.keys(), (QStringList{"createdAt", "data", "id", "type"}));

    const Delivery row = onlyDelivery(hook);
    EXPECT_EQ(row.attempts, 1);
    EXPECT_EQ(row.lastStatus, 200);
    EXPECT_TRUE(row.lastError.isEmpty());
    EXPECT_EQ(store.backlog().done, 1);
    EXPECT_EQ(store.backlog().pending, 0);
}

// Each webhook gets the types it asked for (none named: every type), and
// nothing that was not written.
TEST_P(WebhookDeliveryTest, EachWebhookGetsItsTypes) {
    WebhookReceiver sentOnly(kSecret), inbound(kSecret), everything(kSecret);
    EventStore store(db());
    store.addWebhook(sentOnly.url(), {kEventSent}, QString::fromUtf8(kSecret));
    store.addWebhook(inbound.url(), {kEventReceived, kEventGatewayDown}, QString::fromUtf8(kSecret));
    store.addWebhook(everything.url(), {}, QString::fromUtf8(kSecret));
    const qint64 sent = record(kEventSent, sentData(1));
    const qint64 received =
        record(kEventReceived, {{QStringLiteral("id"), 4},
                                {QStringLiteral("from"), QStringLiteral("+8613911112222")},
                                {QStringLiteral("text"), QStringLiteral("你好")}});
    const qint64 failed = record(kEventFailed, sentData(2));
    auto d = delivery();

    ASSERT_TRUE(everything.waitFor([](const auto& r) { return r.size() >= 3; }, 15000));
    ASSERT_TRUE(sentOnly.waitFor([](const auto& r) { return !r.empty(); }, 5000));
    ASSERT_TRUE(inbound.waitFor([](const auto& r) { return !r.empty(); }, 5000));
    spinFor(500);
    using Ids = std::map<qint64, int>;
    EXPECT_EQ(sentOnly.accepted(), (Ids{{sent, 1}}));
    EXPECT_EQ(inbound.accepted(), (Ids{{received, 1}}));
    EXPECT_EQ(everything.accepted(), (Ids{{sent, 1}, {received, 1}, {failed, 1}}));
    for (const auto& r : inbound.requests())
        EXPECT_EQ(r.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString(),
                  QStringLiteral("你好"));
}

// Every way a try can fail, then the receiver mends: the same event, the
// same body, a fresh signature, and the failure on record in between.
TEST_P(WebhookDeliveryTest, FailedTryIsSentAgainWithTheSameEvent) {
    enum class Fault { Status, Cut, Slow, Down };
    struct Case {
        const char* name;
        Fault fault;
        int status;               // of Fault::Status
        const char* error;        // LastError of the failed try (a regular expression)
        std::optional<int> last;  // its LastStatus
    };
    const std::vector<Case> cases = {
        {"server error", Fault::Status, 500, "^HTTP 500", 500},
        {"not found", Fault::Status, 404, "^HTTP 404", 404},
        {"a redirect is not followed", Fault::Status, 302, "^HTTP 302", 302},
        {"too many requests", Fault::Status, 429, "^HTTP 429", 429},
        {"connection closed without an answer", Fault::Cut, 0, "closed|reset|Connection", std::nullopt},
        {"no answer within the timeout", Fault::Slow, 0, "^no answer within 1.5 s$", std::nullopt},
        {"receiver down", Fault::Down, 0, "refused", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebhookReceiver receiver(kSecret);
        EventStore store(db());
        const qint64 hook = store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
        switch (c.fault) {
            case Fault::Status:
                receiver.queueStatuses({c.status});
                break;
            case Fault::Cut:
                receiver.setMode(WebhookReceiver::Mode::Cut);
                break;
            case Fault::Slow:
                receiver.setMode(WebhookReceiver::Mode::Hold);
                break;
            case Fault::Down:
                receiver.down();
                break;
        }
        const qint64 event = record(kEventSent, sentData(50));
        auto d = delivery();
        int tries = 0, done = 0;
        QObject::connect(d.get(), &WebhookDelivery::tryFinished,
                         [&](qint64, bool ok) { ++(ok ? done : tries); });
        ASSERT_TRUE(spinUntil([&] { return tries >= 1; }, 15000));
        const Delivery failed = onlyDelivery(hook);
        EXPECT_EQ(failed.state, QStringLiteral("pending"));
        EXPECT_EQ(failed.attempts, 1);
        EXPECT_TRUE(QRegularExpression(QString::fromLatin1(c.error)).match(failed.lastError).hasMatch())
            << failed.lastError.toStdString();
        EXPECT_EQ(failed.lastStatus, c.last);
        EXPECT_FALSE(failed.lastError.contains(QString::fromUtf8(kSecret)));

        receiver.setMode(WebhookReceiver::Mode::Answer);
        receiver.up();
        ASSERT_TRUE(spinUntil([&] { return done == 1; }, 15000));
        const Delivery mended = onlyDelivery(hook);
        EXPECT_EQ(mended.state, QStringLiteral("done"));
        EXPECT_GE(mended.attempts, 2);
        EXPECT_EQ(mended.lastStatus, 200);

        const auto requests = receiver.requests();
        ASSERT_GE(requests.size(), c.fault == Fault::Down ? 1u : 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.eventId, event);
            EXPECT_EQ(r.body, requests.back().body);
            EXPECT_TRUE(r.signatureOk);
        }
        EXPECT_EQ(receiver.accepted().count(event), 1u);
        EXPECT_EQ(receiver.accepted().size(), 1u);
        store.removeWebhook(hook);
    }
}

TEST_P(WebhookDeliveryTest, DeadAfterItsTimeThenReplayed) {
    WebhookReceiver receiver(kSecret);
    receiver.setStatus(503);
    EventStore store(db());
    const qint64 hook = store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
    const qint64 event = record(kEventDelivered, sentData(3));
    WebhookTiming t = quick();
    t.giveUp = 3s;
    auto d = delivery(t);

    ASSERT_TRUE(spinUntil([&] { return onlyDelivery(hook).state == QStringLiteral("dead"); }, 20000));
    const Delivery dead = onlyDelivery(hook);
    EXPECT_GE(dead.attempts, 2);  // at 0 s, 1 s, 3 s
    EXPECT_EQ(dead.lastStatus, 503);
    EXPECT_EQ(store.backlog().dead, 1);
    const int tried = receiver.count();
    EXPECT_EQ(tried, dead.attempts);
    spinFor(2500);  // more than a retry's wait: a dead delivery is left alone
    EXPECT_EQ(receiver.count(), tried);
    EXPECT_TRUE(receiver.accepted().empty());

    receiver.setStatus(200);
    ASSERT_TRUE(store.replay(dead.id));
    EXPECT_FALSE(store.replay(dead.id));  // pending already
    ASSERT_TRUE(spinUntil([&] { return onlyDelivery(hook).state == QStringLiteral("done"); }, 10000));
    EXPECT_EQ(receiver.accepted(), (std::map<qint64, int>{{event, 1}}));
    EXPECT_EQ(store.backlog().dead, 0);
    EXPECT_EQ(store.backlog().done, 1);
}

// At most maxInFlight requests wait on a slow receiver at once; the rest
// wait their turn in the table, and every one arrives once.
TEST_P(WebhookDeliveryTest, RequestsInFlightAreBounded) {
    WebhookReceiver receiver(kSecret);
    receiver.setMode(WebhookReceiver::Mode::Hold);
    EventStore store(db());
    store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
    for (int i = 0; i < 12; ++i)
        record(kEventSent, sentData(100 + i));
    WebhookTiming t = quick();
    t.maxInFlight = 4;
    t.timeout = 20s;
    t.lease = 30s;
    auto d = delivery(t);
    ASSERT_TRUE(spinUntil([&] { return receiver.held() == 4; }, 15000));
    spinFor(600);
    EXPECT_EQ(receiver.held(), 4);
    EXPECT_EQ(d->inFlight(), 4);
    receiver.setMode(WebhookReceiver::Mode::Answer);
    ASSERT_TRUE(receiver.waitFor([](const auto& r) { return r.size() >= 12; }, 15000));
    spinFor(300);
    std::map<qint64, int> all;
    for (qint64 id : eventIds())
        all[id] = 1;
    EXPECT_EQ(receiver.accepted(), all);
    EXPECT_EQ(receiver.count(), 12);
}

// A try whose process went away (the receiver holds the answer meanwhile)
// is sent again with the same event ID: after its lease when the process
// vanished, at once when it stopped in order.
TEST_P(WebhookDeliveryTest, TryOfAProcessGoneIsSentAgain) {
    for (const bool orderly : {false, true}) {
        SCOPED_TRACE(orderly ? "stopped" : "vanished");
        WebhookReceiver receiver(kSecret);
        receiver.setMode(WebhookReceiver::Mode::Hold);
        EventStore store(db());
        const qint64 hook = store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
        const qint64 event = record(kEventSent, sentData(7));
        WebhookTiming t = quick();
        t.timeout = 30s;
        // A stopped process hands its claim back: no lease to wait for.
        t.lease = orderly ? 3600s : 3s;
        auto first = delivery(t);
        ASSERT_TRUE(spinUntil([&] { return receiver.held() == 1; }, 15000));
        if (orderly)
            first->stop();
        first.reset();
        // The receiver processed it, but its answer never got back.
        receiver.setMode(WebhookReceiver::Mode::Answer);

        auto second = delivery(t);
        ASSERT_TRUE(receiver.waitFor([](const auto& r) { return r.size() >= 2; }, 20000));
        ASSERT_TRUE(spinUntil([&] { return onlyDelivery(hook).state == QStringLiteral("done"); }, 5000));
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].eventId, event);
        EXPECT_EQ(requests[1].eventId, event);
        EXPECT_EQ(requests[0].body, requests[1].body);
        // Its dedup: one event, seen twice.
        EXPECT_EQ(receiver.accepted(), (std::map<qint64, int>{{event, 2}}));
        EXPECT_EQ(onlyDelivery(hook).attempts, 2);
        store.removeWebhook(hook);
    }
}

// A delivery whose webhook went away while it waited is dead, not sent.
TEST_P(WebhookDeliveryTest, NothingForARemovedWebhook) {
    WebhookReceiver receiver(kSecret);
    EventStore store(db());
    const qint64 hook = store.addWebhook(receiver.url(), {}, QString::fromUtf8(kSecret));
    record(kEventSent, sentData(8));
    ASSERT_TRUE(store.removeWebhook(hook));
    auto d = delivery();
    spinFor(800);
    EXPECT_EQ(receiver.count(), 0);
    EXPECT_EQ(store.backlog().pending, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, WebhookDeliveryTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

// ---------------------------------------------------------------- HTTPS

// A self-signed certificate for 127.0.0.1, made by openssl(1).
bool makeCertificate(const QTemporaryDir& dir, QSslCertificate& cert, QSslKey& key) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1")});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return false;
    QFile c(dir.filePath(QStringLiteral("cert.pem"))), k(dir.filePath(QStringLiteral("key.pem")));
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly))
        return false;
    cert = QSslCertificate(c.readAll());
    key = QSslKey(k.readAll(), QSsl::Rsa);
    return !cert.isNull() && !key.isNull();
}

// A receiver whose certificate no authority vouches for gets nothing: the
// try fails at the handshake, with the reason on record.
TEST(WebhookHttps, CertificateIsChecked) {
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "Qt Network has no TLS backend here";
    QTemporaryDir dir;
    QSslCertificate cert;
    QSslKey key;
    ASSERT_TRUE(makeCertificate(dir, cert, key)) << "openssl(1) could not make a certificate";
    QSslServer server;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(cert);
    conf.setPrivateKey(key);
    server.setSslConfiguration(conf);
    int encrypted = 0;
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = server.nextPendingConnection())
            QObject::connect(s, &QIODevice::readyRead, [&] { ++encrypted; });
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));

    test::TestDb tdb(Engine::Sqlite);
    EventStore store(tdb.db());
    const qint64 hook = store.addWebhook(QStringLiteral("https://127.0.0.1:%1/hook").arg(server.serverPort()),
                                         {}, QString::fromUtf8(kSecret));
    {
        Transaction tx(tdb.db());
        recordEvent(tdb.db(), kEventSent, sentData(9));
        tx.commit();
    }
    WebhookDelivery d(tdb.db(), quick());
    int failed = 0;
    QObject::connect(&d, &WebhookDelivery::tryFinished, [&](qint64, bool ok) { failed += ok ? 0 : 1; });
    d.start();
    ASSERT_TRUE(spinUntil([&] { return failed >= 1; }, 15000));
    const auto rows = store.recentDeliveries(hook, 5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, QStringLiteral("pending"));
    EXPECT_TRUE(rows[0].lastError.contains(QStringLiteral("certificate"), Qt::CaseInsensitive) ||
                rows[0].lastError.contains(QStringLiteral("SSL"), Qt::CaseInsensitive))
        << rows[0].lastError.toStdString();
    EXPECT_EQ(encrypted, 0);
}

}  // namespace
}  // namespace smsdp::api

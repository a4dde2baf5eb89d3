// Webhooks end to end, with the real programs: the headless gateway sending
// through the modem simulator, one or two smsdp-api processes delivering,
// and a receiver on the loopback that checks every signature with OpenSSL
// and keeps the event IDs it accepted (a careful receiver's dedup).
//
// After every run the receiver's accepted IDs are exactly the Events rows
// (each event arrived, none was made up), each request's body is its row's
// event, and each finished OutBox row has exactly one outcome event (none
// for a row still waiting). Faults: the receiver down and back, the API
// killed while the receiver holds its answer, the gateway killed in the
// middle of a send, two API processes sharing one PostgreSQL queue.
#include "core/ApiTokenStore.h"
#include "core/EventStore.h"
#include "tests/api/ApiProcess.h"
#include "tests/api/WebhookReceiver.h"
#include "tests/faults/Rig.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlQuery>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <set>

namespace smsdp::faults {
namespace {

using test::Engine;
using test::WebhookReceiver;
using namespace std::chrono_literals;

const QByteArray kSecret = "receiver-and-api-share-this-key";

struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray location;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One HTTP request to the API, waited for (at most 10 s).
Answer call(const QByteArray& method, const QString& url, const QString& token, const QByteArray& body = {}) {
    static QNetworkAccessManager* network = new QNetworkAccessManager;
    QNetworkRequest request{QUrl(url)};
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = network->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer a;
    if (reply->isFinished()) {
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        a.location = reply->rawHeader("Location");
    }
    reply->abort();
    reply->deleteLater();
    return a;
}

struct EventOnRecord {
    qint64 id = 0;
    QString type, subject;
    QJsonObject data;
};

std::vector<EventOnRecord> eventsOf(Queue& q) {
    std::vector<EventOnRecord> all;
    QSqlQuery r = q.db().run(QStringLiteral("select ID, Type, Subject, Data from Events order by ID"));
    while (r.next())
        all.push_back({r.value(0).toLongLong(), r.value(1).toString(), r.value(2).toString(),
                       QJsonDocument::fromJson(r.value(3).toString().toUtf8()).object()});
    return all;
}

// Sets the delivery's hidden knobs for the programs a test starts.
class Knobs {
public:
    Knobs(std::initializer_list<std::pair<const char*, const char*>> knobs) : knobs_(knobs) {
        for (const auto& [name, value] : knobs_)
            qputenv(name, value);
    }
    ~Knobs() {
        for (const auto& [name, value] : knobs_)
            qunsetenv(name);
    }

private:
    std::vector<std::pair<const char*, const char*>> knobs_;
};

// One run: the gateway's rig, tokens, the receiver and the API processes.
struct WebhookRig {
    std::unique_ptr<Rig> rig;
    WebhookReceiver receiver{kSecret};
    QString admin, sender, reader;  // tokens
    std::vector<std::unique_ptr<test::ApiProcess>> apis;
    QString apiSettings;
    qint64 webhook = 0;

    explicit WebhookRig(Engine engine, const modemsim::Behaviour& modem = {}) : rig(rigOn(engine, modem)) {
        ApiTokenStore tokens(rig->queue->db());
        admin = tokens.add(QStringLiteral("ops"), {kRightAdmin});
        sender = tokens.add(QStringLiteral("shop"), {kRightSend});
        reader = tokens.add(QStringLiteral("dashboard"), {kRightRead});
        const QString dir = rig->scratch.file(QStringLiteral("api"));
        QDir().mkpath(dir);
        apiSettings = test::writeApiSettings(dir, rig->queue->connectionString());
    }

    test::ApiProcess& startApi() {
        apis.push_back(std::make_unique<test::ApiProcess>(apiSettings));
        EXPECT_TRUE(apis.back()->start()) << apis.back()->log().toStdString();
        return *apis.back();
    }
    QString url(const test::ApiProcess& api, const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(api.port()).arg(path);
    }
    // The webhook for every type, made through the API.
    void subscribe(const test::ApiProcess& api) {
        const Answer made =
            call("POST", url(api, QStringLiteral("/v1/webhooks")), admin,
                 QJsonDocument(QJsonObject{{QStringLiteral("url"), receiver.url()},
                                           {QStringLiteral("secret"), QString::fromUtf8(kSecret)}})
                     .toJson());
        ASSERT_EQ(made.status, 201) << made.body.constData();
        webhook = made.json().value(QStringLiteral("id")).toInteger();
    }
    void kill(test::ApiProcess& api) {
        ::kill(static_cast<pid_t>(api.pid()), SIGKILL);
        api.waitForExit(10s);
    }
    void stopAll() {
        for (auto& api : apis)
            if (api->running())
                EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
    }
    QString logs() const {
        QString all;
        for (const auto& api : apis)
            all += api->log();
        return all;
    }

    // Waits until the receiver has accepted every event on record.
    bool allAccepted(int timeoutMs, GatewayProcess* gw = nullptr) {
        return waitUntil(
            [&] {
                const auto events = eventsOf(*rig->queue);
                const auto ids = receiver.accepted();
                if (events.empty())
                    return false;
                for (const auto& e : events)
                    if (!ids.count(e.id))
                        return false;
                return true;
            },
            timeoutMs, gw);
    }

    // What every run must end with.
    void expectEachEventOnceAndNoneMadeUp() {
        const auto events = eventsOf(*rig->queue);
        std::map<qint64, EventOnRecord> byId;
        for (const auto& e : events)
            byId[e.id] = e;
        std::set<qint64> accepted;
        for (const auto& [id, n] : receiver.accepted())
            accepted.insert(id);
        std::set<qint64> recorded;
        for (const auto& e : events)
            recorded.insert(e.id);
        EXPECT_EQ(accepted, recorded) << "the receiver's dedup against the Events rows";
        for (const auto& r : receiver.requests()) {
            EXPECT_TRUE(r.signatureOk) << "event " << r.eventId;
            const auto it = byId.find(r.eventId);
            ASSERT_NE(it, byId.end()) << "a request for event " << r.eventId << ", which is not on record";
            EXPECT_EQ(r.json.value(QStringLiteral("type")).toString(), it->second.type);
            EXPECT_EQ(r.json.value(QStringLiteral("data")).toObject(), it->second.data);
        }
        // One outcome event per finished row, none for a row without an outcome.
        std::map<qint64, int> outcomes;
        for (const auto& e : events)
            if (e.type == kEventSent || e.type == kEventFailed)
                ++outcomes[e.data.value(QStringLiteral("id")).toInteger()];
        for (const RowState& row : rig->queue->snapshot().outbox)
            EXPECT_EQ(outcomes[row.id], row.v1.isNull() ? 0 : 1) << "row " << row.id;
        // Nothing secret in what the API processes wrote.
        const QString logs = this->logs();
        for (const QString& secret : {QString::fromUtf8(kSecret), admin, sender, reader})
            EXPECT_FALSE(logs.contains(secret)) << "a secret in the API's journal";
    }
};

class WebhookFaults : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (const QString why = test::unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// A message submitted over HTTP, sent by the gateway: message.sent reaches
// the receiver, signed, about that row.
TEST_P(WebhookFaults, SubmittedSentAndSigned) {
    WebhookRig w(GetParam());
    test::ApiProcess& api = w.startApi();
    w.subscribe(api);
    const Answer submitted =
        call("POST", w.url(api, QStringLiteral("/v1/messages")), w.sender,
             R"({"to": "+8613800138000", "text": "webhook test: your parcel is on its way"})");
    ASSERT_EQ(submitted.status, 202) << submitted.body.constData();
    const qint64 row = submitted.location.split('/').last().toLongLong();
    ASSERT_GT(row, 0) << submitted.location.constData();
    w.rig->settings(100);
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(w.rig->drained(30000, gw.get())) << gw->transcript().toStdString();
    ASSERT_TRUE(w.receiver.waitFor(
        [&](const auto& requests) {
            for (const auto& r : requests)
                if (r.json.value(QStringLiteral("type")).toString() == kEventSent)
                    return true;
            return false;
        },
        20000))
        << w.logs().toStdString();
    EXPECT_TRUE(gw->stop());
    ASSERT_TRUE(w.allAccepted(20000)) << w.logs().toStdString();

    const auto requests = w.receiver.requests();
    for (const auto& r : requests) {
        if (r.json.value(QStringLiteral("type")).toString() != kEventSent)
            continue;
        const QJsonObject data = r.json.value(QStringLiteral("data")).toObject();
        EXPECT_EQ(data.value(QStringLiteral("id")).toInteger(), row);
        EXPECT_EQ(data.value(QStringLiteral("state")).toString(), QStringLiteral("sent"));
        EXPECT_EQ(data.value(QStringLiteral("to")).toString(), QStringLiteral("+8613800138000"));
        EXPECT_FALSE(data.contains(QStringLiteral("text")));
        EXPECT_TRUE(r.signatureOk);
    }
    // The delivery on record, through the API.
    const Answer deliveries =
        call("GET", w.url(api, QStringLiteral("/v1/webhooks/%1/deliveries").arg(w.webhook)), w.admin);
    ASSERT_EQ(deliveries.status, 200);
    for (const QJsonValue d : deliveries.json().value(QStringLiteral("deliveries")).toArray())
        EXPECT_EQ(d.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("done"));
    EXPECT_FALSE(deliveries.body.contains(kSecret));
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

// The receiver is down while the gateway sends: every event waits, and
// arrives once the receiver is back.
TEST_P(WebhookFaults, ReceiverDownThenBack) {
    Knobs knobs{{"SMSDP_WEBHOOK_RETRY_S", "1"}, {"SMSDP_WEBHOOK_RETRY_MAX_S", "2"}};
    WebhookRig w(GetParam());
    test::ApiProcess& api = w.startApi();
    w.subscribe(api);
    w.receiver.down();
    w.rig->fill(QStringLiteral("down"), 6);
    w.rig->settings(100);
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(w.rig->drained(60000, gw.get())) << gw->transcript().toStdString();
    // Tried and failed: pending, with the reason on record.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Answer a =
                call("GET", w.url(api, QStringLiteral("/v1/webhooks/%1/deliveries").arg(w.webhook)), w.admin);
            const QJsonArray all = a.json().value(QStringLiteral("deliveries")).toArray();
            if (all.size() < 6)
                return false;
            for (const QJsonValue d : all)
                if (d.toObject().value(QStringLiteral("attempts")).toInt() < 1)
                    return false;
            return true;
        },
        20000, gw.get()));
    EXPECT_EQ(w.receiver.count(), 0);
    w.receiver.up();
    ASSERT_TRUE(w.allAccepted(30000, gw.get())) << w.logs().toStdString();
    EXPECT_TRUE(gw->stop());
    ASSERT_TRUE(w.allAccepted(20000));
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

// smsdp-api killed (SIGKILL) while the receiver holds its answer, three
// times over: each held event comes again from the next process, with the
// same ID; the receiver's dedup sees every event once.
TEST_P(WebhookFaults, ApiKilledMidDelivery) {
    Knobs knobs{{"SMSDP_WEBHOOK_LEASE_S", "3"}, {"SMSDP_WEBHOOK_TIMEOUT_MS", "2500"}};
    WebhookRig w(GetParam());
    w.subscribe(w.startApi());
    w.rig->settings(100);
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    std::set<qint64> held;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        w.receiver.setMode(WebhookReceiver::Mode::Hold);
        const int before = w.receiver.count();
        w.rig->fill(QStringLiteral("kill%1").arg(round), 2);
        ASSERT_TRUE(w.receiver.waitFor([&](const auto& r) { return int(r.size()) > before; }, 30000));
        for (const auto& r : w.receiver.requests())
            if (r.answered == 0)
                held.insert(r.eventId);
        w.kill(*w.apis.back());
        // It was processed, but the answer went nowhere.
        w.receiver.setMode(WebhookReceiver::Mode::Answer);
        w.startApi();
    }
    ASSERT_TRUE(w.rig->drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_FALSE(held.empty());
    // Each held event comes again once its lease is over: the receiver
    // takes it twice (it answered the first into a dead connection), its
    // dedup once.
    const auto heldCameAgain = [&] {
        const auto accepted = w.receiver.accepted();
        for (qint64 id : held)
            if (!accepted.count(id) || accepted.at(id) < 2)
                return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(heldCameAgain, 40000, gw.get())) << w.logs().toStdString();
    ASSERT_TRUE(w.allAccepted(40000, gw.get())) << w.logs().toStdString();
    EXPECT_TRUE(gw->stop());
    ASSERT_TRUE(w.allAccepted(20000));
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

// The gateway killed between the PDU and the network's answer: the row is
// found in doubt at the next start, and its message.failed (inDoubt) is
// delivered like every other event.
TEST_P(WebhookFaults, GatewayKilledMidSend) {
    modemsim::Behaviour slow;
    slow.networkDelayMs = 1500;
    WebhookRig w(GetParam(), slow);
    w.subscribe(w.startApi());
    w.rig->fill(QStringLiteral("gwkill"), 4);
    w.rig->settings(100);
    {
        GatewayProcess gw(w.rig->scratch.settingsPath(), Surface::Headless, false);
        ASSERT_TRUE(gw.start());
        ASSERT_TRUE(waitUntil([&] { return w.rig->sim->sendCommands() >= 1; }, 30000, &gw))
            << gw.transcript().toStdString();
        keepReading(&gw, 500);  // the PDU is on the line, its answer not yet
        gw.kill();
    }
    w.rig->sim->setBehaviour({});
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(w.rig->drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = w.rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.inDoubt, 1) << v.text().toStdString();
    ASSERT_TRUE(w.allAccepted(30000)) << w.logs().toStdString();
    bool doubtTold = false;
    for (const auto& r : w.receiver.requests()) {
        const QJsonObject data = r.json.value(QStringLiteral("data")).toObject();
        if (r.json.value(QStringLiteral("type")).toString() == kEventFailed &&
            data.value(QStringLiteral("inDoubt")).toBool())
            doubtTold = data.value(QStringLiteral("state")).toString() == QStringLiteral("in_doubt");
    }
    EXPECT_TRUE(doubtTold) << "no message.failed in doubt reached the receiver";
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

// What the modem brings: an incoming message and a delivery report reach
// the receiver as message.received (with its text) and message.delivered.
TEST_P(WebhookFaults, IncomingMessageAndDeliveryReport) {
    modemsim::Behaviour reporting;
    reporting.reportDelayMs = 300;
    WebhookRig w(GetParam(), reporting);
    w.subscribe(w.startApi());
    w.rig->fill(QStringLiteral("report"), 1);
    w.rig->settings(100, "reports=1\n");
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_GE(gw->waitForLine(re("modem connected"), 20000), 0) << gw->transcript().toStdString();
    ASSERT_GT(w.rig->sim->deliver("+8613911112222", "回复：收到，谢谢"), 0);
    auto arrived = [&](const QString& type) {
        for (const auto& r : w.receiver.requests())
            if (r.json.value(QStringLiteral("type")).toString() == type && r.answered == 200)
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return arrived(kEventReceived); }, 40000, gw.get()))
        << w.logs().toStdString() << gw->transcript().toStdString();
    ASSERT_TRUE(waitUntil([&] { return arrived(kEventDelivered); }, 40000, gw.get()))
        << w.logs().toStdString() << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    for (const auto& r : w.receiver.requests()) {
        const QJsonObject data = r.json.value(QStringLiteral("data")).toObject();
        if (r.json.value(QStringLiteral("type")).toString() == kEventReceived) {
            EXPECT_EQ(data.value(QStringLiteral("from")).toString(), QStringLiteral("+8613911112222"));
            EXPECT_EQ(data.value(QStringLiteral("text")).toString(), QStringLiteral("回复：收到，谢谢"));
        }
        if (r.json.value(QStringLiteral("type")).toString() == kEventDelivered)
            EXPECT_EQ(data.value(QStringLiteral("id")).toInteger(), w.rig->queue->snapshot().outbox.at(0).id);
    }
    ASSERT_TRUE(w.allAccepted(20000));
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

INSTANTIATE_TEST_SUITE_P(Engines, WebhookFaults, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

// Two API processes on one PostgreSQL queue share the deliveries: each
// event reaches the receiver exactly once.
TEST(WebhookTwoApis, EachEventOnce) {
    if (const QString why = test::unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    WebhookRig w(Engine::Postgres);
    w.subscribe(w.startApi());
    w.startApi();
    w.rig->fill(QStringLiteral("two"), 40);
    w.rig->settings(50);
    auto gw = w.rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(w.rig->drained(120000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    ASSERT_TRUE(w.allAccepted(30000)) << w.logs().toStdString();
    waitUntil([] { return false; }, 1000);  // a poll or more: nothing more comes
    for (const auto& [id, n] : w.receiver.accepted())
        EXPECT_EQ(n, 1) << "event " << id << " arrived " << n << " times";
    EXPECT_EQ(w.receiver.count(), static_cast<int>(eventsOf(*w.rig->queue).size()));
    w.stopAll();
    w.expectEachEventOnceAndNoneMadeUp();
}

// The webhook routes are for admin tokens only.
TEST(WebhookRights, AdminOnly) {
    WebhookRig w(Engine::Sqlite);
    test::ApiProcess& api = w.startApi();
    const QByteArray body = R"({"url": "http://127.0.0.1:9/in"})";
    struct Case {
        const char* name;
        QString token;
        int list, make;
    };
    const std::vector<Case> cases = {
        {"no token", QString(), 401, 401}, {"not a token", QStringLiteral("smsdp_1_nonsense"), 401, 401},
        {"send", w.sender, 403, 403},      {"read", w.reader, 403, 403},
        {"admin", w.admin, 200, 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("GET", w.url(api, QStringLiteral("/v1/webhooks")), c.token).status, c.list);
        EXPECT_EQ(call("POST", w.url(api, QStringLiteral("/v1/webhooks")), c.token, body).status, c.make);
        EXPECT_EQ(call("POST", w.url(api, QStringLiteral("/v1/deliveries/1/replay")), c.token).status,
                  c.list == 200 ? 404 : c.list);
    }
    w.stopAll();
}

}  // namespace
}  // namespace smsdp::faults

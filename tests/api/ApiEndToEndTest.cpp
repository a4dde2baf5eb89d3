// The real programs end to end: smsdp-api and the headless gateway on one
// settings file and one queue (SQLite, and PostgreSQL), the modem simulator
// as the modem, a plain socket as the client. A message queued over HTTP is
// sent once and reads back as sent by its gateway with its delivery report;
// one the network refuses reads back as failed with the modem's reason;
// Kannel's form queues through the same insert; a message scheduled for
// later is cancelled before any gateway takes it; and every row is checked
// against what the simulator received.
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/faults/Rig.h"

#include "core/ApiTokenStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

using test::Engine;
using namespace std::chrono_literals;

class ApiEndToEnd : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = test::unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        modemsim::Behaviour b;
        b.reportStatuses = {0x00};
        rig = rigOn(GetParam(), b);
        rig->sim->refuse(refusal(1, false, false, kEveryTime, "+8613900000001"));
        // One settings file for both programs, as on an installed system.
        rig->settings(200, "reports=1\nname=e2e\n[api]\nlisten=127.0.0.1:0\nkannel=1\n");
        token = ApiTokenStore(rig->queue->db())
                    .add(QStringLiteral("app"), {QStringLiteral("send"), QStringLiteral("read")})
                    .toUtf8();
        api = std::make_unique<test::ApiProcess>(rig->scratch.settingsPath());
        ASSERT_TRUE(api->start()) << api->log().toStdString();
        gateway = rig->gateway(Surface::Headless);
        ASSERT_TRUE(gateway->start());
    }
    void TearDown() override {
        if (api && api->running())
            EXPECT_EQ(api->stop(), 0) << api->log().toStdString();
        if (gateway && gateway->running())
            EXPECT_TRUE(gateway->stop());
    }

    std::optional<test::RawResponse> http(const QByteArray& method, const QByteArray& target,
                                          const QByteArray& body = {}) {
        QByteArray request =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
        if (!body.isEmpty())
            request +=
                "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n";
        return test::exchange(api->port(), request + "\r\n" + body);
    }
    // GET `location` until its state is `state` (bound: 30 s); the message as last read.
    QJsonObject waitForState(const QByteArray& location, const QString& state) {
        QJsonObject m;
        waitUntil(
            [&] {
                const auto r = http("GET", location);
                if (!r || r->status != 200)
                    return false;
                m = QJsonDocument::fromJson(r->body).object();
                return m.value("state").toString() == state;
            },
            30000, gateway.get());
        return m;
    }

    std::unique_ptr<Rig> rig;
    QByteArray token;
    std::unique_ptr<test::ApiProcess> api;
    std::unique_ptr<GatewayProcess> gateway;
};

TEST_P(ApiEndToEnd, QueuedOverHttpSentOnceAndReadBack) {
    const QString text = QStringLiteral("end to end: 你好 over HTTP");
    const auto posted =
        http("POST", "/v1/messages",
             QJsonDocument(QJsonObject{{"to", "+86 138 0013 8000"}, {"text", text}}).toJson());
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 202) << posted->body.constData();
    const QByteArray location = posted->header("Location");
    ASSERT_FALSE(location.isEmpty());
    rig->messages.push_back({QStringLiteral("+8613800138000"), text});

    const QJsonObject sent = waitForState(location, QStringLiteral("sent"));
    ASSERT_EQ(sent.value("state").toString(), "sent")
        << QJsonDocument(sent).toJson().constData() << gateway->transcript().toStdString();
    EXPECT_EQ(sent.value("gateway").toString(), "e2e");
    EXPECT_FALSE(sent.value("sentAt").isNull());
    EXPECT_FALSE(sent.value("inDoubt").toBool());
    // The report the network sends for it reaches its row, and the answer.
    const bool delivered = waitUntil(
        [&] {
            const auto r = http("GET", location);
            return r && QJsonDocument::fromJson(r->body).object().value("report").toObject().value("state") ==
                            "delivered";
        },
        30000, gateway.get());
    EXPECT_TRUE(delivered);

    // A number the network refuses: failed, with the modem's reason.
    const auto refused =
        http("POST", "/v1/messages",
             R"({"to": "+8613900000001", "text": "end to end: a number that does not exist"})");
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->status, 202);
    rig->messages.push_back(
        {QStringLiteral("+8613900000001"), QStringLiteral("end to end: a number that does not exist")});
    const QJsonObject failed = waitForState(refused->header("Location"), QStringLiteral("failed"));
    EXPECT_EQ(failed.value("state").toString(), "failed");
    EXPECT_TRUE(failed.value("reason").toString().contains("+CMS ERROR: 1"))
        << failed.value("reason").toString().toStdString();

    // Kannel's form, through the same insert.
    const QByteArray pw = QUrl::toPercentEncoding(QString::fromUtf8(token));
    const auto kannel =
        test::exchange(api->port(), test::getRequest("/cgi-bin/sendsms?username=app&password=" + pw +
                                                     "&to=10086&text=end+to+end%3A+Kannel"));
    ASSERT_TRUE(kannel);
    ASSERT_EQ(kannel->status, 202) << kannel->body.constData();
    EXPECT_TRUE(kannel->body.startsWith("0: Accepted for delivery"));
    rig->messages.push_back({QStringLiteral("10086"), QStringLiteral("end to end: Kannel")});
    const QJsonObject viaKannel =
        waitForState("/v1/messages/" + kannel->header("X-Smsdp-Message-Ids"), QStringLiteral("sent"));
    EXPECT_EQ(viaKannel.value("state").toString(), "sent");

    // One scheduled for tomorrow: no gateway takes it, and it is cancelled.
    const auto later =
        http("POST", "/v1/messages",
             QJsonDocument(
                 QJsonObject{{"to", "10010"},
                             {"text", "end to end: never"},
                             {"notBefore", QDateTime::currentDateTime().addDays(1).toString(Qt::ISODate)}})
                 .toJson());
    ASSERT_TRUE(later);
    ASSERT_EQ(later->status, 202);
    EXPECT_EQ(QJsonDocument::fromJson(later->body).object().value("state").toString(), "scheduled");
    const auto cancelled = http("DELETE", later->header("Location"));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(http("GET", later->header("Location"))->status, 404);

    // The queue as the simulator saw it: each sent once, the refused one never.
    ASSERT_TRUE(api->stop() == 0) << api->log().toStdString();
    ASSERT_TRUE(gateway->stop());
    Expectations e;
    e.refusals = true;
    const Verdict v = rig->verdict(e);
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 2);
    EXPECT_EQ(v.tally.failed, 1);
    // Nothing of a message, a number or the token in the API's journal.
    const QString log = api->log();
    for (const QString& secret : {text, QStringLiteral("8613800138000"), QString::fromUtf8(token)})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ApiEndToEnd, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

}  // namespace
}  // namespace smsdp::faults

// The real gateway and its row in Gateways, against the modem simulator: the
// row through start, connect, the modem pulled and put back, and the stop;
// the status check failing when the modem stays away past --max-modem-away
// and when the gateway is killed (after three heartbeats, with due rows), its
// JSON read back; and a database without the table, where the gateway sends
// on after one warning and writes its row once its connection was opened
// again. The heartbeat is one second here (SMSDP_HEARTBEAT_S), so that three
// of them take seconds.
#include "tests/faults/Rig.h"
#include "tests/send/ToolRun.h"

#include "core/GatewayStore.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

using test::Engine;

struct Setup {
    Engine engine;
    Surface surface;
};

std::string setupName(const Setup& s) {
    return std::string(test::engineName(s.engine)) + "_" + surfaceName(s.surface);
}

// The heartbeat of every gateway these tests start.
class ShortHeartbeat {
public:
    ShortHeartbeat() { qputenv("SMSDP_HEARTBEAT_S", "1"); }
    ~ShortHeartbeat() { qunsetenv("SMSDP_HEARTBEAT_S"); }
};

// The one row of Gateways (none while there is none or the database is away).
std::optional<GatewayRow> gatewayRow(Rig& rig) {
    try {
        const std::vector<GatewayRow> rows = GatewayStore(rig.queue->db()).all();
        if (rows.size() == 1)
            return rows.front();
    } catch (const DbError&) {
    }
    return std::nullopt;
}

// Waits until the row satisfies `ok`; the row then, or none.
std::optional<GatewayRow> waitForRow(Rig& rig, GatewayProcess* gw,
                                     const std::function<bool(const GatewayRow&)>& ok,
                                     int timeoutMs = 15000) {
    std::optional<GatewayRow> row;
    waitUntil(
        [&] {
            row = gatewayRow(rig);
            return row && ok(*row);
        },
        timeoutMs, gw);
    return row && ok(*row) ? row : std::nullopt;
}

std::function<bool(const GatewayRow&)> inState(const QString& state) {
    return [state](const GatewayRow& r) { return r.state == state; };
}

QDateTime wholeSecondsNow() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

test::ToolRun status(Rig& rig, const QStringList& more = {}) {
    return test::runSendTool(QStringList{"--config", rig.scratch.settingsPath(), "--status"} + more);
}

// Waits until the status check exits with `code` and its first line starts
// with `firstLine`; the last run.
test::ToolRun waitForStatus(Rig& rig, GatewayProcess* gw, int code, const QString& firstLine,
                            const QStringList& more = {}, int timeoutMs = 20000) {
    test::ToolRun r;
    waitUntil(
        [&] {
            r = status(rig, more);
            return r.code == code && r.out.startsWith(firstLine);
        },
        timeoutMs, gw);
    return r;
}

class GatewaysRow : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        if (QString why = test::unavailable(GetParam().engine); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
    ShortHeartbeat beat;
};

TEST_P(GatewaysRow, FollowsStartConnectTheModemLostAndBackAndTheStop) {
    auto rig = rigOn(GetParam().engine);
    rig->fill(QStringLiteral("row"), 4);
    rig->settings(200);
    const QDateTime before = wholeSecondsNow();
    auto gw = rig->gateway(GetParam().surface);
    ASSERT_TRUE(gw->start());

    std::optional<GatewayRow> row = waitForRow(*rig, gw.get(), inState(kGatewayConnected));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_EQ(row->host, QSysInfo::machineHostName());
    EXPECT_EQ(row->settingsFile, QFileInfo(rig->scratch.settingsPath()).absoluteFilePath());
    EXPECT_EQ(row->version, QStringLiteral(SMSDP_VERSION));
    EXPECT_TRUE(row->run.contains(QStringLiteral(":%1:").arg(gw->pid()))) << row->run.toStdString();
    EXPECT_EQ(row->heartbeatS, 1);
    EXPECT_EQ(row->port, 1);
    EXPECT_GE(row->started, before);
    EXPECT_GE(row->stateSince, row->started);
    EXPECT_TRUE(row->paused.isEmpty());

    // The counts since the start, at the next beat after the queue drained;
    // the row's name is the one the gateway claims under.
    ASSERT_TRUE(rig->drained(30000, gw.get())) << gw->transcript().toStdString();
    row = waitForRow(*rig, gw.get(), [](const GatewayRow& r) { return r.sent == 4; });
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_EQ(row->failed, 0);
    QSqlQuery claimer = rig->queue->db().run(QStringLiteral("select ClaimedBy from OutBox"));
    ASSERT_TRUE(claimer.next());
    EXPECT_EQ(row->name, claimer.value(0).toString());
    claimer.finish();
    const QDateTime started = row->started;

    // Pulled out: reconnecting since then, with the reason the tries fail.
    const QDateTime pulled = wholeSecondsNow();
    rig->sim->unplug();
    row = waitForRow(*rig, gw.get(), inState(kGatewayReconnecting));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_GE(row->stateSince, pulled);
    EXPECT_EQ(row->port, 1);
    row = waitForRow(*rig, gw.get(), [](const GatewayRow& r) { return !r.lastFailure.isEmpty(); });
    ASSERT_TRUE(row) << "no failure's reason while the modem was away\n" << gw->transcript().toStdString();
    EXPECT_EQ(row->state, kGatewayReconnecting);

    // Back: connected again since then; the heartbeat goes on meanwhile.
    const QDateTime back = wholeSecondsNow();
    rig->sim->plugIn();
    row = waitForRow(*rig, gw.get(), inState(kGatewayConnected));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_GE(row->stateSince, back);
    EXPECT_EQ(row->started, started);
    const QDateTime seen = row->lastSeen;
    row = waitForRow(*rig, gw.get(), [&](const GatewayRow& r) { return r.lastSeen > seen; });
    ASSERT_TRUE(row) << "LastSeen does not move on with the heartbeat";
    EXPECT_EQ(row->state, kGatewayConnected);

    // Stopped (the console is ended by the signal and writes nothing more).
    EXPECT_TRUE(gw->stop());
    row = gatewayRow(*rig);
    ASSERT_TRUE(row);
    if (GetParam().surface == Surface::Headless)
        EXPECT_EQ(row->state, kGatewayStopped);
    const GatewayRow atStop = *row;
    keepReading(gw.get(), 2500);
    EXPECT_EQ(gatewayRow(*rig), atStop) << "the row changed after the gateway ended";
    const test::ToolRun r = status(*rig);
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    // The console's row stays as it was: alive until three heartbeats have gone.
    EXPECT_TRUE(r.out.contains(QStringLiteral("\ngateway \"%1\": %2")
                                   .arg(atStop.name, GetParam().surface == Surface::Headless
                                                         ? QStringLiteral("stopped ")
                                                         : QString())))
        << r.out.toStdString();

    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Gateways, GatewaysRow,
                         ::testing::Values(Setup{Engine::Sqlite, Surface::Headless},
                                           Setup{Engine::Postgres, Surface::Headless},
                                           Setup{Engine::Sqlite, Surface::Console}),
                         [](const auto& info) { return setupName(info.param); });

class GatewaysCheck : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = test::unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
    ShortHeartbeat beat;
};

// The check passes while the gateway works; fails while its modem is away
// longer than --max-modem-away and passes once it is back; and fails when
// the gateway is killed and a row is due, once three heartbeats have gone
// without it. JSON says the same.
TEST_P(GatewaysCheck, SeesTheModemAwayAndTheGatewayKilled) {
    auto rig = rigOn(GetParam());
    rig->fill(QStringLiteral("check"), 2);
    rig->settings(200);
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig->drained(30000, gw.get())) << gw->transcript().toStdString();
    std::optional<GatewayRow> row = waitForRow(*rig, gw.get(), inState(kGatewayConnected));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    const QString name = row->name;
    test::ToolRun r = status(*rig, {"--max-modem-away", "2"});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(
        QStringLiteral("\ngateways: 1 (1 alive)\ngateway \"%1\": alive, connected on port 1").arg(name)))
        << r.out.toStdString();

    rig->sim->unplug();
    r = waitForStatus(
        *rig, gw.get(), 1,
        QStringLiteral("queue PROBLEM: gateway \"%1\": the modem has been reconnecting for ").arg(name),
        {"--max-modem-away", "2"});
    EXPECT_EQ(r.code, 1) << r.out.toStdString() << gw->transcript().toStdString();
    EXPECT_EQ(status(*rig).code, 0) << "the default limit is minutes";
    rig->sim->plugIn();
    r = waitForStatus(*rig, gw.get(), 0, QStringLiteral("queue OK\n"), {"--max-modem-away", "2"});
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << gw->transcript().toStdString();

    gw->kill();
    rig->fill(QStringLiteral("after the kill"), 1);
    r = waitForStatus(*rig, nullptr, 1,
                      QStringLiteral("queue PROBLEM: 1 row is due and no gateway is alive\n"));
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(
        QStringLiteral("\ngateways: 1 (0 alive)\ngateway \"%1\": not alive: not seen for ").arg(name)))
        << r.out.toStdString();

    r = status(*rig, {"--json"});
    EXPECT_EQ(r.code, 1);
    QJsonParseError e;
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8(), &e).object();
    ASSERT_EQ(e.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_FALSE(o["ok"].toBool());
    EXPECT_EQ(o["problems"].toArray().first().toString(), "1 row is due and no gateway is alive");
    EXPECT_EQ(o["queue"].toObject()["due"].toInteger(), 1);
    EXPECT_EQ(o["gatewaysAlive"].toInteger(), 0);
    const QJsonObject g = o["gateways"].toArray().first().toObject();
    EXPECT_EQ(g["name"].toString(), name);
    EXPECT_FALSE(g["alive"].toBool());
    EXPECT_EQ(g["state"].toString(), kGatewayConnected);  // what it last said of itself
    EXPECT_GT(g["seenAgo"].toInteger(), 3);
    EXPECT_EQ(g["sent"].toInteger(), 2);
}

// The network lost under a connected modem: the row says paused, with the
// modem's refusal, and the check fails once that lasts past the limit; the
// line back, connected again and the check passes. Nothing fails meanwhile.
TEST_P(GatewaysCheck, ALineThatCannotSendIsAModemWithoutNetwork) {
    auto rig = rigOn(GetParam());
    rig->fill(QStringLiteral("line"), 6);
    rig->settings(200);
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(waitUntil([&] { return rig->received() >= 2; }, 30000, gw.get()))
        << gw->transcript().toStdString();
    rig->sim->refuse(refusal(331, false, false, kEveryTime));
    std::optional<GatewayRow> row = waitForRow(*rig, gw.get(), inState(kGatewayPaused));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_TRUE(row->paused.startsWith(QStringLiteral("+CMS ERROR: 331"))) << row->paused.toStdString();
    EXPECT_EQ(row->lastFailure, row->paused);
    test::ToolRun r = waitForStatus(
        *rig, gw.get(), 1,
        QStringLiteral("queue PROBLEM: gateway \"%1\": the modem has been paused (+CMS ERROR: 331")
            .arg(row->name),
        {"--max-modem-away", "2"});
    EXPECT_EQ(r.code, 1) << r.out.toStdString() << gw->transcript().toStdString();

    rig->sim->clearRefusals();
    row = waitForRow(*rig, gw.get(), inState(kGatewayConnected), 20000);
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_TRUE(row->paused.isEmpty());
    EXPECT_TRUE(row->lastFailure.startsWith(QStringLiteral("+CMS ERROR: 331"))) << "the last failure stays";
    ASSERT_TRUE(rig->drained(30000, gw.get())) << gw->transcript().toStdString();
    r = waitForStatus(*rig, gw.get(), 0, QStringLiteral("queue OK\n"), {"--max-modem-away", "2"});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 6);
}

INSTANTIATE_TEST_SUITE_P(Gateways, GatewaysCheck, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

const QRegularExpression kNoTableWarning(
    QStringLiteral("^smsdp: warning: the table Gateways does not take this gateway's row"));

// A database made before the table: one warning, every message sent, the
// check without gateways.
TEST_P(GatewaysCheck, ADatabaseWithoutTheTableWarnsOnceAndTheGatewaySends) {
    auto rig = rigOn(GetParam());
    rig->queue->exec(QStringLiteral("drop table Gateways"));
    rig->fill(QStringLiteral("no table"), 3);
    rig->settings(200);
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig->drained(30000, gw.get())) << gw->transcript().toStdString();
    keepReading(gw.get(), 3000);  // three heartbeats more
    EXPECT_EQ(gw->countLines(kNoTableWarning), 1) << gw->transcript().toStdString();
    const test::ToolRun r = status(*rig);
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("\n")) &&
                r.out.split(u'\n', Qt::SkipEmptyParts).back().startsWith("gateways: cannot be seen ("))
        << r.out.toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 3);
}

// The table made while the gateway runs: its row is written once the
// gateway's connection has been opened again (here: its sessions ended on a
// PostgreSQL cluster of the test's own).
TEST(GatewaysTable, MadeWhileTheGatewayRunsItsRowComesAfterTheConnectionWasOpenedAgain) {
    if (const QString why = PgCluster::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    ShortHeartbeat beat;
    PgCluster cluster;
    Rig rig({}, cluster.url());
    rig.queue->exec(QStringLiteral("drop table Gateways"));
    rig.fill(QStringLiteral("made later"), 1);
    rig.settings(200);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    ASSERT_GE(gw->waitForLine(kNoTableWarning, 5000), 0) << gw->transcript().toStdString();

    rig.queue->db().runScript(test::readSchema(QStringLiteral("postgresql.sql")));
    keepReading(gw.get(), 2500);
    EXPECT_FALSE(gatewayRow(rig)) << "written on the session that found no table";
    rig.queue->exec(
        QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity where datname = "
                       "current_database() and pid <> pg_backend_pid()"));
    const std::optional<GatewayRow> row = waitForRow(rig, gw.get(), inState(kGatewayConnected));
    ASSERT_TRUE(row) << gw->transcript().toStdString();
    EXPECT_EQ(row->sent, 1);
    EXPECT_EQ(gw->countLines(kNoTableWarning), 1) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
}

}  // namespace
}  // namespace smsdp::faults

// The status check and the gateways of the table Gateways: alive while seen
// within three of their heartbeats, a modem away for too long, due rows that
// no live gateway takes; the program's lines, exit status and JSON on the
// same rows; and a database without the table.
#include "tests/send/ToolRun.h"
#include "tests/support/TestDb.h"

#include "core/GatewayStore.h"
#include "core/QueueStatus.h"
#include "core/SqlRows.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// A gateway's row as a case gives it: times in seconds before now.
struct Seen {
    QString name;
    QString state;
    // Seconds before the case's `now` that lastSeen is set to; a gateway counts as alive while
    // this is at most three of its heartbeats.
    qint64 seenAgo;
    // Seconds the gateway has been in its state, written as stateSince; this is what
    // gatewayProblems compares with the modem-away limit.
    qint64 stateForS;
    // Reason shown for a paused state, such as "no network" or a cap; it decides whether the pause
    // counts as the modem being away.
    QString paused = {};
    // With the default of 30 s, three heartbeats are 90 s. That is why the cases use 90 s for
    // alive and 91 s for not.
    int heartbeatS = 30;
};

// Each test runs once per engine given by INSTANTIATE_TEST_SUITE_P and gets a database of its own.
class GatewayStatus : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        fresh();
    }
    // Called before every case, so each starts on an empty database. It clears cfg because the old
    // settings file points at the old database.
    void fresh() {
        t = std::make_unique<TestDb>(GetParam());
        cfg.clear();
        const QDateTime n = QDateTime::currentDateTime();
        // Drops the milliseconds from now. Times written in rows then read back equal to
        // now.addSecs(...) exactly, as the JSON test's ISODate comparison of started and lastSeen
        // needs.
        now = n.addMSecs(-n.time().msec());
    }

    // Fields other than those in Seen are fixed: started two hours ago, port 1, 5 sent, 2 failed,
    // "smsdp 9.9 on box". The report and JSON tests expect exactly these values.
    void write(const Seen& s) {
        GatewayRow r;
        r.name = s.name;
        r.run = s.name + QStringLiteral(":run");
        r.host = QStringLiteral("box");
        r.version = QStringLiteral("9.9");
        r.started = now.addSecs(-7200);
        r.lastSeen = now.addSecs(-s.seenAgo);
        r.heartbeatS = s.heartbeatS;
        r.state = s.state;
        r.stateSince = now.addSecs(-s.stateForS);
        r.paused = s.paused;
        r.port = 1;
        r.sent = 5;
        r.failed = 2;
        GatewayStore(t->db()).write(r);
    }
    // Rows with only Mbno and Msg set count as due: due(2) gives due and waiting both 2 in the
    // JSON test.
    void due(int rows) {
        for (int i = 0; i < rows; ++i)
            t->admin(QStringLiteral("insert into OutBox (Mbno, Msg) values ('1', 'due %1')").arg(i));
    }
    // Writes the settings file on first use after fresh() and reuses it afterwards. It always
    // passes --status and appends `more`.
    ToolRun check(const QStringList& more = {}) {
        if (cfg.isEmpty())
            cfg = writeSettings(dir, t->connectionString());
        return runSendTool(QStringList{"--config", cfg, "--status"} + more);
    }
    // Returns only the parsed object, so it keeps the exit status in lastCode. Output on standard
    // error or JSON that does not parse fails the test but still returns whatever object was read.
    QJsonObject json(const QStringList& more = {}) {
        const ToolRun r = check(QStringList{"--json"} + more);
        EXPECT_EQ(r.err, QString());
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &e);
        EXPECT_EQ(e.error, QJsonParseError::NoError) << r.out.toStdString();
        EXPECT_TRUE(doc.isObject());
        lastCode = r.code;
        return doc.object();
    }

    std::unique_ptr<TestDb> t;
    QDateTime now;
    QTemporaryDir dir;
    QString cfg;
    // Stays -1 until json() has run once.
    int lastCode = -1;
};

TEST_P(GatewayStatus, AliveWhenSeenWithinThreeHeartbeatsAndAwayModemsTooLongFail) {
    struct Case {
        const char* name;
        std::vector<Seen> rows;
        int dueRows;
        qint64 maxModemAwayS;
        qint64 alive;
        QStringList problems;
    };
    // Short names so each case row fits on a line.
    const QString c = kGatewayConnected, r = kGatewayReconnecting, d = kGatewayDisconnected,
                  p = kGatewayPaused, x = kGatewayStopped;
    // The pause reason a cap produces. The case using it shows such a pause is not a modem fault
    // even after 4000 s.
    const QString cap = kCapReached + QStringLiteral(" (maxPerHour)");
    // Limits are inclusive. Heartbeat 30 and seen 90 s ago is alive, 91 s is not; heartbeat 1 and
    // seen 4 s ago is not, since 4 > 3. Reconnecting for 300 s under limit 300 passes and 301 s
    // fails. A dead gateway's away modem is never reported.
    const std::vector<Case> cases = {
        {"no gateway and nothing due", {}, 0, 300, 0, {}},
        {"no gateway ever and a row due",
         {},
         1,
         300,
         0,
         {"1 row is due and no gateway has written its row in Gateways"}},
        {"a live gateway takes the due rows", {{"a", c, 10, 100}}, 2, 300, 1, {}},
        {"seen exactly three heartbeats ago is alive", {{"a", c, 90, 100}}, 2, 300, 1, {}},
        {"seen longer ago is not",
         {{"a", c, 91, 100}},
         2,
         300,
         0,
         {"2 rows are due and no gateway is alive"}},
        {"by its own heartbeat",
         {{"a", c, 4, 100, {}, 1}},
         1,
         300,
         0,
         {"1 row is due and no gateway is alive"}},
        {"a stopped gateway is not alive",
         {{"a", x, 5, 5}},
         1,
         300,
         0,
         {"1 row is due and no gateway is alive"}},
        {"nor needed when nothing is due", {{"a", x, 5000, 5000}}, 0, 300, 0, {}},
        {"reconnecting past the limit",
         {{"a", r, 3, 301}},
         0,
         300,
         1,
         {"gateway \"a\": the modem has been reconnecting for 301 s (limit 300 s)"}},
        {"reconnecting up to the limit", {{"a", r, 3, 300}}, 0, 300, 1, {}},
        {"a longer limit", {{"a", r, 3, 400}}, 0, 500, 1, {}},
        {"disconnected past the limit",
         {{"a", d, 3, 400}},
         0,
         300,
         1,
         {"gateway \"a\": the modem has been disconnected for 400 s (limit 300 s)"}},
        {"without network past the limit",
         {{"a", p, 3, 400, QStringLiteral("no network")}},
         0,
         300,
         1,
         {"gateway \"a\": the modem has been paused (no network) for 400 s (limit 300 s)"}},
        {"a cap's pause is no fault", {{"a", p, 3, 4000, cap}}, 1, 300, 1, {}},
        {"a dead gateway's modem is not looked at", {{"a", r, 500, 4000}, {"b", c, 1, 4000}}, 1, 300, 1, {}},
        {"a live gateway whose modem is away is alive all the same",
         {{"a", r, 1, 400}, {"b", c, 100, 4000}},
         3,
         300,
         1,
         {"gateway \"a\": the modem has been reconnecting for 400 s (limit 300 s)"}},
        {"every live gateway away",
         {{"a", d, 1, 400}, {"b", p, 2, 301, QStringLiteral("+CMS ERROR: 30 unknown subscriber")}},
         0,
         300,
         2,
         {"gateway \"a\": the modem has been disconnected for 400 s (limit 300 s)",
          "gateway \"b\": the modem has been paused (+CMS ERROR: 30 unknown subscriber) for 301 s (limit 300 "
          "s)"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Resets both the database and now, so no row from an earlier case carries over.
        fresh();
        for (const Seen& s : k.rows)
            write(s);
        due(k.dueRows);
        // Reads through the library rather than the program, on its own connection to the same
        // database.
        Database db(QStringLiteral("status"));
        db.setConnectionString(t->connectionString());
        // Both reads use the same now the rows were written against, so every age is exact and the
        // expected messages can name 301 s or 400 s.
        const QueueStatus q = readQueueStatus(db, now);
        const GatewaysStatus g = readGatewaysStatus(db, now);
        EXPECT_TRUE(g.readable);
        EXPECT_EQ(g.gateways.size(), k.rows.size());
        EXPECT_EQ(g.alive(), k.alive);
        // The problems come from the queue and the gateways together. A due row is a problem only
        // when no gateway is alive, or none has a row.
        EXPECT_EQ(gatewayProblems(q, g, k.maxModemAwayS), k.problems);
    }
}

// The program's report: the queue's lines, then a line per gateway; the
// first line names a gateway's cause like any other.
TEST_P(GatewayStatus, TheReportListsTheGatewaysAndItsFirstLineSaysWhy) {
    // north is alive because 5 ≤ 90. south was seen 200 s ago, so it is not alive. west is
    // stopped. north takes the one due row, so the exit status is 0.
    write({"north", kGatewayConnected, 5, 120});
    write({"south", kGatewayReconnecting, 200, 400});
    write({"west", kGatewayStopped, 3000, 3000});
    due(1);
    ToolRun r = check();
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    // Ages shown by the program drift with the time it takes to start, so every "N s" is masked as
    // "# s" before comparing.
    const QRegularExpression seconds(QStringLiteral("\\b[0-9]+ s\\b"));
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4);
    const QString started = now.addSecs(-7200).toString(kSendTimeFormat);
    const QStringList gatewayLines = {
        "gateways: 3 (1 alive)",
        "gateway \"north\": alive, connected on port 1 for # s; seen # s ago; 5 sent, 2 failed since " +
            started + "; smsdp 9.9 on box",
        "gateway \"south\": not alive: not seen for # s, last reconnecting to port 1; 5 sent, 2 failed "
        "since " +
            started + "; smsdp 9.9 on box",
        "gateway \"west\": stopped # s ago; 5 sent, 2 failed since " + started + "; smsdp 9.9 on box",
    };
    // The gateway section is the last four lines; the queue's lines come before it and are not
    // checked here.
    QStringList tail = lines.mid(lines.size() - 4);
    for (QString& l : tail)
        l.replace(seconds, QStringLiteral("# s"));
    EXPECT_EQ(tail, gatewayLines);

    // The one live gateway loses its modem for longer than the limit.
    write({"north", kGatewayReconnecting, 5, 20});
    // north is still alive (seen 5 s ago) but has been reconnecting for 20 s against a limit of
    // 10. The first line names this, and the "for 2" prefix allows 20 to 29 s of drift.
    r = check({"--max-modem-away", "10"});
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("queue PROBLEM: gateway \"north\": the modem has been reconnecting for 2"))
        << r.out.toStdString();
    // A 600 s limit covers the 20 s, so there is no problem; this also checks the "=" form of the
    // option.
    EXPECT_EQ(check({"--max-modem-away=600"}).code, 0);

    // It dies: the due row has no one.
    write({"north", kGatewayConnected, 600, 600});
    // Seen 600 s ago is past 90 s, so no gateway is alive and the due row is the problem.
    r = check();
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("queue PROBLEM: 1 row is due and no gateway is alive\n"))
        << r.out.toStdString();
}

// Every figure in one JSON object, read back as a monitoring system would.
TEST_P(GatewayStatus, JsonCarriesEveryFigureAndTheVerdict) {
    // Paused for 400 s with "no network" is past the default 300 s. That makes one problem and
    // exit status 1, although the gateway is alive.
    write({"north", kGatewayPaused, 5, 400, QStringLiteral("no network")});
    due(2);
    QJsonObject o = json();
    EXPECT_EQ(lastCode, 1);
    EXPECT_FALSE(o["ok"].toBool());
    const QJsonArray problems = o["problems"].toArray();
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(
        problems[0].toString().startsWith("gateway \"north\": the modem has been paused (no network) for"))
        << problems[0].toString().toStdString();
    // Defaults when no option is given: 300 s for a modem away, 600 s for the queue's age.
    EXPECT_EQ(o["limits"].toObject()["maxModemAway"].toInteger(), 300);
    EXPECT_EQ(o["limits"].toObject()["maxAge"].toInteger(), 600);
    const QJsonObject queue = o["queue"].toObject();
    EXPECT_EQ(queue["waiting"].toInteger(), 2);
    EXPECT_EQ(queue["due"].toInteger(), 2);
    EXPECT_EQ(queue["inFlight"].toInteger(), 0);
    // A default of -1 makes a missing key fail instead of reading as 0.
    EXPECT_EQ(queue["inDoubt"].toInteger(-1), 0);
    EXPECT_TRUE(queue["undeliveredFailed"].isNull());
    EXPECT_TRUE(queue.contains("sentLastDay"));
    EXPECT_EQ(o["gatewaysAlive"].toInteger(), 1);
    const QJsonArray gateways = o["gateways"].toArray();
    ASSERT_EQ(gateways.size(), 1);
    const QJsonObject g = gateways[0].toObject();
    EXPECT_EQ(g["name"].toString(), "north");
    EXPECT_TRUE(g["alive"].toBool());
    EXPECT_TRUE(g["modemAway"].toBool());
    EXPECT_EQ(g["state"].toString(), kGatewayPaused);
    EXPECT_EQ(g["paused"].toString(), "no network");
    EXPECT_EQ(g["port"].toInt(), 1);
    // The row written by write() sets neither device nor signal, so both come out as JSON null.
    EXPECT_TRUE(g["device"].isNull());
    EXPECT_TRUE(g["signalDbm"].isNull());
    EXPECT_EQ(g["sent"].toInteger(), 5);
    EXPECT_EQ(g["failed"].toInteger(), 2);
    EXPECT_EQ(g["heartbeat"].toInt(), 30);
    // At least 400, since seconds may pass between writing the row and the program reading it.
    EXPECT_GE(g["stateFor"].toInteger(), 400);
    // Equal to the second, because fresh() truncated now.
    EXPECT_EQ(QDateTime::fromString(g["started"].toString(), Qt::ISODate), now.addSecs(-7200));
    EXPECT_EQ(QDateTime::fromString(g["lastSeen"].toString(), Qt::ISODate), now.addSecs(-5));

    // 1000 s is above the 400-odd seconds the modem has been paused, so the verdict turns ok and
    // the exit status is 0.
    o = json({"--max-modem-away", "1000"});
    EXPECT_EQ(lastCode, 0);
    EXPECT_TRUE(o["ok"].toBool());
    EXPECT_TRUE(o["problems"].toArray().isEmpty());
}

// A database made before the table: the queue's check as before, and one
// line saying the gateways cannot be seen (in JSON, why).
TEST_P(GatewayStatus, ADatabaseWithoutTheTableTellsTheQueueAndSaysGatewaysCannotBeSeen) {
    // Without the table the due row raises no problem: the exit status stays 0 and the queue
    // reports OK.
    t->admin(QStringLiteral("drop table Gateways"));
    due(1);
    ToolRun r = check();
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("queue OK\n")) << r.out.toStdString();
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.back().startsWith("gateways: cannot be seen (")) << r.out.toStdString();
    // The "cannot be seen" line is the only one mentioning a gateway; no per-gateway lines follow.
    EXPECT_EQ(lines.filter("gateway").size(), 1) << r.out.toStdString();
    const QJsonObject o = json();
    EXPECT_EQ(lastCode, 0);
    EXPECT_TRUE(o["gateways"].isNull());
    EXPECT_FALSE(o["gatewaysUnreadable"].toString().isEmpty());
    EXPECT_EQ(o["queue"].toObject()["due"].toInteger(), 1);
}

// Each bad use ends with status 2, a message on standard error and nothing on standard output. The
// SQLite file need not exist, since the options are rejected before it is used.
TEST(GatewayStatusOptions, TheNewOptionsAreCheckedLikeTheOthers) {
    QTemporaryDir dir;
    const QString cfg = writeSettings(dir, "sqlite:" + dir.filePath("none.db"));
    struct Case {
        const char* name;
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {"max-modem-away not a number", {"--status", "--max-modem-away", "5m"}, "whole number"},
        {"max-modem-away negative", {"--status", "--max-modem-away=-1"}, "whole number"},
        {"max-modem-away twice", {"--status", "--max-modem-away=1", "--max-modem-away=2"}, "more than once"},
        {"max-modem-away without --status", {"--max-modem-away", "5", "1", "x"}, "goes with --status"},
        {"json without --status", {"--json", "1", "x"}, "goes with --status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = runSendTool(QStringList{"--config", cfg} + c.args);
        EXPECT_EQ(r.code, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_EQ(r.out, QString());
    }
}

// Test names get the engine's name as their suffix.
INSTANTIATE_TEST_SUITE_P(Send, GatewayStatus,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

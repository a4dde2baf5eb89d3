// The status check on a prepared queue: every state counted where it
// belongs, the hour and day windows at their edges, in doubt among the
// failed and on its own, the age of the oldest waiting row (or, without a
// queue time, the queue's standstill), a table without the gateway's own
// columns; and the program's report and exit status on the same queues.
#include "tests/send/ToolRun.h"
#include "tests/support/TestDb.h"

#include "core/GatewayStore.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/SqlRows.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using namespace smsdp;
using namespace smsdp::test;

namespace {

class Status : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        const QDateTime n = QDateTime::currentDateTime();
        now = n.addMSecs(-n.time().msec());
    }

    // A time `secondsAgo` before `now`, as an SQL literal both engines read.
    QString ago(qint64 secondsAgo) const {
        return "'" + now.addSecs(-secondsAgo).toString(kSendTimeFormat) + "'";
    }
    void insert(const QString& columns, const QString& values) {
        t->admin(QStringLiteral("insert into OutBox (%1) values (%2)").arg(columns, values));
    }
    // A table from before the queue time was kept.
    void dropQueueTime() { t->admin(QStringLiteral("alter table OutBox drop column QueueTime")); }
    // A row of each state, times around the window edges.
    // `edges`: rows exactly at the hour's and the day's edge, counted in them.
    void prepareQueue(bool withQueueTime, bool edges = true) {
        const QString q = withQueueTime ? QStringLiteral(", QueueTime") : QString();
        auto queued = [&](qint64 s) { return withQueueTime ? ", " + ago(s) : QString(); };
        // Waiting: three, queued 700, 100 and 5 s ago; one of them sent before (a resend).
        insert("Mbno, Msg" + q, "'1', 'w1'" + queued(700));
        insert("Mbno, Msg" + q, "'2', 'w2'" + queued(100));
        insert("Mbno, Msg, V1, SendTime" + q, "'3', 'w3', '已发', " + ago(90000) + queued(5));
        // In flight: claimed 30 and 10 s ago.
        insert("Mbno, Msg, V2, ClaimTime", "'4', 'f1', '发送中', " + ago(30));
        insert("Mbno, Msg, V2, ClaimTime", "'5', 'f2', '发送中', " + ago(10));
        // Held by a submitter's own mark: neither waiting nor in flight.
        insert("Mbno, Msg, V2", "'6', 'held', 'on hold'");
        // Sent: two in the hour (one exactly at its edge), three more in the day, one older.
        for (qint64 s : {600, 3600, 3601, 18000, 86400, 86401})
            if (edges || (s != 3600 && s != 86400))
                insert("Mbno, Msg, V1, V2, SendTime", "'7', 's', '已发', '发送中', " + ago(s));
        // Failed: a refusal and one in doubt in the hour; one in doubt and a
        // refusal in the day; two older, one of them in doubt.
        insert("Mbno, Msg, V1, V2, SendTime", "'8', 'x', '失败', '发送中', " + ago(60));
        insert("Mbno, Msg, V1, V2, SendTime, InDoubt", "'9', 'x', '失败', '发送中', " + ago(120) + ", 1");
        insert("Mbno, Msg, V1, V2, SendTime, InDoubt", "'10', 'x', '失败', '发送中', " + ago(10800) + ", 2");
        insert("Mbno, Msg, V1, V2, SendTime", "'11', 'x', '失败', '发送中', " + ago(20000));
        insert("Mbno, Msg, V1, V2, SendTime, InDoubt", "'12', 'x', '失败', '发送中', " + ago(200000) + ", 1");
        insert("Mbno, Msg, V1, V2, SendTime", "'13', 'x', '失败', '发送中', " + ago(300000));
    }
    std::vector<qint64> idsWhere(const QString& condition) {
        QSqlQuery q = t->db().run("select ID from OutBox where " + condition + " order by ID");
        std::vector<qint64> ids;
        while (q.next())
            ids.push_back(q.value(0).toLongLong());
        return ids;
    }
    // On a connection of its own, as the program reads it (a connection
    // opened before a change of the table may describe the old columns).
    QueueStatus read() {
        Database db(QStringLiteral("status"));
        db.setConnectionString(t->connectionString());
        return readQueueStatus(db, now);
    }
    // The program as it runs beside a gateway at work: the gateway's row in
    // Gateways is fresh, so the gateways raise no alarm, and the report's
    // queue lines are what the tests here look at (the gateways' lines have
    // tests of their own).
    ToolRun check(const QStringList& more = {}) {
        if (cfg.isEmpty())
            cfg = writeSettings(dir, t->connectionString());
        GatewayRow atWork;
        atWork.name = QStringLiteral("at work");
        atWork.lastSeen = QDateTime::currentDateTime();
        atWork.stateSince = atWork.lastSeen;
        atWork.state = kGatewayConnected;
        GatewayStore(t->db()).write(atWork);
        ToolRun r = runSendTool(QStringList{"--config", cfg, "--status"} + more);
        const qsizetype gateways = r.out.indexOf(QStringLiteral("\ngateways: "));
        EXPECT_GE(gateways, 0) << r.out.toStdString();
        if (gateways >= 0) {
            EXPECT_TRUE(r.out.mid(gateways + 1)
                            .startsWith(QStringLiteral(
                                "gateways: 1 (1 alive)\ngateway \"at work\": alive, connected")))
                << r.out.toStdString();
            r.out.truncate(gateways + 1);
        }
        return r;
    }

    std::unique_ptr<TestDb> t;
    QDateTime now;
    QTemporaryDir dir;
    QString cfg;
};

TEST_P(Status, CountsEveryStateInItsWindow) {
    prepareQueue(true);
    const QueueStatus s = read();
    EXPECT_EQ(s.waiting, 3);
    EXPECT_EQ(s.oldestWaitingId, idsWhere("Mbno = '1'").front());
    EXPECT_EQ(s.oldestWaitingAge, 700);
    EXPECT_FALSE(s.idleFor);
    EXPECT_EQ(s.inFlight, 2);
    EXPECT_EQ(s.oldestClaimAge, 30);
    EXPECT_EQ(s.inDoubt, 3);
    EXPECT_EQ(s.inDoubtIds, idsWhere("InDoubt is not null"));
    EXPECT_EQ(s.sentLastHour, 2);
    EXPECT_EQ(s.sentLastDay, 5);
    EXPECT_EQ(s.failedLastHour, 2);  // in doubt among them
    EXPECT_EQ(s.failedLastDay, 4);
    EXPECT_TRUE(s.notes.isEmpty()) << s.notes.join(' ').toStdString();

    EXPECT_EQ(queueProblems(s, 600),
              QStringList({"3 rows in doubt", "the oldest waiting row has waited 700 s (limit 600 s)"}));
    EXPECT_EQ(queueProblems(s, 700), QStringList({"3 rows in doubt"}));
}

TEST_P(Status, WithoutAQueueTimeTheStandstillStandsInForTheAge) {
    dropQueueTime();
    prepareQueue(false);
    const QueueStatus s = read();
    EXPECT_EQ(s.waiting, 3);
    EXPECT_FALSE(s.oldestWaitingAge);
    EXPECT_EQ(s.idleFor, 10);  // the last claim, newer than the last send
    EXPECT_EQ(s.inDoubt, 3);
    EXPECT_TRUE(s.notes.isEmpty());

    t->admin("update OutBox set InDoubt = null");
    t->admin("update OutBox set ClaimTime = " + ago(4000) + " where ClaimTime is not null");
    const QueueStatus still = read();
    EXPECT_EQ(still.idleFor, 60);  // now the last send
    EXPECT_EQ(queueProblems(still, 60), QStringList());
    EXPECT_EQ(queueProblems(still, 59),
              QStringList({"no row claimed or sent for 60 s while 3 wait (limit 59 s)"}));

    // An empty queue never stands still, however long ago the last send was.
    t->admin("delete from OutBox where V2 is null");
    const QueueStatus empty = read();
    EXPECT_EQ(empty.waiting, 0);
    EXPECT_FALSE(empty.oldestWaitingId);
    EXPECT_FALSE(empty.idleFor);
    EXPECT_EQ(queueProblems(empty, 0), QStringList());
}

TEST_P(Status, ARowQueuedBeforeTheQueueTimeColumnMakesTheAgeUnknown) {
    prepareQueue(true);
    insert("Mbno, Msg, QueueTime", "'1', 'queued before the column', null");
    const QueueStatus s = read();
    EXPECT_EQ(s.waiting, 4);
    EXPECT_FALSE(s.oldestWaitingAge);
    EXPECT_EQ(s.idleFor, 10);
    const QString report = formatQueueStatus(s, {});
    EXPECT_TRUE(report.contains(", some have no QueueTime); last claim or send 10 s ago"))
        << report.toStdString();
}

TEST_P(Status, ATableWithoutTheGatewaysColumnsStillTellsTheRest) {
    t->admin("drop table OutBox");
    t->admin(
        GetParam() == Engine::Postgres
            ? "create table OutBox (ID integer generated by default as identity primary key, username "
              "varchar(50), Mbno varchar(50), Msg varchar(200), SendTime timestamp, ComPort integer, report "
              "integer, V1 varchar(250), V2 varchar(250), V3 varchar(250), V4 varchar(250), V5 varchar(250))"
            : "create table OutBox (ID integer primary key autoincrement, username varchar(50), Mbno "
              "varchar(50), Msg varchar(200), SendTime timestamp, ComPort integer, report integer, V1 "
              "varchar(250), V2 varchar(250), V3 varchar(250), V4 varchar(250), V5 varchar(250))");
    insert("Mbno, Msg", "'1', 'w'");
    insert("Mbno, Msg, V2", "'2', 'f', '发送中'");
    insert("Mbno, Msg, V1, V2, SendTime", "'3', 's', '已发', '发送中', " + ago(1200));
    insert("Mbno, Msg, V1, V2, SendTime", "'4', 'x', '失败', '发送中', " + ago(30));
    const QueueStatus s = read();
    EXPECT_EQ(s.waiting, 1);
    EXPECT_EQ(s.inFlight, 1);
    EXPECT_FALSE(s.oldestClaimAge);
    EXPECT_FALSE(s.inDoubt);
    EXPECT_EQ(s.idleFor, 30);
    EXPECT_EQ(s.sentLastHour, 1);
    EXPECT_EQ(s.failedLastHour, 1);
    EXPECT_EQ(s.notes.size(), 2);

    const ToolRun r = check();
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("\nin doubt: unknown\n")) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("note: OutBox has no InDoubt column")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("note: OutBox has no ClaimTime column")) << r.err.toStdString();
}

// The program's report: the verdict first, a line per figure, the exit
// status a monitoring system acts on.
TEST_P(Status, TheCheckSaysWhichConditionFailed) {
    prepareQueue(true, false);  // the program's clock runs on: no row at an edge
    ToolRun r = check();
    ASSERT_EQ(r.code, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 10) << r.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("queue PROBLEM: 3 rows in doubt; the oldest waiting row has waited 70"))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], "waiting: 3");
    EXPECT_TRUE(lines[2].startsWith("oldest waiting: 70")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "scheduled: 0");
    EXPECT_EQ(lines[4], "retrying: 0");
    EXPECT_TRUE(lines[5].startsWith("in flight: 2 (oldest claimed")) << lines[5].toStdString();
    // The row held back by its submitter is shown and raises no alarm.
    EXPECT_TRUE(
        lines[6].startsWith(QStringLiteral("held: 1 (first ID %1);").arg(idsWhere("V2 = 'on hold'")[0])))
        << lines[6].toStdString();
    const std::vector<qint64> doubt = idsWhere("InDoubt is not null");
    EXPECT_TRUE(lines[7].startsWith(
        QStringLiteral("in doubt: 3 (ID %1, %2, %3); failed rows").arg(doubt[0]).arg(doubt[1]).arg(doubt[2])))
        << lines[7].toStdString();
    EXPECT_EQ(lines[8], "last hour: 1 sent, 2 failed, 0 expired");
    EXPECT_EQ(lines[9], "last day: 3 sent, 4 failed, 0 expired");

    // A higher limit leaves the rows in doubt; acknowledging them clears the check.
    r = check({"--max-age", "100000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.startsWith("queue PROBLEM: 3 rows in doubt\n")) << r.out.toStdString();
    t->admin("update OutBox set InDoubt = null");
    r = check({"--max-age=100000"});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("queue OK\n"));
    r = check();  // default limit 600 s
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.startsWith("queue PROBLEM: the oldest waiting row has waited")) << r.out.toStdString();
}

TEST_P(Status, AStandingQueueFailsTheCheckWithoutAQueueTime) {
    dropQueueTime();
    insert("Mbno, Msg", "'1', 'waiting'");
    insert("Mbno, Msg, V1, V2, SendTime, ClaimTime",
           "'2', 's', '已发', '发送中', " + ago(7200) + ", " + ago(7205));
    ToolRun r = check();
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("queue PROBLEM: no row claimed or sent for 720")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("oldest waiting: unknown (ID")) << r.out.toStdString();
    r = check({"--max-age", "9000"});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
}

// Rows scheduled for later, waiting to be retried, and finished as expired,
// each case on a queue of its own: the report read in-process as of the
// test's clock, and the program's, whose clock has run on a little (so its
// seconds are left out of the comparison).
TEST_P(Status, ScheduledRetriedAndExpiredRowsAreToldApartAndOnlyDueRowsCanStall) {
    const QString inDoubtLine = "in doubt: 0; failed rows whose outcome is unknown, counted as failed too";
    const QString waitingRow = "ID, Mbno, Msg, QueueTime, NotBefore, Attempts, Reason";
    const QString finishedRow = "ID, Mbno, Msg, V1, V2, SendTime, Reason";
    auto waitingValues = [&](int id, std::optional<qint64> queuedAgo, std::optional<qint64> notBeforeAgo,
                             std::optional<int> attempts, const QString& reason = {}) {
        return QStringLiteral("%1, '1', 'w', %2, %3, %4, %5")
            .arg(id)
            .arg(queuedAgo ? ago(*queuedAgo) : "null", notBeforeAgo ? ago(*notBeforeAgo) : "null",
                 attempts ? QString::number(*attempts) : "null",
                 reason.isNull() ? "null" : "'" + reason + "'");
    };
    auto finishedValues = [&](int id, const QString& v1, qint64 sentAgo, const QString& reason = {}) {
        return QStringLiteral("%1, '1', 'f', '%2', '发送中', %3, %4")
            .arg(id)
            .arg(v1, ago(sentAgo), reason.isNull() ? "null" : "'" + reason + "'");
    };
    // The columns this round of the schema added, with the indexes on them.
    const QStringList beforeTheseColumns = {
        "drop index OutBox_pick",
        "drop index OutBox_scheduled",
        "drop index OutBox_expiring",
        "alter table OutBox drop column NotBefore",
        "alter table OutBox drop column Expires",
        "alter table OutBox drop column Priority",
        "alter table OutBox drop column Attempts",
        "alter table OutBox drop column Reason",
    };
    struct Case {
        const char* name;
        QStringList change;                             // to the table first
        std::vector<std::pair<QString, QString>> rows;  // columns, values
        QStringList report;
    };
    const std::vector<Case> cases = {
        {"a row scheduled for tomorrow is no stall",
         {},
         {{waitingRow, waitingValues(1, 7200, -86400, {})}, {finishedRow, finishedValues(2, "已发", 7000)}},
         {"queue OK", "waiting: 1 (0 due now)", "oldest waiting: none due",
          "scheduled: 1 (the first due in 86400 s)", "retrying: 0", "in flight: 0", inDoubtLine,
          "last hour: 0 sent, 0 failed, 0 expired", "last day: 1 sent, 0 failed, 0 expired"}},
        {"nor is it without a queue time",
         {"alter table OutBox drop column QueueTime"},
         {{"ID, Mbno, Msg, NotBefore", "1, '1', 'w', " + ago(-86400)},
          {finishedRow, finishedValues(2, "已发", 7000)}},
         {"queue OK", "waiting: 1 (0 due now)", "oldest waiting: none due",
          "scheduled: 1 (the first due in 86400 s)", "retrying: 0", "in flight: 0", inDoubtLine,
          "last hour: 0 sent, 0 failed, 0 expired", "last day: 1 sent, 0 failed, 0 expired"}},
        {"a scheduled row that came due has waited since its NotBefore",
         {},
         {{waitingRow, waitingValues(1, 50, {}, {})},
          {waitingRow, waitingValues(2, 7200, 700, {})},
          {waitingRow, waitingValues(3, 7200, -60, {})}},
         {"queue PROBLEM: the oldest waiting row has waited 700 s (limit 600 s)", "waiting: 3 (2 due now)",
          "oldest waiting: 700 s (ID 2)", "scheduled: 1 (the first due in 60 s)", "retrying: 0",
          "in flight: 0", inDoubtLine, "last hour: 0 sent, 0 failed, 0 expired",
          "last day: 0 sent, 0 failed, 0 expired"}},
        {"retries wait for their next try, and are no scheduled rows",
         {},
         {{waitingRow, waitingValues(1, 3000, -40, 2, "+CMS ERROR: 42 congestion")},
          {waitingRow, waitingValues(2, 100, -300, 1, "+CMS ERROR: 42 congestion")},
          {waitingRow, waitingValues(3, 10, -900, {})},
          {finishedRow, finishedValues(4, "失败", 3000, "+CMS ERROR: 42 congestion")}},
         {"queue OK", "waiting: 3 (0 due now)", "oldest waiting: none due",
          "scheduled: 1 (the first due in 900 s)", "retrying: 2 (the next try in 40 s)", "in flight: 0",
          inDoubtLine, "last hour: 0 sent, 1 failed, 0 expired", "last day: 0 sent, 1 failed, 0 expired"}},
        {"a retry that is due has waited since its NotBefore",
         {},
         {{waitingRow, waitingValues(1, 4000, 5, 1, "+CMS ERROR: 42 congestion")},
          {waitingRow, waitingValues(2, 20, {}, 3, "+CMS ERROR: 42 congestion")}},
         {"queue OK", "waiting: 2", "oldest waiting: 20 s (ID 2)", "scheduled: 0",
          "retrying: 2 (the next try due now)", "in flight: 0", inDoubtLine,
          "last hour: 0 sent, 0 failed, 0 expired", "last day: 0 sent, 0 failed, 0 expired"}},
        {"expired rows are counted apart from the failed",
         {},
         {{finishedRow, finishedValues(1, "失败", 60, "expired")},
          {finishedRow, finishedValues(2, "失败", 7200, "expired")},
          {finishedRow, finishedValues(3, "失败", 90000, "expired")},
          {finishedRow, finishedValues(4, "失败", 30, "+CMS ERROR: 21 short message transfer rejected")},
          {finishedRow, finishedValues(5, "失败", 40)},
          {finishedRow, finishedValues(6, "已发", 10)}},
         {"queue OK", "waiting: 0", "oldest waiting: none", "scheduled: 0", "retrying: 0", "in flight: 0",
          inDoubtLine, "last hour: 1 sent, 2 failed, 1 expired", "last day: 1 sent, 2 failed, 2 expired"}},
        {"a table from before these columns is told as before",
         beforeTheseColumns,
         {{"ID, Mbno, Msg, QueueTime", "1, '1', 'w', " + ago(100)},
          {"ID, Mbno, Msg, V1, V2, SendTime", "2, '1', 'f', '失败', '发送中', " + ago(60)},
          {"ID, Mbno, Msg, V1, V2, SendTime", "3, '1', 's', '已发', '发送中', " + ago(30)}},
         {"queue OK", "waiting: 1", "oldest waiting: 100 s (ID 1)", "in flight: 0", inDoubtLine,
          "last hour: 1 sent, 1 failed", "last day: 1 sent, 1 failed"}},
    };
    // The program's clock runs on: seconds are compared as "# s".
    const QRegularExpression seconds(QStringLiteral("\\b[0-9]+ s\\b"));
    auto withoutSeconds = [&](QString text) { return text.replace(seconds, QStringLiteral("# s")); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t = std::make_unique<TestDb>(GetParam());
        cfg.clear();
        for (const QString& change : c.change)
            t->admin(change);
        for (const auto& [columns, values] : c.rows)
            insert(columns, values);
        const QueueStatus s = read();
        EXPECT_TRUE(s.notes.isEmpty()) << s.notes.join(' ').toStdString();
        const QString expected = c.report.join(u'\n') + u'\n';
        EXPECT_EQ(formatQueueStatus(s, queueProblems(s, 600)), expected);
        const ToolRun r = check();
        EXPECT_EQ(r.code, c.report[0] == "queue OK" ? 0 : 1) << r.err.toStdString();
        EXPECT_EQ(r.err, QString());
        EXPECT_EQ(withoutSeconds(r.out), withoutSeconds(expected));
    }
}

// SQLite keeps ClaimTime as text: a claim whose ClaimTime an outside writer
// made unreadable has no age, and the check says so instead of "queue OK".
TEST_P(Status, AClaimWhoseClaimTimeIsNotATimeFailsTheCheck) {
    if (GetParam() != Engine::Sqlite)
        GTEST_SKIP() << "only SQLite stores a ClaimTime that is not a time";
    insert("Mbno, Msg, V2, ClaimTime", "'1', 'f', '发送中', " + ago(5));
    EXPECT_EQ(check().code, 0);
    insert("Mbno, Msg, V2, ClaimTime", "'2', 'f', '发送中', 'yesterday'");
    const ToolRun r = check();
    EXPECT_EQ(r.code, 1) << r.out.toStdString();
    EXPECT_TRUE(
        r.out.startsWith(QStringLiteral("queue PROBLEM: 1 claimed row has a ClaimTime that is not a time, "
                                        "so the next sweep marks it in doubt (first ID %1)")
                             .arg(idsWhere("Mbno = '2'")[0])))
        << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Send, Status, ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

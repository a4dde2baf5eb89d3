// The event outbox on every engine: each change the gateway stores writes
// its one event in the same transaction (an outcome, an expiry, a sweep, a
// final delivery report, a received message, a gateway going up or down),
// a change rolled back or one that changes nothing writes none, and a
// database without the tables (or with tables that refuse events) stores
// its changes as before with one warning. Then the delivering side: the
// deliveries made for the webhooks that want each type, claimed with a lease
// by several processes at once (each once; PostgreSQL skips a locked row),
// failed, dead, replayed, and the notification at commit.
#include "tests/support/Schema.h"
#include "tests/support/TestDb.h"

#include "core/EventSqlTexts.h"
#include "core/EventStore.h"
#include "core/GatewayStore.h"
#include "core/InBoxStore.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/ReportStore.h"
#include "core/SqlRows.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// One row of the Events table as read back: its type, its subject, and its Data text parsed as a
// JSON object.
struct Ev {
    QString type, subject;
    QJsonObject data;
};

// Runs each test once per engine, each time on a new TestDb with a MessageStore built on it;
// engines that are not available are skipped with the reason unavailable() gives.
class Events : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // The database must exist before the store, since the store is constructed on t->db().
        t = std::make_unique<TestDb>(GetParam());
        store = std::make_unique<MessageStore>(t->db());
    }
    void TearDown() override {
        // The store goes first, ahead of the database it was built on.
        store.reset();
        t.reset();
    }
    bool pg() const { return GetParam() == Engine::Postgres; }
    // A statement with ";" inside (a trigger's body), which admin() would split.
    void execWhole(const QString& sql) {
        // Runs the text through the raw handle in one exec, so a trigger body with ";" reaches the
        // driver whole; a failure ends the test with the driver's own error text.
        QSqlQuery q(t->db().handle());
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    }

    qint64 insert(const QString& columns, const QString& values) {
        t->admin(QStringLiteral("insert into OutBox (%1) values (%2)").arg(columns, values));
        // Takes the newest ID as the inserted row's, which holds only while no other connection is
        // inserting into OutBox at the same time.
        QSqlQuery q = t->db().run(QStringLiteral("select max(ID) from OutBox"));
        EXPECT_TRUE(q.next());
        return q.value(0).toLongLong();
    }
    // A waiting row, claimed by gateway gw-1.
    OutBoxRow claimed(const QString& number) {
        // Each row is inserted for user 'crm' and then claimed by gw-1 under run-1, so its events
        // carry that gateway and an attempt count of one.
        insert(QStringLiteral("Mbno, Msg, username"),
               QStringLiteral("'%1', 'text of %1', 'crm'").arg(number));
        std::optional<OutBoxRow> row = store->claimNext(QStringLiteral("gw-1"), QStringLiteral("run-1"));
        EXPECT_TRUE(row);
        // With no row claimed, a default OutBoxRow is returned so the test fails on its later
        // checks instead of crashing.
        return row ? *row : OutBoxRow{};
    }
    // An SQL time `seconds` from now (local time, the columns' form).
    QString ago(int seconds) const {
        // A negative count gives a time ahead of now, as the "in time" row of the expiry test
        // uses.
        return pg() ? QStringLiteral("localtimestamp(0) - interval '%1 seconds'").arg(seconds)
                    : QStringLiteral("datetime('now', 'localtime', '-%1 seconds')").arg(seconds);
    }
    std::vector<Ev> events(Database* db = nullptr) {
        // Reads from the given connection or, when none is given, from the test's own; rows come
        // in ID order, which is the order they were written.
        QSqlQuery q =
            (db ? *db : t->db()).run(QStringLiteral("select Type, Subject, Data from Events order by ID"));
        std::vector<Ev> out;
        // Data that is not a JSON object parses to an empty object, so a malformed payload fails
        // the equality checks rather than the read.
        while (q.next())
            out.push_back({q.value(0).toString(), q.value(1).toString(),
                           QJsonDocument::fromJson(q.value(2).toString().toUtf8()).object()});
        return out;
    }
    // The events written since `from` of them were there.
    std::vector<Ev> since(size_t from) {
        std::vector<Ev> all = events();
        // The start is clamped to the count, so asking from 5 when only 3 events exist returns an
        // empty list rather than running past the end.
        return std::vector<Ev>(all.begin() + std::min(from, all.size()), all.end());
    }
    int count(const QString& sql) {
        QSqlQuery q = t->db().run(sql);
        // Gives -1 when the query returns no row, so a failed count cannot pass for zero.
        return q.next() ? q.value(0).toInt() : -1;
    }
    // The row as stored, as its event must tell it.
    QJsonObject expectedData(qint64 id, std::optional<int> report = std::nullopt) {
        // Builds the expected payload from the row as it is stored after the change, through
        // messageData, so an event must match what the database holds and not what the test asked
        // for.
        QSqlQuery q = t->db().run(
            QStringLiteral(
                "select Mbno, username, Reason, InDoubt, Attempts, SendTime, ClaimedBy, V1 from OutBox "
                "where ID = ?"),
            {id});
        EXPECT_TRUE(q.next());
        MessageEvent m;
        m.id = id;
        m.to = q.value(0).toString();
        m.user = q.value(1).toString();
        m.reason = q.value(2).toString();
        // Any non-null InDoubt value counts as in doubt; a null Attempts leaves attempts unset
        // rather than zero.
        m.inDoubt = !q.value(3).isNull();
        if (!q.value(4).isNull())
            m.attempts = q.value(4).toInt();
        m.sentAt = localTime(q.value(5));
        m.gateway = q.value(6).toString();
        m.word = q.value(7).toString();
        m.report = report;
        return messageData(m);
    }

    std::unique_ptr<TestDb> t;
    std::unique_ptr<MessageStore> store;
};

// Waits up to `ms` for `done`, handling the connections' notifications meanwhile.
bool waitFor(const std::function<bool()>& done, int ms) {
    // Polls `done`; between checks it pumps Qt's event loop so that driver notification signals
    // reach their slots, then sleeps 20 ms, and gives up with false once the deadline has passed.
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

std::string show(const std::vector<Ev>& evs) {
    // One line per event (type, subject, compact JSON), appended to failure messages so a wrong
    // event list can be read at once.
    std::string s;
    for (const Ev& e : evs)
        s += e.type.toStdString() + " " + e.subject.toStdString() + " " +
             QJsonDocument(e.data).toJson(QJsonDocument::Compact).toStdString() + "\n";
    return s;
}

TEST_P(Events, EachOutcomeWritesOneEventWithTheRowAsStored) {
    struct Case {
        const char* name;
        Outcome outcome;
        QString reason;
        QString type;  // empty: no event
        QString state;
    };
    // Retry and NotSent carry an empty type: finishing with them must write no event at all.
    const Case cases[] = {
        {"sent", Outcome::Sent, {}, kEventSent, "sent"},
        {"refused", Outcome::Failed, "+CMS ERROR: 21 short message transfer rejected", kEventFailed,
         "failed"},
        {"unconfirmed", Outcome::InDoubt, "no answer from the modem", kEventFailed, "in_doubt"},
        {"retried later", Outcome::Retry, "+CMS ERROR: 42 congestion", {}, {}},
        {"never reached the modem", Outcome::NotSent, {}, {}, {}},
    };
    // Each case gets its own number, 101 to 105, so every case claims a fresh row.
    int number = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OutBoxRow row = claimed(QString::number(++number));
        // Counted after the claim, so only what finish writes is compared.
        const size_t before = events().size();
        FinishNote note;
        note.reason = c.reason;
        // The same retry time is set for every case; only the outcome and reason differ.
        note.notBefore = QDateTime::currentDateTime().addSecs(600);
        store->finish(row, c.outcome, note);
        std::vector<Ev> got = since(before);
        if (c.type.isEmpty()) {
            EXPECT_TRUE(got.empty()) << show(got);
            continue;
        }
        // An assertion here ends the whole test, not just this case.
        ASSERT_EQ(got.size(), 1u) << show(got);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_EQ(got[0].subject, QString::number(row.id));
        EXPECT_EQ(got[0].data, expectedData(row.id)) << show(got);
        EXPECT_EQ(got[0].data.value("state").toString(), c.state);
        EXPECT_EQ(got[0].data.value("gateway").toString(), "gw-1");
        // One claim was made, so the stored attempt count is 1.
        EXPECT_EQ(got[0].data.value("attempts").toInt(), 1);
        EXPECT_FALSE(got[0].data.contains("text"));  // the text is read through the API

        // Stored again (an answer lost after the commit): nothing changes, no event.
        store->finish(row, c.outcome, note);
        // The second finish on the same row must leave the event count at before + 1, whatever the
        // outcome.
        EXPECT_EQ(events().size(), before + 1);
    }
}

TEST_P(Events, ExpiryAndSweepTellEachRowTheyFinishAndTheModemsLateAnswerToo) {
    // Row a expired a minute ago and row b five seconds ago; the third row expires an hour from
    // now and must be left alone.
    const qint64 a = insert("Mbno, Msg, Expires", QStringLiteral("'201', 'late a', %1").arg(ago(60)));
    const qint64 b = insert("Mbno, Msg, Expires", QStringLiteral("'202', 'late b', %1").arg(ago(5)));
    insert("Mbno, Msg, Expires", QStringLiteral("'203', 'in time', %1").arg(ago(-3600)));
    store->expireDue();
    // The unexpired row is removed so that the claim below can only take row 204.
    t->admin(QStringLiteral("delete from OutBox where Mbno = '203'"));
    std::vector<Ev> got = events();
    // Exactly two events, in the order a then b, each matching its own row.
    ASSERT_EQ(got.size(), 2u) << show(got);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].type, kEventFailed);
        EXPECT_EQ(got[i].data.value("state").toString(), "expired");
        EXPECT_EQ(got[i].data, expectedData(i == 0 ? a : b));
    }

    // A claim whose gateway is gone is swept in doubt; when the modem's
    // answer comes after all, the row is sent, and that is told as well.
    const OutBoxRow row = claimed("204");
    // The claim was made under run-1 and the sweep is made under run-2 for the same gateway, and
    // it must return that one claim.
    const auto swept =
        store->sweepAbandonedClaims(QStringLiteral("gw-1"), std::chrono::hours(1), QStringLiteral("run-2"));
    ASSERT_EQ(swept.size(), 1u);
    // The two expiry events come first, so only what the sweep writes is read from index 2.
    got = since(2);
    ASSERT_EQ(got.size(), 1u) << show(got);
    for (const Ev& e : got) {
        EXPECT_EQ(e.type, kEventFailed);
        EXPECT_EQ(e.data.value("state").toString(), "in_doubt");
        EXPECT_TRUE(e.data.value("inDoubt").toBool());
    }
    bool overSweep = false;
    // overSweep is reported true because this outcome lands on a row the sweep had already
    // finished.
    store->finish(row, Outcome::Sent, {}, &overSweep);
    EXPECT_TRUE(overSweep);
    got = since(3);
    ASSERT_EQ(got.size(), 1u) << show(got);
    EXPECT_EQ(got[0].type, kEventSent);
    EXPECT_EQ(got[0].data, expectedData(row.id));
}

TEST_P(Events, AReportThatMakesTheRowsReportFinalIsTold) {
    ReportStore reports(t->db());
    // Row "two" lists references 17 and 18 and row "one" lists reference 40; both are claimed by
    // gw-1, so reports from gw-1 for those references apply to them.
    const qint64 two =
        insert("Mbno, Msg, V1, V2, SendTime, ClaimedBy, Refs",
               QStringLiteral("'13800000001', 'x', '已发', '发送中', %1, 'gw-1', '17 18'").arg(ago(60)));
    const qint64 one =
        insert("Mbno, Msg, V1, V2, SendTime, ClaimedBy, Refs",
               QStringLiteral("'13800000002', 'y', '已发', '发送中', %1, 'gw-1', '40'").arg(ago(30)));
    struct Step {
        int reference, status;
        qint64 row;
        QString type;  // empty: none
        std::optional<int> report;
    };
    const Step steps[] = {
        {17, 0x00, two, {}, {}},                   // the second part has no report yet
        {18, 0x21, two, {}, {}},                   // still trying: no final word
        {18, 0x00, two, kEventDelivered, 0},       // both parts delivered
        {18, 0x00, two, {}, {}},                   // the same again changes nothing
        {40, 0x41, one, kEventUndelivered, 0x41},  // failed for good
        {40, 0x00, one, {}, {}},                   // a final report is never replaced
    };
    for (const Step& s : steps) {
        // The trace joins reference and status into one number: reference 18 with status 0x21
        // shows as 18033.
        SCOPED_TRACE(s.reference * 1000 + s.status);
        const size_t before = events().size();
        reports.apply(QStringLiteral("gw-1"), s.reference, s.status, {});
        const std::vector<Ev> got = since(before);
        if (s.type.isEmpty()) {
            EXPECT_TRUE(got.empty()) << show(got);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, s.type);
        // The expected report is the status the step expects to be stored: 0 for the delivered
        // row, 0x41 for the undelivered one.
        EXPECT_EQ(got[0].data, expectedData(s.row, s.report)) << show(got);
    }
}

TEST_P(Events, AReceivedMessageIsToldWithItsRowAndARolledBackStoreTellsNothing) {
    InBoxStore inbox(t->db());
    const QDateTime when = QDateTime::currentDateTime().addSecs(-5);
    std::vector<InBoxMessage> messages(2);
    messages[0] = {QStringLiteral("+8613911112222"),
                   QStringLiteral("你好"),
                   QStringLiteral("26/12/18,01:02:03+32"),
                   1,
                   true,
                   1,
                   QStringLiteral("gw-1")};
    messages[1] = {QStringLiteral("10086"), QStringLiteral("part of it"), {}, 2, false, 1,
                   QStringLiteral("gw-1")};
    // Both messages are stored in one call, and the IDs come back in input order.
    const std::vector<qint64> ids = inbox.store(messages, when);
    std::vector<Ev> got = events();
    ASSERT_EQ(got.size(), 2u);
    // Milliseconds are dropped, since the stored time is compared in whole seconds: 12:00:00.750
    // is expected as 12:00:00.
    const QDateTime whole = when.addMSecs(-when.time().msec());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].type, kEventReceived);
        // On ODBC the subject is not compared with the returned IDs; only the payload is checked
        // there.
        if (GetParam() != Engine::Odbc)
            EXPECT_EQ(got[i].subject, QString::number(ids[i]));
        EXPECT_EQ(got[i].data, receivedData(ids[i], messages[i].sender, messages[i].msg, whole,
                                            messages[i].parts, messages[i].complete, messages[i].gateway));
    }

    // The second row is refused: the first one's row and event go with it.
    if (pg()) {
        t->admin(QStringLiteral("alter table InBox add constraint no_refusals check (Msg <> 'refuse me')"));
    } else {
        execWhole(
            QStringLiteral("create trigger no_refusals before insert on InBox when new.Msg = 'refuse me' "
                           "begin select raise(abort, 'refused'); end"));
    }
    messages[1].msg = QStringLiteral("refuse me");
    // The second message is refused, so the store throws DbError, and the counts below must still
    // show only the first batch's two rows and two events.
    EXPECT_THROW(inbox.store(messages), DbError);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(count(QStringLiteral("select count(*) from InBox")), 2);

    // Nor does any transaction that is not committed.
    {
        // The transaction goes out of scope uncommitted, so its event is rolled back with it.
        Transaction tx(t->db());
        recordEvent(t->db(), kEventReceived, receivedData(99, "1", "never", when, 1, true, {}));
    }
    EXPECT_EQ(events().size(), 2u);
    // recordEvent throws DbError when no transaction is open on the connection.
    EXPECT_THROW(recordEvent(t->db(), kEventReceived, {}), DbError);  // outside a transaction
}

TEST_P(Events, AGatewayIsToldUpAndDownAsItsRowGoesToAndFromConnected) {
    GatewayStore gateways(t->db());
    struct Write {
        const char* state;
        const char* run;
        QString type;  // empty: none
        const char* reason;
    };
    const Write writes[] = {
        {"disconnected", "run-1", {}, nullptr},                // never told up: nothing to take back
        {"connected", "run-1", kEventGatewayUp, nullptr},      //
        {"connected", "run-1", {}, nullptr},                   // a heartbeat
        {"paused", "run-1", kEventGatewayDown, "no network"},  //
        {"paused", "run-1", {}, nullptr},                      //
        {"connected", "run-1", kEventGatewayUp, nullptr},      //
        {"connected", "run-2", kEventGatewayUp, nullptr},      // started again after a kill
        {"reconnecting", "run-2", kEventGatewayDown, "modem gone"},
        {"stopped", "run-2", {}, nullptr},  // told down already
    };
    // One row is written again and again; each write changes only its state, run and the two
    // reason columns.
    GatewayRow row;
    row.name = QStringLiteral("gw-1");
    row.port = 3;
    row.lastSeen = QDateTime::currentDateTime();
    for (const Write& w : writes) {
        SCOPED_TRACE(std::string(w.state) + " " + w.run);
        row.state = w.state;
        row.run = w.run;
        // The pause reason is set only in the paused state and the last failure only while
        // reconnecting; the expected reason in the table mirrors these two.
        row.paused = row.state == kGatewayPaused ? QStringLiteral("no network") : QString();
        row.lastFailure = row.state == kGatewayReconnecting ? QStringLiteral("modem gone") : QString();
        const size_t before = events().size();
        gateways.write(row);
        const std::vector<Ev> got = since(before);
        if (w.type.isEmpty()) {
            EXPECT_TRUE(got.empty()) << show(got);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, w.type);
        EXPECT_EQ(got[0].subject, "gw-1");
        // The expected payload names the gateway, its run, the new state, the reason (empty for
        // up) and port 3.
        GatewayEvent g{row.name, row.run, row.state, w.reason ? QString(w.reason) : QString(), 3};
        EXPECT_EQ(got[0].data, gatewayData(g)) << show(got);
    }
    ASSERT_EQ(gateways.all().size(), 1u);  // the row is written as before
}

TEST_P(Events, ASilentGatewayIsToldDownOnceEvenBySeveralProcessesAndUpWhenItWritesAgain) {
    GatewayStore gateways(t->db());
    const QDateTime now = QDateTime::currentDateTime();
    // The heartbeat is 30 s, so a gateway last seen 91 s ago is more than three heartbeats (90 s)
    // behind while one seen 89 s ago is not.
    auto write = [&](const QString& name, const QString& state, int secondsAgo) {
        GatewayRow r;
        r.name = name;
        r.run = name + QStringLiteral("-run");
        r.state = state;
        r.port = 1;
        r.heartbeatS = 30;
        r.lastSeen = now.addSecs(-secondsAgo);
        gateways.write(r);
    };
    write(QStringLiteral("silent"), kGatewayConnected, 91);  // more than three heartbeats
    write(QStringLiteral("alive"), kGatewayConnected, 89);
    write(QStringLiteral("away"), kGatewayDisconnected, 3600);  // never told up
    // Only the two connected writes tell an up; the disconnected gateway was never told up and
    // tells nothing.
    ASSERT_EQ(events().size(), 2u);

    // Four processes at once, each on its own connection.
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            Database db(QStringLiteral("api-%1").arg(i));
            db.setConnectionString(t->connectionString());
            int written = 0;
            for (int round = 0; round < 3; ++round)
                written += noteSilentGateways(db, now);
            return written;
        }));
    int written = 0;
    for (auto& r : runs)
        written += r.get();
    EXPECT_EQ(written, 1);
    std::vector<Ev> got = since(2);
    ASSERT_EQ(got.size(), 1u) << show(got);
    EXPECT_EQ(got[0].type, kEventGatewayDown);
    EXPECT_EQ(got[0].subject, "silent");
    // The down event reports the state "silent" together with the stored run and port.
    EXPECT_EQ(got[0].data.value("state").toString(), "silent");
    EXPECT_EQ(got[0].data.value("run").toString(), "silent-run");
    EXPECT_EQ(got[0].data.value("port").toInt(), 1);

    // Written again as connected with a fresh lastSeen, the gateway is told up, and a new check at
    // the same `now` finds nothing to report.
    write(QStringLiteral("silent"), kGatewayConnected, 0);  // it was only slow
    got = since(3);
    ASSERT_EQ(got.size(), 1u) << show(got);
    EXPECT_EQ(got[0].type, kEventGatewayUp);
    EXPECT_EQ(noteSilentGateways(t->db(), now), 0);
}

// A database without the tables, or with one missing, or with tables that
// refuse events: every change is stored as before, with one warning.
TEST_P(Events, WithoutUsableTablesEveryChangeIsStoredAsBeforeWithOneWarning) {
    struct Variant {
        const char* name;
        QStringList drop;
        bool refuse;
    };
    // The first two variants drop tables; the third keeps every table but makes inserting an event
    // fail.
    const Variant variants[] = {
        {"no tables", {"WebhookDeliveries", "Webhooks", "Events"}, false},
        {"no WebhookDeliveries", {"WebhookDeliveries"}, false},
        {"Events refuses", {}, true},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // Calling TearDown and SetUp directly gives each variant a new database.
        TearDown();
        SetUp();
        for (const QString& table : v.drop)
            t->admin(QStringLiteral("drop table %1").arg(table));
        if (v.refuse) {
            if (pg())
                t->admin(QStringLiteral("alter table Events add constraint no_events check (Type = 'none')"));
            else
                execWhole(
                    QStringLiteral("create trigger no_events before insert on Events begin select "
                                   "raise(abort, 'no events here'); end"));
        }
        EventStore events(t->db());
        // available() is false only when a table was dropped; tables that refuse events still
        // count as available.
        EXPECT_EQ(events.available(), v.drop.isEmpty());

        const OutBoxRow row = claimed("301");
        // On ODBC the first finish throws, and the second one below must then store the outcome.
        if (v.refuse && GetParam() == Engine::Odbc) {
            // ODBC loses the transaction with the refusal: the outcome is
            // kept and stored at the next try, without its event.
            EXPECT_THROW(store->finish(row, Outcome::Sent), DbError);
        }
        // Each kind of change is made in turn: an outcome, a received message, a gateway write and
        // a silent-gateway check, and each must succeed as it did before.
        EXPECT_EQ(store->finish(row, Outcome::Sent).v1.toString(), kSentWord);
        EXPECT_EQ(count(QStringLiteral("select count(*) from SendedOutBox")), 1);
        InBoxStore inbox(t->db());
        EXPECT_EQ(inbox.store({{QStringLiteral("10086"), QStringLiteral("hi"), {}, 1, true, 1, {}}}).size(),
                  1u);
        GatewayRow g;
        g.name = QStringLiteral("gw-1");
        g.state = kGatewayConnected;
        GatewayStore(t->db()).write(g);
        EXPECT_EQ(GatewayStore(t->db()).all().size(), 1u);
        EXPECT_EQ(noteSilentGateways(t->db(), QDateTime::currentDateTime()), 0);

        // Across all those changes only one warning may mention "event", and when tables were
        // dropped it names the first one in the list.
        const QStringList warnings = t->db().takeWarnings();
        const QString all = warnings.join(u'\n');
        EXPECT_EQ(warnings.filter(QStringLiteral("event")).size(), 1) << all.toStdString();
        if (!v.drop.isEmpty())
            EXPECT_TRUE(all.contains(v.drop.front())) << all.toStdString();
        if (v.refuse)
            EXPECT_EQ(count(QStringLiteral("select count(*) from Events")), 0);
    }
}

TEST_P(Events, AnEventGoesToTheWebhooksThatWantItsType) {
    EventStore es(t->db());
    ASSERT_TRUE(es.available());
    // An empty type list subscribes the hook to every type.
    const qint64 every = es.addWebhook(QStringLiteral("https://a.example/hook"), {}, QStringLiteral("s1"));
    const qint64 sent =
        es.addWebhook(QStringLiteral("https://b.example/hook"), {kEventSent}, QStringLiteral("s2"));
    const qint64 gateways = es.addWebhook(QStringLiteral("https://c.example/hook"),
                                          {kEventGatewayUp, kEventGatewayDown}, QStringLiteral("s3"));
    // An unknown type or an empty URL is refused with std::invalid_argument and adds no webhook.
    EXPECT_THROW(es.addWebhook(QStringLiteral("https://d.example"), {QStringLiteral("message.lost")}, "s"),
                 std::invalid_argument);
    EXPECT_THROW(es.addWebhook({}, {}, "s"), std::invalid_argument);
    const std::vector<Webhook> hooks = es.webhooks();
    ASSERT_EQ(hooks.size(), 3u);
    // Hooks are listed in creation order, so index 1 is the hook registered second.
    EXPECT_EQ(hooks[1].url, "https://b.example/hook");
    EXPECT_EQ(hooks[1].events, QStringList{kEventSent});
    EXPECT_EQ(hooks[1].secret, "s2");
    EXPECT_LE(std::abs(hooks[1].created.secsTo(QDateTime::currentDateTimeUtc())), 60);

    // One sent and one received event: the catch-all hook gets both, the sent-only hook one, and
    // the gateway hook none, which makes three pending deliveries.
    store->finish(claimed("401"), Outcome::Sent);
    InBoxStore(t->db()).store({{QStringLiteral("10086"), QStringLiteral("hi"), {}, 1, true, 1, {}}});
    auto deliveriesOf = [&](qint64 hook) {
        std::multiset<QString> types;
        for (const Delivery& d : es.recentDeliveries(hook, 10))
            types.insert(d.event.type);
        return types;
    };
    EXPECT_EQ(deliveriesOf(every), (std::multiset<QString>{kEventSent, kEventReceived}));
    EXPECT_EQ(deliveriesOf(sent), (std::multiset<QString>{kEventSent}));
    EXPECT_TRUE(deliveriesOf(gateways).empty());
    EXPECT_EQ(es.backlog().pending, 3);

    // Removing works once; the second call returns false, and the hook's two deliveries are
    // removed with it.
    EXPECT_TRUE(es.removeWebhook(every));
    EXPECT_FALSE(es.removeWebhook(every));
    EXPECT_EQ(es.backlog().pending, 1);  // its deliveries went with it
    EXPECT_EQ(es.webhooks().size(), 2u);
}

TEST_P(Events, ADeliveryIsLeasedFailedDeadReplayedAndDone) {
    EventStore es(t->db());
    const qint64 hook = es.addWebhook(QStringLiteral("https://a.example/hook"), {}, QStringLiteral("key"));
    const OutBoxRow row = claimed("501");
    store->finish(row, Outcome::Sent);
    // The new delivery is due at once: nextDue is either absent or not later than now.
    EXPECT_FALSE(es.nextDue() && *es.nextDue() > QDateTime::currentDateTimeUtc());

    // A lease of 1 second here, so that the test can watch it run out.
    std::vector<Delivery> got = es.claimDue(QStringLiteral("api-1"), 10, 1);
    ASSERT_EQ(got.size(), 1u);
    const Delivery d = got[0];
    EXPECT_EQ(d.webhookId, hook);
    EXPECT_EQ(d.url, "https://a.example/hook");
    EXPECT_EQ(d.secret, "key");
    EXPECT_EQ(d.attempts, 1);
    EXPECT_EQ(d.event.type, kEventSent);
    EXPECT_EQ(d.event.data, expectedData(row.id));
    EXPECT_LE(std::abs(d.event.createdAt.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_EQ(d.event.createdAt.timeSpec(), Qt::UTC);
    EXPECT_TRUE(d.firstAttempt.isValid());

    // Leased: no one else takes it, until the lease runs out (its process died).
    EXPECT_TRUE(es.claimDue(QStringLiteral("api-2"), 10, 60).empty());
    std::vector<Delivery> again;
    // api-2 polls until the lease of the first claim has run out, then takes the same delivery.
    ASSERT_TRUE(
        waitFor([&] { return !(again = es.claimDue(QStringLiteral("api-2"), 10, 60)).empty(); }, 10000));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].event.id, d.event.id);  // the same event, redelivered
    // The attempt count goes up with each claim, while the time of the first attempt is kept.
    EXPECT_EQ(again[0].attempts, 2);
    EXPECT_EQ(again[0].firstAttempt, d.firstAttempt);

    // Failed: pending again at its time, not before.
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    // Not given up: the delivery is pending again, with status and error recorded, and due only at
    // `later`.
    es.markFailed(d.id, QStringLiteral("HTTP 503"), 503, later, false);
    EXPECT_TRUE(es.claimDue(QStringLiteral("api-1"), 10, 60).empty());
    ASSERT_TRUE(es.nextDue());
    // nextDue is compared with `later` to within one millisecond.
    EXPECT_LE(std::abs(es.nextDue()->msecsTo(later)), 1);
    std::vector<Delivery> listed = es.recentDeliveries(hook, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, "pending");
    EXPECT_EQ(listed[0].lastStatus, 503);
    EXPECT_EQ(listed[0].lastError, "HTTP 503");

    // Given up: dead, counted, replayable once.
    es.markFailed(d.id, QStringLiteral("connection refused"), std::nullopt, later, true);
    EXPECT_EQ(es.backlog().dead, 1);
    EXPECT_EQ(es.backlog().pending, 0);
    EXPECT_FALSE(es.nextDue());
    EXPECT_FALSE(es.recentDeliveries(hook, 10)[0].lastStatus);
    // The status check counts it, in words and in its JSON.
    const QDateTime now = QDateTime::currentDateTime();
    // The queue status reads the same counts as backlog(), and shows them both in its text form
    // and under webhookDeliveries in its JSON.
    const QueueStatus q = readQueueStatus(t->db(), now);
    EXPECT_EQ(q.webhooksDead, 1);
    EXPECT_EQ(q.webhooksPending, 0);
    EXPECT_TRUE(formatQueueStatus(q, {}).contains(QStringLiteral("webhook deliveries: 0 pending, 1 dead")));
    const QJsonObject status = statusJsonObject(q, {}, {}, {}, now, JsonTimes::Local);
    EXPECT_EQ(status[QStringLiteral("webhookDeliveries")].toObject()[QStringLiteral("dead")].toInt(), 1);
    // Replay puts a dead delivery back to pending; a delivery that is already pending cannot be
    // replayed again.
    EXPECT_TRUE(es.replay(d.id));
    EXPECT_FALSE(es.replay(d.id));  // pending already
    got = es.claimDue(QStringLiteral("api-1"), 10, 60);
    ASSERT_EQ(got.size(), 1u);
    // A replayed delivery starts again at attempt 1.
    EXPECT_EQ(got[0].attempts, 1);  // counted afresh

    es.markDone(d.id, 204);
    // A failure reported after markDone does not move the delivery out of done or replace its 204.
    es.markFailed(d.id, QStringLiteral("a late failure of an earlier try"), 500, later, false);  // stays done
    listed = es.recentDeliveries(hook, 10);
    EXPECT_EQ(listed[0].state, "done");
    EXPECT_EQ(listed[0].lastStatus, 204);
    EXPECT_TRUE(listed[0].doneAt.isValid());
    const EventStore::Backlog b = es.backlog();
    EXPECT_EQ(b.done, 1);
    EXPECT_EQ(b.pending + b.dead, 0);
    EXPECT_TRUE(es.replay(d.id));  // a done one may be sent again on request

    // A delivery whose webhook is gone comes with no URL, to be marked dead.
    t->admin(QStringLiteral("delete from Webhooks"));
    got = es.claimDue(QStringLiteral("api-1"), 10, 60);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].url.isEmpty());
}

TEST_P(Events, SeveralProcessesClaimingAtOnceTakeEachDeliveryOnce) {
    EventStore es(t->db());
    es.addWebhook(QStringLiteral("https://a.example/hook"), {}, QStringLiteral("k1"));
    es.addWebhook(QStringLiteral("https://b.example/hook"), {}, QStringLiteral("k2"));
    constexpr int kEvents = 60;
    {
        // Sixty events in one committed transaction; with two catch-all hooks that makes 120
        // pending deliveries.
        Transaction tx(t->db());
        for (int i = 0; i < kEvents; ++i)
            recordEvent(t->db(), kEventReceived,
                        receivedData(i, "1", "t", QDateTime::currentDateTime(), 1, true, {}));
        tx.commit();
    }
    ASSERT_EQ(es.backlog().pending, 2 * kEvents);
    std::vector<std::future<std::vector<qint64>>> workers;
    for (int w = 0; w < 4; ++w)
        workers.push_back(std::async(std::launch::async, [&, w] {
            Database db(QStringLiteral("deliverer-%1").arg(w));
            db.setConnectionString(t->connectionString());
            EventStore mine(db);
            std::vector<qint64> taken;
            for (;;) {
                const std::vector<Delivery> batch = mine.claimDue(QStringLiteral("api-%1").arg(w), 7, 600);
                if (batch.empty())
                    return taken;
                for (const Delivery& d : batch) {
                    taken.push_back(d.id);
                    mine.markDone(d.id, 200);
                }
            }
        }));
    std::multiset<qint64> all;
    for (auto& w : workers)
        for (qint64 id : w.get())
            all.insert(id);
    EXPECT_EQ(all.size(), size_t(2 * kEvents));
    // Any delivery taken by two workers would appear twice in the multiset and make it larger than
    // its set.
    EXPECT_EQ(std::set<qint64>(all.begin(), all.end()).size(), all.size()) << "a delivery was taken twice";
    EXPECT_EQ(es.backlog().done, 2 * kEvents);
}

INSTANTIATE_TEST_SUITE_P(Core, Events, ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

// Tests that run only on PostgreSQL: they need row locks and LISTEN/NOTIFY.
class PgEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(Engine::Postgres);
    }
    std::unique_ptr<TestDb> t;
};

TEST_F(PgEvents, AClaimSkipsADeliveryAnotherProcessHoldsInsteadOfWaiting) {
    EventStore es(t->db());
    es.addWebhook(QStringLiteral("https://a.example/hook"), {}, QStringLiteral("k"));
    {
        Transaction tx(t->db());
        for (int i = 0; i < 3; ++i)
            recordEvent(t->db(), kEventReceived,
                        receivedData(i, "1", "t", QDateTime::currentDateTime(), 1, true, {}));
        tx.commit();
    }
    Database other(QStringLiteral("holder"));
    other.setConnectionString(t->connectionString());
    // The other connection keeps its transaction open until the end of the test, so the row lock
    // it takes holds during the claim.
    Transaction held(other);
    QSqlQuery lock =
        other.run(QStringLiteral("select ID from WebhookDeliveries order by ID limit 1 for update"));
    ASSERT_TRUE(lock.next());
    const qint64 locked = lock.value(0).toLongLong();
    // finish() releases only the result; the lock stays until `held` ends.
    lock.finish();

    // Waiting for the lock would end in the lock timeout's error.
    const std::vector<Delivery> got = es.claimDue(QStringLiteral("api-1"), 10, 60);
    // Of the three deliveries, the claim returns the two that are not locked and never the locked
    // one.
    ASSERT_EQ(got.size(), 2u);
    for (const Delivery& d : got)
        EXPECT_NE(d.id, locked);
}

TEST_F(PgEvents, TheCommitNotifiesListenersAndARollbackDoesNot) {
    // A database of its own: a notification goes to every listener of the
    // database, and other tests' schemas share the test server's.
    test::PgDatabase pg(qEnvironmentVariable("SMSDP_TEST_PG"), QStringLiteral("event_notify"));
    Database db(QStringLiteral("writer"));
    db.setConnectionString(pg.connectionString());
    db.open();
    Database listener(QStringLiteral("listener"));
    listener.setConnectionString(pg.connectionString());
    listener.open();
    int heard = 0;
    // Counts only notifications on the events channel; those on other channels are ignored.
    QObject::connect(listener.handle().driver(), &QSqlDriver::notification,
                     [&](const QString& name, QSqlDriver::NotificationSource, const QVariant&) {
                         if (name == kEventChannel)
                             ++heard;
                     });
    ASSERT_TRUE(listener.handle().driver()->subscribeToNotification(kEventChannel));
    {
        // Rolled back: no notification may come of it.
        Transaction tx(db);
        recordEvent(db, kEventReceived,
                    receivedData(1, "1", "rolled back", QDateTime::currentDateTime(), 1, true, {}));
    }
    {
        // Two events in one committed transaction: one notification is expected.
        Transaction tx(db);
        recordEvent(db, kEventReceived,
                    receivedData(2, "1", "kept", QDateTime::currentDateTime(), 1, true, {}));
        recordEvent(db, kEventReceived,
                    receivedData(3, "1", "kept", QDateTime::currentDateTime(), 1, true, {}));
        tx.commit();
    }
    ASSERT_TRUE(waitFor([&] { return heard > 0; }, 10000));
    // One more committed transaction: its notice comes after any the rollback could have sent.
    {
        // A later commit whose notification comes after anything the rollback could have sent, so
        // waiting for it covers that case.
        Transaction tx(db);
        recordEvent(db, kEventReceived,
                    receivedData(4, "1", "kept", QDateTime::currentDateTime(), 1, true, {}));
        tx.commit();
    }
    ASSERT_TRUE(waitFor([&] { return heard >= 2; }, 10000));
    // One more pass of the event loop takes in any late notification before the count must be
    // exactly 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, 2);  // one per committed transaction
}

}  // namespace

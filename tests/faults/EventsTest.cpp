// The events the real gateway writes, checked against its rows: a run with
// every kind of outcome (sent, refused, expired), delivery reports and
// received messages; a gateway killed outright at random moments and while
// the modem holds its answer; a PostgreSQL server that dies under it while
// an outcome is due. Whatever happened, every finished row has exactly one
// event that tells its outcome as stored, a row not finished has none, a
// final report and an InBox row have one each, and nothing else is there:
// no event lost, none invented.
#include "tests/faults/Rig.h"

#include "core/EventStore.h"
#include "core/GatewayStore.h"
#include "core/MessageStore.h"
#include "core/SqlRows.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace smsdp::faults {
namespace {

// One row of the Events table as read back: its ID, its type, the subject (the OutBox or InBox ID
// it concerns) and its Data column parsed as a JSON object, which is empty when the text is not a
// JSON object.
struct Ev {
    qint64 id = 0;
    QString type, subject;
    QJsonObject data;
};

// Reads every event in ascending ID order, so checks that depend on order, such as the alternation
// of gateway events, see them in the order of their IDs.
std::vector<Ev> eventsOf(Database& db) {
    QSqlQuery q = db.run(QStringLiteral("select ID, Type, Subject, Data from Events order by ID"));
    std::vector<Ev> out;
    while (q.next())
        out.push_back({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                       QJsonDocument::fromJson(q.value(3).toString().toUtf8()).object()});
    return out;
}

// What checkEvents found: counts of the events it matched to a row, and one violation line per
// mismatch; ok() looks only at the violations, so the tests check the counts separately.
struct EventTally {
    int finished = 0, reported = 0, received = 0, gateway = 0;
    QStringList violations;
    bool ok() const { return violations.isEmpty(); }
    std::string text() const {
        return QStringLiteral("%1 finished, %2 reported, %3 received, %4 gateway events\n%5")
            .arg(finished)
            .arg(reported)
            .arg(received)
            .arg(gateway)
            .arg(violations.join(u'\n'))
            .toStdString();
    }
};

// The state an OutBox row is in, as its event must say it.
QString stateOfRow(const QVariant& v1, const QVariant& inDoubt, const QString& reason) {
    // The order of tests decides the state: a row with the sent word is "sent" even if InDoubt is
    // set, and a row in doubt is "in_doubt" whatever its reason says, so only a row with neither
    // can be "expired".
    if (v1.toString() == kSentWord)
        return QStringLiteral("sent");
    if (!inDoubt.isNull())
        return QStringLiteral("in_doubt");
    if (reason == kExpiredReason)
        return QStringLiteral("expired");
    return QStringLiteral("failed");
}

// Every event against the rows of OutBox and InBox (see the top).
EventTally checkEvents(Database& db) {
    EventTally t;
    // Events are grouped by subject; each row below takes its own group and erases it, so whatever
    // is left at the end belongs to no row.
    std::map<QString, std::vector<Ev>> finishedOf, reportOf, receivedOf;
    // Gateway up and down events are only counted here, because they concern no row; any other
    // type that is not listed is reported as a violation.
    for (Ev& e : eventsOf(db)) {
        if (e.type == kEventSent || e.type == kEventFailed)
            finishedOf[e.subject].push_back(e);
        else if (e.type == kEventDelivered || e.type == kEventUndelivered)
            reportOf[e.subject].push_back(e);
        else if (e.type == kEventReceived)
            receivedOf[e.subject].push_back(e);
        else if (e.type == kEventGatewayUp || e.type == kEventGatewayDown)
            ++t.gateway;
        else
            t.violations << QStringLiteral("event %1 of an unknown type %2").arg(e.id).arg(e.type);
    }
    QSqlQuery rows = db.run(QStringLiteral(
        "select ID, Mbno, V1, InDoubt, Reason, Attempts, SendTime, ClaimedBy, report from OutBox"));
    while (rows.next()) {
        const QString id = rows.value(0).toString();
        const QVariant v1 = rows.value(2), inDoubt = rows.value(3);
        const QString reason = rows.value(4).toString();
        // operator[] gives an empty list when the row has no event; the erase that follows also
        // removes that empty entry again.
        const std::vector<Ev> finished = finishedOf[id];
        finishedOf.erase(id);
        // A NULL V1 means the row is not finished, so it may have no outcome event at all; a
        // finished row must have exactly one.
        if (v1.isNull()) {
            if (!finished.empty())
                t.violations << QStringLiteral("row %1 is not finished, yet has an event").arg(id);
        } else if (finished.size() != 1) {
            t.violations << QStringLiteral("row %1 (%2) has %3 outcome events")
                                .arg(id, v1.toString())
                                .arg(finished.size());
        } else {
            ++t.finished;
            const Ev& e = finished.front();
            const QString want = stateOfRow(v1, inDoubt, reason);
            const QJsonObject& d = e.data;
            // The single event must match the row in every field; attempts are compared both by
            // nullness and by value, since a NULL column and a missing JSON field both read as 0,
            // and sentAt is compared as a parsed ISO time against SendTime in local time.
            if (e.type != (v1.toString() == kSentWord ? kEventSent : kEventFailed) ||
                d.value("state").toString() != want || d.value("inDoubt").toBool() != !inDoubt.isNull() ||
                d.value("to").toString() != rows.value(1).toString() ||
                d.value("reason").toString() != reason ||
                d.value("attempts").isNull() != rows.value(5).isNull() ||
                d.value("attempts").toInt() != rows.value(5).toInt() ||
                d.value("gateway").toString() != rows.value(7).toString() ||
                QDateTime::fromString(d.value("sentAt").toString(), Qt::ISODate) != localTime(rows.value(6)))
                t.violations << QStringLiteral("row %1 is %2 (%3, %4), its event says %5 %6")
                                    .arg(id, want, reason, rows.value(6).toString(), e.type,
                                         QString::fromUtf8(QJsonDocument(d).toJson(QJsonDocument::Compact)));
        }
        const QVariant report = rows.value(8);
        // A report counts as final below 32 or from 64 upward; for example 0 must have one
        // delivered event, 70 one undelivered event, while 48 or NULL must have none.
        const bool final = !report.isNull() && (report.toInt() < 32 || report.toInt() >= 64);
        const std::vector<Ev> reported = reportOf[id];
        reportOf.erase(id);
        if (reported.size() != (final ? 1u : 0u)) {
            t.violations << QStringLiteral("row %1 (report %2) has %3 report events")
                                .arg(id, report.isNull() ? QStringLiteral("NULL") : report.toString())
                                .arg(reported.size());
        } else if (final) {
            ++t.reported;
            const Ev& e = reported.front();
            if (e.type != (report.toInt() < 32 ? kEventDelivered : kEventUndelivered) ||
                e.data.value("report").toInt(-1) != report.toInt())
                t.violations
                    << QStringLiteral("row %1's report %2 is told as %3").arg(id, report.toString(), e.type);
        }
    }
    // Each InBox row needs exactly one received event whose sender, text, parts and completeness
    // equal the row's; Complete is compared as nonzero.
    QSqlQuery inbox = db.run(QStringLiteral("select ID, Sender, Msg, Parts, Complete from InBox"));
    while (inbox.next()) {
        const QString id = inbox.value(0).toString();
        const std::vector<Ev> got = receivedOf[id];
        receivedOf.erase(id);
        if (got.size() != 1) {
            t.violations << QStringLiteral("InBox row %1 has %2 events").arg(id).arg(got.size());
            continue;
        }
        ++t.received;
        const QJsonObject& d = got.front().data;
        if (d.value("from").toString() != inbox.value(1).toString() ||
            d.value("text").toString() != inbox.value(2).toString() ||
            d.value("parts").toInt() != inbox.value(3).toInt() ||
            d.value("complete").toBool() != (inbox.value(4).toInt() != 0))
            t.violations << QStringLiteral("InBox row %1 is told otherwise: %2")
                                .arg(id, QString::fromUtf8(QJsonDocument(d).toJson(QJsonDocument::Compact)));
    }
    // Any group still holding events has a subject that matched no OutBox or InBox row: an
    // invented event.
    for (const auto* left : {&finishedOf, &reportOf, &receivedOf})
        for (const auto& [subject, evs] : *left)
            if (!evs.empty())
                t.violations << QStringLiteral("%1 %2 of no row").arg(evs.front().type, subject);
    return t;
}

// The gateway events in order: never told down twice in a row, never up
// twice for one run without a down between.
void expectGatewayEventsAlternate(Database& db) {
    // Both start empty, so the first gateway event passes either check; a later up is accepted
    // after an up only if its run value differs.
    QString last, lastRun;
    for (const Ev& e : eventsOf(db)) {
        if (e.type != kEventGatewayUp && e.type != kEventGatewayDown)
            continue;
        const QString run = e.data.value("run").toString();
        EXPECT_FALSE(e.type == kEventGatewayDown && last == kEventGatewayDown)
            << "down twice, event " << e.id;
        EXPECT_FALSE(e.type == kEventGatewayUp && last == kEventGatewayUp && run == lastRun)
            << "up twice for one run, event " << e.id;
        last = e.type;
        lastRun = run;
    }
}

// PostgreSQL rigs use the shared server URL; the fixture's SetUp has already skipped when that URL
// is empty.
std::unique_ptr<Rig> rigFor(test::Engine engine, const modemsim::Behaviour& b = {}) {
    return engine == test::Engine::Postgres ? std::make_unique<Rig>(b, sharedPgUrl())
                                            : std::make_unique<Rig>(b);
}

class GatewayEvents : public ::testing::TestWithParam<test::Engine> {
protected:
    void SetUp() override {
        if (GetParam() == test::Engine::Postgres && sharedPgUrl().isEmpty())
            GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    }
};

TEST_P(GatewayEvents, EveryOutcomeReportAndReceivedMessageOfARunHasItsOneEvent) {
    modemsim::Behaviour b;
    // Every delivery report carries status 0, which checkEvents takes as a final, delivered
    // report.
    b.reportStatuses = {0x00};
    std::unique_ptr<Rig> rig = rigFor(GetParam(), b);
    rig->fill(QStringLiteral("events"), 8);
    // The third message's number is refused every time, which gives the one refused row among the
    // nine finished.
    rig->sim->refuse(refusal(1, false, false, kEveryTime, rig->messages[2].number.toStdString()));
    // An expiry one minute in the past, written in each engine's SQL, so this extra row is expired
    // before the gateway can send it.
    const QString past = rig->queue->isPostgres()
                             ? QStringLiteral("localtimestamp(0) - interval '1 minute'")
                             : QStringLiteral("datetime('now', 'localtime', '-1 minute')");
    rig->queue->exec(QStringLiteral("insert into OutBox (Mbno, Msg, Expires) values ('+8613800009999', "
                                    "'too late', %1)")
                         .arg(past));
    ASSERT_EQ(rig->sim->deliver("+8613911112222", "a reply"), 1);
    ASSERT_EQ(rig->sim->deliver("+8613911113333", "\u4F60\u597D"), 1);
    rig->settings(100, "reports=1\nname=gw-events\n");

    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    // Adds unfinished OutBox rows, sent rows still waiting for their report, and the InBox rows
    // still missing out of 2; for example one sent row without report and one InBox row give 1 + 1
    // = 2, and only 0 means settled.
    auto settled = [&] {
        QSqlQuery q = rig->queue->db().run(QStringLiteral(
            "select (select count(*) from OutBox where V1 is null or (V1 = '已发' and report is null)) + "
            "(select 2 - count(*) from InBox)"));
        return q.next() && q.value(0).toInt() == 0;
    };
    ASSERT_TRUE(waitUntil(settled, 60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());

    const Verdict v = rig->verdict({.refusals = true});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    // Seven sent: the eight filled rows less the refused one; the expired row is the ninth
    // finished row.
    EXPECT_EQ(v.tally.sent, 7);
    const EventTally t = checkEvents(rig->queue->db());
    EXPECT_TRUE(t.ok()) << t.text();
    EXPECT_EQ(t.finished, 9);  // 7 sent, 1 refused, 1 expired
    // One final report event for each sent row, since every report is status 0.
    EXPECT_EQ(t.reported, 7);
    EXPECT_EQ(t.received, 2);
    // Up when the modem connected, down when the gateway stopped.
    std::vector<QString> told;
    // The gateway events are collected as type and state, in ID order, so the comparison also
    // checks that up comes before down.
    for (const Ev& e : eventsOf(rig->queue->db()))
        if (e.type.startsWith(QStringLiteral("gateway.")))
            told.push_back(e.type + u' ' + e.data.value("state").toString());
    EXPECT_EQ(told, (std::vector<QString>{kEventGatewayUp + QStringLiteral(" connected"),
                                          kEventGatewayDown + QStringLiteral(" stopped")}));
}

TEST_P(GatewayEvents, KillsAtRandomAndWhileTheModemAnswersLoseNoEventAndInventNone) {
    modemsim::Behaviour b;
    b.answerDelayMs = 120;  // a send takes a while, so kills land inside sends
    std::unique_ptr<Rig> rig = rigFor(GetParam(), b);
    rig->fill(QStringLiteral("killed"), 40);
    rig->settings(100, "name=gw-killed\n");
    const QByteArray given = qgetenv("SMSDP_FAULT_SEED");
    // A fixed default seed keeps runs repeatable; the printed line tells how to replay the same
    // kill moments.
    const unsigned seed = given.isEmpty() ? 20261218u : static_cast<unsigned>(given.toULong());
    std::printf("kill moments from seed %u (SMSDP_FAULT_SEED=%u to repeat)\n", seed, seed);
    std::mt19937 random(seed);
    // Each odd-round kill lands between 200 and 1500 ms after start.
    std::uniform_int_distribution<int> moment(200, 1500);

    int claimedAtKill = 0;
    for (int round = 1; round <= 8; ++round) {
        GatewayProcess gw(rig->scratch.settingsPath(), Surface::Headless, false);
        ASSERT_TRUE(gw.start());
        // Even rounds wait until the simulator has taken one more message and kill during its 120
        // ms delay before answering.
        if (round % 2 == 0) {
            // While the modem holds the answer to a PDU it has taken.
            ASSERT_GE(gw.waitForLine(re("modem connected"), 15000), 0) << gw.transcript().toStdString();
            const size_t before = rig->received();
            ASSERT_TRUE(rig->sim->waitForMessages(before + 1, std::chrono::seconds(20)));
        } else {
            keepReading(&gw, moment(random));
        }
        gw.kill();
        // The gateway was killed, so neither a clean stop nor a drained queue is expected; the
        // claimed rows are added up to show that kills landed inside sends.
        const Verdict v = rig->verdict({.stopped = false, .drained = false});
        claimedAtKill += v.tally.claimed;
        const EventTally t = checkEvents(rig->queue->db());
        EXPECT_TRUE(t.ok()) << "after kill " << round << ": " << t.text();
        // After each kill, the finished events must equal the finished rows: sent, failed and in
        // doubt.
        EXPECT_EQ(t.finished, v.tally.sent + v.tally.failed + v.tally.inDoubt) << "after kill " << round;
        // Stops at the first failing round so that later rounds do not add failures that follow
        // from it.
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(claimedAtKill, 0) << "no kill landed while a message was claimed";

    // The last run was killed while connected: its row says so until the API
    // notices the silence, once.
    const QDateTime later = QDateTime::currentDateTime().addSecs(10 * kDefaultHeartbeatS);
    EXPECT_EQ(noteSilentGateways(rig->queue->db(), later), 1);
    EXPECT_EQ(noteSilentGateways(rig->queue->db(), later), 0);

    // A normal run finishes the rows that the kills left behind, so all 40 end up with their one
    // event.
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig->drained(120000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    const EventTally t = checkEvents(rig->queue->db());
    EXPECT_TRUE(t.ok()) << t.text();
    EXPECT_EQ(t.finished, 40);
    EXPECT_GT(v.tally.inDoubt, 0) << "no kill left a row in doubt: the test shows nothing of the sweep";
    std::printf("end: %s; %s", v.tally.text().toUtf8().constData(), t.text().c_str());
    expectGatewayEventsAlternate(rig->queue->db());
}

INSTANTIATE_TEST_SUITE_P(Engines, GatewayEvents,
                         ::testing::Values(test::Engine::Sqlite, test::Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

// The server dies while the modem holds an answer: the outcome is kept, and
// stored with its event once the server is back.
TEST(GatewayEventsPostgresStopped, TheKeptOutcomeIsStoredWithItsEvent) {
    if (const QString why = PgCluster::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // A cluster of the test's own, so stopping it leaves the shared server alone.
    PgCluster cluster;
    Rig rig({}, cluster.url());
    rig.fill(QStringLiteral("pgdown"), 10);
    rig.settings(100);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    // Two received messages show that the gateway is running and sending before the answers are
    // slowed.
    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 2; }, 30000, gw.get()));
    // Answers held for 2000 ms; once one more message has arrived, the modem has taken a PDU and
    // is holding its answer.
    modemsim::Behaviour slow;
    slow.answerDelayMs = 2000;
    const size_t before = rig.received();
    rig.sim->setBehaviour(slow);
    ASSERT_TRUE(waitUntil([&] { return rig.received() > before; }, 20000, gw.get()));
    // Back to quick answers, so the sends after the restart do not wait.
    rig.sim->setBehaviour({});
    // The server stops while that answer is still pending, so the outcome arrives with no database
    // to store it.
    ASSERT_TRUE(cluster.stop(true));
    // Four seconds of reading, long enough for the held answer and the gateway's line about the
    // outcome it could not store.
    keepReading(gw.get(), 4000);
    EXPECT_GE(gw->countLines(re("did not take the outcome")), 1) << gw->transcript().toStdString();
    // After the restart all ten rows must be sent with one event each, including the outcome kept
    // while the server was down.
    ASSERT_TRUE(cluster.start());
    ASSERT_TRUE(rig.drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 10);
    const EventTally t = checkEvents(rig.queue->db());
    EXPECT_TRUE(t.ok()) << t.text();
    EXPECT_EQ(t.finished, 10);
}

}  // namespace
}  // namespace smsdp::faults

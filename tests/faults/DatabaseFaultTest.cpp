// The database goes away under the real gateway and comes back: an SQLite
// file whose write lock another program holds for 9 s, a PostgreSQL server
// (a cluster of the test's own) that dies and is started again, and a start
// while the database is not there at all. The outages are timed to begin
// while the modem is answering, so the outcome of a message that went out
// finds the database away: it must be kept and written before anything new is
// claimed. Every row is checked against what the simulator received.
//
// Why a lock for SQLite: an open SQLite connection goes on working on its
// open file whatever happens to the name or the mode bits (and the tests may
// run as root, for whom mode bits mean nothing), so "file made unreadable"
// does not bite a running gateway. What does bite is another program that
// holds the write lock (a long transaction, a backup, a maintenance job):
// every claim and every outcome waits out the busy timeout and is refused
// with "database is locked". A file that is missing or not a database at all
// does bite at an open; that is the start-with-the-database-down case.
#include "tests/faults/Rig.h"

#include <QFile>
#include <cstdio>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

constexpr int kRecoveryPromiseMs = 5000;

// Makes the modem slow (every answer 2 s late) and waits until the next PDU
// has arrived: its answer, and so its outcome, is due in 2 s. Then the modem
// is quick again for what follows. Returns the number of messages received
// by then (0 when none came).
size_t slowAnswerInFlight(Rig& rig, GatewayProcess* gw) {
    modemsim::Behaviour slow;
    slow.answerDelayMs = 2000;
    const size_t before = rig.received();
    rig.sim->setBehaviour(slow);
    if (!waitUntil([&] { return rig.received() > before; }, 20000, gw))
        return 0;
    rig.sim->setBehaviour({});  // the answer already held keeps its delay
    return rig.received();
}

TEST(DatabaseFaults, SqliteWriteLockedForNineSecondsWhileAnOutcomeIsDue) {
    Rig rig;
    rig.fill(QStringLiteral("locked"), 12);
    rig.settings(100);
    SqliteWriteLock writer(rig.scratch.file(QStringLiteral("sms.db")));
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());

    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 3; }, 30000, gw.get()));
    const size_t atLock = slowAnswerInFlight(rig, gw.get());
    ASSERT_GT(atLock, 0u) << gw->transcript().toStdString();
    ASSERT_TRUE(writer.lock());
    keepReading(gw.get(), 9000);
    EXPECT_EQ(rig.received(), atLock) << "a message was claimed while the database refused every write";
    EXPECT_GE(gw->countLines(re("database lost")), 1) << gw->transcript().toStdString();
    EXPECT_GE(gw->countLines(re("did not take the outcome")), 1) << gw->transcript().toStdString();
    writer.unlock();
    const qint64 backAt = nowMs();

    const qint64 recovery = timeToNextMessage(rig, atLock, backAt, 20000, gw.get());
    std::printf("SQLite write lock: next message %lld ms after it was released\n",
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);
    EXPECT_GE(gw->waitForLine(re("database back"), 2000), 0);
    expectKeptOutcomeStoredFirst(*gw);

    ASSERT_TRUE(rig.drained(60000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 12);
}

TEST(DatabaseFaults, PostgresServerDiesAndComesBack) {
    if (const QString why = PgCluster::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    PgCluster cluster;
    Rig rig({}, cluster.url());
    rig.fill(QStringLiteral("pgdown"), 15);
    rig.settings(100);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());

    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 3; }, 30000, gw.get()));
    const size_t atStop = slowAnswerInFlight(rig, gw.get());
    ASSERT_GT(atStop, 0u) << gw->transcript().toStdString();
    ASSERT_TRUE(cluster.stop(true));
    keepReading(gw.get(), 5000);
    EXPECT_LE(rig.received(), atStop) << "a message was claimed while the server was down";
    EXPECT_GE(gw->countLines(re("database lost")), 1) << gw->transcript().toStdString();
    EXPECT_GE(gw->countLines(re("did not take the outcome")), 1) << gw->transcript().toStdString();
    ASSERT_TRUE(cluster.start());
    const qint64 backAt = nowMs();

    const qint64 recovery = timeToNextMessage(rig, atStop, backAt, 20000, gw.get());
    std::printf("PostgreSQL restart: next message %lld ms after the server accepted connections again\n",
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);
    EXPECT_GE(gw->waitForLine(re("database back"), 2000), 0);
    expectKeptOutcomeStoredFirst(*gw);

    ASSERT_TRUE(rig.drained(60000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 15);
    expectNoSecret(*gw, cluster.password());
}

// The console polling every millisecond while its server is down for 12 s:
// no report stacked on report, no growth, no crash; the same error again is
// counted in the journal, and sending resumes once the server is back.
TEST(DatabaseFaults, ConsoleAtOneMillisecondTicksOutlivesAnOutage) {
    if (const QString why = PgCluster::unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    PgCluster cluster;
    Rig rig({}, cluster.url());
    rig.fill(QStringLiteral("busy"), 60);
    rig.settings(1);
    auto gw = rig.gateway(Surface::Console);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 10; }, 30000, gw.get()))
        << gw->transcript().toStdString();
    const long before = residentKiB(gw->pid());

    ASSERT_TRUE(cluster.stop(true));
    const size_t atStop = rig.received();
    const int from = static_cast<int>(gw->lines().size());
    keepReading(gw.get(), 12000);
    ASSERT_TRUE(gw->running()) << "the console died during the outage\n" << gw->transcript().toStdString();
    const long during = residentKiB(gw->pid());
    std::printf(
        "console at 1 ms ticks: resident %ld KiB before the outage, %ld KiB after 12 s of it, %d journal "
        "lines\n",
        before, during, static_cast<int>(gw->lines().size()) - from);
    EXPECT_LT(during - before, 64 * 1024) << "the console grew while the database was away";
    EXPECT_LT(static_cast<int>(gw->lines().size()) - from, 200)
        << "the journal floods: " << gw->transcript().toStdString();
    ASSERT_TRUE(cluster.start());
    const qint64 backAt = nowMs();

    const qint64 recovery = timeToNextMessage(rig, atStop, backAt, 20000, gw.get());
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);
    ASSERT_TRUE(rig.drained(60000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    expectNoSecret(*gw, cluster.password());
}

// ---------------------------------------------------------------- down at the start

enum class Outage { SqliteMissing, SqliteGarbage, PostgresStopped };

struct DownAtStart {
    Outage outage;
    Surface surface;
};

std::string downName(const ::testing::TestParamInfo<DownAtStart>& info) {
    const char* what = info.param.outage == Outage::SqliteMissing   ? "SqliteFileMissing"
                       : info.param.outage == Outage::SqliteGarbage ? "SqliteFileNotADatabase"
                                                                    : "PostgresStopped";
    return std::string(what) + "_" + surfaceName(info.param.surface);
}

class StartWithTheDatabaseDown : public ::testing::TestWithParam<DownAtStart> {};

// The gateway starts while its database is not there: it still connects the
// modem (the console's start-up box must not hold that up), retries the
// database by itself, and sends once the database is there.
TEST_P(StartWithTheDatabaseDown, ConnectsTheModemAndSendsOnceTheDatabaseIsUp) {
    const DownAtStart p = GetParam();
    std::unique_ptr<PgCluster> cluster;
    std::unique_ptr<Rig> rig;
    if (p.outage == Outage::PostgresStopped) {
        if (const QString why = PgCluster::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        cluster = std::make_unique<PgCluster>();
        rig = std::make_unique<Rig>(modemsim::Behaviour{}, cluster->url());
    } else {
        rig = std::make_unique<Rig>();
    }
    rig->fill(QStringLiteral("startdown"), 5);
    rig->settings(200);

    const QString file = rig->scratch.file(QStringLiteral("sms.db"));
    const QString aside = rig->scratch.file(QStringLiteral("aside.db"));
    rig->queue->db().close();
    switch (p.outage) {
        case Outage::SqliteMissing:
            ASSERT_TRUE(QFile::rename(file, aside));
            break;
        case Outage::SqliteGarbage: {
            ASSERT_TRUE(QFile::rename(file, aside));
            QFile junk(file);
            ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
            QByteArray noise(8192, '\0');
            for (int i = 0; i < noise.size(); ++i)
                noise[i] = static_cast<char>((i * 7919 + 13) & 0xff);
            junk.write("this is not a database, it is ");
            junk.write(noise);
            break;
        }
        case Outage::PostgresStopped:
            ASSERT_TRUE(cluster->stop(false));
            break;
    }

    auto gw = rig->gateway(p.surface);
    ASSERT_TRUE(gw->start());
    EXPECT_GE(gw->waitForLine(re("数据库连接失败"), 10000), 0) << gw->transcript().toStdString();
    EXPECT_GE(gw->waitForLine(re("modem connected on port 1"), 10000), 0)
        << "the modem was not connected while the database was down\n"
        << gw->transcript().toStdString();
    keepReading(gw.get(), 3000);
    EXPECT_EQ(rig->received(), 0u);

    if (p.outage == Outage::PostgresStopped)
        ASSERT_TRUE(cluster->start());
    else
        ASSERT_EQ(::rename(QFile::encodeName(aside).constData(), QFile::encodeName(file).constData()), 0);
    const qint64 upAt = nowMs();
    const qint64 recovery = timeToNextMessage(*rig, 0, upAt, 20000, gw.get());
    std::printf("%s: first message %lld ms after the database was there\n", downName({p, 0}).c_str(),
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);

    ASSERT_TRUE(rig->drained(30000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 5);
    if (cluster)
        expectNoSecret(*gw, cluster->password());
}

INSTANTIATE_TEST_SUITE_P(Outages, StartWithTheDatabaseDown,
                         ::testing::Values(DownAtStart{Outage::SqliteMissing, Surface::Headless},
                                           DownAtStart{Outage::SqliteGarbage, Surface::Headless},
                                           DownAtStart{Outage::PostgresStopped, Surface::Headless},
                                           DownAtStart{Outage::SqliteMissing, Surface::Console},
                                           DownAtStart{Outage::PostgresStopped, Surface::Console}),
                         downName);

}  // namespace
}  // namespace smsdp::faults

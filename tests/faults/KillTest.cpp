// The gateway process killed outright (SIGKILL: no handler runs, as when the
// machine loses power), at random moments of a drain and at the moment the
// modem's answer comes in, then started again. Right after every kill no row
// may read 已发 without its archive copy (outcome and copy are one commit);
// after the restart no row may stay claimed (the start sweeps the claims its
// gateway left, as in doubt); and at the end every message is sent once, in
// doubt, and never twice.
#include "tests/faults/Rig.h"

#include "core/MessageStore.h"

#include <QThread>
#include <QUrl>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace smsdp::faults {
namespace {

unsigned seedFor(unsigned fallback) {
    const QByteArray given = qgetenv("SMSDP_FAULT_SEED");
    return given.isEmpty() ? fallback : static_cast<unsigned>(given.toULong());
}

// Right after a kill: nothing finished without its copy, at most the one
// message in hand claimed.
void checkAfterKill(Rig& rig, int round) {
    const Verdict v = rig.verdict({.stopped = false, .drained = false});
    EXPECT_TRUE(v.ok()) << "after kill " << round << ": " << v.text().toStdString();
    EXPECT_LE(v.tally.claimed, 1) << "after kill " << round;
}

// How many in-doubt rows reached the network, and how many did not.
void printDoubts(Rig& rig) {
    const Snapshot s = rig.queue->snapshot();
    const auto got = rig.sim->received();
    int reached = 0, notReached = 0;
    for (const RowState& r : s.outbox) {
        if (r.inDoubt.isNull())
            continue;
        bool seen = false;
        for (const auto& m : got)
            seen = seen || QString::fromStdString(m.text) == r.msg;
        ++(seen ? reached : notReached);
    }
    std::printf("in doubt: %d reached the network, %d did not\n", reached, notReached);
}

enum class Engine { Sqlite, Postgres };

class KilledAtRandom : public ::testing::TestWithParam<Engine> {};

TEST_P(KilledAtRandom, TwentyKillsDuringADrainThenRestart) {
    std::unique_ptr<Rig> rig;
    modemsim::Behaviour b;
    b.answerDelayMs = 120;  // a send takes a while, so many kills land inside one
    if (GetParam() == Engine::Postgres) {
        if (sharedPgUrl().isEmpty())
            GTEST_SKIP() << "SMSDP_TEST_PG is not set";
        rig = std::make_unique<Rig>(b, sharedPgUrl());
    } else {
        rig = std::make_unique<Rig>(b);
    }
    rig->fill(QStringLiteral("kill"), 80);
    rig->settings(100);

    const unsigned seed = seedFor(20261216);
    std::printf("kill moments from seed %u (SMSDP_FAULT_SEED=%u to repeat)\n", seed, seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(150, 1800);

    int midSend = 0;
    for (int round = 1; round <= 20; ++round) {
        GatewayProcess gw(rig->scratch.settingsPath(), Surface::Headless, false);
        ASSERT_TRUE(gw.start());
        const int after = moment(random);
        keepReading(&gw, after);
        gw.kill();
        const Verdict v = rig->verdict({.stopped = false, .drained = false});
        midSend += v.tally.claimed;
        std::printf("kill %2d after %4d ms: %s\n", round, after, v.tally.text().toUtf8().constData());
        checkAfterKill(*rig, round);
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%d of 20 kills landed while a message was claimed\n", midSend);

    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig->drained(120000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_LE(v.tally.inDoubt, midSend) << "more in doubt than kills that found a claimed row";
    EXPECT_EQ(v.tally.sent + v.tally.inDoubt, 80);
    printDoubts(*rig);
    std::printf("end: %s\n", v.tally.text().toUtf8().constData());
    if (GetParam() == Engine::Postgres)
        expectNoSecret(*gw, QUrl(sharedPgUrl()).password());
}

INSTANTIATE_TEST_SUITE_P(Engines, KilledAtRandom, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) {
                             return std::string(info.param == Engine::Sqlite ? "Sqlite" : "Postgres");
                         });

// The modem takes 400 ms over each answer; the gateway is killed at moments
// spread around the answer's arrival, where the outcome and its copy are
// being written. However close the kill, the message that was answered is
// either still claimed (and found in doubt at the next start) or reads 已发
// with its copy in SendedOutBox, never 已发 alone.
TEST(KilledWhileTheModemAnswers, NoRowReadsSentWithoutItsCopy) {
    modemsim::Behaviour slow;
    slow.answerDelayMs = 400;
    Rig rig;
    constexpr int kRounds = 16;
    rig.fill(QStringLiteral("answer"), kRounds * 3);  // a kill may leave the next row in doubt too
    rig.settings(100);

    const unsigned seed = seedFor(9);
    std::printf("offsets from seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitter(-3, 3);
    int claimedAtKill = 0, sentAtKill = 0;
    for (int round = 0; round < kRounds; ++round) {
        rig.sim->setBehaviour({});  // quick to connect
        GatewayProcess gw(rig.scratch.settingsPath(), Surface::Headless, false);
        ASSERT_TRUE(gw.start());
        ASSERT_GE(gw.waitForLine(re("modem connected on port 1"), 10000), 0) << gw.transcript().toStdString();
        rig.sim->setBehaviour(slow);
        const size_t before = rig.received();
        // The PDU has arrived once the simulator has the message; its answer
        // leaves 400 ms later and the outcome is written a moment after.
        ASSERT_TRUE(rig.sim->waitForMessages(before + 1, std::chrono::seconds(20)));
        const QString answered = QString::fromStdString(rig.sim->received().at(before).text);
        const int offset = -10 + round * 3 + jitter(random);  // from 10 ms early to about 40 ms late
        QThread::msleep(static_cast<unsigned long>(400 + offset));
        gw.kill();
        const Snapshot rows = rig.queue->snapshot();
        const Verdict v = check(rows, rig.messages, rig.sim->received(), rig.sim->unconfirmed(),
                                {.stopped = false, .drained = false});
        QString fate = QStringLiteral("?");
        for (const RowState& r : rows.outbox)
            if (r.msg == answered)
                fate = r.v1.isNull() ? QStringLiteral("still claimed") : r.v1.toString();
        claimedAtKill += fate == QStringLiteral("still claimed") ? 1 : 0;
        sentAtKill += fate == kSentWord ? 1 : 0;
        std::printf("kill %2d at answer %+3d ms: the answered row %s; %s\n", round + 1, offset,
                    fate.toUtf8().constData(), v.tally.text().toUtf8().constData());
        EXPECT_TRUE(v.ok()) << "kill at answer " << offset << " ms: " << v.text().toStdString();
        EXPECT_LE(v.tally.claimed, 1);
    }
    std::printf("%d kills found the answered row still claimed, %d found it 已发 with its copy\n",
                claimedAtKill, sentAtKill);

    rig.sim->setBehaviour({});
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
}

// Two gateways, each with its own modem, drain one PostgreSQL queue; one is
// killed while its modem holds back an answer and never comes back. The
// other finds that claim once the claim timeout (5 s here) has passed, marks
// it in doubt, and drains the rest: across both modems no message twice,
// none lost, none left claimed.
TEST(SharedQueue, AnotherGatewaySweepsTheClaimOfOneThatWasKilled) {
    if (sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    modemsim::Behaviour slow;
    slow.answerDelayMs = 300;
    Rig rig({}, sharedPgUrl());
    rig.fill(QStringLiteral("shared"), 40);
    rig.settings(100, "name=gateway-a\nclaimTimeout=5\n");
    Scratch other;
    modemsim::ModemSim otherSim({}, other.modemLink());
    other.writeSettings(rig.queue->connectionString(), 100, "name=gateway-b\nclaimTimeout=5\n");

    GatewayProcess a(rig.scratch.settingsPath(), Surface::Headless);
    GatewayProcess b(other.settingsPath(), Surface::Headless);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 4 && otherSim.received().size() >= 4; }, 30000, &b));
    rig.sim->setBehaviour(slow);
    const size_t before = rig.received();
    ASSERT_TRUE(rig.sim->waitForMessages(before + 1, std::chrono::seconds(20)));
    a.kill();  // its answer is still on the way: the row stays claimed by gateway-a
    const qint64 killedAt = nowMs();
    {
        const Verdict v = rig.verdict({.stopped = false, .drained = false});
        EXPECT_GE(v.tally.claimed, 1) << v.text().toStdString();
    }

    const int swept = b.waitForLine(re("claimed and never finished"), 30000);
    ASSERT_GE(swept, 0) << b.transcript().toStdString();
    std::printf("the other gateway swept the claim %lld ms after the kill (claim timeout 5 s)\n",
                static_cast<long long>(b.lines()[static_cast<size_t>(swept)].at - killedAt));
    ASSERT_TRUE(rig.drained(60000, &b)) << b.transcript().toStdString();
    EXPECT_TRUE(b.stop());

    std::vector<modemsim::Received> received = rig.sim->received(), unconfirmed = rig.sim->unconfirmed();
    for (const auto& m : otherSim.received())
        received.push_back(m);
    for (const auto& m : otherSim.unconfirmed())
        unconfirmed.push_back(m);
    const Verdict v = check(rig.queue->snapshot(), rig.messages, received, unconfirmed, {});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.inDoubt, 1);
    EXPECT_EQ(v.tally.sent, 39);
    expectNoSecret(b, QUrl(sharedPgUrl()).password());
}

}  // namespace
}  // namespace smsdp::faults

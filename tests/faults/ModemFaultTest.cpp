// The modem goes away and comes back while the real gateway drains a queue:
// pulled and put back on the same device, silent for longer than a send's
// bound, noisy, or not there yet when the gateway starts (also with the scan
// off). Every row is checked against what the simulator received; the time
// from the modem being back to the next message sent must stay within the
// gateway's promise of 5 s.
#include "tests/faults/Rig.h"
#include "tests/support/OpenWatch.h"

#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

constexpr int kRecoveryPromiseMs = 5000;

class ModemComesAndGoes : public ::testing::TestWithParam<Surface> {};

// A USB modem pulled out in the middle of a drain and put back on the same
// device path about 3 s later: while it is away nothing is claimed and
// nothing burned; the gateway says so, tries again by itself, and the rest of
// the queue goes out once it is back.
TEST_P(ModemComesAndGoes, UnpluggedMidRunAndBackOnTheSameDevice) {
    modemsim::Behaviour slow;
    slow.answerDelayMs = 40;  // so the pull may land while a message is in hand
    Rig rig(slow);
    rig.fill(QStringLiteral("unplug"), 30);
    rig.settings(200);
    auto gw = rig.gateway(GetParam());
    ASSERT_TRUE(gw->start());

    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 8; }, 30000, gw.get()))
        << gw->transcript().toStdString();
    const size_t before = rig.received();
    rig.sim->unplug();
    const qint64 unpluggedAt = nowMs();
    const int lostLine = gw->waitForLine(re("modem lost on port 1"), 10000);
    ASSERT_GE(lostLine, 0) << "the gateway did not notice the modem went";

    // Let the message in hand settle, then nothing may move while it is away.
    keepReading(gw.get(), 1200);
    const Snapshot early = rig.queue->snapshot();
    waitUntil([&] { return nowMs() - unpluggedAt >= 3000; }, 5000, gw.get());
    const Snapshot late = rig.queue->snapshot();
    const Verdict lateVerdict = check(late, rig.messages, rig.sim->received(), rig.sim->unconfirmed(),
                                      {.stopped = false, .drained = false});
    EXPECT_TRUE(lateVerdict.ok()) << lateVerdict.text().toStdString();
    EXPECT_EQ(lateVerdict.tally.claimed, 0) << "a row is claimed while the modem is away";
    int finishedEarly = 0, finishedLate = 0;
    for (const RowState& r : early.outbox)
        finishedEarly += r.v1.isNull() ? 0 : 1;
    for (const RowState& r : late.outbox)
        finishedLate += r.v1.isNull() ? 0 : 1;
    EXPECT_EQ(finishedEarly, finishedLate) << "rows were given an outcome while the modem was away";
    EXPECT_EQ(gw->countLines(re("^smsdp: reconnect: trying ports 1, 0, 2, "), lostLine), 1)
        << "the tries are told once\n"
        << gw->transcript().toStdString();

    rig.sim->plugIn();
    const qint64 pluggedAt = nowMs();
    const size_t atPlugIn = rig.received();
    const qint64 recovery = timeToNextMessage(rig, atPlugIn, pluggedAt, 15000, gw.get());
    std::printf("%s: %zu messages before the pull; next message %lld ms after the modem was back\n",
                surfaceName(GetParam()), before, static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << "nothing sent after the modem came back\n" << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);
    EXPECT_GE(gw->waitForLine(re("modem back on port 1"), 1000, lostLine), 0);

    ASSERT_TRUE(rig.drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_LE(v.tally.inDoubt, 1) << "only the message in hand at the pull may be in doubt";
}

INSTANTIATE_TEST_SUITE_P(Surfaces, ModemComesAndGoes, ::testing::Values(Surface::Headless, Surface::Console),
                         [](const auto& info) { return std::string(surfaceName(info.param)); });

// The line drops the moment the 3rd PDU has arrived (the modem hangs up as it
// sends): that message is in doubt, handed over and never confirmed, the
// others wait; once the modem is plugged in again they all go out, and the
// one in doubt is never sent again by itself.
TEST(ModemFaults, HangsUpRightAfterAPdu) {
    modemsim::Behaviour b;
    b.hangupOnSend = 3;
    Rig rig(b);
    rig.fill(QStringLiteral("hangup"), 10);
    rig.settings(200);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    const int lostLine = gw->waitForLine(re("modem lost on port 1 while it had a message"), 20000);
    ASSERT_GE(lostLine, 0) << gw->transcript().toStdString();
    ASSERT_EQ(rig.sim->unconfirmed().size(), 1u);
    {
        const Verdict v = rig.verdict({.stopped = false, .drained = false});
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
        EXPECT_EQ(v.tally.sent, 2);
        EXPECT_EQ(v.tally.inDoubt, 1);
        EXPECT_EQ(v.tally.claimed, 0);
    }
    keepReading(gw.get(), 1500);
    rig.sim->setBehaviour({});
    rig.sim->plugIn();
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 9);
    EXPECT_EQ(v.tally.inDoubt, 1);
    EXPECT_EQ(rig.received(), 9u);
}

// The modem stops answering altogether for 8 s: the send in hand gets no
// prompt within its bound, so nothing of that message reached the network and
// its row waits again; the gateway reconnects once the modem answers.
TEST(ModemFaults, SilentBeforeThePromptThenBack) {
    Rig rig;
    rig.fill(QStringLiteral("mute"), 20);
    rig.settings(200);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(waitUntil([&] { return rig.received() >= 5; }, 30000, gw.get()));

    modemsim::Behaviour silent;
    silent.silent = true;
    rig.sim->setBehaviour(silent);
    const int lostLine = gw->waitForLine(re("modem lost on port 1"), 20000);
    ASSERT_GE(lostLine, 0) << gw->transcript().toStdString();
    keepReading(gw.get(), 2000);
    {
        const Verdict v = rig.verdict({.stopped = false, .drained = false});
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
        EXPECT_EQ(v.tally.claimed, 0);
        EXPECT_EQ(v.tally.inDoubt, 0) << "no PDU went out, so nothing is in doubt";
    }

    const size_t atBack = rig.received();
    rig.sim->setBehaviour({});
    const qint64 backAt = nowMs();
    const qint64 recovery = timeToNextMessage(rig, atBack, backAt, 15000, gw.get());
    std::printf("silent modem: next message %lld ms after it answered again\n",
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);

    ASSERT_TRUE(rig.drained(60000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 20);
}

// The network takes the 4th message and the modem never confirms it: once
// the library's bound for the network's answer (60 s) has passed, that row is
// 失败 in doubt (handed over, never confirmed), never sent again, and the rest
// go out after the modem is back.
TEST(ModemFaults, SilentAfterThePduLongerThanTheSendsBound) {
    modemsim::Behaviour b;
    b.silentAfterPdu = 4;
    Rig rig(b);
    rig.fill(QStringLiteral("nopdu"), 10);
    rig.settings(200);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());

    ASSERT_TRUE(rig.sim->waitForUnconfirmed(1, std::chrono::seconds(20)));
    const int lostLine = gw->waitForLine(re("modem lost on port 1"), 75000);
    ASSERT_GE(lostLine, 0) << gw->transcript().toStdString();
    EXPECT_GE(gw->countLines(re("fate unknown"), lostLine), 1) << gw->transcript().toStdString();
    {
        const Verdict v = rig.verdict({.stopped = false, .drained = false});
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
        EXPECT_EQ(v.tally.inDoubt, 1);
        EXPECT_EQ(v.tally.sent, 3);
    }

    const size_t atBack = rig.received();
    rig.sim->setBehaviour({});  // the modem answers again
    const qint64 backAt = nowMs();
    const qint64 recovery = timeToNextMessage(rig, atBack, backAt, 15000, gw.get());
    std::printf("modem silent after a PDU: next message %lld ms after it answered again\n",
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);

    ASSERT_TRUE(rig.drained(30000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.inDoubt, 1);
    EXPECT_EQ(v.tally.sent, 9);
}

// Noise bytes and unsolicited lines around every answer: every message goes
// out once, none burned.
TEST(ModemFaults, GarbageOnTheLine) {
    modemsim::Behaviour noisy;
    noisy.garbage = true;
    noisy.unsolicited = true;
    Rig rig(noisy);
    rig.fill(QStringLiteral("noise"), 20);
    rig.settings(100);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 20);
}

// The modem is plugged in only 4 s after the gateway started: the automatic
// connection found nothing, and the gateway keeps trying until it answers.
TEST_P(ModemComesAndGoes, ModemAnswersOnlySecondsAfterTheStart) {
    Rig rig;
    rig.sim->unplug();
    rig.fill(QStringLiteral("late"), 5);
    rig.settings(200);
    auto gw = rig.gateway(GetParam());
    ASSERT_TRUE(gw->start());
    keepReading(gw.get(), 4000);
    EXPECT_EQ(rig.received(), 0u);
    EXPECT_EQ(gw->countLines(re("^smsdp: reconnect: trying ports 1, 0, 2, ")), 1)
        << gw->transcript().toStdString();

    rig.sim->plugIn();
    const qint64 pluggedAt = nowMs();
    const qint64 recovery = timeToNextMessage(rig, 0, pluggedAt, 15000, gw.get());
    std::printf("%s: first message %lld ms after the modem was plugged in\n", surfaceName(GetParam()),
                static_cast<long long>(recovery));
    ASSERT_GE(recovery, 0) << gw->transcript().toStdString();
    EXPECT_LT(recovery, kRecoveryPromiseMs);
    ASSERT_TRUE(rig.drained(30000, gw.get()));
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 5);
}

// "scan=0", as the packaged settings have it, and no modem yet: the gateway
// tries the configured port alone at start, then that port and the ports
// [ports] names, saying so once and not once a try; the modem plugged in
// later is used at once. (That no other port is ever opened is shown in the
// gateway's own tests, where the scan's ports can be pointed at files to
// watch: here they are the machine's serial ports.)
TEST(ModemFaults, WithTheScanOffTheTriesStayOnTheLastPortAndThePortsSection) {
    Rig rig;
    rig.sim->unplug();
    rig.fill(QStringLiteral("noscan"), 5);
    const QString named = rig.scratch.file(QStringLiteral("named-port-3"));
    test::writeFile(named, {});  // no terminal: a try fails at once, and is seen
    test::writeFile(rig.scratch.settingsPath(),
                    "[connection]\ncon=" + rig.queue->connectionString().toUtf8() +
                        "\ninterval=200\nsendcom=1\nscan=0\n[ports]\n1=" +
                        QByteArray::fromStdString(rig.scratch.modemLink()) + "\n3=" + named.toUtf8() + "\n");
    test::OpenWatch watch;
    ASSERT_TRUE(watch.watch(named));
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    keepReading(gw.get(), 4000);
    EXPECT_EQ(rig.received(), 0u);
    EXPECT_EQ(gw->countLines(
                  re("^smsdp: no modem answered on port 1 \\(scan is off\\): trying again: \\S+/modem: ")),
              1)
        << gw->transcript().toStdString();
    EXPECT_EQ(gw->countLines(re("^smsdp: reconnect: trying ports 1, 3 in turn until a modem answers")), 1)
        << gw->transcript().toStdString();
    EXPECT_EQ(gw->countLines(re("trying")), 2) << "a line a try\n" << gw->transcript().toStdString();
    EXPECT_GE(watch.opens(named), 1) << "[ports]' port 3 was never tried";

    rig.sim->plugIn();
    ASSERT_TRUE(rig.drained(30000, gw.get())) << gw->transcript().toStdString();
    EXPECT_EQ(gw->countLines(re("^smsdp: modem back on port 1 after \\d+ tries$")), 1)
        << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 5);
}

}  // namespace
}  // namespace smsdp::faults

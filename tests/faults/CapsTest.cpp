// A gateway held to maxPerMinute=3, under the real program: of six messages
// three go out, the rest wait unclaimed while the minute lasts, and a restart
// does not start the count afresh (it is read from the gateway's own rows).
// On a shared PostgreSQL queue another gateway, with a name and a modem of
// its own and no cap, takes the rest. Every row is checked against what the
// simulators received.
#include "tests/faults/Rig.h"

#include <QUrl>
#include <cstdio>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

constexpr int kCap = 3;
constexpr int kMessages = 6;

class CappedPerMinute : public ::testing::TestWithParam<test::Engine> {};

TEST_P(CappedPerMinute, SendsNoMoreInTheMinuteAcrossARestart) {
    const test::Engine engine = GetParam();
    if (const QString why = test::unavailable(engine); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    auto rig = rigOn(engine);
    rig->fill(QStringLiteral("caps"), kMessages);
    rig->settings(100, "name=gateway-a\nmaxPerMinute=3\n");
    const QRegularExpression capLine(QStringLiteral("maxPerMinute|per minute"),
                                     QRegularExpression::CaseInsensitiveOption);

    auto waitingAtTheCap = [&](const char* when) {
        const Verdict v = rig->verdict({.stopped = false, .drained = false});
        EXPECT_TRUE(v.ok()) << when << ": " << v.text().toStdString();
        EXPECT_EQ(v.tally.sent, kCap) << when << ": " << v.text().toStdString();
        EXPECT_EQ(v.tally.waiting, kMessages - kCap) << when << ": " << v.text().toStdString();
        EXPECT_EQ(v.tally.claimed, 0) << when << ": a gateway at its cap claimed a row";
    };

    {
        GatewayProcess gw(rig->scratch.settingsPath(), Surface::Headless);
        ASSERT_TRUE(gw.start());
        ASSERT_TRUE(waitUntil([&] { return rig->received() >= kCap; }, 20000, &gw))
            << gw.transcript().toStdString();
        keepReading(&gw, 10000);
        EXPECT_EQ(rig->received(), static_cast<size_t>(kCap)) << gw.transcript().toStdString();
        EXPECT_EQ(gw.countLines(capLine), 1) << "the cap is to be said once\n"
                                             << gw.transcript().toStdString();
        EXPECT_TRUE(gw.stop());
        waitingAtTheCap("at the cap");
    }

    GatewayProcess again(rig->scratch.settingsPath(), Surface::Headless);
    ASSERT_TRUE(again.start());
    keepReading(&again, 8000);
    EXPECT_EQ(rig->received(), static_cast<size_t>(kCap)) << "the restart began the minute afresh\n"
                                                          << again.transcript().toStdString();
    EXPECT_GE(again.countLines(capLine), 1) << again.transcript().toStdString();
    waitingAtTheCap("after the restart");

    if (engine != test::Engine::Postgres) {
        EXPECT_TRUE(again.stop());
        return;
    }
    // Another gateway on the same queue is not held by the first one's cap.
    Scratch other;
    modemsim::ModemSim otherSim({}, other.modemLink());
    other.writeSettings(rig->queue->connectionString(), 100, "name=gateway-b\n");
    GatewayProcess b(other.settingsPath(), Surface::Headless);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(rig->drained(30000, &b)) << b.transcript().toStdString();
    keepReading(&again, 500);
    EXPECT_TRUE(b.stop());
    EXPECT_TRUE(again.stop());
    EXPECT_EQ(rig->received(), static_cast<size_t>(kCap)) << "the capped gateway sent more";
    EXPECT_EQ(otherSim.received().size(), static_cast<size_t>(kMessages - kCap));

    std::vector<modemsim::Received> received = rig->sim->received(), unconfirmed = rig->sim->unconfirmed();
    for (const auto& m : otherSim.received())
        received.push_back(m);
    for (const auto& m : otherSim.unconfirmed())
        unconfirmed.push_back(m);
    const Verdict v = check(rig->queue->snapshot(), rig->messages, received, unconfirmed, {});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, kMessages);
    expectNoSecret(b, QUrl(sharedPgUrl()).password());
}

INSTANTIATE_TEST_SUITE_P(Engines, CappedPerMinute,
                         ::testing::Values(test::Engine::Sqlite, test::Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

}  // namespace
}  // namespace smsdp::faults

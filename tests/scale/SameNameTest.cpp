// Gateways under one name on one PostgreSQL queue. A second headless gateway
// started under the name of a running one (its own settings file with the
// same name=, or the very same settings file without one, as on a cloned
// machine) is refused: it ends with status 2 and a journal line, before it
// claims, sweeps or opens its modem, and the running one drains the queue,
// every message once. Once the first one has stopped, the second starts.
// And a gateway whose database session was cut without the server noticing
// (the server keeps the old session, and with it the name's lock) ends that
// session of its own and goes on sending.
#include "tests/faults/FaultHarness.h"

#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

namespace smsdp::faults {
namespace {

const QRegularExpression kRefused(QStringLiteral(
    "refused: another gateway named \"[^\"]+\" is running on this queue \\(session pid \\d+ of the "
    "database server"));

Verdict verdictOf(Queue& queue, const std::vector<Message>& messages,
                  const std::vector<const modemsim::ModemSim*>& sims) {
    std::vector<modemsim::Received> received, unconfirmed;
    for (const modemsim::ModemSim* sim : sims) {
        for (const auto& m : sim->received())
            received.push_back(m);
        for (const auto& m : sim->unconfirmed())
            unconfirmed.push_back(m);
    }
    return check(queue.snapshot(), messages, received, unconfirmed, {});
}

TEST(SameName, SecondGatewayUnderARunningOnesNameIsRefusedAndNoMessageGoesTwice) {
    if (sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    const struct {
        const char* name;
        bool sameSettingsFile;
    } cases[] = {{"the same name= in another settings file", false},
                 {"the same settings file without name= (a cloned machine)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = Queue::postgres(sharedPgUrl());
        const std::vector<Message> messages = makeMessages(QStringLiteral("same-name"), 30);
        queue->add(messages);
        modemsim::Behaviour slow;
        slow.answerDelayMs = 200;
        Scratch first, second;
        modemsim::ModemSim firstSim(slow, first.modemLink()), secondSim({}, second.modemLink());
        const QByteArray name = c.sameSettingsFile ? QByteArray() : QByteArrayLiteral("name=twin\n");
        first.writeSettings(queue->connectionString(), 50, name);
        second.writeSettings(queue->connectionString(), 50, name);

        GatewayProcess a(first.settingsPath(), Surface::Headless);
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(firstSim.waitForMessages(2, std::chrono::seconds(30))) << a.transcript().toStdString();
        GatewayProcess b(c.sameSettingsFile ? first.settingsPath() : second.settingsPath(),
                         Surface::Headless);
        ASSERT_TRUE(b.start());
        EXPECT_EQ(b.exitCode(15000), std::optional<int>(2)) << b.transcript().toStdString();
        EXPECT_GE(b.waitForLine(kRefused, 0), 0) << b.transcript().toStdString();
        EXPECT_EQ(b.countLines(
                      QRegularExpression(QStringLiteral("modem connected|was claimed and never finished"))),
                  0)
            << b.transcript().toStdString();
        EXPECT_TRUE(secondSim.received().empty());

        ASSERT_TRUE(waitUntil([&] { return queue->unfinished() == 0; }, 60000, &a))
            << a.transcript().toStdString();
        EXPECT_EQ(a.countLines(QRegularExpression(QStringLiteral("claimed and never finished|error:"))), 0)
            << a.transcript().toStdString();
        EXPECT_TRUE(a.stop());
        const Verdict v = verdictOf(*queue, messages, {&firstSim, &secondSim});
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
        EXPECT_EQ(v.tally.sent, 30);

        // The first one is gone: the second starts and runs.
        GatewayProcess again(c.sameSettingsFile ? first.settingsPath() : second.settingsPath(),
                             Surface::Headless);
        ASSERT_TRUE(again.start());
        EXPECT_GE(again.waitForLine(QRegularExpression(QStringLiteral("modem connected")), 15000), 0)
            << again.transcript().toStdString();
        EXPECT_EQ(again.countLines(kRefused), 0);
        EXPECT_TRUE(again.stop());
    }
}

// The gateway's connection is cut between it and the server while the server
// keeps its end (a network cut: the server would notice only at its own
// keepalive, hours later). The old session still holds the name's lock; the
// gateway knows it for its own, ends it, and goes on claiming.
TEST(SameName, GatewayWhoseSessionWasCutEndsItsOwnStaleSessionAndGoesOn) {
    if (sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    auto queue = Queue::postgres(sharedPgUrl());
    const std::vector<Message> messages = makeMessages(QStringLiteral("cut"), 20);
    queue->add(messages);
    StallingProxy proxy(QUrl(sharedPgUrl()).port(5432));
    QUrl viaProxy(queue->connectionString());
    viaProxy.setPort(proxy.port());
    Scratch scratch;
    modemsim::Behaviour slow;
    slow.answerDelayMs = 200;
    modemsim::ModemSim sim(slow, scratch.modemLink());
    scratch.writeSettings(viaProxy.toString(), 50, "name=cut\n");

    GatewayProcess gw(scratch.settingsPath(), Surface::Headless);
    ASSERT_TRUE(gw.start());
    ASSERT_TRUE(sim.waitForMessages(3, std::chrono::seconds(30))) << gw.transcript().toStdString();
    proxy.setMode(StallingProxy::Mode::Strand);
    const int ended =
        gw.waitForLine(QRegularExpression(QStringLiteral(
                           "held by this gateway's own earlier session \\(pid \\d+ of the database "
                           "server, lost with its connection\\): that session was ended")),
                       30000);
    ASSERT_GE(ended, 0) << gw.transcript().toStdString();
    ASSERT_TRUE(waitUntil([&] { return queue->unfinished() == 0; }, 60000, &gw))
        << gw.transcript().toStdString();
    EXPECT_EQ(gw.countLines(QRegularExpression(QStringLiteral("refused|another gateway named"))), 0)
        << gw.transcript().toStdString();
    EXPECT_TRUE(gw.stop());
    const Verdict v = verdictOf(*queue, messages, {&sim});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
}

}  // namespace
}  // namespace smsdp::faults

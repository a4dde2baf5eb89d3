// Four headless gateways, each with its own settings file and its own modem,
// drain one PostgreSQL queue of 2,000 messages: the modems together receive
// every text exactly once, every row is sent with one archive copy, and none
// is left claimed. One of the four is killed in the middle of the run; the
// other three finish the queue, and the killed gateway's claim (if it held
// one) is swept by the others once the claim timeout has passed.
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace smsdp::faults {
namespace {

constexpr int kGateways = 4;
constexpr int kMessages = 2000;

struct Member {
    Scratch scratch;
    std::unique_ptr<modemsim::ModemSim> sim;
    std::unique_ptr<GatewayProcess> process;
};

// Also reads every running gateway's journal, so that none blocks on a full pipe.
size_t receivedByAll(const std::vector<std::unique_ptr<Member>>& members) {
    size_t n = 0;
    for (const auto& m : members) {
        if (m->process->running())
            m->process->pump(0);
        n += m->sim->received().size();
    }
    return n;
}

TEST(SharedQueue, FourGatewaysSendEveryMessageOnceAndThreeFinishWhenOneIsKilled) {
    if (sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    auto queue = Queue::postgres(sharedPgUrl());
    const std::vector<Message> messages = makeMessages(QStringLiteral("shared"), kMessages);
    queue->add(messages);

    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < kGateways; ++i) {
        auto m = std::make_unique<Member>();
        m->sim = std::make_unique<modemsim::ModemSim>(modemsim::Behaviour{}, m->scratch.modemLink());
        // A short claim timeout, so the others sweep the killed gateway's claim soon.
        m->scratch.writeSettings(queue->connectionString(), 1,
                                 "claimTimeout=3\nname=gateway-" + QByteArray::number(i) + "\n");
        m->process = std::make_unique<GatewayProcess>(m->scratch.settingsPath(), Surface::Headless, false);
        members.push_back(std::move(m));
    }
    for (auto& m : members)
        ASSERT_TRUE(m->process->start());

    // Kill one once a quarter of the queue is out.
    ASSERT_TRUE(waitUntil([&] { return receivedByAll(members) >= kMessages / 4; }, 120000,
                          members[0]->process.get()));
    members[0]->process->kill();
    const size_t killedHad = members[0]->sim->received().size();

    auto finished = [&] {
        receivedByAll(members);
        try {
            return queue->unfinished() == 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(waitUntil(finished, 240000, members[1]->process.get()))
        << members[1]->process->transcript().toStdString();
    for (int i = 1; i < kGateways; ++i)
        EXPECT_TRUE(members[static_cast<size_t>(i)]->process->stop()) << "gateway " << i;

    std::vector<modemsim::Received> received, unconfirmed;
    for (const auto& m : members) {
        const auto r = m->sim->received();
        const auto u = m->sim->unconfirmed();
        received.insert(received.end(), r.begin(), r.end());
        unconfirmed.insert(unconfirmed.end(), u.begin(), u.end());
        EXPECT_GT(r.size(), 0u) << "a gateway sent nothing";
    }
    const Verdict v = check(queue->snapshot(), messages, received, unconfirmed, {});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.claimed, 0);
    EXPECT_EQ(v.tally.waiting, 0);
    EXPECT_LE(v.tally.inDoubt, 1) << "only the killed gateway's message in hand may be in doubt";
    EXPECT_GE(v.tally.sent, kMessages - 1);
    std::printf("sent %d, in doubt %d; the killed gateway had sent %zu\n", v.tally.sent, v.tally.inDoubt,
                killedHad);
}

}  // namespace
}  // namespace smsdp::faults

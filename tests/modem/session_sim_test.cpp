// The session against the modem simulator with short bounds, for the cases
// the library's own bounds make slow: a modem that takes the PDU and never
// answers, and one that falls silent and answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "modem/modem_session.h"
#include "tools/modemsim/ModemSim.h"

namespace sms {
inline void PrintTo(SendResult r, std::ostream* os) {
    *os << "SendResult(" << static_cast<int>(r) << ")";
}
}  // namespace sms

namespace {

using namespace std::chrono_literals;
using sms::SendResult;

sms::AtTimeouts shortBounds() {
    sms::AtTimeouts t;
    t.prompt = 400ms;
    t.network = 800ms;
    return t;
}

std::unique_ptr<sms::ModemSession> open(const modemsim::ModemSim& sim) {
    sms::ConnectInfo info;
    std::string error;
    auto session = sms::ModemSession::open(sim.devicePath(), 9600, info, error, shortBounds());
    EXPECT_TRUE(session) << error;
    return session;
}

// The network has the message, the modem never says so: in doubt on both
// sides, and the session is of no use until the modem answers again.
TEST(ModemSessionOnSimulator, SilenceAfterThePdu) {
    for (const bool longMessage : {false, true}) {
        SCOPED_TRACE(longMessage ? "three parts, silent after the second" : "one part");
        modemsim::Behaviour b;
        b.lineRate = 9600;
        b.silentAfterPdu = longMessage ? 3 : 2;
        modemsim::ModemSim sim(b);
        auto session = open(sim);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->send("+1", "first"), SendResult::Sent);
        const std::string text = longMessage ? std::string(400, 'x') : "second";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session->send("+1", text), SendResult::Unconfirmed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // against a hang only
        EXPECT_FALSE(session->alive());
        EXPECT_EQ(session->send("+1", "third"), SendResult::NotConnected);
        ASSERT_EQ(sim.unconfirmed().size(), 1u);
        EXPECT_EQ(sim.unconfirmed()[0].parts, longMessage ? 2 : 1);
        session.reset();

        sim.setBehaviour(b);  // answers again
        session = open(sim);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->send("+1", "after"), SendResult::Sent);
        ASSERT_TRUE(sim.waitForMessages(longMessage ? 2 : 3, 5s));
        EXPECT_EQ(sim.received().back().text, "after");
    }
}

// Silent before the prompt: nothing of the message reached the modem.
TEST(ModemSessionOnSimulator, SilenceBeforeThePrompt) {
    modemsim::ModemSim sim;
    auto session = open(sim);
    ASSERT_TRUE(session);
    modemsim::Behaviour silent;
    silent.silent = true;
    sim.setBehaviour(silent);
    EXPECT_EQ(session->send("+1", "lost"), SendResult::NotConnected);
    EXPECT_FALSE(session->alive());
    session.reset();
    sim.setBehaviour({});
    session = open(sim);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->send("+1", "back"), SendResult::Sent);
    EXPECT_TRUE(sim.unconfirmed().empty());
    EXPECT_EQ(sim.sendCommands(), 1u);  // the silent modem never took the first
}

}  // namespace

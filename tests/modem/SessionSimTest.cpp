// The session against the modem simulator with short bounds, for the cases
// the library's own bounds make slow: a modem that takes the PDU and never
// answers, one that falls silent and answers again, and a send asked to stop
// while the network's answer to a part is awaited; a modem that restarts
// while that answer is awaited; a SIM that is not ready in time after its
// PIN, or that stays busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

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

// Asked to stop while a part's answer is awaited: that part gets its answer,
// no later part is begun. A message with a part accepted is Failed (its
// reference kept), one whose part was in doubt stays Unconfirmed; a send
// after the stop touches nothing and answers Stopped, and once the stop is
// lifted the modem sends as before.
TEST(ModemSessionOnSimulator, StopEndsAfterThePartInFlight) {
    struct Case {
        const char* name;
        int silentAfterPdu;  // the AT+CMGS whose PDU gets no answer; 0: all answered
        SendResult expected;
        std::size_t references;
    };
    const Case cases[] = {
        {"the first of three parts answered", 0, SendResult::Failed, 1},
        {"the first of three parts never answered", 1, SendResult::Unconfirmed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b;
        b.networkDelayMs = 600;
        b.silentAfterPdu = c.silentAfterPdu;
        modemsim::ModemSim sim(b);
        auto session = open(sim);
        ASSERT_TRUE(session);
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (sim.sendCommands() < 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);  // the first PDU is on its way, its answer held back
            stop = true;
        });
        EXPECT_EQ(session->send("+1", std::string(400, 's'), &stop), c.expected);
        stopper.join();
        EXPECT_EQ(sim.sendCommands(), 1u);
        EXPECT_EQ(session->lastReferences().size(), c.references);
        EXPECT_TRUE(sim.received().empty());  // no message came whole
        if (c.expected == SendResult::Unconfirmed)
            continue;
        EXPECT_TRUE(session->alive());
        EXPECT_EQ(session->send("+1", "not begun", &stop), SendResult::Stopped);
        EXPECT_EQ(sim.sendCommands(), 1u);
        stop = false;
        EXPECT_EQ(session->send("+1", "after", &stop), SendResult::Sent);
        ASSERT_TRUE(sim.waitForMessages(1, 5s));
        EXPECT_EQ(sim.received().back().text, "after");
    }
}

// A restart while the network's answer to a part is awaited: the answer
// never comes, so the part is in doubt on both sides and the session is
// gone. A new one sets the restarted modem up (echo on, text mode) and sends.
TEST(ModemSessionOnSimulator, RestartWhileAPartIsInFlight) {
    for (const bool longMessage : {false, true}) {
        SCOPED_TRACE(longMessage ? "the second of three parts" : "one part");
        modemsim::Behaviour b;
        b.dialects = {modemsim::Dialect::Reboot};
        b.restartQuietMs = 600000;  // only when told
        b.restartSilenceMs = 200;
        b.networkDelayMs = 300;
        modemsim::ModemSim sim(b);
        auto session = open(sim);
        ASSERT_TRUE(session);
        std::thread restarter([&] {
            // 100 ms after its AT+CMGS the part's PDU is in and its answer held back.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (sim.sendCommands() < (longMessage ? 2u : 1u) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(2ms);
            std::this_thread::sleep_for(100ms);
            sim.restart();
        });
        const std::string text = longMessage ? std::string(400, 'r') : "in flight";
        EXPECT_EQ(session->send("+1", text), SendResult::Unconfirmed);
        restarter.join();
        EXPECT_FALSE(session->alive());
        EXPECT_EQ(session->lastReferences().size(), longMessage ? 1u : 0u);
        ASSERT_EQ(sim.unconfirmed().size(), 1u);
        EXPECT_EQ(sim.unconfirmed()[0].parts, longMessage ? 2 : 1);
        EXPECT_EQ(sim.sendCommands(), longMessage ? 2u : 1u) << "no part after it";

        ASSERT_TRUE(sim.waitForRestarts(1, 5s));
        session = open(sim);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->send("+1", "after"), SendResult::Sent);
        ASSERT_TRUE(sim.waitForMessages(longMessage ? 1 : 2, 5s));
        EXPECT_EQ(sim.received().back().text, "after");
        EXPECT_EQ(sim.received().back().number, "+1");
    }
}

// A SIM whose store stays busy after its PIN fails the connect at the SIM's
// bound; the PIN was taken, so it is kept.
TEST(ModemSessionOnSimulator, SimStillBusyAtItsBound) {
    modemsim::Behaviour b;
    b.simPin = "1234";
    b.simBusyMs = 600000;
    modemsim::ModemSim sim(b);
    sms::AtTimeouts t = shortBounds();
    t.simReady = 1500ms;
    sms::ConnectInfo info;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const auto session = sms::ModemSession::open(sim.devicePath(), 9600, info, error, t, {"1234"});
    EXPECT_FALSE(session);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms) << "asked again until the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the bound and one step more";
    EXPECT_EQ(info.sim.outcome, sms::ConnectOutcome::SimFailed);
    EXPECT_TRUE(info.sim.pinEntered);
    EXPECT_FALSE(info.sim.dropPin);
    EXPECT_EQ(error, sim.devicePath() +
                         ": SIM still busy 1500 ms after its PIN (AT+CPMS=\"SM\",\"SM\",\"SM\": "
                         "+CMS ERROR: 314)");
    EXPECT_EQ(sim.pinEntries().size(), 1u);
}

}  // namespace

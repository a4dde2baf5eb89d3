// The network as the simulated modem tells it: registration (+CREG, +CEREG)
// in each state, signal and operator, a line of several commands, changes at
// run time said unasked, sends refused while not registered, and the
// service centre a PDU names, recorded.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"
#include "tools/modemsim/input_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/pdu/submit.h"

namespace modemsim::test {
namespace {

const std::string kOk = "\r\nOK\r\n";

std::string line(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// Asks and checks one command.
void expectAnswer(PtyClient& client, const std::string& command, const std::string& expected) {
    EXPECT_EQ(client.exchange(command + "\r", expected), expected) << command;
}

struct StateCase {
    NetworkState state;
    int stat;         // +CREG <stat>
    bool registered;  // +COPS? names the operator, the location fields come at <n> 2
};

const StateCase kStates[] = {
    {NetworkState::Home, 1, true},       {NetworkState::Roaming, 5, true},
    {NetworkState::Searching, 2, false}, {NetworkState::NotSearching, 0, false},
    {NetworkState::Denied, 3, false},    {NetworkState::Unknown, 4, false},
};

TEST(Network, EachStateAsCregCeregAndCopsSayIt) {
    for (const StateCase& c : kStates) {
        const std::string name(networkName(c.state));
        SCOPED_TRACE(name);
        EXPECT_EQ(networkNamed(name), c.state);
        const std::string stat = std::to_string(c.stat);
        for (const int act : {0, 7}) {
            Behaviour b;
            b.network = c.state;
            b.act = act;
            b.operatorName = "Net " + name;
            ModemSim sim(b);
            PtyClient client(sim.devicePath());
            expectAnswer(client, "AT+CREG?", line("+CREG: 0," + stat) + kOk);
            // Registered for EPS only on E-UTRAN; the circuit-switched side is there on both.
            const std::string eps = act == 7 ? stat : "0";
            expectAnswer(client, "AT+CEREG?", line("+CEREG: 0," + eps) + kOk);
            expectAnswer(client, "AT+CREG=2", kOk);
            expectAnswer(client, "AT+CEREG=2", kOk);
            expectAnswer(client, "AT+CREG?",
                         line("+CREG: 2," + stat + (c.registered ? ",\"1A2B\",\"C3D4\"" : "")) + kOk);
            expectAnswer(
                client, "AT+CEREG?",
                line("+CEREG: 2," + eps + (c.registered && act == 7 ? ",\"1A2B\",\"01A2B3C4\",7" : "")) +
                    kOk);
            expectAnswer(client, "AT+COPS?",
                         line(c.registered ? "+COPS: 0,0,\"Net " + name + "\"," + std::to_string(act)
                                           : std::string("+COPS: 0")) +
                             kOk);
        }
    }
    EXPECT_EQ(networkNamed("registered"), std::nullopt);
}

// One line, each command answering in turn; the first error ends it.
TEST(Network, SeveralCommandsOnOneLine) {
    const std::string joined = "AT+CREG?;+CEREG?;+CSQ;+COPS?";
    {
        ModemSim sim;
        PtyClient client(sim.devicePath());
        expectAnswer(client, joined,
                     line("+CREG: 0,1") + line("+CEREG: 0,0") + line("+CSQ: 21,99") +
                         line("+COPS: 0,0,\"MODEMSIM\",0") + kOk);
    }
    {
        Behaviour b;
        b.eps = false;
        ModemSim sim(b);
        PtyClient client(sim.devicePath());
        expectAnswer(client, "AT+CMEE=1", kOk);
        expectAnswer(client, joined, line("+CREG: 0,1") + line("ERROR"));
        expectAnswer(client, "AT+CEREG=?", line("ERROR"));
        expectAnswer(client, "AT+CREG?;+CSQ;+COPS?",
                     line("+CREG: 0,1") + line("+CSQ: 21,99") + line("+COPS: 0,0,\"MODEMSIM\",0") + kOk);
    }
    {
        Behaviour b;
        b.compoundLines = false;
        ModemSim sim(b);
        PtyClient client(sim.devicePath());
        expectAnswer(client, joined, line("ERROR"));
        expectAnswer(client, "AT+CREG?", line("+CREG: 0,1") + kOk);
        expectAnswer(client, "AT+CSQ;", line("+CSQ: 21,99") + kOk);
    }
}

// Changes at run time: answered at the next command, said unasked where
// the client asked for it, and sends refused while not registered.
TEST(Network, ChangesAtRunTime) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    const auto hello = sms::pdu::encodeSubmit("+8613800138000", "hello", 0).parts.at(0);
    const Pdu pdu{hello.hex, hello.tpduOctets};

    expectAnswer(client, "AT+CREG=1", kOk);
    sim.setNetwork(NetworkState::Searching);
    EXPECT_EQ(client.readUntil("\r\n+CREG: 2\r\n"), "\r\n+CREG: 2\r\n");
    expectAnswer(client, "AT+COPS?", line("+COPS: 0") + kOk);
    EXPECT_EQ(submit(client, pdu), "\r\n+CMS ERROR: 331\r\n");
    ASSERT_EQ(sim.refused().size(), 1u);
    EXPECT_EQ(sim.refused()[0].number, "+8613800138000");
    EXPECT_EQ(sim.refused()[0].answer, "+CMS ERROR: 331");

    std::string said;
    ASSERT_TRUE(runInputCommand(sim, "network roaming", said)) << said;
    EXPECT_EQ(said, "network roaming");
    EXPECT_EQ(client.readUntil("\r\n+CREG: 5\r\n"), "\r\n+CREG: 5\r\n");
    ASSERT_TRUE(runInputCommand(sim, "signal 5", said)) << said;
    EXPECT_EQ(said, "signal 5");
    ASSERT_TRUE(runInputCommand(sim, "operator Other Net", said)) << said;
    EXPECT_EQ(said, "operator Other Net");
    expectAnswer(client, "AT+CSQ;+COPS?", line("+CSQ: 5,99") + line("+COPS: 0,0,\"Other Net\",0") + kOk);
    EXPECT_EQ(submit(client, pdu), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.received().size(), 1u);

    for (const char* wrong :
         {"network lost", "network", "signal 32", "signal x", "operator", "operator a\"b"})
        EXPECT_FALSE(runInputCommand(sim, wrong, said)) << wrong;
    EXPECT_EQ(sim.behaviour().network, NetworkState::Roaming);
    EXPECT_EQ(sim.behaviour().signal, 5);
}

// A change of the network is no change of behaviour: a modem fallen silent stays so.
TEST(Network, ChangesLeaveASilenceAsItIs) {
    Behaviour b;
    b.silentAfterPdu = 1;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    const auto hello = sms::pdu::encodeSubmit("+8613800138000", "hello", 0).parts.at(0);
    client.write("AT+CMGS=" + std::to_string(hello.tpduOctets) + "\r");
    ASSERT_EQ(client.readPrompt(), "\r\n> ");
    client.write(hello.hex + "\x1A");
    ASSERT_TRUE(sim.waitForUnconfirmed(1, 2s));
    sim.setNetwork(NetworkState::Searching);
    sim.setSignal(3);
    sim.setOperatorName("Elsewhere");
    client.write("AT\r");
    EXPECT_EQ(client.readFor(300ms), "");
}

// The service centre a PDU names is recorded; a SIM without one of its own
// takes such a PDU and refuses one that names none.
TEST(Network, ServiceCentreThePduNames) {
    const auto plain = sms::pdu::encodeSubmit("+8613800138000", "hello", 0).parts.at(0);
    // +8613800100500: 13 digits in 7 octets, type 91 (TS 23.040 9.1.2.5), 8 octets with the type.
    const Pdu withCentre{"0891683108100005F0" + plain.hex.substr(2), plain.tpduOctets};
    for (const bool emptyCsca : {false, true}) {
        SCOPED_TRACE(emptyCsca ? "empty-csca" : "the SIM's own");
        Behaviour b;
        if (emptyCsca)
            b.dialects = {Dialect::EmptyCsca};
        ModemSim sim(b);
        PtyClient client(sim.devicePath());
        EXPECT_EQ(submit(client, withCentre), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
        EXPECT_EQ(submit(client, {plain.hex, plain.tpduOctets}),
                  emptyCsca ? "\r\n+CMS ERROR: 330\r\n" : "\r\n+CMGS: 2\r\n\r\nOK\r\n");
        const auto got = sim.received();
        ASSERT_EQ(got.size(), emptyCsca ? 1u : 2u);
        EXPECT_EQ(got[0].serviceCentre, "+8613800100500");
        EXPECT_EQ(got[0].text, "hello");
        if (!emptyCsca) {
            EXPECT_EQ(got[1].serviceCentre, "");
        }
    }
}

}  // namespace
}  // namespace modemsim::test

// libsms.so's Sms_NetworkStatus against the modem simulator in each state of
// the network, with and without +CEREG, on a modem that takes one command a
// line; the signal in dBm; a scripted modem for what the simulator does not
// say (answers in odd forms, in garbage). And Sms_SetServiceCentre: the
// address every PDU carries, as the simulator received it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "modem/sms.h"
#include "tests/modem/ScriptedModem.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using modemsim::NetworkState;

constexpr int32_t kPort = 7;
constexpr auto kWait = 15s;

class Network : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_Disconnection();
        Sms_SetServiceCentre(nullptr);
        Sms_SetPortDevice(kPort, nullptr);
    }

    static int32_t connect(const std::string& path) {
        Sms_SetPortDevice(kPort, path.c_str());
        return Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, nullptr, nullptr);
    }

    static std::string lastError() {
        char buf[SMS_ERROR_BYTES];
        Sms_LastError(buf, sizeof buf);
        return buf;
    }
};

struct StateCase {
    NetworkState state;
    int32_t registration;
    int32_t registered;
};

const StateCase kStates[] = {
    {NetworkState::Home, SMS_REG_HOME, 1},           {NetworkState::Roaming, SMS_REG_ROAMING, 1},
    {NetworkState::Searching, SMS_REG_SEARCHING, 0}, {NetworkState::NotSearching, SMS_REG_NOT_SEARCHING, 0},
    {NetworkState::Denied, SMS_REG_DENIED, 0},       {NetworkState::Unknown, SMS_REG_UNKNOWN, 0},
};

// Each state, on a modem with +CEREG (on LTE) and one without, one that
// takes the questions on one line and one that takes them one by one.
TEST_F(Network, EachStateOnEachKindOfModem) {
    struct Kind {
        const char* name;
        bool eps;
        bool compound;
        int act;
    };
    const Kind kinds[] = {
        {"LTE with +CEREG", true, true, 7},
        {"GSM without +CEREG", false, true, 0},
        {"UMTS, one command a line", true, false, 2},
    };
    for (const Kind& k : kinds) {
        for (const StateCase& c : kStates) {
            SCOPED_TRACE(std::string(k.name) + ", " + std::string(modemsim::networkName(c.state)));
            modemsim::Behaviour b;
            b.network = c.state;
            b.eps = k.eps;
            b.compoundLines = k.compound;
            b.act = k.act;
            b.signal = 17;
            b.operatorName = "CHINA MOBILE";
            modemsim::ModemSim sim(b);
            ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
            SmsNetwork net{};
            ASSERT_EQ(Sms_NetworkStatus(&net), 1) << lastError();
            EXPECT_EQ(lastError(), "");
            EXPECT_EQ(net.registration, c.registration);
            EXPECT_EQ(net.registered, c.registered);
            EXPECT_EQ(net.rssi, 17);
            EXPECT_EQ(net.dbm, -113 + 2 * 17);
            if (c.registered) {
                EXPECT_STREQ(net.operatorName, "CHINA MOBILE");
                EXPECT_EQ(net.act, k.act);
                EXPECT_STREQ(net.technology, k.act == 7 ? "LTE" : k.act == 2 ? "UMTS" : "GSM");
            } else {
                EXPECT_STREQ(net.operatorName, "");
                EXPECT_EQ(net.act, -1);
                EXPECT_STREQ(net.technology, "");
            }
            // Sends go while registered; refused as the line's fault while not.
            const int32_t sent = Sms_Send("+8613800000001", "x");
            EXPECT_EQ(sent, c.registered ? SMS_SENT : SMS_FAILED);
            if (!c.registered) {
                EXPECT_EQ(Sms_LastCause(nullptr), SMS_CAUSE_LINE);
            }
            EXPECT_EQ(Sms_NetworkStatus(nullptr), 1) << "asked again, the same way";
        }
    }
}

// The network changes under an open modem: each call tells the state now.
TEST_F(Network, ChangesAreSeenAtTheNextCall) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim.devicePath()), 1);
    SmsNetwork net{};
    ASSERT_EQ(Sms_NetworkStatus(&net), 1);
    EXPECT_EQ(net.registered, 1);
    sim.setNetwork(NetworkState::Searching);
    sim.setSignal(99);
    ASSERT_EQ(Sms_NetworkStatus(&net), 1);
    EXPECT_EQ(net.registration, SMS_REG_SEARCHING);
    EXPECT_EQ(net.registered, 0);
    EXPECT_EQ(net.rssi, 99);
    EXPECT_EQ(net.dbm, 0);
    sim.setNetwork(NetworkState::Roaming);
    sim.setSignal(0);
    sim.setOperatorName("Abroad");
    ASSERT_EQ(Sms_NetworkStatus(&net), 1);
    EXPECT_EQ(net.registration, SMS_REG_ROAMING);
    EXPECT_EQ(net.registered, 1);
    EXPECT_EQ(net.dbm, -113);
    EXPECT_STREQ(net.operatorName, "Abroad");
}

// The signal in dBm over the range of +CSQ.
TEST_F(Network, SignalInDbm) {
    const struct {
        int rssi;
        int32_t dbm;
    } cases[] = {{0, -113}, {1, -111}, {10, -93}, {21, -71}, {31, -51}, {99, 0}};
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim.devicePath()), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rssi);
        sim.setSignal(c.rssi);
        SmsNetwork net{};
        ASSERT_EQ(Sms_NetworkStatus(&net), 1);
        EXPECT_EQ(net.rssi, c.rssi);
        EXPECT_EQ(net.dbm, c.dbm);
    }
}

// A modem that refuses the questions on one line is asked one by one, from
// then on; answers in odd forms are read, garbage leaves fields not known.
TEST_F(Network, OneByOneAndOddAnswers) {
    scripted::ScriptedModem::Script script = scripted::baseScript();
    script.answers["AT+CEREG?"] =
        scripted::framed("+CEREG: 2,1,\"1A2B\",\"01A2B3C4\",7") + scripted::framed("OK");
    script.answers["AT+CREG?;+CEREG?;+CSQ;+COPS?"] = scripted::framed("ERROR");
    // Not registered circuit-switched (quoted numbers), registered for EPS: the EPS one counts.
    script.answers["AT+CREG?"] = scripted::framed("+CREG: \"0\",\"2\"") + scripted::framed("OK");
    script.answers["AT+CSQ"] = scripted::framed("+CSQ: 12,99") + scripted::framed("OK");
    script.answers["AT+COPS?"] = scripted::framed("+COPS: 0,2,46000") + scripted::framed("OK");
    scripted::ScriptedModem modem(script);
    ASSERT_EQ(connect(modem.path()), 1) << lastError();
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        SmsNetwork net{};
        ASSERT_EQ(Sms_NetworkStatus(&net), 1) << lastError();
        EXPECT_EQ(net.registration, SMS_REG_HOME);
        EXPECT_EQ(net.registered, 1);
        EXPECT_EQ(net.rssi, 12);
        EXPECT_STREQ(net.operatorName, "46000");
        EXPECT_EQ(net.act, 7) << "from +CEREG when +COPS gives none";
        EXPECT_STREQ(net.technology, "LTE");
    }
    std::size_t joined = 0;
    std::size_t single = 0;
    for (const std::string& command : modem.commands()) {
        joined += command == "AT+CREG?;+CEREG?;+CSQ;+COPS?" ? 1 : 0;
        single += command == "AT+COPS?" ? 1 : 0;
    }
    EXPECT_EQ(joined, 1u) << "refused once, then not asked so again";
    EXPECT_EQ(single, 2u);

    // Garbage: a result, fields not known, no crash.
    scripted::ScriptedModem::Script noise = scripted::baseScript();
    noise.answers["AT+CREG?;+CEREG?;+CSQ;+COPS?"] =
        scripted::framed("+CREG: x,y") + scripted::framed("+CEREG:") + scripted::framed("+CSQ: 7") +
        scripted::framed("+COPS: 9,9,\"unterminated") + scripted::framed("OK");
    scripted::ScriptedModem garbled(noise);
    ASSERT_EQ(connect(garbled.path()), 1) << lastError();
    SmsNetwork net{};
    ASSERT_EQ(Sms_NetworkStatus(&net), 1);
    EXPECT_EQ(net.registration, -1);
    EXPECT_EQ(net.registered, 0);
    EXPECT_EQ(net.rssi, 99);
    EXPECT_EQ(net.act, -1);
    EXPECT_STREQ(net.operatorName, "");

    // A modem that refuses every question.
    scripted::ScriptedModem::Script none = scripted::baseScript();
    for (const char* q : {"AT+CREG?;+CSQ;+COPS?", "AT+CREG?", "AT+CEREG?", "AT+COPS?"})
        none.answers[q] = scripted::framed("ERROR");
    none.laterAnswers["AT+CSQ"] = scripted::framed("ERROR");  // answered while connecting only
    scripted::ScriptedModem refusing(none);
    ASSERT_EQ(connect(refusing.path()), 1) << lastError();
    EXPECT_EQ(Sms_NetworkStatus(&net), SMS_REFUSED);
    EXPECT_NE(lastError().find("ERROR to AT+CREG?"), std::string::npos) << lastError();
    EXPECT_EQ(net.registration, -1);
}

// No modem, or one gone silent: not connected, within the bounds.
TEST_F(Network, NotConnected) {
    SmsNetwork net{};
    EXPECT_EQ(Sms_NetworkStatus(&net), SMS_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "no modem is open");
    EXPECT_EQ(net.rssi, 99);
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim.devicePath()), 1);
    modemsim::Behaviour quiet;
    quiet.silent = true;
    sim.setBehaviour(quiet);
    const auto start = Clock::now();
    EXPECT_EQ(Sms_NetworkStatus(&net), SMS_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, 10s) << "3 s, with room";
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED) << "closed";
}

// The service centre set goes in every PDU, parts of a long message too;
// a SIM without one of its own then sends.
TEST_F(Network, ServiceCentreInEveryPdu) {
    modemsim::Behaviour b;
    b.dialects = {modemsim::Dialect::EmptyCsca};
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim.devicePath()), 1);
    EXPECT_EQ(Sms_Send("+8613800000001", "no centre"), SMS_FAILED);
    SmsCause cause{};
    Sms_LastCause(&cause);
    EXPECT_EQ(cause.code, 330);

    EXPECT_EQ(Sms_SetServiceCentre("+86 138-0010-0500"), 1);
    ASSERT_EQ(Sms_Send("+8613800000001", "one part"), SMS_SENT) << lastError();
    ASSERT_EQ(Sms_Send("+8613800000002", std::string(200, 'x').c_str()), SMS_SENT) << lastError();
    for (const char* wrong : {"+86a", "++86", "+", "+123456789012345678901", "86;1"})
        EXPECT_EQ(Sms_SetServiceCentre(wrong), 0) << wrong;
    ASSERT_EQ(Sms_Send("+8613800000003", "still that one"), SMS_SENT) << lastError();
    EXPECT_EQ(Sms_SetServiceCentre("13800100500"), 1);
    ASSERT_EQ(Sms_Send("+8613800000004", "national"), SMS_SENT) << lastError();
    ASSERT_TRUE(sim.waitForMessages(4, kWait));
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i].serviceCentre, "+8613800100500") << i;
    EXPECT_EQ(got[1].parts, 2);
    EXPECT_EQ(got[3].serviceCentre, "13800100500");

    // None again: the SIM's own, which this one lacks.
    EXPECT_EQ(Sms_SetServiceCentre(nullptr), 1);
    EXPECT_EQ(Sms_Send("+8613800000005", "no centre again"), SMS_FAILED);
    EXPECT_EQ(sim.refused().size(), 2u);
}

}  // namespace

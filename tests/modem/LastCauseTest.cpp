// Sms_LastCause through libsms.so against the modem simulator: the cause of
// a refusal wherever it came (a part's PDU, its AT+CMGS, a later part), in
// each form a modem gives it, and none after any other result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kPort = 5;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

class LastCause : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_Disconnection();
        Sms_SetPortDevice(kPort, nullptr);
    }

    static int32_t connect(const modemsim::ModemSim& sim) {
        Sms_SetPortDevice(kPort, sim.devicePath().c_str());
        return Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, nullptr, nullptr);
    }

    static SmsCause cause() {
        SmsCause c;
        std::memset(&c, 0x5A, sizeof c);  // every field must be written
        const int32_t kind = Sms_LastCause(&c);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(Sms_LastCause(nullptr), kind);
        EXPECT_LT(std::strlen(c.text), sizeof c.text);
        return c;
    }

    static void expectNone() {
        const SmsCause c = cause();
        EXPECT_EQ(c.kind, SMS_CAUSE_NONE);
        EXPECT_EQ(c.code, -1);
        EXPECT_EQ(c.cme, 0);
        EXPECT_EQ(c.partsAccepted, 0);
        EXPECT_STREQ(c.text, "");
    }
};

struct RefusalCase {
    const char* name;
    modemsim::Refusal refusal;  // standing at the modem (code 0: none)
    int failSend;               // or the behaviour's: the AT+CMGS (1-based) whose PDU is refused ...
    int cmsError;               // ... with this +CMS ERROR
    int textParts;              // parts of the message sent
    int32_t kind;
    int32_t code;
    int32_t cme;
    int32_t partsAccepted;
    const char* text;
    std::size_t sendCommands;  // AT+CMGS the modem saw
};

modemsim::Refusal refusal(int code, bool atCommand = false, bool cme = false) {
    modemsim::Refusal r;
    r.code = code;
    r.atCommand = atCommand;
    r.cme = cme;
    return r;
}

TEST_F(LastCause, OfEachRefusal) {
    const RefusalCase cases[] = {
        {"the PDU, the network out of order", refusal(38), 0, 0, 1, SMS_CAUSE_LINE, 38, 0, 0,
         "+CMS ERROR: 38 network out of order", 1},
        {"AT+CMGS, no network service", refusal(331, true), 0, 0, 1, SMS_CAUSE_LINE, 331, 0, 0,
         "+CMS ERROR: 331 no network service", 1},
        {"AT+CMGS, the SIM removed", refusal(10, true, true), 0, 0, 1, SMS_CAUSE_LINE, 10, 1, 0,
         "+CME ERROR: 10 SIM not inserted", 1},
        {"the PDU, a plain ERROR", refusal(-1), 0, 0, 1, SMS_CAUSE_TEMPORARY, -1, 0, 0, "ERROR", 1},
        {"the PDU, an unassigned number", refusal(1), 0, 0, 1, SMS_CAUSE_MESSAGE, 1, 0, 0,
         "+CMS ERROR: 1 unassigned number", 1},
        {"the PDU, an unknown code", refusal(777), 0, 0, 1, SMS_CAUSE_TEMPORARY, 777, 0, 0, "+CMS ERROR: 777",
         1},
        {"part 2 of 2, congestion", refusal(0), 2, 42, 2, SMS_CAUSE_TEMPORARY, 42, 0, 1,
         "+CMS ERROR: 42 congestion", 2},
        {"part 1 of 2, SMSC unknown", refusal(330), 0, 0, 2, SMS_CAUSE_LINE, 330, 0, 0,
         "+CMS ERROR: 330 SMSC address unknown", 1},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b;
        b.failSend = c.failSend;
        b.cmsError = c.cmsError;
        modemsim::ModemSim sim(b);
        if (c.refusal.code != 0)
            sim.refuse(c.refusal);
        ASSERT_EQ(connect(sim), 1);
        const std::string text = c.textParts == 1 ? "one" : repeat("two parts ", 20);
        ASSERT_EQ(Sms_Send("+8613800138000", text.c_str()), SMS_FAILED);
        const SmsCause got = cause();
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.cme, c.cme);
        EXPECT_EQ(got.partsAccepted, c.partsAccepted);
        EXPECT_STREQ(got.text, c.text);
        EXPECT_EQ(sim.sendCommands(), c.sendCommands);
        EXPECT_EQ(sim.refused().size(), 1u);
        EXPECT_TRUE(sim.received().empty());
        EXPECT_TRUE(sim.unconfirmed().empty());
        // The modem stays open: once the refusal ends the next message goes.
        sim.clearRefusals();
        b.failSend = 0;
        sim.setBehaviour(b);
        EXPECT_EQ(Sms_Send("+8613800138000", "after"), SMS_SENT);
        Sms_Disconnection();
    }
}

// One number refused, the others sent: the cause follows each send.
TEST_F(LastCause, FollowsEachSend) {
    modemsim::ModemSim sim;
    modemsim::Refusal unassigned;
    unassigned.code = 1;
    unassigned.number = "+8613900139000";
    sim.refuse(unassigned);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+8613900139000", "nobody"), SMS_FAILED);
    EXPECT_EQ(cause().kind, SMS_CAUSE_MESSAGE);
    EXPECT_EQ(Sms_Send("+8613800138000", "somebody"), SMS_SENT);
    expectNone();
    EXPECT_EQ(Sms_Send("+8613900139000", "nobody again"), SMS_FAILED);
    EXPECT_STREQ(cause().text, "+CMS ERROR: 1 unassigned number");
    ASSERT_EQ(sim.refused().size(), 2u);
    EXPECT_EQ(sim.refused()[1].text, "nobody again");
    ASSERT_EQ(sim.received().size(), 1u);
    EXPECT_EQ(sim.received()[0].text, "somebody");
}

// Any other result than SMS_FAILED leaves no cause: a success, a number
// refused before the line, a modem that is gone; connecting keeps the last.
TEST_F(LastCause, NoneAfterAnyOtherResult) {
    modemsim::Behaviour b;
    b.failSend = 1;
    b.cmsError = 331;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    auto refused = [] {
        ASSERT_EQ(Sms_Send("+1", "refused"), SMS_FAILED);
        EXPECT_EQ(Sms_LastCause(nullptr), SMS_CAUSE_LINE);
    };
    refused();
    b.failSend = static_cast<int>(sim.sendCommands()) + 2;  // the next but one
    sim.setBehaviour(b);
    EXPECT_EQ(Sms_Send("+1", "sent"), SMS_SENT);
    expectNone();
    refused();
    EXPECT_EQ(Sms_Send("+1a", "bad number"), SMS_BAD_NUMBER);
    expectNone();
    b.failSend = static_cast<int>(sim.sendCommands()) + 1;
    sim.setBehaviour(b);
    refused();
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_LastCause(nullptr), SMS_CAUSE_LINE) << "connecting leaves the cause of the last send";
    Sms_Disconnection();
    EXPECT_EQ(Sms_LastCause(nullptr), SMS_CAUSE_LINE);
    EXPECT_EQ(Sms_Send("+1", "nothing open"), SMS_NOT_CONNECTED);
    expectNone();
}

}  // namespace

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
    int failSend;   // the AT+CMGS (1-based) whose PDU is refused
    int cmsError;   // with this +CMS ERROR
    int textParts;  // parts of the message sent
    int32_t kind;
    int32_t partsAccepted;
    const char* text;
};

TEST_F(LastCause, RefusalOfAPartsPdu) {
    const RefusalCase cases[] = {
        {"one part, the network out of order", 1, 38, 1, SMS_CAUSE_LINE, 0,
         "+CMS ERROR: 38 network out of order"},
        {"one part, an unassigned number", 1, 1, 1, SMS_CAUSE_MESSAGE, 0, "+CMS ERROR: 1 unassigned number"},
        {"one part, an unknown code", 1, 777, 1, SMS_CAUSE_TEMPORARY, 0, "+CMS ERROR: 777"},
        {"part 2 of 2, congestion", 2, 42, 2, SMS_CAUSE_TEMPORARY, 1, "+CMS ERROR: 42 congestion"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b;
        b.failSend = c.failSend;
        b.cmsError = c.cmsError;
        modemsim::ModemSim sim(b);
        ASSERT_EQ(connect(sim), 1);
        const std::string text = c.textParts == 1 ? "one" : repeat("two parts ", 20);
        ASSERT_EQ(Sms_Send("+8613800138000", text.c_str()), SMS_FAILED);
        const SmsCause got = cause();
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.code, c.cmsError);
        EXPECT_EQ(got.cme, 0);
        EXPECT_EQ(got.partsAccepted, c.partsAccepted);
        EXPECT_STREQ(got.text, c.text);
        EXPECT_EQ(sim.sendCommands(), static_cast<std::size_t>(c.failSend));
        EXPECT_TRUE(sim.received().empty());
        Sms_Disconnection();
    }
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

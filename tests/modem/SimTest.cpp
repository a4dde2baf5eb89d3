// libsms.so and the SIM, against the modem simulator: the PIN entered once
// and the modem then sends; a wrong PIN entered once and never again with
// the same value; a PUK never entered; no SIM; the ICCID read before any
// PIN, through AT+CRSM or AT+CCID; the IMEI; a SIM busy after its PIN; a
// modem that restarts and asks for the PIN again. Every PIN the SIM saw is
// counted on the simulator. A modem the simulator does not play comes from
// tests/modem/ScriptedModem.h.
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
using Kind = modemsim::PinEntry::Kind;

constexpr int32_t kPort = 5;
constexpr auto kWait = 15s;
constexpr const char* kDefaultIccid = "89860012345678901238";  // the simulator's
constexpr const char* kDefaultImei = "356938035643809";

class Elapsed {
public:
    std::chrono::milliseconds operator()() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    }

private:
    Clock::time_point start_ = Clock::now();
};

modemsim::Behaviour pinSim(std::string pin, int tries = 3) {
    modemsim::Behaviour b;
    b.simPin = std::move(pin);
    b.pinTries = tries;
    return b;
}

class Sim : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_Disconnection();
        Sms_SetPin(nullptr);
        for (int32_t port = 1; port <= 9; ++port)
            Sms_SetPortDevice(port, nullptr);
    }

    static int32_t connect(const std::string& path, int32_t port = kPort) {
        Sms_SetPortDevice(port, path.c_str());
        return Sms_Connection(SMS_VENDOR_TEXT, port, 9600, nullptr, nullptr);
    }

    static SmsSimInfo simInfo() {
        SmsSimInfo info{};
        const int32_t connect = Sms_SimInfo(&info);
        EXPECT_EQ(connect, info.connect);
        return info;
    }

    static std::string lastError() {
        char buf[SMS_ERROR_BYTES];
        Sms_LastError(buf, sizeof buf);
        return buf;
    }

    static std::size_t count(const std::vector<modemsim::PinEntry>& entries, Kind kind) {
        std::size_t n = 0;
        for (const auto& e : entries)
            n += e.kind == kind ? 1 : 0;
        return n;
    }
};

TEST_F(Sim, PinEnteredOnceAndTheModemSends) {
    modemsim::Behaviour b = pinSim("2468");
    b.imei = "490154203237518";
    modemsim::ModemSim sim(b);
    Sms_SetPin("2468");
    ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
    const SmsSimInfo info = simInfo();
    EXPECT_EQ(info.connect, SMS_CONNECT_OK);
    EXPECT_EQ(info.port, kPort);
    EXPECT_EQ(info.pinEntered, 1);
    EXPECT_EQ(info.pinTries, 3) << "read before the PIN";
    EXPECT_STREQ(info.iccid, kDefaultIccid);
    EXPECT_STREQ(info.imei, "490154203237518");
    EXPECT_EQ(lastError(), "");
    ASSERT_EQ(Sms_Send("+8613800000001", "after the PIN"), SMS_SENT) << lastError();
    ASSERT_TRUE(sim.waitForMessages(1, kWait));
    EXPECT_EQ(sim.received()[0].text, "after the PIN");

    // Kept: the next connect enters it again (a power-cycled modem asks again).
    sim.plugIn();
    ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
    const auto entries = sim.pinEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(count(entries, Kind::PinAccepted), 2u);

    // A ready SIM is not asked for its tries, and nothing is entered.
    modemsim::ModemSim ready;
    ASSERT_EQ(connect(ready.devicePath()), 1);
    EXPECT_EQ(simInfo().pinEntered, 0);
    EXPECT_EQ(simInfo().pinTries, -1);
    EXPECT_STREQ(simInfo().iccid, kDefaultIccid);
    EXPECT_STREQ(simInfo().imei, kDefaultImei);
    EXPECT_TRUE(ready.pinEntries().empty());
}

// A wrong PIN is entered once; the connects after it enter nothing until a
// new PIN is set, across any number of tries.
TEST_F(Sim, WrongPinEnteredOnceThenNeverAgain) {
    modemsim::ModemSim sim(pinSim("1234"));
    Sms_SetPin("9999");
    EXPECT_EQ(connect(sim.devicePath()), 0);
    SmsSimInfo info = simInfo();
    EXPECT_EQ(info.connect, SMS_CONNECT_PIN_REFUSED);
    EXPECT_EQ(info.pinEntered, 1);
    EXPECT_EQ(info.pinTries, 2) << "as the SIM says after the refusal";
    EXPECT_STREQ(info.iccid, kDefaultIccid);
    const std::string why = lastError();
    EXPECT_EQ(why, sim.devicePath() +
                       ": the SIM refused the PIN (+CME ERROR: 16 incorrect password, 2 tries left)");
    EXPECT_EQ(why.find("9999"), std::string::npos);

    for (int again = 0; again < 3; ++again) {
        SCOPED_TRACE(again);
        sim.plugIn();
        EXPECT_EQ(connect(sim.devicePath()), 0);
        info = simInfo();
        EXPECT_EQ(info.connect, SMS_CONNECT_PIN_NEEDED);
        EXPECT_EQ(info.pinEntered, 0);
        EXPECT_EQ(info.pinTries, 2);
        EXPECT_EQ(lastError(), sim.devicePath() + ": SIM wants its PIN and none is set");
    }
    ASSERT_EQ(sim.pinEntries().size(), 1u);
    EXPECT_EQ(sim.pinEntries()[0].kind, Kind::PinRefused);

    // A scan over the SIM's port and one more: the PIN dropped at the first
    // is not entered at the second either.
    modemsim::ModemSim second(pinSim("1234"));
    Sms_SetPortDevice(1, sim.devicePath().c_str());
    Sms_SetPortDevice(2, second.devicePath().c_str());
    Sms_SetPin("8888");
    const int32_t ports[] = {1, 2};
    int32_t connected = 0;
    EXPECT_EQ(Sms_ConnectionScan(SMS_VENDOR_TEXT, ports, 2, 9600, nullptr, nullptr, &connected), 0);
    EXPECT_EQ(simInfo().connect, SMS_CONNECT_PIN_REFUSED);
    EXPECT_EQ(simInfo().port, 1);
    EXPECT_EQ(sim.pinEntries().size(), 2u);
    EXPECT_TRUE(second.pinEntries().empty());

    Sms_SetPin("1234");
    ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
    EXPECT_EQ(sim.pinEntries().back().kind, Kind::PinAccepted);
}

// A SIM that wants its PUK, or has no PIN tries left, is given nothing.
TEST_F(Sim, PukNeverEntered) {
    struct Case {
        const char* name;
        modemsim::Behaviour behaviour;
        const char* reason;
        int32_t pinTries;
    };
    modemsim::Behaviour puk;
    puk.simPuk = true;
    const Case cases[] = {
        {"wants its PUK", puk, ": SIM wants its PUK", 3},
        {"no tries left", pinSim("1234", 0), ": SIM wants its PUK", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::ModemSim sim(c.behaviour);
        Sms_SetPin("1234");
        EXPECT_EQ(connect(sim.devicePath()), 0);
        const SmsSimInfo info = simInfo();
        EXPECT_EQ(info.connect, SMS_CONNECT_PUK_NEEDED);
        EXPECT_EQ(info.pinEntered, 0);
        EXPECT_EQ(info.pinTries, c.pinTries);
        EXPECT_STREQ(info.iccid, kDefaultIccid);
        EXPECT_EQ(lastError(), sim.devicePath() + c.reason);
        EXPECT_TRUE(sim.pinEntries().empty());
        EXPECT_EQ(sim.sendCommands(), 0u);
    }

    // The last try goes: the SIM wants its PUK, and a new PIN is not entered.
    modemsim::ModemSim sim(pinSim("1234", 1));
    Sms_SetPin("4321");
    EXPECT_EQ(connect(sim.devicePath()), 0);
    EXPECT_EQ(simInfo().connect, SMS_CONNECT_PIN_REFUSED);
    Sms_SetPin("1234");
    EXPECT_EQ(connect(sim.devicePath()), 0);
    EXPECT_EQ(simInfo().connect, SMS_CONNECT_PUK_NEEDED);
    ASSERT_EQ(sim.pinEntries().size(), 1u);
    EXPECT_EQ(count(sim.pinEntries(), Kind::PukEntered), 0u);
}

// A modem that says SIM PIN while AT+CPINR gives no tries left: nothing is
// entered (the simulator's SIM asks for its PUK then).
TEST_F(Sim, NoTriesLeftWhileTheModemAsksForThePin) {
    scripted::ScriptedModem::Script script = scripted::baseScript();
    script.answers["AT+CPIN?"] = scripted::framed("+CPIN: SIM PIN") + scripted::framed("OK");
    script.answers["AT+CPINR=\"SIM PIN\""] = scripted::framed("+CPINR: SIM PIN,0,3") + scripted::framed("OK");
    scripted::ScriptedModem modem(script);
    Sms_SetPin("1234");
    EXPECT_EQ(connect(modem.path()), 0);
    EXPECT_EQ(simInfo().connect, SMS_CONNECT_PUK_NEEDED);
    EXPECT_EQ(simInfo().pinTries, 0);
    EXPECT_EQ(lastError(), modem.path() + ": SIM wants its PUK (no PIN tries left)");
    for (const std::string& command : modem.commands())
        EXPECT_NE(command.rfind("AT+CPIN=", 0), 0u) << command;
}

TEST_F(Sim, NoSim) {
    modemsim::Behaviour b;
    b.noSim = true;
    modemsim::ModemSim sim(b);
    Sms_SetPin("1234");
    EXPECT_EQ(connect(sim.devicePath()), 0);
    const SmsSimInfo info = simInfo();
    EXPECT_EQ(info.connect, SMS_CONNECT_SIM_MISSING);
    EXPECT_EQ(info.port, kPort);
    EXPECT_STREQ(info.iccid, "");
    EXPECT_STREQ(info.imei, kDefaultImei) << "the modem has it without a SIM";
    EXPECT_EQ(lastError(), sim.devicePath() + ": no SIM");
    EXPECT_TRUE(sim.pinEntries().empty());

    // No modem at all: port -1.
    EXPECT_EQ(connect("/nonexistent/tty"), 0);
    EXPECT_EQ(simInfo().connect, SMS_CONNECT_NO_MODEM);
    EXPECT_EQ(simInfo().port, -1);
}

// The ICCID before any PIN: through EF ICCID, else AT+CCID, else not known.
TEST_F(Sim, IccidBeforeThePin) {
    struct Case {
        const char* name;
        bool crsm;
        bool ccid;
        const char* iccid;
    };
    const Case cases[] = {
        {"through AT+CRSM", true, false, "8944500102198304826"},
        {"through AT+CCID", false, true, "8944500102198304826"},
        {"neither", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b = pinSim("1234");
        b.iccid = "8944500102198304826";
        b.crsm = c.crsm;
        b.ccid = c.ccid;
        modemsim::ModemSim sim(b);
        EXPECT_EQ(connect(sim.devicePath()), 0);
        const SmsSimInfo info = simInfo();
        EXPECT_EQ(info.connect, SMS_CONNECT_PIN_NEEDED);
        EXPECT_STREQ(info.iccid, c.iccid);
        EXPECT_EQ(info.pinTries, 3);
        EXPECT_TRUE(sim.pinEntries().empty());
    }
}

// A SIM whose store stays busy a while after its PIN: the connect waits for
// it and takes the store and the indications once it is free.
TEST_F(Sim, BusyAfterItsPin) {
    modemsim::Behaviour b = pinSim("1234");
    b.simBusyMs = 1500;
    b.dialects = {modemsim::Dialect::Banners};
    modemsim::ModemSim sim(b);
    Sms_SetPin("1234");
    const Elapsed connecting;
    ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
    EXPECT_GE(connecting(), 1000ms) << "it waited for the SIM";
    EXPECT_LT(connecting(), 30s) << "the SIM's 20 s bound";
    EXPECT_EQ(Sms_Indications(), 1 | 2);
    ASSERT_EQ(Sms_Send("+8613800000001", "once the SIM is ready"), SMS_SENT) << lastError();
    ASSERT_TRUE(sim.waitForMessages(1, kWait));
    EXPECT_TRUE(sim.refused().empty());
}

// A modem that restarts asks for the PIN again: the PIN its SIM took is
// entered once more, and only for that SIM.
TEST_F(Sim, RestartAsksForThePinAgain) {
    modemsim::Behaviour b = pinSim("1234");
    b.restartSilenceMs = 100;
    modemsim::ModemSim sim(b);
    Sms_SetPin("1234");
    ASSERT_EQ(connect(sim.devicePath()), 1) << lastError();
    sim.restart();
    ASSERT_TRUE(sim.waitForRestarts(1, kWait));
    ASSERT_EQ(Sms_Send("+8613800000001", "after a restart"), SMS_SENT) << lastError();
    EXPECT_EQ(count(sim.pinEntries(), Kind::PinAccepted), 2u);

    // Another SIM in the restarted modem: nothing is entered, the modem is gone.
    b.iccid = "8944500102198304826";
    sim.setBehaviour(b);
    sim.restart();
    ASSERT_TRUE(sim.waitForRestarts(2, kWait));
    EXPECT_EQ(Sms_Send("+8613800000001", "another SIM"), SMS_NOT_CONNECTED);
    EXPECT_NE(lastError().find("not the SIM that took the PIN"), std::string::npos) << lastError();
    EXPECT_EQ(sim.pinEntries().size(), 2u);
    ASSERT_TRUE(sim.waitForMessages(1, kWait));
    EXPECT_EQ(sim.received().size(), 1u);
}

// What is not a PIN is none: nothing is entered.
TEST_F(Sim, NotAPinIsNone) {
    modemsim::ModemSim sim(pinSim("1234"));
    for (const char* notAPin : {"123", "123456789", "12a4", " 1234", ""}) {
        SCOPED_TRACE(notAPin);
        Sms_SetPin(notAPin);
        EXPECT_EQ(connect(sim.devicePath()), 0);
        EXPECT_EQ(simInfo().connect, SMS_CONNECT_PIN_NEEDED);
    }
    EXPECT_TRUE(sim.pinEntries().empty());
}

}  // namespace

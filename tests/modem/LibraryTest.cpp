// libsms.so through its C functions, against the modem simulator on a
// pseudo-terminal: connecting, what arrives at the far end for each kind of
// text, and every way a modem or a line misbehaves. Each case is bounded in
// time against hangs only (and a few against the bounds sms.h promises);
// speed is measured by the benchmark. A modem the simulator does not play
// comes from tests/modem/ScriptedModem.h.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "modem/sms.h"
#include "tests/modem/ScriptedModem.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kPort = 4;
constexpr auto kHangBound = 30s;  // far beyond any deadline of the library: only a hang reaches it

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

class Elapsed {
public:
    std::chrono::milliseconds operator()() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    }

private:
    Clock::time_point start_ = Clock::now();
};

class ModemLibrary : public ::testing::Test {
protected:
    void TearDown() override {
        Sms_StopSending(0);
        Sms_Disconnection();
        for (int32_t port = 0; port <= 9; ++port)
            Sms_SetPortDevice(port, nullptr);
    }

    int32_t connect(const modemsim::ModemSim& sim, int32_t port = kPort) {
        Sms_SetPortDevice(port, sim.devicePath().c_str());
        chip_ = nullptr;
        extra_ = -7;
        return Sms_Connection(SMS_VENDOR_TEXT, port, 9600, &chip_, &extra_);
    }

    // Sms_LastError's text, read with room to spare.
    static std::string lastError() {
        char buf[SMS_ERROR_BYTES];
        const int32_t n = Sms_LastError(buf, sizeof buf);
        EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));
        return buf;
    }

    char* chip_ = nullptr;
    int32_t extra_ = 0;
};

TEST_F(ModemLibrary, ConnectReportsModelAndSignal) {
    modemsim::Behaviour b;
    b.model = "SIM800 R14.18";
    b.signal = 17;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    ASSERT_NE(chip_, nullptr);
    EXPECT_STREQ(chip_, "SIM800 R14.18");
    EXPECT_EQ(extra_, 17);
    EXPECT_EQ(std::strlen(SMS_VENDOR_TEXT), 47u);
}

TEST_F(ModemLibrary, OutputPointersMayBeNull) {
    modemsim::ModemSim sim;
    Sms_SetPortDevice(kPort, sim.devicePath().c_str());
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, nullptr, nullptr), 1);
    EXPECT_EQ(Sms_Send("+8613800138000", "hi"), SMS_SENT);
}

TEST_F(ModemLibrary, WrongVendorTextIsRefused) {
    modemsim::ModemSim sim;
    Sms_SetPortDevice(kPort, sim.devicePath().c_str());
    const std::string wrong[] = {"", "smsdp GSM modem library: AT commands, PDU mode",
                                 std::string(SMS_VENDOR_TEXT) + " "};
    for (const std::string& vendor : wrong) {
        EXPECT_EQ(Sms_Connection(vendor.c_str(), kPort, 9600, &chip_, &extra_), 0) << vendor;
        EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
    }
    EXPECT_EQ(Sms_Connection(nullptr, kPort, 9600, &chip_, &extra_), 0);
    EXPECT_EQ(sim.sendCommands(), 0u);
}

TEST_F(ModemLibrary, SendBeforeConnectAndAfterDisconnect) {
    EXPECT_EQ(Sms_Send("+8613800138000", "hello"), SMS_NOT_CONNECTED);
    EXPECT_EQ(Sms_Disconnection(), 1);
    EXPECT_EQ(Sms_Disconnection(), 1);
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+8613800138000", "hello"), SMS_SENT);
    EXPECT_EQ(Sms_Disconnection(), 1);
    EXPECT_EQ(Sms_Disconnection(), 1);
    EXPECT_EQ(Sms_Send("+8613800138000", "hello"), SMS_NOT_CONNECTED);
    EXPECT_EQ(sim.received().size(), 1u);
}

// What the far end records for each text: number and text exactly, in parts.
TEST_F(ModemLibrary, TextsArriveExactly) {
    struct Case {
        const char* name;
        const char* number;
        std::string text;
        const char* expectedNumber;
        std::string expectedText;
        int parts;
    };
    const Case cases[] = {
        {"short 7-bit", "+8613800138000", "Hello, world!", "+8613800138000", "Hello, world!", 1},
        {"national number", "10086", "ye", "10086", "ye", 1},
        {"number with blanks and dashes", "+86 (138) 0013-8000", "x", "+8613800138000", "x", 1},
        {"extension characters", "+1", "{[~]} \\ | ^ €", "+1", "{[~]} \\ | ^ €", 1},
        {"GSM accents", "+1", "Hé Ñandú Ø §", "+1", "Hé Ñandú Ø §", 1},
        {"exactly 160 septets", "+1", repeat("a", 160), "+1", repeat("a", 160), 1},
        {"161 septets", "+1", repeat("b", 161), "+1", repeat("b", 161), 2},
        {"long 7-bit, three parts", "+1", repeat("0123456789", 40), "+1", repeat("0123456789", 40), 3},
        {"10,000 characters", "+1", repeat("z", 10000), "+1", repeat("z", 10000), 66},
        {"Chinese", "+8613800138000", "短信网关测试", "+8613800138000", "短信网关测试", 1},
        {"long Chinese", "+8613800138000", repeat("测", 140), "+8613800138000", repeat("测", 140), 3},
        {"mixed Latin and Chinese", "13800138000", "Order 42 已发 ok", "13800138000", "Order 42 已发 ok", 1},
        {"long mixed", "13800138000", repeat("abc 汉字 ", 30), "13800138000", repeat("abc 汉字 ", 30), 4},
        {"emoji across a part boundary", "+1", repeat("中", 66) + "😀" + repeat("中", 4), "+1",
         repeat("中", 66) + "😀" + repeat("中", 4), 2},
        {"escape pair across a part boundary", "+1", repeat("a", 152) + "€" + repeat("b", 10), "+1",
         repeat("a", 152) + "€" + repeat("b", 10), 2},
        {"empty text", "+1", "", "+1", "", 1},
        {"invalid UTF-8", "+1", "ab\xFF\xC3", "+1", "ab\xEF\xBF\xBD\xEF\xBF\xBD", 1},
    };
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearReceived();
        const Elapsed elapsed;
        ASSERT_EQ(Sms_Send(c.number, c.text.c_str()), SMS_SENT);
        EXPECT_LT(elapsed(), kHangBound);
        ASSERT_TRUE(sim.waitForMessages(1, 5s));
        const auto got = sim.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].number, c.expectedNumber);
        EXPECT_EQ(got[0].text, c.expectedText);
        EXPECT_EQ(got[0].parts, c.parts);
    }
}

TEST_F(ModemLibrary, NullTextIsEmptyText) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    ASSERT_EQ(Sms_Send("+1", nullptr), SMS_SENT);
    ASSERT_TRUE(sim.waitForMessages(1, 5s));
    EXPECT_EQ(sim.received()[0].text, "");
}

// Numbers that could smuggle commands or simply are not numbers never
// reach the modem.
TEST_F(ModemLibrary, BadNumbersSendNothing) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    const char* bad[] = {"138;ATD", "138\"", "13800138000\r", "13800138000\rAT+CMGD=1", "\x1A",  "abc",
                         "",        "+",     "1+2",           "123456789012345678901",  "１３８"};
    for (const char* number : bad)
        EXPECT_EQ(Sms_Send(number, "x"), SMS_BAD_NUMBER) << number;
    EXPECT_EQ(Sms_Send(nullptr, "x"), SMS_BAD_NUMBER);
    EXPECT_EQ(sim.sendCommands(), 0u);
    EXPECT_EQ(Sms_Send("+1", "still connected"), SMS_SENT);
}

TEST_F(ModemLibrary, TooLongTextSendsNothing) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", repeat("a", 255 * 153 + 1).c_str()), SMS_TEXT_TOO_LONG);
    EXPECT_EQ(Sms_Send("+1", repeat("中", 255 * 67 + 1).c_str()), SMS_TEXT_TOO_LONG);
    EXPECT_EQ(sim.sendCommands(), 0u);
}

// Misbehaviours of the modem that still leave it usable.
TEST_F(ModemLibrary, TolerableMisbehaviours) {
    struct Case {
        const char* name;
        modemsim::Behaviour behaviour;
    };
    auto make = [](auto set) {
        modemsim::Behaviour b;
        set(b);
        return b;
    };
    const Case cases[] = {
        {"echo until ATE0", make([](auto& b) { b.echo = true; })},
        {"unsolicited lines", make([](auto& b) { b.unsolicited = true; })},
        {"line noise", make([](auto& b) { b.garbage = true; })},
        {"noise, unsolicited lines and echo",
         make([](auto& b) { b.garbage = b.unsolicited = b.echo = true; })},
        {"slow answers", make([](auto& b) { b.answerDelayMs = 250; })},
        {"answers slower than a probe", make([](auto& b) { b.answerDelayMs = 700; })},
        {"9600 bit/s line", make([](auto& b) { b.lineRate = 9600; })},
        {"2400 bit/s line with noise", make([](auto& b) {
             b.lineRate = 2400;
             b.garbage = true;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::Behaviour b = c.behaviour;
        b.model = "QUIRKY 2";
        modemsim::ModemSim sim(b);
        const Elapsed elapsed;
        ASSERT_EQ(connect(sim), 1);
        EXPECT_STREQ(chip_, "QUIRKY 2");
        EXPECT_EQ(extra_, 21);
        EXPECT_EQ(Sms_Send("+8613800138000", "first 第一"), SMS_SENT);
        EXPECT_EQ(Sms_Send("13800138000", repeat("second ", 50).c_str()), SMS_SENT);
        EXPECT_EQ(Sms_Send("+1", "third"), SMS_SENT);
        ASSERT_TRUE(sim.waitForMessages(3, 10s));
        const auto got = sim.received();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].text, "first 第一");
        EXPECT_EQ(got[1].text, repeat("second ", 50));
        EXPECT_EQ(got[1].parts, 3);
        EXPECT_EQ(got[2].number, "+1");
        EXPECT_LT(elapsed(), kHangBound);
        Sms_Disconnection();
    }
}

TEST_F(ModemLibrary, NetworkRefusalFailsThatMessageOnly) {
    modemsim::Behaviour b;
    b.failSend = 2;
    b.cmsError = 38;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", "one"), SMS_SENT);
    EXPECT_EQ(Sms_Send("+1", "two"), SMS_FAILED);
    EXPECT_EQ(lastError(), "+CMS ERROR: 38 to the PDU");
    EXPECT_EQ(Sms_Send("+1", "three"), SMS_SENT);
    EXPECT_EQ(lastError(), "") << "a send that succeeds clears the reason";
    ASSERT_TRUE(sim.waitForMessages(2, 5s));
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "one");
    EXPECT_EQ(got[1].text, "three");
}

TEST_F(ModemLibrary, RefusedPartStopsTheMessage) {
    modemsim::Behaviour b;
    b.failSend = 2;  // the second part of the first message
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", repeat("p", 400).c_str()), SMS_FAILED);
    EXPECT_EQ(lastError(), "part 2 of 3: +CMS ERROR: 500 to the PDU");
    EXPECT_EQ(sim.sendCommands(), 2u);  // part 3 is never offered
    EXPECT_EQ(Sms_Send("+1", "after"), SMS_SENT);
}

TEST_F(ModemLibrary, SimWantingPinDoesNotConnect) {
    modemsim::Behaviour b;
    b.requirePin = true;
    modemsim::ModemSim sim(b);
    const Elapsed elapsed;
    EXPECT_EQ(connect(sim), 0);
    EXPECT_LT(elapsed(), kHangBound);
    EXPECT_EQ(lastError(), sim.devicePath() + ": SIM wants its PIN and none is set");
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "no modem is open");
}

TEST_F(ModemLibrary, SilentModemDoesNotConnect) {
    modemsim::Behaviour b;
    b.silent = true;
    modemsim::ModemSim sim(b);
    const Elapsed elapsed;
    EXPECT_EQ(connect(sim), 0);
    EXPECT_LT(elapsed(), kHangBound);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
}

// A modem that falls silent is gone: the send that finds it so answers
// SMS_NOT_CONNECTED within the prompt's bound, later sends answer so at once
// without a byte to the line, and a connect works again once it answers.
TEST_F(ModemLibrary, ModemFallingSilentIsGoneUntilConnectedAgain) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    modemsim::Behaviour b;
    b.silent = true;
    sim.setBehaviour(b);
    const Elapsed elapsed;
    EXPECT_EQ(Sms_Send("+1", "lost"), SMS_NOT_CONNECTED);
    EXPECT_LT(elapsed(), kHangBound);
    const std::size_t commands = sim.sendCommands();
    EXPECT_EQ(Sms_Send("+1", "lost too"), SMS_NOT_CONNECTED);
    EXPECT_EQ(connect(sim), 0);  // still silent
    sim.setBehaviour({});
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", "back"), SMS_SENT);
    ASSERT_TRUE(sim.waitForMessages(1, 5s));
    EXPECT_EQ(sim.received().back().text, "back");
    EXPECT_EQ(sim.sendCommands(), commands + 1);
}

// The prompt comes later than the library waits for it: nothing of the
// message reached the modem, which counts as gone; connecting again brings
// it back in step (the late prompt is closed, not taken for an answer).
TEST_F(ModemLibrary, PromptTooLateThenRecovers) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    modemsim::Behaviour slow;
    slow.answerDelayMs = 6000;
    sim.setBehaviour(slow);
    const Elapsed elapsed;
    EXPECT_EQ(Sms_Send("+1", "too slow"), SMS_NOT_CONNECTED);
    EXPECT_LT(elapsed(), kHangBound);
    EXPECT_EQ(Sms_Send("+1", "not tried"), SMS_NOT_CONNECTED);
    sim.setBehaviour({});
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", "in time"), SMS_SENT);
    ASSERT_TRUE(sim.waitForMessages(1, 5s));
    const auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "in time");
}

// A USB modem pulled between two sends and plugged in again on the same
// device: the send that finds it gone answers SMS_NOT_CONNECTED, nothing
// touches the line until a connect, which fails at once while it is away
// and works once it is back.
TEST_F(ModemLibrary, UnpluggedModemIsGoneUntilPluggedInAgain) {
    char dir[] = "/tmp/libsms-plug-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/modem";
    {
        modemsim::ModemSim sim({}, link);
        ASSERT_EQ(connect(sim), 1);
        EXPECT_EQ(Sms_Send("+1", "before"), SMS_SENT);
        sim.unplug();
        EXPECT_EQ(Sms_Send("+1", "while away"), SMS_NOT_CONNECTED);
        EXPECT_EQ(Sms_Send("+1", "not tried"), SMS_NOT_CONNECTED);
        const Elapsed elapsed;
        EXPECT_EQ(connect(sim), 0);
        EXPECT_LT(elapsed(), 1s);  // no device: no probe either
        sim.plugIn();
        ASSERT_EQ(connect(sim), 1);
        EXPECT_EQ(Sms_Send("+1", "after"), SMS_SENT);
        ASSERT_TRUE(sim.waitForMessages(2, 5s));
        const auto got = sim.received();
        EXPECT_EQ(got[0].text, "before");
        EXPECT_EQ(got[1].text, "after");
        EXPECT_EQ(sim.sendCommands(), 2u);
        EXPECT_TRUE(sim.unconfirmed().empty());
        Sms_Disconnection();
    }
    rmdir(dir);
}

// Pulled in the middle of a send, while the modem holds back its prompt or
// its answer: before the PDU nothing of the message reached it; after, the
// message is in doubt on both sides.
TEST_F(ModemLibrary, UnpluggedInTheMiddleOfASend) {
    struct Case {
        const char* name;
        bool afterThePdu;
        int32_t expected;
    };
    const Case cases[] = {
        {"waiting for the prompt", false, SMS_NOT_CONNECTED},
        {"waiting for the answer to the PDU", true, SMS_UNCONFIRMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modemsim::ModemSim sim;
        ASSERT_EQ(connect(sim), 1);
        modemsim::Behaviour slow;
        slow.answerDelayMs = 1500;  // the prompt, then the answer, each this late
        sim.setBehaviour(slow);
        int32_t result = 99;
        std::thread sender([&result] { result = Sms_Send("+1", "pulled"); });
        // The AT+CMGS is in; with the prompt, the PDU is in and taken by the network.
        const bool reached = c.afterThePdu ? sim.waitForMessages(1, 5s) : [&sim] {
            for (int i = 0; i < 500 && sim.sendCommands() == 0; ++i)
                std::this_thread::sleep_for(10ms);
            return sim.sendCommands() == 1;
        }();
        sim.unplug();
        sender.join();
        ASSERT_TRUE(reached);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(sim.unconfirmed().size(), c.afterThePdu ? 1u : 0u);
        EXPECT_EQ(Sms_Send("+1", "not tried"), SMS_NOT_CONNECTED);
        sim.plugIn();
        sim.setBehaviour({});
        ASSERT_EQ(connect(sim), 1);
        EXPECT_EQ(Sms_Send("+1", "again"), SMS_SENT);
        Sms_Disconnection();
    }
}

// The line closes once the PDU is in: the message may have gone out, and
// the simulator has it among those in doubt. Plugged in again, the modem
// connects and sends.
TEST_F(ModemLibrary, HangupAfterThePduIsUnconfirmed) {
    modemsim::Behaviour b;
    b.hangupOnSend = 2;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", "before"), SMS_SENT);
    const Elapsed elapsed;
    EXPECT_EQ(Sms_Send("+1", "cut off"), SMS_UNCONFIRMED);
    EXPECT_LT(elapsed(), kHangBound);
    EXPECT_EQ(lastError(), "line closed at the PDU");
    EXPECT_TRUE(sim.hungUp());
    const std::size_t commands = sim.sendCommands();
    EXPECT_EQ(Sms_Send("+1", "after"), SMS_NOT_CONNECTED);
    EXPECT_EQ(sim.sendCommands(), commands);
    ASSERT_EQ(sim.unconfirmed().size(), 1u);
    EXPECT_EQ(sim.unconfirmed()[0].text, "cut off");

    sim.plugIn();
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", "revived"), SMS_SENT);
    ASSERT_TRUE(sim.waitForMessages(2, 5s));
    EXPECT_EQ(sim.received().back().text, "revived");
}

// The first part accepted, the line closes with the second's PDU: in doubt as a whole.
TEST_F(ModemLibrary, HangupInTheMiddleOfALongMessage) {
    modemsim::Behaviour b;
    b.hangupOnSend = 2;
    b.lineRate = 9600;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_Send("+1", repeat("long ", 100).c_str()), SMS_UNCONFIRMED);
    EXPECT_EQ(sim.sendCommands(), 2u);
    ASSERT_EQ(sim.unconfirmed().size(), 1u);
    EXPECT_EQ(sim.unconfirmed()[0].parts, 2);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
}

// A modem that takes the PDU and then streams unsolicited lines without end,
// never answering: the lines are no answer, so the call ends at the network's
// bound as for a modem fallen silent (in doubt, the modem closed), not when
// the lines stop; what they indicated is kept for Sms_Poll.
TEST_F(ModemLibrary, ChatteringModemEndsTheSendAtTheNetworkBound) {
    scripted::ScriptedModem::Script script = scripted::baseScript();
    script.faults[1] = scripted::SendFault::ChatterAfterPdu;
    script.chatterFor = 150s;
    scripted::ScriptedModem modem(script);
    Sms_SetPortDevice(kPort, modem.path().c_str());
    ASSERT_EQ(Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, &chip_, &extra_), 1);
    const Elapsed elapsed;
    EXPECT_EQ(Sms_Send("+1", "hi"), SMS_UNCONFIRMED);
    // sms.h: the prompt's 5 s, the network's 60 s, the bytes' time; a generous margin.
    EXPECT_LT(elapsed(), 75s);
    EXPECT_GE(elapsed(), 60s);  // and not given up before the network's bound
    EXPECT_GT(modem.chattered(), 0u);
    ASSERT_EQ(modem.pdus().size(), 1u);
    SmsEvent events[8];
    ASSERT_GT(Sms_Poll(events, 8), 0);
    EXPECT_EQ(events[0].kind, SMS_EVENT_NEW_MESSAGE);
    EXPECT_EQ(Sms_Send("+1", "after"), SMS_NOT_CONNECTED);
    EXPECT_EQ(modem.pdus().size(), 1u);
}

// Sms_StopSending from another thread while the first part of three waits
// for the network: it returns at once, that part gets its answer, the rest
// are not offered (SMS_FAILED, the one reference kept); later sends answer
// SMS_STOPPED without a byte to the line until the stop is lifted.
TEST_F(ModemLibrary, StopSendingEndsAfterThePartInFlight) {
    modemsim::Behaviour b;
    b.networkDelayMs = 1500;
    modemsim::ModemSim sim(b);
    ASSERT_EQ(connect(sim), 1);
    std::chrono::milliseconds stopTook{0};
    std::thread stopper([&] {
        const Elapsed waited;
        while (sim.sendCommands() < 1 && waited() < kHangBound)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms);
        const Elapsed call;
        Sms_StopSending(1);
        stopTook = call();
    });
    EXPECT_EQ(Sms_Send("+1", repeat("stop ", 80).c_str()), SMS_FAILED);
    stopper.join();
    EXPECT_LT(stopTook, 500ms);  // did not wait for the send's mutex (the answer takes 1.5 s)
    EXPECT_EQ(sim.sendCommands(), 1u);
    EXPECT_EQ(Sms_LastReferences(nullptr, 0), 1);
    // The message cannot be completed without its first part going twice.
    SmsCause cause;
    EXPECT_EQ(Sms_LastCause(&cause), SMS_CAUSE_MESSAGE);
    EXPECT_EQ(cause.code, -1);
    EXPECT_EQ(cause.partsAccepted, 1);
    EXPECT_STREQ(cause.text, "sending stopped after part 1 of 3");
    EXPECT_EQ(Sms_Send("+1", "not begun"), SMS_STOPPED);
    EXPECT_EQ(Sms_LastCause(nullptr), SMS_CAUSE_NONE);
    EXPECT_EQ(sim.sendCommands(), 1u);
    EXPECT_TRUE(sim.received().empty());
    Sms_StopSending(0);
    EXPECT_EQ(Sms_Send("+1", "after"), SMS_SENT);
    ASSERT_TRUE(sim.waitForMessages(1, 5s));
    EXPECT_EQ(sim.received().back().text, "after");
}

// Calls from several threads take turns: long messages from two senders
// arrive whole, never with their parts mixed.
TEST_F(ModemLibrary, CallsFromThreadsTakeTurns) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    std::vector<std::thread> senders;
    std::vector<int32_t> results(4, -99);
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&results, i] {
            results[i] =
                Sms_Send(("+100" + std::to_string(i)).c_str(), repeat(std::to_string(i), 400).c_str());
        });
    for (std::thread& t : senders)
        t.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(results[i], SMS_SENT) << i;
    ASSERT_TRUE(sim.waitForMessages(4, 5s));
    for (const modemsim::Received& r : sim.received()) {
        ASSERT_EQ(r.number.size(), 5u);
        EXPECT_EQ(r.text, repeat(r.number.substr(4), 400)) << r.number;
        EXPECT_EQ(r.parts, 3);
    }
}

TEST_F(ModemLibrary, ConnectingAgainReplacesTheOpenModem) {
    modemsim::Behaviour first;
    first.model = "FIRST";
    modemsim::Behaviour second;
    second.model = "SECOND";
    modemsim::ModemSim a(first);
    modemsim::ModemSim b(second);
    ASSERT_EQ(connect(a, 1), 1);
    EXPECT_STREQ(chip_, "FIRST");
    ASSERT_EQ(connect(b, 2), 1);
    EXPECT_STREQ(chip_, "SECOND");
    EXPECT_EQ(Sms_Send("+1", "to the second"), SMS_SENT);
    ASSERT_TRUE(b.waitForMessages(1, 5s));
    EXPECT_TRUE(a.received().empty());
    // The first line was let go: it can be opened again.
    ASSERT_EQ(connect(a, 1), 1);
    EXPECT_STREQ(chip_, "FIRST");
}

TEST_F(ModemLibrary, FailedConnectLeavesNothingOpen) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    Sms_SetPortDevice(7, "/nonexistent/tty");
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 7, 9600, &chip_, &extra_), 0);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_NOT_CONNECTED);
}

// Ports with no modem behind them fail quickly, so a scan of nine stays short.
TEST_F(ModemLibrary, PortsWithoutModemFailFast) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    close(slave);  // a line whose far end never reads or answers

    struct Case {
        const char* name;
        std::string path;
        int32_t speed;
        std::string reason;  // what Sms_LastError begins with
    };
    const std::string tty = name;
    const Case cases[] = {
        {"no such device", "/dev/ttyS-none-here", 9600,
         "/dev/ttyS-none-here: open: No such file or directory"},
        {"not a terminal", "/dev/null", 9600, "/dev/null: not a serial line: "},
        {"a directory", "/dev", 9600, "/dev: open: "},
        {"nothing answers", tty, 9600, tty + ": no modem answers"},
        {"unknown speed", tty, 12345, tty + ": unsupported speed 12345"},
        {"no speed", tty, 0, tty + ": unsupported speed 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sms_SetPortDevice(kPort, c.path.c_str());
        const Elapsed elapsed;
        EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, kPort, c.speed, &chip_, &extra_), 0);
        EXPECT_LT(elapsed(), 10s);
        EXPECT_EQ(lastError().substr(0, c.reason.size()), c.reason);
    }
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, -1, 9600, &chip_, &extra_), 0);
    EXPECT_EQ(lastError(), "port -1 has no device");
    close(master);
}

// The reason of the last failed call: its length whatever the room, cut at
// a character, cleared by a success, kept by the calls that cannot fail.
TEST_F(ModemLibrary, LastErrorIsTheReasonOfTheLastCallThatFailed) {
    modemsim::ModemSim sim;
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(Sms_LastError(nullptr, 0), 0) << "a connect that succeeds leaves no reason";
    Sms_SetPortDevice(kPort, "/nonexistent/端口");
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, &chip_, &extra_), 0);
    const std::string full = "/nonexistent/端口: open: No such file or directory";
    EXPECT_EQ(lastError(), full);
    EXPECT_EQ(Sms_LastError(nullptr, 0), static_cast<int32_t>(full.size()));
    EXPECT_EQ(Sms_LastError(nullptr, -3), static_cast<int32_t>(full.size()));
    char small[15];  // "/nonexistent/" and the first two bytes of 端
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(Sms_LastError(small, sizeof small), static_cast<int32_t>(full.size()));
    EXPECT_STREQ(small, "/nonexistent/");
    char one[1] = {'x'};
    Sms_LastError(one, 1);
    EXPECT_EQ(one[0], '\0');

    // Calls that cannot fail leave it.
    Sms_SetStatusReports(0);
    Sms_SetPortDevice(kPort + 1, "/nonexistent/other");
    Sms_StopSending(0);
    EXPECT_EQ(Sms_Indications(), 0);
    EXPECT_EQ(Sms_LastReferences(nullptr, 0), 0);
    EXPECT_EQ(Sms_Disconnection(), 1);
    EXPECT_EQ(lastError(), full);

    // What each call that fails says, and a success clearing it.
    ASSERT_EQ(connect(sim), 1);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(Sms_Send("12ab", "x"), SMS_BAD_NUMBER);
    EXPECT_EQ(lastError(), "the number is not an optional '+' and 1 to 20 digits");
    EXPECT_EQ(Sms_DeleteMessage(-1), SMS_REFUSED);
    EXPECT_EQ(lastError(), "index -1 is outside 0..65535");
    EXPECT_EQ(Sms_DeleteMessage(99), SMS_REFUSED);  // beyond the store
    EXPECT_EQ(lastError().substr(0, 11), "+CMS ERROR:");
    EXPECT_EQ(lastError().substr(lastError().size() - 14), " to AT+CMGD=99");
    EXPECT_GE(Sms_ListMessages(nullptr, 0), 0);
    EXPECT_EQ(lastError(), "");
    Sms_StopSending(1);
    EXPECT_EQ(Sms_Send("+1", "x"), SMS_STOPPED);
    EXPECT_EQ(lastError(), "sending is stopped");
    Sms_StopSending(0);
    EXPECT_EQ(Sms_Poll(nullptr, 0), 0);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(Sms_Connection("another library", kPort, 9600, &chip_, &extra_), 0);
    EXPECT_EQ(lastError(), "the vendor text is not this library's");
    Sms_Disconnection();
    SmsEvent left[16];
    int32_t polled = 0;
    while ((polled = Sms_Poll(left, 16)) > 0) {
        // events of modems closed before
    }
    EXPECT_EQ(polled, SMS_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "no modem is open");
    EXPECT_EQ(Sms_ListMessages(nullptr, 0), SMS_NOT_CONNECTED);
    EXPECT_EQ(Sms_DeleteMessage(1), SMS_NOT_CONNECTED);
    EXPECT_EQ(lastError(), "no modem is open");

    // A reason longer than SMS_ERROR_BYTES is cut, at a character.
    const std::string longPath = "/nonexistent/" + repeat("端", 300);
    Sms_SetPortDevice(kPort, longPath.c_str());
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, kPort, 9600, &chip_, &extra_), 0);
    const std::string cut = lastError();
    EXPECT_LT(cut.size(), static_cast<std::size_t>(SMS_ERROR_BYTES));
    EXPECT_EQ(cut, longPath.substr(0, cut.size()));
    EXPECT_EQ((cut.size() - 13) % 3, 0u) << "cut inside a character";
}

TEST_F(ModemLibrary, PortDeviceMapAndItsDefaults) {
    modemsim::ModemSim sim;
    Sms_SetPortDevice(9, sim.devicePath().c_str());
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 9, 9600, &chip_, &extra_), 1);
    Sms_Disconnection();
    Sms_SetPortDevice(9, "");  // back to /dev/ttyS8, which has no modem here
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 9, 9600, &chip_, &extra_), 0);
    Sms_SetPortDevice(9, sim.devicePath().c_str());
    Sms_SetPortDevice(9, nullptr);
    EXPECT_EQ(Sms_Connection(SMS_VENDOR_TEXT, 9, 9600, &chip_, &extra_), 0);
}

}  // namespace

// The dialects: each by the bytes a client sees, its name, and a restart.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modemsim::test {
namespace {

const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};
// The same "hello" after the service centre address +31624000000.
const Pdu kHelloViaCentre{"07911326040000F011000D91683108108300F00000AA05E8329BFD06", 20};

Behaviour speaking(std::vector<Dialect> dialects) {
    Behaviour b;
    b.dialects = std::move(dialects);
    return b;
}

std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(DialectNames, EachNameIsItsDialect) {
    ASSERT_EQ(everyDialect().size(), 8u);
    for (const Dialect d : everyDialect()) {
        SCOPED_TRACE(std::string(dialectName(d)));
        EXPECT_FALSE(dialectName(d).empty());
        EXPECT_EQ(dialectNamed(dialectName(d)), d);
    }
    EXPECT_EQ(dialectNamed("sticky-echo"), Dialect::StickyEcho);
    EXPECT_EQ(dialectNamed("Sticky-Echo"), std::nullopt);
    EXPECT_EQ(dialectNamed(""), std::nullopt);
    EXPECT_TRUE(speaking({Dialect::Banners}).speaks(Dialect::Banners));
    EXPECT_FALSE(Behaviour{}.speaks(Dialect::Banners));
}

TEST(StickyEcho, AteZeroIsTakenAndEchoGoesOn) {
    ModemSim sim(speaking({Dialect::StickyEcho}));
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(client.exchange("AT\r", "AT\r\r\nOK\r\n"), "AT\r\r\nOK\r\n");
    // The PDU comes back as typed too, Ctrl-Z aside.
    client.write("AT+CMGS=20\r");
    EXPECT_EQ(client.readPrompt(), "AT+CMGS=20\r\r\n> ");
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFinal(), kHello.hex + "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

// The prompt's forms, and the answer with an empty line before OK.
TEST(PromptAndAnswerForms, AsEachDialectWritesThem) {
    struct Case {
        const char* name;
        Dialect dialect;
        std::string prompt;
        std::string answer;
    };
    const Case cases[] = {
        {"bare-prompt", Dialect::BarePrompt, "\r\n>", "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {"blank-line-prompt", Dialect::BlankLinePrompt, "\r\n\r\n> ", "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {"blank-line-after-cmgs", Dialect::BlankLineAfterCmgs, "\r\n> ", "\r\n+CMGS: 1\r\n\r\n\r\nOK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemSim sim(speaking({c.dialect}));
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("AT+CMGS=20\r", c.prompt), c.prompt);
        EXPECT_EQ(client.readFor(100ms), "") << "nothing after the prompt";
        client.write(kHello.hex + "\x1A");
        EXPECT_EQ(client.readFinal(), c.answer);
        ASSERT_EQ(sim.received().size(), 1u);
        EXPECT_EQ(sim.received()[0].text, "hello");
    }
}

// A line in front of every answer, after each of its lines and after its
// final result, and lines of their own when nothing is asked.
TEST(Banners, InsideEveryAnswerAndBetween) {
    ModemSim sim(speaking({Dialect::Banners}));
    PtyClient client(sim.devicePath());
    client.write("AT+CSQ\r");
    const std::string csq = client.readUntil("OK\r\n\r\n+CPIN: READY\r\n");
    EXPECT_EQ(csq, "\r\nRDY\r\n\r\n+CSQ: 21,99\r\n\r\n^RSSI:18\r\n\r\nOK\r\n\r\n+CPIN: READY\r\n");
    const std::string idle = client.readFor(1200ms);
    EXPECT_GE(count(idle, "\r\n") / 2, 2u) << idle;

    // The prompt gets one in front; the PDU's answer one in front, one after
    // "+CMGS:" and one after OK.
    client.write("AT+CMGS=20\r");
    const std::string prompt = client.readPrompt();
    EXPECT_EQ(count(prompt, "\r\n"), 3u) << prompt;
    EXPECT_EQ(prompt.substr(prompt.size() - 4), "\r\n> ") << prompt;
    client.write(kHello.hex + "\x1A");
    std::string answer = client.readFinal();
    answer += client.readFor(20ms);
    EXPECT_NE(answer.find("\r\n+CMGS: 1\r\n"), std::string::npos);
    EXPECT_GE(count(answer, "\r\n"), 8u) << answer;
    EXPECT_EQ(sim.received().size(), 1u);
}

// Echo and text mode at power-on; a text-mode send goes to the number it
// names; once quiet after a part, a restart: silent, then its start-up
// lines, and the settings as at power-on.
TEST(Reboot, RestartsOnceQuietAfterAPart) {
    Behaviour b = speaking({Dialect::Reboot});
    b.restartQuietMs = 200;
    b.restartSilenceMs = 300;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    const std::string textMode = "AT+CMGF?\r\r\n+CMGF: 1\r\n\r\nOK\r\n";
    EXPECT_EQ(client.exchange("AT+CMGF?\r", textMode), textMode);
    client.write("AT+CMGS=\"+8613900139000\"\r");
    EXPECT_NE(client.readPrompt().find("\r\n> "), std::string::npos);
    client.write("text mode\x1A");
    EXPECT_NE(client.readFinal().find("\r\n+CMGS: 1\r\n\r\nOK\r\n"), std::string::npos);
    ASSERT_EQ(sim.received().size(), 1u);
    EXPECT_EQ(sim.received()[0].number, "+8613900139000");
    EXPECT_EQ(sim.received()[0].text, "text mode");

    const std::string startUp =
        "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n";
    ASSERT_TRUE(sim.waitForRestarts(1, 3s));
    EXPECT_EQ(client.readUntil("SMS Ready\r\n"), startUp);
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n") << "echo on again";
    EXPECT_EQ(client.exchange("AT+CMGF?\r", "\r\n+CMGF: 1\r\n\r\nOK\r\n"), "\r\n+CMGF: 1\r\n\r\nOK\r\n");

    // A part in PDU mode; the next command at once puts the restart off
    // until the line is quiet again.
    EXPECT_EQ(client.exchange("AT+CMGF=0\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(sim.restarts(), 1u);
    ASSERT_TRUE(sim.waitForRestarts(2, 3s));
    EXPECT_EQ(client.readUntil("SMS Ready\r\n"), startUp);

    // What comes while it restarts is dropped.
    sim.restart();
    client.write("AT\r");
    EXPECT_EQ(client.readUntil("SMS Ready\r\n"), startUp);
    EXPECT_EQ(client.readFor(100ms), "");
    EXPECT_EQ(sim.restarts(), 3u);
}

// restart() at any time: an answer not yet on the line is lost, the message in doubt.
TEST(Restart, WhileTheNetworkAnswerIsAwaited) {
    Behaviour b;
    b.networkDelayMs = 500;
    b.restartSilenceMs = 200;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    client.write("AT+CMGS=20\r");
    client.readPrompt();
    client.write(kHello.hex + "\x1A");
    ASSERT_TRUE(sim.waitForMessages(1, 2s));
    sim.restart();
    ASSERT_TRUE(sim.waitForRestarts(1, 2s));
    const std::string after = client.readFor(700ms);
    EXPECT_EQ(after.find("+CMGS:"), std::string::npos) << after;
    EXPECT_NE(after.find("SMS Ready"), std::string::npos);
    ASSERT_EQ(sim.unconfirmed().size(), 1u);
    EXPECT_EQ(sim.unconfirmed()[0].text, "hello");

    b.restartBanners = false;
    sim.setBehaviour(b);
    sim.restart();
    ASSERT_TRUE(sim.waitForRestarts(2, 2s));
    EXPECT_EQ(client.readFor(300ms), "") << "a restart without a word";
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
}

// In words as AT+CMEE=2 gives them, at AT+CMEE=1 too; +CMS ERROR always.
TEST(WordErrors, RefusalsInTheStandardsWords) {
    ModemSim sim(speaking({Dialect::WordErrors}));
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT+FOO\r", "\r\nERROR\r\n"), "\r\nERROR\r\n") << "AT+CMEE=0";
    EXPECT_EQ(client.exchange("AT+CMEE=1\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    const std::string unknown = "\r\n+CME ERROR: unknown\r\n";
    EXPECT_EQ(client.exchange("AT+FOO\r", unknown), unknown);
    sim.refuse({331, false, false, 1, {}});
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: no network service\r\n");
    sim.refuse({1, false, false, 1, {}});
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: Unassigned (unallocated) number\r\n");
    sim.refuse({777, false, false, 1, {}});
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: 777\r\n") << "a code without words";
    sim.refuse({10, true, true, 1, {}});
    EXPECT_EQ(submit(client, kHello), "\r\n+CME ERROR: SIM not inserted\r\n");
    ASSERT_EQ(sim.refused().size(), 4u);
    EXPECT_EQ(sim.refused()[0].answer, "+CMS ERROR: no network service");
    EXPECT_EQ(sim.refused()[0].code, 331);
}

// No service centre on the SIM: a PDU that names one goes, one that does
// not is refused, until AT+CSCA= gives the SIM one.
TEST(EmptyCsca, OnlyPdusWithTheirOwnCentreGo) {
    ModemSim sim(speaking({Dialect::EmptyCsca}));
    PtyClient client(sim.devicePath());
    const std::string empty = "\r\n+CSCA: \"\",145\r\n\r\nOK\r\n";
    EXPECT_EQ(client.exchange("AT+CSCA?\r", empty), empty);
    EXPECT_EQ(submit(client, kHello), "\r\n+CMS ERROR: 330\r\n");
    EXPECT_EQ(submit(client, kHelloViaCentre), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(client.exchange("AT+CSCA=\"+8613800100500\",145\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.received().size(), 2u);
    ASSERT_EQ(sim.refused().size(), 1u);
    EXPECT_EQ(sim.refused()[0].number, "+8613800138000");
}

// Several at once: each does its part.
TEST(Dialects, SpokenTogether) {
    ModemSim sim(speaking({Dialect::StickyEcho, Dialect::BarePrompt, Dialect::BlankLineAfterCmgs}));
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    const std::string prompt = "AT+CMGS=20\r\r\n>";
    EXPECT_EQ(client.exchange("AT+CMGS=20\r", prompt), prompt);
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFinal(), kHello.hex + "\r\n+CMGS: 1\r\n\r\n\r\nOK\r\n");
}

}  // namespace
}  // namespace modemsim::test

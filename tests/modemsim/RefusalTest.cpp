// Refusals set on the modem (ModemSim::refuse): the network lost and back,
// the SMSC unknown, the SIM gone, congestion for a while, a number that does
// not exist; what a client sees on the line and what the sim records.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modem/pdu/submit.h"

namespace modemsim::test {
namespace {

constexpr const char* kA = "+8613800138000";
constexpr const char* kB = "+8613900139000";

Pdu pduTo(const std::string& number, const std::string& text) {
    const auto e = sms::pdu::encodeSubmit(number, text, 0);
    EXPECT_EQ(e.parts.size(), 1u);
    return {e.parts.at(0).hex, e.parts.at(0).tpduOctets};
}

// One send of a case and the answer it gets: after the prompt and the PDU,
// or to AT+CMGS itself.
struct Send {
    const char* number;
    std::string answer;      // the final result: "OK" (accepted), "+CMS ERROR: 331", "ERROR"
    bool atCommand = false;  // refused before the prompt
};

struct RefusalCase {
    const char* name;
    std::vector<Refusal> refusals;  // set in this order
    std::vector<Send> sends;        // then these, in order
    int cmee = 1;                   // AT+CMEE=<n> first
    int failSend = 0;               // the behaviour's own refusal
};

Refusal at(int code, bool atCommand = false, bool cme = false, int count = -1, std::string number = {}) {
    Refusal r;
    r.code = code;
    r.atCommand = atCommand;
    r.cme = cme;
    r.count = count;
    r.number = std::move(number);
    return r;
}

const std::vector<RefusalCase> kCases = {
    {"network_lost_at_the_command",
     {at(331, true)},
     {{kA, "+CMS ERROR: 331", true}, {kB, "+CMS ERROR: 331", true}, {kA, "+CMS ERROR: 331", true}}},
    {"smsc_unknown_at_the_pdu", {at(330)}, {{kA, "+CMS ERROR: 330"}, {kB, "+CMS ERROR: 330"}}},
    {"sim_removed_numeric", {at(10, true, true)}, {{kA, "+CME ERROR: 10", true}}},
    {"sim_removed_in_words", {at(10, true, true)}, {{kA, "+CME ERROR: SIM not inserted", true}}, 2},
    {"sim_removed_without_cmee", {at(10, true, true)}, {{kA, "ERROR", true}}, 0},
    {"plain_error_at_the_pdu", {at(-1)}, {{kA, "ERROR"}}},
    {"congestion_twice_then_accepted",
     {at(42, false, false, 2)},
     {{kA, "+CMS ERROR: 42"}, {kA, "+CMS ERROR: 42"}, {kA, "OK"}, {kB, "OK"}}},
    {"one_number_unassigned",
     {at(1, false, false, -1, kB)},
     {{kA, "OK"}, {kB, "+CMS ERROR: 1"}, {kA, "OK"}, {kB, "+CMS ERROR: 1"}}},
    // The number's own refusal before the general one, each with its count.
    {"number_before_general",
     {at(38, false, false, 1), at(1, false, false, -1, kB)},
     {{kB, "+CMS ERROR: 1"}, {kA, "+CMS ERROR: 38"}, {kA, "OK"}, {kB, "+CMS ERROR: 1"}}},
    // At the command before the PDU; the command's ends, the PDU's goes on.
    {"command_before_pdu",
     {at(30, true, true, 1), at(42)},
     {{kA, "+CME ERROR: 30", true}, {kA, "+CMS ERROR: 42"}}},
    // A second refusal for the same number and step replaces the first.
    {"same_scope_replaced", {at(42), at(38, false, false, 1)}, {{kA, "+CMS ERROR: 38"}, {kA, "OK"}}},
    // The behaviour's own failure comes first and takes nothing of the count.
    {"fail_send_first",
     {at(42, false, false, 1)},
     {{kA, "+CMS ERROR: 500"}, {kA, "+CMS ERROR: 42"}, {kA, "OK"}},
     1,
     1},
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnswerSendsAndAreRecorded) {
    const RefusalCase& c = GetParam();
    Behaviour b;
    b.failSend = c.failSend;
    ModemSim sim(b);
    for (const Refusal& r : c.refusals)
        sim.refuse(r);
    PtyClient client(sim.devicePath());
    ASSERT_EQ(client.exchange("AT+CMEE=" + std::to_string(c.cmee) + "\r", "\r\nOK\r\n"), "\r\nOK\r\n");

    std::vector<RefusedSend> expected;
    std::vector<std::string> accepted;
    int n = 0;
    for (const Send& s : c.sends) {
        SCOPED_TRACE("send " + std::to_string(++n));
        const std::string text = "send " + std::to_string(n);
        const std::string got = submit(client, pduTo(s.number, text));
        if (s.answer == "OK") {
            EXPECT_EQ(got.substr(0, 9), "\r\n+CMGS: ") << got;
            EXPECT_EQ(got.substr(got.size() - 6), "\r\nOK\r\n") << got;
            accepted.push_back(text);
            continue;
        }
        EXPECT_EQ(got, "\r\n" + s.answer + "\r\n");
        RefusedSend r;
        r.atCommand = s.atCommand;
        if (!s.atCommand) {
            r.number = s.number;
            r.text = text;
        }
        r.answer = s.answer;
        expected.push_back(r);
    }
    EXPECT_EQ(sim.sendCommands(), c.sends.size());
    const auto received = sim.received();
    ASSERT_EQ(received.size(), accepted.size());
    for (std::size_t i = 0; i < accepted.size(); ++i)
        EXPECT_EQ(received[i].text, accepted[i]);
    EXPECT_TRUE(sim.unconfirmed().empty()) << "a refused part is never in doubt";

    const auto refused = sim.refused();
    ASSERT_EQ(refused.size(), expected.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE("refused " + std::to_string(i + 1));
        EXPECT_EQ(refused[i].number, expected[i].number);
        EXPECT_EQ(refused[i].text, expected[i].text);
        EXPECT_EQ(refused[i].atCommand, expected[i].atCommand);
        EXPECT_EQ(refused[i].answer, expected[i].answer);
        const bool plain = expected[i].answer == "ERROR";
        EXPECT_EQ(refused[i].code == -1, plain);
        EXPECT_EQ(refused[i].cme, expected[i].answer.rfind("+CME", 0) == 0);
    }

    // Once cleared, every send goes.
    sim.clearRefusals();
    EXPECT_TRUE(sim.refusals().empty());
    b.failSend = 0;
    sim.setBehaviour(b);
    EXPECT_EQ(submit(client, pduTo(kB, "after")).substr(0, 9), "\r\n+CMGS: ");
    EXPECT_EQ(sim.refused().size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused send is recorded with the code its refusal was set with.
TEST(Refusal, RecordsItsCode) {
    ModemSim sim;
    sim.refuse(at(331, true));
    PtyClient client(sim.devicePath());
    submit(client, pduTo(kA, "x"));
    ASSERT_EQ(client.exchange("AT+CMEE=1\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    sim.clearRefusals();
    sim.refuse(at(777, false, true));
    submit(client, pduTo(kA, "y"));
    const auto refused = sim.refused();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].code, 331);
    EXPECT_FALSE(refused[0].cme);
    EXPECT_EQ(refused[1].code, 777);
    EXPECT_TRUE(refused[1].cme);
    EXPECT_EQ(refused[1].answer, "+CME ERROR: 777");
}

// Set and cleared from another thread while a client sends: the network is
// lost for a while and comes back. The standing ones show their count.
TEST(Refusal, SetAndClearedWhileTheModemRuns) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    EXPECT_EQ(submit(client, pduTo(kA, "before")).substr(0, 9), "\r\n+CMGS: ");
    std::thread([&sim] { sim.refuse(at(331, true)); }).join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(submit(client, pduTo(kA, "lost")), "\r\n+CMS ERROR: 331\r\n");
    sim.refuse(at(42, false, false, 2));
    ASSERT_EQ(sim.refusals().size(), 2u);
    EXPECT_EQ(sim.refusals()[1].count, 2);
    std::thread([&sim] { sim.clearRefusals(); }).join();
    EXPECT_EQ(submit(client, pduTo(kA, "back")).substr(0, 9), "\r\n+CMGS: ");
    EXPECT_TRUE(sim.waitForRefused(3, 1s));
    EXPECT_EQ(sim.refused().size(), 3u);
    ASSERT_EQ(sim.received().size(), 2u);
    EXPECT_EQ(sim.received()[1].text, "back");

    sim.refuse(at(42, false, false, 2));
    EXPECT_EQ(submit(client, pduTo(kA, "busy")), "\r\n+CMS ERROR: 42\r\n");
    ASSERT_EQ(sim.refusals().size(), 1u);
    EXPECT_EQ(sim.refusals()[0].count, 1);
    EXPECT_EQ(submit(client, pduTo(kA, "busy")), "\r\n+CMS ERROR: 42\r\n");
    EXPECT_TRUE(sim.refusals().empty()) << "a count that runs out ends the refusal";
}

// A part of a concatenated message is refused like any other, the parts
// before it accepted: the message never arrives whole, nor in doubt.
TEST(Refusal, LaterPartOfAConcatenatedMessage) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    const auto e = sms::pdu::encodeSubmit(kA, std::string(200, 'c'), 9);
    ASSERT_EQ(e.parts.size(), 2u);
    EXPECT_EQ(submit(client, {e.parts[0].hex, e.parts[0].tpduOctets}).substr(0, 9), "\r\n+CMGS: ");
    sim.refuse(at(38, false, false, 1));
    EXPECT_EQ(submit(client, {e.parts[1].hex, e.parts[1].tpduOctets}), "\r\n+CMS ERROR: 38\r\n");
    EXPECT_TRUE(sim.received().empty());
    EXPECT_TRUE(sim.unconfirmed().empty());
    ASSERT_EQ(sim.refused().size(), 1u);
    EXPECT_EQ(sim.refused()[0].number, kA);
    EXPECT_EQ(sim.refused()[0].text, std::string(47, 'c'));
}

TEST(Refusal, OneThatCannotAnswerIsRejected) {
    ModemSim sim;
    EXPECT_THROW(sim.refuse(at(331, true, false, -1, kA)), std::invalid_argument)
        << "AT+CMGS names no number in PDU mode";
    EXPECT_THROW(sim.refuse(at(331, false, false, 0)), std::invalid_argument);
    EXPECT_THROW(sim.refuse(at(331, false, false, -2)), std::invalid_argument);
    EXPECT_TRUE(sim.refusals().empty());
}

}  // namespace
}  // namespace modemsim::test

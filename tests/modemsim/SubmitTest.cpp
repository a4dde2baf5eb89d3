// PDUs submitted through AT+CMGS: what the modem answers and what it records.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/pdu/submit.h"

namespace modemsim::test {
namespace {

// Built by hand from TS 23.040 9.2.2.2 (SMS-SUBMIT) and 9.1.2.5 (addresses).
// "hello" to +8613800138000: no SMSC, FO 11 (relative VP), MR 00,
// DA 0D 91 683108108300F0, PID 00, DCS 00, VP AA, UDL 05, septets E8329BFD06.
const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};

// One single-part case: the PDU as typed with its announced length, and the message the simulator
// must record.
struct Vector {
    const char* name;
    Pdu pdu;
    Received expected;
};

// Lengths count TPDU octets only. kHello's 21 octets of hex are announced as 20, and
// with_smsc_address, though longer by its SMSC address, is still announced as 20.
const std::vector<Vector> kSingleParts = {
    {"gsm7_international", kHello, {"+8613800138000", "hello", 1}},
    // "你好" in UCS-2 to the national number 13800138000: FO 01 (no VP), DA 0B 81, DCS 08, UDL 04.
    {"ucs2_national", {"0001000B813108108300F00008044F60597D", 17}, {"13800138000", "你好", 1}},
    // The same "hello" after an explicit SMSC address +31624000000.
    {"with_smsc_address",
     {"07911326040000F011000D91683108108300F00000AA05E8329BFD06", 20},
     {"+8613800138000", "hello", 1}},
    // Line breaks and lower case inside the hex are taken as typed.
    {"hex_split_over_lines",
     {"0011000d91683108108300f0\r\n0000AA05E8329BFD06", 20},
     {"+8613800138000", "hello", 1}},
    // A concatenation header with sequence 0 is ignored (23.040 9.2.3.24.1): the part stands alone.
    {"concat_header_sequence_zero",
     {"0041000B813108108300F0000808050003070200"
      "4F60",
      21},
     {"13800138000", "你", 1}},
};

// Lets googletest print a failing vector by its name.
void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name;
}

class SinglePart : public ::testing::TestWithParam<Vector> {};

// Each vector goes in as one AT+CMGS and must be recorded at once as a complete one-part message.
TEST_P(SinglePart, IsRecordedAtOnce) {
    const Vector& v = GetParam();
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // The first submit on a fresh simulator gets message reference 1.
    EXPECT_EQ(submit(client, v.pdu), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, v.expected.number);
    EXPECT_EQ(got[0].text, v.expected.text);
    EXPECT_EQ(got[0].parts, v.expected.parts);
    // Exactly one AT+CMGS is counted.
    EXPECT_EQ(sim.sendCommands(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SinglePart, ::testing::ValuesIn(kSingleParts),
                         [](const auto& info) { return std::string(info.param.name); });

// A PDU to be refused: its hex and the length announced on AT+CMGS are kept apart, so the two can
// disagree.
struct BadPdu {
    const char* name;
    std::string hex;
    std::size_t announced;
};

// Announced lengths of 19 and 21 around kHello's true 20 must both be refused.
const std::vector<BadPdu> kBadPdus = {
    {"length_one_short", kHello.hex, 19},
    {"length_one_long", kHello.hex, 21},
    {"odd_number_of_digits", kHello.hex + "0", 20},
    {"not_hex", "0011000D91683108108300F00000AA05E8329BFG06", 20},
    {"empty", "", 7},
    {"user_data_cut_short", "0011000D91683108108300F00000AA05E8329B", 18},
    {"sms_deliver_not_submit", "0004000D91683108108300F00000AA05E8329BFD06", 20},
};

void PrintTo(const BadPdu& p, std::ostream* os) {
    *os << p.name;
}

class RefusedPdu : public ::testing::TestWithParam<BadPdu> {};

// Every bad PDU is refused with +CMS ERROR: 304 and nothing is recorded, though the command is
// still counted.
TEST_P(RefusedPdu, AnswersCms304AndRecordsNothing) {
    const BadPdu& p = GetParam();
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // submitWithLength lets the announced length differ from the PDU's real size.
    EXPECT_EQ(submitWithLength(client, p.hex, p.announced), "\r\n+CMS ERROR: 304\r\n");
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.sendCommands(), 1u);
    // Back in command mode.
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
}

INSTANTIATE_TEST_SUITE_P(Vectors, RefusedPdu, ::testing::ValuesIn(kBadPdus),
                         [](const auto& info) { return std::string(info.param.name); });

// Encodes text with the given reference and keeps each part's hex and TPDU octet count.
std::vector<Pdu> encode(const std::string& number, const std::string& text, uint8_t reference) {
    auto e = sms::pdu::encodeSubmit(number, text, reference);
    std::vector<Pdu> parts;
    for (const auto& p : e.parts)
        parts.push_back({p.hex, p.tpduOctets});
    return parts;
}

std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

TEST(Concatenated, PartsOutOfOrderAreJoinedInSequence) {
    const std::string text = repeat("0123456789", 40);  // 400 septets: three parts
    auto parts = encode("+8613800138000", text, 42);
    // 400 septets need three parts.
    ASSERT_EQ(parts.size(), 3u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // Parts 3 and 1 go first; nothing is recorded while a part is missing.
    for (int i : {2, 0}) {
        EXPECT_NE(submit(client, parts[static_cast<std::size_t>(i)]).find("OK"), std::string::npos);
        EXPECT_TRUE(sim.received().empty()) << "recorded before every part came";
    }
    // The middle part completes the message, whose text comes back joined in sequence order.
    EXPECT_NE(submit(client, parts[1]).find("OK"), std::string::npos);
    auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, "+8613800138000");
    EXPECT_EQ(got[0].text, text);
    EXPECT_EQ(got[0].parts, 3);
    // One AT+CMGS is counted per part.
    EXPECT_EQ(sim.sendCommands(), 3u);
}

TEST(Concatenated, SixteenBitReferenceInUcs2) {
    // Built by hand: FO 41 (UDHI), UDH 06 08 04 1234 02 0n (23.040 9.2.3.24.8), one UCS-2 character each.
    const Pdu second{"0041000B813108108300F000080906080412340202597D", 22};
    const Pdu first{
        "0041000B813108108300F000080906080412340201"
        "4F60",
        22};
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // Each part gets its own message reference, 1 and then 2, though both belong to one message.
    EXPECT_EQ(submit(client, second), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(submit(client, first), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, "13800138000");
    EXPECT_EQ(got[0].text, "你好");
    EXPECT_EQ(got[0].parts, 2);
}

TEST(Concatenated, SameReferenceToTwoNumbersStaysApart) {
    const std::string textA = repeat("A", 200);
    const std::string textB = repeat("短信", 40);  // UCS-2, 80 units: two parts
    auto a = encode("+8613800138000", textA, 7);
    auto b = encode("13900139000", textB, 7);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    // Both messages use the same reference 7 and their parts are interleaved; a message is joined
    // only from parts sent to its own number.
    for (const Pdu* p : {&a[1], &b[0], &a[0], &b[1]})
        submit(client, *p);
    auto got = sim.received();
    // The A message completes on the third submit and the B message on the fourth, so they are
    // recorded in that order.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number, "+8613800138000");
    EXPECT_EQ(got[0].text, textA);
    EXPECT_EQ(got[1].number, "13900139000");
    EXPECT_EQ(got[1].text, textB);
}

TEST(Concatenated, ARepeatedPartIsNotCountedTwice) {
    auto parts = encode("+8613800138000", repeat("x", 300), 9);
    ASSERT_EQ(parts.size(), 2u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    submit(client, parts[0]);
    submit(client, parts[0]);
    // A second copy of part 1 does not stand in for part 2.
    EXPECT_TRUE(sim.received().empty());
    submit(client, parts[1]);
    ASSERT_EQ(sim.received().size(), 1u);
    EXPECT_EQ(sim.received()[0].text, repeat("x", 300));
}

TEST(Recording, ClearForgetsMessagesAndWaitingParts) {
    auto parts = encode("+8613800138000", repeat("y", 200), 3);
    ASSERT_EQ(parts.size(), 2u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    submit(client, kHello);
    submit(client, parts[0]);
    ASSERT_EQ(sim.received().size(), 1u);
    // Clearing drops both the complete message and part 1, which was still waiting.
    sim.clearReceived();
    EXPECT_TRUE(sim.received().empty());
    submit(client, parts[1]);
    EXPECT_TRUE(sim.received().empty()) << "the first part was forgotten with the rest";
    EXPECT_EQ(sim.sendCommands(), 3u) << "commands are counted over the sim's life";
}

TEST(Recording, TakeHandsOverCompleteMessagesAndKeepsWaitingParts) {
    auto parts = encode("+8613800138000", repeat("w", 200), 4);
    ASSERT_EQ(parts.size(), 2u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    submit(client, kHello);
    submit(client, parts[0]);
    // Takes only the complete hello; part 1 stays waiting.
    auto taken = sim.takeReceived();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].text, "hello");
    EXPECT_TRUE(sim.received().empty());
    // Part 2 now completes the waiting message.
    submit(client, parts[1]);
    taken = sim.takeReceived();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].text, repeat("w", 200));
    EXPECT_EQ(taken[0].parts, 2);
}

TEST(Recording, WaitForMessagesSeesAMessageFromAnotherThread) {
    ModemSim sim;
    // Nothing has been recorded yet, so the wait gives up after 50ms and returns false.
    EXPECT_FALSE(sim.waitForMessages(1, 50ms));
    PtyClient client(sim.devicePath());
    // Written by hand rather than through submit; 0x1A ends the PDU.
    client.write("AT+CMGS=20\r");
    ASSERT_NE(client.readUntil("> ").find("> "), std::string::npos);
    client.write(kHello.hex + "\x1A");
    // The simulator records the message on its own side while this thread waits.
    EXPECT_TRUE(sim.waitForMessages(1, 5000ms));
    EXPECT_EQ(sim.received().at(0).text, "hello");
    // A count already reached returns true even with no time to wait.
    EXPECT_TRUE(sim.waitForMessages(0, 0ms));
}

TEST(Recording, MessageReferenceCountsUp) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    for (int mr = 1; mr <= 3; ++mr) {
        // References count up from 1, one per submit.
        EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: " + std::to_string(mr) + "\r\n\r\nOK\r\n");
    }
    EXPECT_EQ(sim.received().size(), 3u);
}

TEST(Submit, EscapeCancels) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    client.write("AT+CMGS=20\r");
    EXPECT_EQ(client.readUntil("> "), "\r\n> ");
    // 0x1B after part of the PDU abandons it: the answer is OK and nothing is recorded, yet the
    // command is counted.
    client.write(kHello.hex.substr(0, 10) + "\x1B");
    EXPECT_EQ(client.readFinal(), "\r\nOK\r\n");
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.sendCommands(), 1u);
    // The abandoned submit used no reference, so the next one still gets 1.
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

TEST(Submit, EchoCoversThePdu) {
    Behaviour b;
    b.echo = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    client.write("AT+CMGS=20\r");
    // With echo on, the command comes back with its CR before the prompt.
    EXPECT_EQ(client.readUntil("> "), "AT+CMGS=20\r\r\n> ");
    client.write(kHello.hex + "\x1A");
    // The hex is echoed, the 0x1A is not, and the answer follows straight after.
    EXPECT_EQ(client.readFinal(), kHello.hex + "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.received().size(), 1u);
}

TEST(Submit, LongestSinglePartFits) {
    // 160 septets, the most one GSM 7-bit part holds, sent to a 20-digit number.
    const std::string text = repeat("z", 160);
    auto parts = encode("+12345678901234567890", text, 0);
    ASSERT_EQ(parts.size(), 1u);
    ModemSim sim;
    PtyClient client(sim.devicePath());
    EXPECT_EQ(submit(client, parts[0]), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(sim.received().size(), 1u);
    EXPECT_EQ(sim.received()[0].text, text);
    EXPECT_EQ(sim.received()[0].number, "+12345678901234567890");
}

}  // namespace
}  // namespace modemsim::test

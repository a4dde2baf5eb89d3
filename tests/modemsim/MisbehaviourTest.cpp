// The ways the modem can be told to misbehave, each by what a client sees.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modemsim::test {
namespace {

using Clock = std::chrono::steady_clock;

// A fixed single-part PDU. Its second field, 20, is the octet count the tests type after AT+CMGS=,
// so the two must stay in step.
const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};

// Splits on CR and LF and drops empty pieces, so "\r\nOK\r\n" gives just {"OK"} and blank lines
// leave nothing. Looping while pos <= size keeps a last piece that has no terminator. For example,
// "a\rb" finds CR at 1 and takes "a"; from pos 2 it finds npos, sets end to 3 and takes "b"; pos
// becomes 4 and the loop ends.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t end = s.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = s.size();
        // Two terminators in a row, such as the LF of a CRLF, give end == pos, and that empty
        // piece is skipped.
        if (end > pos)
            out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Matches whole lines only, so "+CSQ: 21,99" is not found inside a line that noise has cut short
// or joined.
bool hasLine(const std::string& s, const std::string& line) {
    auto l = lines(s);
    return std::find(l.begin(), l.end(), line) != l.end();
}

// Echo is on too, so an empty read shows that silence holds back even the echo of typed
// characters. A sendCommands() of 0 shows the AT+CMGS was never counted.
TEST(Silent, AnswersNothingAndTakesNoSend) {
    Behaviour b;
    b.silent = true;
    b.echo = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    client.write("AT\r");
    client.write("AT+CMGS=20\r" + kHello.hex + "\x1A");
    EXPECT_EQ(client.readFor(300ms), "");
    EXPECT_EQ(sim.sendCommands(), 0u);
    EXPECT_TRUE(sim.received().empty());
}

// Silence switches both ways while the client stays connected, each time by a setBehaviour call
// with the flag flipped.
TEST(Silent, CanBeSwitchedOffAtRunTime) {
    Behaviour b;
    b.silent = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    client.write("AT\r");
    EXPECT_EQ(client.readFor(200ms), "");
    b.silent = false;
    sim.setBehaviour(b);
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    b.silent = true;
    sim.setBehaviour(b);
    client.write("AT\r");
    EXPECT_EQ(client.readFor(200ms), "");
}

// failSend is the 1-based index of the refused send; the "never" case shows 0 refuses none. The
// length of accepted sets how many sends each case makes.
struct FailCase {
    const char* name;
    int failSend;
    int cmsError;
    std::vector<bool> accepted;  // per send, in order
};

const std::vector<FailCase> kFailCases = {
    {"first_send", 1, 500, {false, true, true}},
    {"second_send_custom_code", 2, 331, {true, false, true}},
    {"never", 0, 500, {true, true, true}},
};

// gtest calls this to print the parameter in failure messages, so the case name shows instead of
// raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class FailSend : public ::testing::TestWithParam<FailCase> {};

// The prompt comes and the PDU is read: the refusal is the network's, after the PDU.
TEST_P(FailSend, RefusesTheKthSendAfterItsPdu) {
    const FailCase& c = GetParam();
    Behaviour b;
    b.failSend = c.failSend;
    b.cmsError = c.cmsError;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < c.accepted.size(); ++i) {
        client.write("AT+CMGS=20\r");
        // ASSERT ends the case when the prompt is missing, since a PDU written without a prompt
        // would put the rest of the exchange out of step.
        ASSERT_EQ(client.readUntil("> "), "\r\n> ") << "send " << i + 1;
        client.write(kHello.hex + "\x1A");
        std::string answer = client.readFinal();
        if (c.accepted[i]) {
            ++accepted;
            // The +CMGS reference counts only accepted sends. In second_send_custom_code, send 1
            // expects +CMGS: 1, send 2 is refused, and send 3 expects +CMGS: 2.
            EXPECT_EQ(answer, "\r\n+CMGS: " + std::to_string(accepted) + "\r\n\r\nOK\r\n")
                << "send " << i + 1;
        } else {
            EXPECT_EQ(answer, "\r\n+CMS ERROR: " + std::to_string(c.cmsError) + "\r\n") << "send " << i + 1;
        }
        // received() grows only with accepted sends. A refused PDU, though read in full, is not
        // recorded.
        EXPECT_EQ(sim.received().size(), accepted);
    }
    // sendCommands counts refused sends as well, so it equals the number of sends made.
    EXPECT_EQ(sim.sendCommands(), c.accepted.size());
}

// The lambda names each instantiation after the case, e.g.
// Cases/FailSend.RefusesTheKthSendAfterItsPdu/never.
INSTANTIATE_TEST_SUITE_P(Cases, FailSend, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HangupOnSend, ClosesTheLineWhenThePduOfTheKthSendArrives) {
    Behaviour b;
    b.hangupOnSend = 2;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    // hangupOnSend is 2, so this first send completes normally.
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    client.write("AT+CMGS=20\r");
    ASSERT_EQ(client.readUntil("> "), "\r\n> ");
    EXPECT_FALSE(sim.hungUp()) << "the prompt comes first";
    client.write(kHello.hex + "\x1A");
    EXPECT_TRUE(client.waitHangup());
    EXPECT_TRUE(sim.hungUp());
    EXPECT_EQ(sim.received().size(), 1u) << "the message on the line when it closed is not recorded";
    // The send on which the line closed is still counted as a send command.
    EXPECT_EQ(sim.sendCommands(), 2u);
}

TEST(AnswerDelay, EveryAnswerWaitsEchoDoesNot) {
    Behaviour b;
    b.answerDelayMs = 250;
    b.echo = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    auto start = Clock::now();
    client.write("AT\r");
    // The echo is read with the default timeout, while the OK below is given 5 s, because only the
    // answer waits 250 ms.
    EXPECT_EQ(client.readBytes(3), "AT\r");
    EXPECT_EQ(client.readBytes(6, 5000ms), "\r\nOK\r\n");
    EXPECT_GE(Clock::now() - start, 250ms);

    client.write("ATE0\r");
    // ATE0 echoes its 5 bytes and answers with the 6-byte OK. Both are drained so the timing below
    // starts from a quiet line.
    client.readBytes(5 + 6, 5000ms);
    start = Clock::now();
    client.write("AT+CMGS=20\r");
    EXPECT_EQ(client.readUntil("> ", 5000ms), "\r\n> ");
    EXPECT_GE(Clock::now() - start, 250ms) << "the prompt is an answer too";
    start = Clock::now();
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFinal(5000ms), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(AnswerDelay, NetworkDelayHoldsOnlyTheAnswerToAPdu) {
    Behaviour b;
    b.networkDelayMs = 300;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    // One start covers both the AT+CSQ answer and the prompt, so together they must arrive in
    // under 250 ms.
    auto start = Clock::now();
    client.write("AT+CSQ\r");
    EXPECT_EQ(client.readFinal(5000ms), "\r\n+CSQ: 21,99\r\n\r\nOK\r\n");
    client.write("AT+CMGS=20\r");
    EXPECT_EQ(client.readUntil("> ", 5000ms), "\r\n> ");
    EXPECT_LT(Clock::now() - start, 250ms) << "the modem's own answers come at once";
    start = Clock::now();
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFinal(5000ms), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_GE(Clock::now() - start, 300ms);

    // This sim has already counted one send, so the next one is the second and is refused, but
    // only after the network delay.
    b.failSend = 2;
    sim.setBehaviour(b);
    client.write("AT+CMGS=20\r");
    EXPECT_EQ(client.readUntil("> ", 5000ms), "\r\n> ");
    start = Clock::now();
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFinal(5000ms), "\r\n+CMS ERROR: 500\r\n");
    EXPECT_GE(Clock::now() - start, 300ms) << "the network's refusal takes its time too";
}

TEST(AnswerDelay, CommandsTypedAheadAreAnsweredInOrder) {
    Behaviour b;
    b.answerDelayMs = 100;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    // Both commands go in one write. The expected bytes are the two full answers back to back,
    // with nothing lost or reordered.
    client.write("AT+CSQ\rAT+CGMM\r");
    const std::string expected = "\r\n+CSQ: 21,99\r\n\r\nOK\r\n\r\nMODEMSIM GSM 1.0\r\n\r\nOK\r\n";
    EXPECT_EQ(client.readBytes(expected.size(), 5000ms), expected);
}

TEST(Garbage, AnswersSurviveTheNoise) {
    Behaviour b;
    b.garbage = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    std::size_t clean = 0;
    std::string all;
    for (int i = 0; i < 6; ++i) {
        client.write("AT+CSQ\r");
        std::string got = client.readFinal();
        // The noise after one answer may come with the next: read a little more.
        got += client.readFor(20ms);
        // Each round checks whole lines, so an answer that noise broke into pieces fails here.
        EXPECT_TRUE(hasLine(got, "+CSQ: 21,99")) << testing::PrintToString(got);
        EXPECT_TRUE(hasLine(got, "OK")) << testing::PrintToString(got);
        EXPECT_EQ(got.find('>'), std::string::npos) << "noise never looks like the prompt";
        // Each clean answer is 21 bytes, so over six rounds clean reaches 126. A longer total
        // means extra bytes arrived.
        clean += std::string("\r\n+CSQ: 21,99\r\n\r\nOK\r\n").size();
        all += got;
    }
    EXPECT_GT(all.size(), clean) << "some noise was sent";
    bool nonText = std::any_of(all.begin(), all.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Counts as non-text: a byte of 0x80 or above, or a control character other than CR and
        // LF.
        return u >= 0x80 || (u < 0x20 && u != '\r' && u != '\n');
    });
    bool brokenLine = false;
    for (const auto& l : lines(all))
        brokenLine = brokenLine || (l != "+CSQ: 21,99" && l != "OK" && l[0] == '+');
    EXPECT_TRUE(nonText) << "stray bytes";
    EXPECT_TRUE(brokenLine) << "lines cut short";

    // A send still goes through.
    client.write("AT+CMGS=20\r");
    // Noise may come before the prompt, so only its presence is checked, not the exact bytes.
    ASSERT_NE(client.readUntil("> ").find("> "), std::string::npos);
    client.write(kHello.hex + "\x1A");
    EXPECT_TRUE(hasLine(client.readFinal(), "+CMGS: 1"));
    EXPECT_EQ(sim.received().size(), 1u);
}

TEST(Unsolicited, LinesComeRightAfterTheFinalResult) {
    Behaviour b;
    b.unsolicited = true;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        client.write("AT\r");
        // Exactly six bytes take the OK, which leaves the unsolicited line whole for the next
        // read.
        std::string got = client.readBytes(6);
        EXPECT_EQ(got, "\r\nOK\r\n");
        got = client.readFinal(200ms);  // no final result comes: reads the unsolicited line whole
        auto l = lines(got);
        ASSERT_EQ(l.size(), 1u) << testing::PrintToString(got);
        EXPECT_TRUE(got.starts_with("\r\n") && got.ends_with("\r\n")) << testing::PrintToString(got);
        seen.push_back(l[0]);
    }
    // Sorting removes any dependence on order. The compare then requires each of the three lines
    // to arrive exactly once over the three rounds.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"+CMTI: \"SM\",3", "+CREG: 1", "RING"}));

    // Between the +CMGS answer and its OK nothing is put.
    client.write("AT+CMGS=20\r");
    ASSERT_EQ(client.readUntil("> "), "\r\n> ");
    client.write(kHello.hex + "\x1A");
    const std::string answer = "\r\n+CMGS: 1\r\n\r\nOK\r\n";
    // Reading exactly the answer's length means any unsolicited line put between +CMGS and OK
    // would shift the bytes and fail the compare.
    EXPECT_EQ(client.readBytes(answer.size()), answer);
}

}  // namespace
}  // namespace modemsim::test

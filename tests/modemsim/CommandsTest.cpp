// The modem's answers to the commands of connecting and sending, in the
// exact bytes a client sees on the line.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace modemsim::test {
namespace {

// One command written as raw bytes, and the exact bytes that must come back for it.
struct Exchange {
    std::string command;
    std::string expected;
};

struct Dialogue {
    const char* name;
    Behaviour behaviour;
    std::vector<Exchange> exchanges;
    // Counts refused sends too: pin_required expects 1 for an AT+CMGS answered by +CMS ERROR 311.
    // In the length-check dialogue, four of the five AT+CMGS lines count, and "AT+CMGS=?" does
    // not.
    std::size_t sendCommands = 0;  // AT+CMGS among them
};

// Each helper changes a single field of a default Behaviour.
Behaviour withEcho() {
    Behaviour b;
    b.echo = true;
    return b;
}

Behaviour withPin() {
    Behaviour b;
    b.requirePin = true;
    return b;
}

Behaviour withModel(std::string model, int signal) {
    Behaviour b;
    b.model = std::move(model);
    b.signal = signal;
    return b;
}

// The final result with its framing line ends. Many expected answers end with it.
const std::string kOk = "\r\nOK\r\n";

// Each expected string is the whole answer. For example, "AT+CGMM;+NOSUCH" gives the model line
// and then the error with no OK, and a line of 2002 characters gets ERROR while the next "AT"
// still gets OK.
const std::vector<Dialogue> kDialogues = {
    {"connect_sequence",
     {},
     {{"AT\r", kOk},
      {"ATE0\r", kOk},
      {"AT+CMEE=1\r", kOk},
      {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
      {"AT+CMGF=0\r", kOk},
      {"AT+CGMM\r", "\r\nMODEMSIM GSM 1.0\r\n" + kOk},
      {"ATI\r", "\r\nMODEMSIM GSM 1.0\r\n" + kOk},
      {"AT+CSQ\r", "\r\n+CSQ: 21,99\r\n" + kOk},
      {"AT+CSCA?\r", "\r\n+CSCA: \"+8613800100500\",145\r\n" + kOk}}},
    {"model_and_signal_from_behaviour",
     withModel("SIM800 R14.18", 7),
     {{"AT+CGMM\r", "\r\nSIM800 R14.18\r\n" + kOk}, {"AT+CSQ\r", "\r\n+CSQ: 7,99\r\n" + kOk}}},
    {"line_endings_and_case",
     {},
     {{"AT\r\n", kOk}, {"at\r", kOk}, {"at+csq\r", "\r\n+CSQ: 21,99\r\n" + kOk}, {"  AT  \r", kOk}}},
    {"text_mode_refused",
     {},
     {{"AT+CMGF=1\r", "\r\n+CMS ERROR: 303\r\n"}, {"AT+CMGF?\r", "\r\n+CMGF: 0\r\n" + kOk}}},
    {"unknown_command_by_cmee",
     {},
     {{"AT+NOSUCH\r", "\r\nERROR\r\n"},
      {"AT+CMEE=1\r", kOk},
      {"AT+NOSUCH\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT+CMEE=2\r", kOk},
      {"AT+NOSUCH\r", "\r\n+CME ERROR: unknown\r\n"},
      {"AT+CMEE?\r", "\r\n+CMEE: 2\r\n" + kOk}}},
    {"chained_commands",
     {},
     {{"ATE0V1\r", kOk},
      {"AT+CMEE=1;+CSQ\r", "\r\n+CSQ: 21,99\r\n" + kOk},
      {"AT+CGMM;+NOSUCH\r", "\r\nMODEMSIM GSM 1.0\r\n\r\n+CME ERROR: 100\r\n"}}},
    {"lines_without_at_ignored", {}, {{"HELLO\r\rAT\r", kOk}}},
    {"noise_before_at_and_control_characters_ignored",
     {},
     {{"\x1B\x1A"
       "AT\r",
       kOk},
      {"#~\x01"
       "AT+CSQ\r",
       "\r\n+CSQ: 21,99\r\n" + kOk}}},
    {"backspace_edits_the_line", {}, {{"AX\bT\r", kOk}}},
    {"overlong_line_refused", {}, {{"AT" + std::string(2000, 'A') + "\r", "\r\nERROR\r\n"}, {"AT\r", kOk}}},
    {"echo_until_ate0",
     withEcho(),
     {{"AT\r", "AT\r" + kOk},
      {"ATE0\r", "ATE0\r" + kOk},
      {"AT\r", kOk},
      {"ATE1\r", kOk},
      {"AT\r", "AT\r" + kOk}}},
    {"atz_restores_power_on_echo",
     withEcho(),
     {{"ATE0\r", "ATE0\r" + kOk}, {"ATZ\r", kOk}, {"AT\r", "AT\r" + kOk}}},
    {"pin_required",
     withPin(),
     {{"AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n" + kOk},
      {"AT+CMGS=20\r", "\r\n+CMS ERROR: 311\r\n"},
      {"AT+CPIN=\"1234\"\r", kOk + "\r\n+CPIN: READY\r\n"},
      {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n" + kOk},
      {"AT+CPIN=\"1234\"\r", "\r\nERROR\r\n"}},
     1},
    {"cmgs_length_checked_before_prompt",
     {},
     {{"AT+CMGS=0\r", "\r\n+CMS ERROR: 304\r\n"},
      {"AT+CMGS=165\r", "\r\n+CMS ERROR: 304\r\n"},
      {"AT+CMGS=x\r", "\r\nERROR\r\n"},
      {"AT+CMGS=20;+CSQ\r", "\r\nERROR\r\n"},
      {"AT+CMGS=?\r", kOk}},
     4},
};

// Lets gtest print a failing parameter by its name rather than by its bytes.
void PrintTo(const Dialogue& c, std::ostream* os) {
    *os << c.name;
}

class Commands : public ::testing::TestWithParam<Dialogue> {};

TEST_P(Commands, AnswersExactly) {
    const Dialogue& d = GetParam();
    // A fresh sim and client for each dialogue, so echo, CMEE and PIN state start at the Behaviour
    // given.
    ModemSim sim(d.behaviour);
    PtyClient client(sim.devicePath());
    ASSERT_TRUE(client.isOpen());
    for (const Exchange& e : d.exchanges) {
        EXPECT_EQ(client.exchange(e.command, e.expected), e.expected) << "command " << e.command;
    }
    // Checks that no stray or repeated bytes follow the last expected answer.
    EXPECT_EQ(client.readFor(50ms), "") << "nothing after the last answer";
    EXPECT_EQ(sim.sendCommands(), d.sendCommands);
}

// Test names come from Dialogue::name, which is why the names use only letters and underscores.
INSTANTIATE_TEST_SUITE_P(Dialogues, Commands, ::testing::ValuesIn(kDialogues),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that does not set the line up itself must not get its own bytes
// echoed back by the terminal layer, nor CR turned into LF.
TEST(Line, IsRawBeforeTheClientSetsItUp) {
    ModemSim sim;
    // Opens the device directly, with no PtyClient set-up, to see the terminal settings the sim
    // leaves.
    int fd = ::open(sim.devicePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::isatty(fd));
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    ::close(fd);
}

TEST(Line, EachSimHasItsOwnDevice) {
    ModemSim a;
    ModemSim b;
    EXPECT_NE(a.devicePath(), b.devicePath());
    // Both sims must be pseudo-terminals, each with its own path, and each must answer only its
    // own client.
    EXPECT_EQ(a.devicePath().rfind("/dev/pts/", 0), 0u) << a.devicePath();
    PtyClient ca(a.devicePath());
    PtyClient cb(b.devicePath());
    EXPECT_EQ(ca.exchange("AT+CSQ\r", "\r\n+CSQ: 21,99\r\n\r\nOK\r\n"), "\r\n+CSQ: 21,99\r\n\r\nOK\r\n");
    EXPECT_EQ(cb.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
}

}  // namespace
}  // namespace modemsim::test

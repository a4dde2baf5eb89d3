// The SIM in the simulated modem: the codes it waits for, its PIN tries and
// its PUK, its ICCID before any PIN, the IMEI, and what the message commands
// answer while it is not ready, in the exact bytes a client sees; and every
// PIN or PUK entered, counted.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace modemsim::test {
namespace {

using Kind = PinEntry::Kind;

// The final result every accepted command ends with, framed by CR LF on both sides the way the
// modem sends its results.
const std::string kOk = "\r\nOK\r\n";
const std::string kReadyLine = "\r\n+CPIN: READY\r\n";  // said unasked once the PIN is taken

// Frames one line of an answer the way the modem sends it, so expected answers are built by
// joining lines and kOk; for example, line("ERROR") gives "\r\nERROR\r\n".
std::string line(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// One command as the client types it, carriage return included, and the whole answer it must get
// back byte for byte.
struct Exchange {
    std::string command;
    std::string expected;
};

// A parameterised case: the SIM the simulator starts with, a dialogue run in order on one client,
// and the PIN and PUK records expected once the dialogue is over.
struct SimCase {
    const char* name;
    Behaviour behaviour;
    std::vector<Exchange> exchanges;
    std::vector<PinEntry> entries;  // what the records hold afterwards
};

// A SIM locked by pin that allows tries wrong entries; the cases show that 0 tries makes it want
// the PUK from the start, and that 2 tries is reported as "2,2".
Behaviour pinSim(std::string pin, int tries = 3) {
    Behaviour b;
    b.simPin = std::move(pin);
    b.pinTries = tries;
    return b;
}

Behaviour wantsPuk() {
    Behaviour b;
    b.simPuk = true;
    return b;
}

// The IMEI is set here so the no_sim case can show that AT+CGSN still answers while every SIM
// command fails with error 10.
Behaviour noSim() {
    Behaviour b;
    b.noSim = true;
    b.imei = "490154203237518";
    return b;
}

// Built on a PIN-locked SIM so that the ICCID reads are seen working before any PIN is given.
Behaviour withIccid(std::string iccid) {
    Behaviour b = pinSim("1234");
    b.iccid = std::move(iccid);
    return b;
}

// With both ICCID commands off, the case shows that they and AT+ICCID answer a bare ERROR even
// after AT+CMEE=1, while AT+CGSN still works.
Behaviour neitherCrsmNorCcid() {
    Behaviour b;
    b.crsm = false;
    b.ccid = false;
    b.imei = "35209900176148";
    return b;
}

// Each case's exchanges depend on their order. In the first case, two wrong PINs take the tries
// from 2 to 0 and the SIM asks for its PUK. A bare PIN then gets error 3, yet the records list it
// as a PUK entry with 0 tries left. The PUK with a new PIN makes the SIM ready, with its tries
// back to 2. AT+CMEE=1 gives numeric errors; AT+CMEE=2 gives their text form.
const std::vector<SimCase> kCases = {
    {"wrong_pins_count_down_to_the_puk",
     pinSim("1234", 2),
     {{"AT+CMEE=1\r", kOk},
      {"AT+CPIN?\r", line("+CPIN: SIM PIN") + kOk},
      {"AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",2,2") + kOk},
      {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", line("+CMS ERROR: 311")},
      {"AT+CMGL=4\r", line("+CMS ERROR: 311")},
      {"AT+CMGS=20\r", line("+CMS ERROR: 311")},
      {"AT+CPIN=\"0000\"\r", line("+CME ERROR: 16")},
      {"AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",1,2") + kOk},
      {"AT+CPIN=0001\r", line("+CME ERROR: 16")},
      {"AT+CPIN?\r", line("+CPIN: SIM PUK") + kOk},
      {"AT+CPINR\r", line("+CPINR: \"SIM PIN\",0,2") + line("+CPINR: \"SIM PUK\",10,10") +
                         line("+CPINR: \"SIM PIN2\",3,3") + line("+CPINR: \"SIM PUK2\",10,10") + kOk},
      {"AT+CMGS=20\r", line("+CMS ERROR: 316")},
      {"AT+CPIN=\"1234\"\r", line("+CME ERROR: 3")},
      {"AT+CPIN=\"12345678\",\"4321\"\r", kOk + kReadyLine},
      {"AT+CPIN?\r", line("+CPIN: READY") + kOk},
      {"AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",2,2") + kOk}},
     {{Kind::PinRefused, 1}, {Kind::PinRefused, 0}, {Kind::PukEntered, 0}, {Kind::PukEntered, 2}}},
    {"the_pin_taken_once",
     pinSim("1234"),
     {{"AT+CMEE=2\r", kOk},
      {"AT+CPIN=\"1111\"\r", line("+CME ERROR: incorrect password")},
      {"AT+CPIN=\"1234\"\r", kOk + kReadyLine},
      {"AT+CPIN=\"1234\"\r", line("+CME ERROR: operation not allowed")},
      {"AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",3,3") + kOk},
      {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", line("+CPMS: 0,30,0,30,0,30") + kOk}},
     {{Kind::PinRefused, 2}, {Kind::PinAccepted, 3}}},
    {"no_tries_left_from_the_start",
     pinSim("1234", 0),
     {{"AT+CPIN?\r", line("+CPIN: SIM PUK") + kOk},
      {"AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",0,3") + kOk}},
     {}},
    {"the_puk_from_the_start",
     wantsPuk(),
     {{"AT+CPIN?\r", line("+CPIN: SIM PUK") + kOk},
      {"AT+CPINR=\"SIM PU*\"\r",
       line("+CPINR: \"SIM PUK\",10,10") + line("+CPINR: \"SIM PUK2\",10,10") + kOk},
      {"AT+CPINR=\"SIM PUK\"\r", line("+CPINR: \"SIM PUK\",10,10") + kOk},
      {"AT+CPINR=?\r", kOk}},
     {}},
    {"no_sim",
     noSim(),
     {{"AT+CMEE=1\r", kOk},
      {"AT+CPIN?\r", line("+CME ERROR: 10")},
      {"AT+CPIN=\"1234\"\r", line("+CME ERROR: 10")},
      {"AT+CPINR\r", line("+CME ERROR: 10")},
      {"AT+CRSM=176,12258,0,0,10\r", line("+CME ERROR: 10")},
      {"AT+CCID\r", line("+CME ERROR: 10")},
      {"AT+CPMS?\r", line("+CMS ERROR: 310")},
      {"AT+CMGS=20\r", line("+CMS ERROR: 310")},
      {"AT+CGSN\r", line("490154203237518") + kOk}},
     {}},
    {"iccid_before_the_pin",
     withIccid("8944500102198304826"),
     {{"AT+CPIN?\r", line("+CPIN: SIM PIN") + kOk},
      // 19 digits: swapped in each octet, the last one padded with F (TS 31.102 4.1.1).
      {"AT+CRSM=176,12258,0,0,10\r", line("+CRSM: 144,0,\"984405102091384028F6\"") + kOk},
      {"AT+CRSM=176,12258,0,0,4\r", line("+CRSM: 144,0,\"98440510\"") + kOk},
      {"AT+CRSM=176,12258,0,8,2\r", line("+CRSM: 144,0,\"28F6\"") + kOk},
      {"AT+CRSM=176,12258,0,0,12\r", line("+CRSM: 103,0") + kOk},
      {"AT+CRSM=176,28423,0,0,9\r", line("+CRSM: 148,4") + kOk},
      {"AT+CRSM=192,12258\r", line("+CRSM: 109,0") + kOk},
      {"AT+CCID\r", line("+CCID: 8944500102198304826") + kOk},
      {"AT+ICCID\r", line("+ICCID: 8944500102198304826") + kOk},
      {"AT+CPIN?\r", line("+CPIN: SIM PIN") + kOk}},
     {}},
    {"the_default_iccid_and_imei",
     {},
     {{"AT+CRSM=176,12258,0,0,10\r", line("+CRSM: 144,0,\"98680021436587092183\"") + kOk},
      {"AT+CCID\r", line("+CCID: 89860012345678901238") + kOk},
      {"AT+CGSN\r", line("356938035643809") + kOk}},
     {}},
    {"neither_crsm_nor_ccid",
     neitherCrsmNorCcid(),
     {{"AT+CMEE=1\r", kOk},
      {"AT+CRSM=176,12258,0,0,10\r", line("ERROR")},
      {"AT+CCID\r", line("ERROR")},
      {"AT+ICCID\r", line("ERROR")},
      {"AT+CGSN\r", line("35209900176148") + kOk}},
     {}},
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const SimCase& c, std::ostream* os) {
    *os << c.name;
}

class SimAnswers : public ::testing::TestWithParam<SimCase> {};

// Runs one case from end to end: a fresh simulator, one client, the dialogue, then checks that
// nothing more came and that the records match.
TEST_P(SimAnswers, Exactly) {
    const SimCase& c = GetParam();
    ModemSim sim(c.behaviour);
    PtyClient client(sim.devicePath());
    ASSERT_TRUE(client.isOpen());
    for (const Exchange& e : c.exchanges)
        EXPECT_EQ(client.exchange(e.command, e.expected), e.expected) << "command " << e.command;
    // 50ms of silence shows that no line, such as a second +CPIN: READY, follows the last answer.
    EXPECT_EQ(client.readFor(50ms), "") << "nothing after the last answer";
    const std::vector<PinEntry> entries = sim.pinEntries();
    // ASSERT rather than EXPECT, so the loop below never reads past c.entries when the counts
    // differ.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].kind, c.entries[i].kind) << i;
        EXPECT_EQ(entries[i].triesLeft, c.entries[i].triesLeft) << i;
    }
}

// Names each instance after its case, for example Cases/SimAnswers.Exactly/no_sim.
INSTANTIATE_TEST_SUITE_P(Cases, SimAnswers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Power-on asks for the PIN again; the tries are the SIM's and stay.
TEST(SimCard, PowerOnAsksAgainAndTheTriesStay) {
    // Three tries by default; with no AT+CMEE sent, each refusal below comes back as a bare ERROR.
    ModemSim sim(pinSim("1234"));
    {
        // This first client lives only inside the block, so it is closed before the power-on
        // below.
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("AT+CPIN=\"9999\"\r", line("ERROR")), line("ERROR"));
        EXPECT_EQ(client.exchange("AT+CPIN=\"1234\"\r", kOk + kReadyLine), kOk + kReadyLine);
        EXPECT_EQ(client.exchange("AT+CPIN=\"9999\"\r", line("ERROR")), line("ERROR"))
            << "ready: not counted";
    }
    // After power-on the SIM wants its PIN again, while its count of tries carries over.
    sim.plugIn();
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT+CPIN?\r", line("+CPIN: SIM PIN") + kOk), line("+CPIN: SIM PIN") + kOk);
    EXPECT_EQ(client.exchange("AT+CPIN=\"9999\"\r", line("ERROR")), line("ERROR"));
    EXPECT_EQ(client.exchange("AT+CPINR=\"SIM PIN\"\r", line("+CPINR: \"SIM PIN\",2,3") + kOk),
              line("+CPINR: \"SIM PIN\",2,3") + kOk)
        << "the right PIN gave the tries back; one wrong one since";
    const auto entries = sim.pinEntries();
    // Three records: the wrong PIN before, the accepted one, and the wrong PIN after power-on; the
    // refusal while ready adds none.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, Kind::PinAccepted);
}

// Once the PIN is taken the SIM's store is busy a while (+CMS ERROR: 314);
// with the banners "SMS Ready" says when it is not, and no banner of the
// SIM's own comes before its PIN.
TEST(SimCard, BusyAfterThePinAndSmsReadyWhenItIsNot) {
    // The store stays busy for 400ms after the PIN is taken, and the Banners dialect sends
    // start-up lines such as RDY unasked.
    Behaviour b = pinSim("1234");
    b.simBusyMs = 400;
    b.dialects = {Dialect::Banners};
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    std::string before;
    // Twelve round trips give the banners time to arrive; before gathers every byte read, banners
    // and OKs alike.
    for (int i = 0; i < 12; ++i) {
        client.write("AT\r");
        before += client.readUntil("\r\nOK\r\n");
    }
    for (const char* ofTheSim : {"+CPIN: READY", "SMS Ready", "Call Ready", "+PBREADY"})
        EXPECT_EQ(before.find(ofTheSim), std::string::npos) << ofTheSim << " in " << before;
    EXPECT_NE(before.find("RDY"), std::string::npos) << "the banners go on: " << before;

    client.write("AT+CPIN=\"1234\"\r");
    // Reading up to the READY line and finding OK inside it shows that the OK came first.
    EXPECT_NE(client.readUntil("+CPIN: READY\r\n").find("\r\nOK\r\n"), std::string::npos);
    client.write("AT+CPMS=\"SM\",\"SM\",\"SM\"\r");
    // Sent right after the PIN, inside the 400ms busy time.
    const std::string busy = client.readFinal();
    EXPECT_NE(busy.find("+CMS ERROR: 314"), std::string::npos) << busy;
    // SMS Ready must not come with the busy answer; it only marks the end of the busy time.
    EXPECT_EQ(busy.find("SMS Ready"), std::string::npos) << busy;
    // Waits up to 3s for the banner that says the store is free.
    const std::string ready = client.readUntil("\r\nSMS Ready\r\n", 3000ms);
    EXPECT_NE(ready.find("SMS Ready"), std::string::npos) << ready;
    // After the banner, the same command that was refused is taken.
    client.write("AT+CPMS=\"SM\",\"SM\",\"SM\"\r");
    const std::string taken = client.readFinal();
    EXPECT_NE(taken.find("+CPMS: 0,30,0,30,0,30"), std::string::npos) << taken;
}

// A restart of a modem whose SIM wants its PIN says so among its start-up lines.
TEST(SimCard, StartUpLinesSayWhatTheSimWants) {
    Behaviour b = pinSim("1234");
    b.restartSilenceMs = 50;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    // The PIN is taken first, so a +CPIN: SIM PIN after the restart shows that the restart locked
    // the SIM again.
    EXPECT_EQ(client.exchange("AT+CPIN=1234\r", kOk + kReadyLine), kOk + kReadyLine);
    sim.restart();
    // Waits until one restart has happened before reading its lines.
    ASSERT_TRUE(sim.waitForRestarts(1, 5s));
    const std::string lines = client.readUntil("+CPIN: SIM PIN\r\n");
    EXPECT_NE(lines.find("\r\nRDY\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\r\n+CPIN: SIM PIN\r\n"), std::string::npos) << lines;
    // Since no PIN has been given after the restart, no SMS Ready may follow within 100ms.
    EXPECT_EQ(client.readFor(100ms).find("SMS Ready"), std::string::npos);
}

}  // namespace
}  // namespace modemsim::test

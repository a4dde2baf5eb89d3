// A modem that comes and goes, as a client sees it: unplugged and plugged in
// again behind the same link, revived after a hang-up, silent after a PDU;
// and the record of messages whose fate the client cannot know.
#include "tests/modemsim/PtyClient.h"
#include "tools/modemsim/ModemSim.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modem/pdu/submit.h"

namespace modemsim::test {
namespace {

// The same PDU as the other tests, with 20 TPDU octets to match AT+CMGS=20.
const Pdu kHello{"0011000D91683108108300F00000AA05E8329BFD06", 20};
const std::string kCmgsOk = "\r\n+CMGS: 1\r\n\r\nOK\r\n";

// A fresh directory for links, removed with what is left in it.
class LinkDir {
public:
    // mkdtemp rewrites the XXXXXX in dir_ in place. On failure the test is marked failed, but
    // construction goes on with the unchanged template.
    LinkDir() {
        if (::mkdtemp(dir_) == nullptr)
            ADD_FAILURE() << "mkdtemp";
    }
    // Removes each name the tests may leave, ignoring errors for names that are not there. rmdir
    // succeeds only once the directory is empty.
    ~LinkDir() {
        ::unlink(link().c_str());
        ::unlink((link() + ".new").c_str());
        ::unlink((std::string(dir_) + "/file").c_str());
        ::rmdir(dir_);
    }
    std::string link() const { return std::string(dir_) + "/modem"; }
    std::string file() const { return std::string(dir_) + "/file"; }

private:
    // 25 characters plus the terminating NUL fit in 32 bytes. mkdtemp needs a writable array, not
    // a string literal.
    char dir_[32] = "/tmp/modemsim-plug-XXXXXX";
};

// readlink does not NUL-terminate, so the returned length bounds the string. Any error, including
// a missing link, gives an empty string.
std::string target(const std::string& link) {
    char buf[256] = {};
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// O_NONBLOCK keeps the open from waiting on a terminal line, and O_NOCTTY keeps the pty from
// becoming the test's controlling terminal. The descriptor is closed at once, so only whether the
// open succeeded is reported.
bool opens(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Each encoded part is turned into a Pdu of hex text and TPDU octet count, ready for submit or
// AT+CMGS.
std::vector<Pdu> partsOf(const std::string& number, const std::string& text, uint8_t reference) {
    std::vector<Pdu> parts;
    for (const auto& p : sms::pdu::encodeSubmit(number, text, reference).parts)
        parts.push_back({p.hex, p.tpduOctets});
    return parts;
}

TEST(Plug, LinkFollowsThePtyAcrossUnplugAndPlugIn) {
    LinkDir dir;
    // A stale link is planted first, which shows the sim replaces an existing symlink rather than
    // failing on it.
    ASSERT_EQ(::symlink("/nonexistent/old", dir.link().c_str()), 0);  // left by an earlier run
    Behaviour b;
    b.echo = true;
    ModemSim sim(b, dir.link());
    EXPECT_EQ(sim.devicePath(), dir.link());
    const std::string first = sim.ptyPath();
    // rfind with position 0 can only match at the start, so == 0 is a prefix test.
    EXPECT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;
    EXPECT_EQ(target(dir.link()), first);
    EXPECT_TRUE(sim.pluggedIn());

    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(submit(client, kHello), kCmgsOk);

    sim.unplug();
    EXPECT_TRUE(client.waitHangup()) << "the client's line goes";
    EXPECT_FALSE(sim.pluggedIn());
    EXPECT_EQ(sim.ptyPath(), "");
    struct stat st;
    EXPECT_NE(::lstat(dir.link().c_str(), &st), 0) << "no link while unplugged";
    EXPECT_FALSE(opens(sim.devicePath()));
    EXPECT_FALSE(opens(first));
    // A second unplug while already unplugged must change nothing and must not throw.
    sim.unplug();  // harmless

    sim.plugIn();
    EXPECT_TRUE(sim.pluggedIn());
    EXPECT_EQ(sim.devicePath(), dir.link());
    EXPECT_EQ(target(dir.link()), sim.ptyPath());
    PtyClient again(sim.devicePath());
    // Powered on again: echo is back as the behaviour has it, until ATE0.
    EXPECT_EQ(again.exchange("AT\r", "AT\r\r\nOK\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(again.exchange("ATE0\r", "ATE0\r\r\nOK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(submit(again, kHello), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    // The records go on across the plug.
    EXPECT_EQ(sim.received().size(), 2u);
    EXPECT_EQ(sim.sendCommands(), 2u);
    // Both sends got their answers while the line was up, so nothing is left in doubt.
    EXPECT_TRUE(sim.unconfirmed().empty()) << "every answer was out before the line went";
}

// requirePin is set, so a PIN entered before the second plugIn must be asked for again. That is
// what shows plugIn restarted the modem's state and did not just reopen the line.
TEST(Plug, PlugInWhilePluggedInPowerCyclesTheModem) {
    Behaviour b;
    b.requirePin = true;
    ModemSim sim(b);  // without a link: devicePath() is the new pty
    {
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("AT+CPIN=1234\r", "\r\nOK\r\n"), "\r\nOK\r\n");
        sim.plugIn();
        EXPECT_TRUE(client.waitHangup());
    }
    // Without a link path, devicePath() follows the new pty after each plugIn.
    EXPECT_EQ(sim.devicePath(), sim.ptyPath());
    PtyClient client(sim.devicePath());
    EXPECT_EQ(client.exchange("AT+CPIN?\r", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"),
              "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
}

TEST(Plug, TheLinkNeverReplacesAFileAndGoesWithTheSim) {
    LinkDir dir;
    {
        const int fd = ::open(dir.file().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // A regular file at the link path makes the constructor throw std::system_error, and the
    // checks below show the file is left a regular file.
    EXPECT_THROW(ModemSim(Behaviour{}, dir.file()), std::system_error);
    struct stat st;
    ASSERT_EQ(::lstat(dir.file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    {
        // The link exists only while the sim lives; the lstat after this scope must fail.
        ModemSim sim(Behaviour{}, dir.link());
        EXPECT_EQ(::lstat(dir.link().c_str(), &st), 0);
    }
    EXPECT_NE(::lstat(dir.link().c_str(), &st), 0);
}

TEST(Plug, PlugInRevivesTheLineAfterAHangup) {
    LinkDir dir;
    Behaviour b;
    b.hangupOnSend = 1;
    ModemSim sim(b, dir.link());
    {
        PtyClient client(sim.devicePath());
        client.write("AT+CMGS=20\r");
        ASSERT_EQ(client.readUntil("> "), "\r\n> ");
        client.write(kHello.hex + "\x1A");
        EXPECT_TRUE(client.waitHangup());
    }
    EXPECT_TRUE(sim.hungUp());
    // After a hang-up the link is gone or dangling, so opening the device path fails.
    EXPECT_FALSE(opens(sim.devicePath())) << "the link does not point at a dead line";
    EXPECT_TRUE(sim.received().empty());
    // The PDU was read but its answer never went out, so the message is listed as unconfirmed
    // rather than received.
    const auto doubt = sim.unconfirmed();
    ASSERT_EQ(doubt.size(), 1u);
    EXPECT_EQ(doubt[0].number, "+8613800138000");
    EXPECT_EQ(doubt[0].text, "hello");

    sim.plugIn();
    EXPECT_FALSE(sim.hungUp());
    PtyClient client(sim.devicePath());
    // The count of sends goes on: the first one's hang-up does not strike again.
    EXPECT_EQ(submit(client, kHello), kCmgsOk);
    EXPECT_EQ(sim.received().size(), 1u);
    // The send that caused the hang-up still counts, so this is the second send command. A
    // hangupOnSend of 1 therefore does not fire again.
    EXPECT_EQ(sim.sendCommands(), 2u);
}

TEST(SilentAfterPdu, TheNetworkHasItTheModemNeverSaysSo) {
    Behaviour b;
    b.silentAfterPdu = 2;
    ModemSim sim(b);
    PtyClient client(sim.devicePath());
    EXPECT_EQ(submit(client, kHello), kCmgsOk);
    client.write("AT+CMGS=20\r");
    ASSERT_EQ(client.readUntil("> "), "\r\n> ");
    client.write(kHello.hex + "\x1A");
    EXPECT_EQ(client.readFor(300ms), "");
    // Even ESC followed by AT gets no answer: the silence does not end on the client's side.
    client.write("\x1B\rAT\r");
    EXPECT_EQ(client.readFor(300ms), "") << "nothing at all until the behaviour changes";
    // Both messages count as received, the silent one included, even though the client never saw
    // an answer.
    EXPECT_EQ(sim.received().size(), 2u);
    // The unconfirmed record may appear some time after the PDU, so the test waits up to 2 s for
    // it.
    ASSERT_TRUE(sim.waitForUnconfirmed(1, 2s));
    EXPECT_EQ(sim.unconfirmed()[0].text, "hello");

    sim.setBehaviour(b);  // the same behaviour: the silence ends, the count has gone past
    EXPECT_EQ(client.exchange("AT\r", "\r\nOK\r\n"), "\r\nOK\r\n");
    // The silent send used reference 2, so this one is 3. The one message in doubt stays recorded.
    EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: 3\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.unconfirmed().size(), 1u);
}

// Silent from the prompt on, and answering again: what the client typed
// meanwhile never reached the modem, and its way back in step (ESC ends the
// prompt, then AT) gets the answers.
TEST(SilentAtRunTime, ResyncAfterSilenceThatBeganAtThePrompt) {
    ModemSim sim;
    PtyClient client(sim.devicePath());
    client.write("AT+CMGS=20\r");
    ASSERT_EQ(client.readUntil("> "), "\r\n> ");
    Behaviour silent;
    silent.silent = true;
    // Silence begins while the modem waits at the prompt for a PDU.
    sim.setBehaviour(silent);
    client.write(kHello.hex + "\x1A");
    client.write("\x1B\rAT\r");
    EXPECT_EQ(client.readFor(300ms), "");
    // A default Behaviour ends the silence and turns off every misbehaviour.
    sim.setBehaviour({});
    client.write("\x1B\rAT\r");
    // Waits until two consecutive OK answers have arrived, in response to the resync written just
    // before.
    EXPECT_EQ(client.readUntil("OK\r\n\r\nOK\r\n"), "\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(submit(client, kHello), kCmgsOk);
    EXPECT_EQ(sim.received().size(), 1u) << "the PDU typed into the silence is not a message";
    EXPECT_TRUE(sim.unconfirmed().empty());
}

// Which messages fall in doubt, part by part, when the line goes or the
// modem falls silent; the others are received or refused, never both.
TEST(Unconfirmed, ConcatenatedMessagesPartByPart) {
    // 153 + 153 + 10 = 316 characters. The expected doubt texts show each part carries 153
    // characters, so this gives three parts.
    const std::string text = std::string(153, 'a') + std::string(153, 'b') + std::string(10, 'c');
    const auto parts = partsOf("+1", text, 7);
    ASSERT_EQ(parts.size(), 3u);
    enum class Cut { Unplug, ClientCloses };
    struct Case {
        const char* name;
        Behaviour behaviour;
        // How many of the three parts are written before the cut. With ClientCloses, the last one
        // is written without reading its answer.
        std::size_t partsOffered;  // submitted before the cut
        Cut cut;
        std::size_t received;
        std::vector<std::string> doubt;  // texts in doubt
    };
    // Builds a Behaviour from a lambda that sets one field, so each case can be written as a
    // single expression.
    auto with = [](auto set) {
        Behaviour b;
        set(b);
        return b;
    };
    // For a partly sent message, the doubt text is the parts offered so far. A hang-up on part 2
    // puts "a…b" in doubt with nothing received. Silence after part 3 makes the whole text both
    // received and in doubt. A refusal on part 2 leaves nothing in doubt.
    const Case cases[] = {
        {"all parts confirmed", {}, 3, Cut::Unplug, 1, {}},
        {"first part confirmed, then unplugged", {}, 1, Cut::Unplug, 0, {std::string(153, 'a')}},
        {"hang-up with the second PDU",
         with([](auto& b) { b.hangupOnSend = 2; }),
         2,
         Cut::Unplug,
         0,
         {std::string(153, 'a') + std::string(153, 'b')}},
        {"silent after the third PDU",
         with([](auto& b) { b.silentAfterPdu = 3; }),
         3,
         Cut::Unplug,
         1,
         {text}},
        {"second part refused", with([](auto& b) { b.failSend = 2; }), 2, Cut::Unplug, 0, {}},
        {"answer held back when the client leaves",
         with([](auto& b) { b.answerDelayMs = 400; }),
         1,
         Cut::ClientCloses,
         0,
         {std::string(153, 'a')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemSim sim(c.behaviour);
        {
            PtyClient client(sim.devicePath());
            for (std::size_t i = 0; i < c.partsOffered; ++i) {
                client.write("AT+CMGS=" + std::to_string(parts[i].tpduOctets) + "\r");
                // Return values are ignored here; any failed step shows up in the received and
                // doubt counts checked below.
                client.readUntil("> ", 1000ms);
                client.write(parts[i].hex + "\x1A");
                if (c.cut == Cut::ClientCloses && i + 1 == c.partsOffered)
                    break;  // leaves before the answer
                client.readFinal(1000ms);
            }
            if (c.cut == Cut::ClientCloses) {
                // The sleep lets the 400 ms-delayed modem read the PDU before the client closes
                // the line.
                std::this_thread::sleep_for(100ms);  // the PDU is in before the client goes
            }
        }
        // Unplugging ends the line and settles every pending answer. In the ClientCloses case, the
        // test instead waits up to 2 s for the expected number of messages in doubt.
        if (c.cut == Cut::Unplug)
            sim.unplug();
        else
            sim.waitForUnconfirmed(c.doubt.size(), 2s);
        EXPECT_EQ(sim.received().size(), c.received);
        std::vector<std::string> doubt;
        for (const Received& r : sim.unconfirmed()) {
            EXPECT_EQ(r.number, "+1");
            doubt.push_back(r.text);
        }
        EXPECT_EQ(doubt, c.doubt);
    }
}

TEST(TextModeAtPowerOn, SendsWaitForPduModeAfterEveryPowerOn) {
    Behaviour b;
    b.textModeAtPowerOn = true;
    ModemSim sim(b);
    for (int power = 0; power < 2; ++power) {
        SCOPED_TRACE(power);
        PtyClient client(sim.devicePath());
        EXPECT_EQ(client.exchange("AT+CMGF?\r", "\r\n+CMGF: 1\r\n\r\nOK\r\n"), "\r\n+CMGF: 1\r\n\r\nOK\r\n");
        // Text mode is on at power-on, so AT+CMGS is refused with +CMS ERROR: 302 before any
        // prompt.
        EXPECT_EQ(client.exchange("AT+CMGS=20\r", "\r\n+CMS ERROR: 302\r\n"), "\r\n+CMS ERROR: 302\r\n");
        EXPECT_EQ(client.exchange("AT+CMGF=0\r", "\r\nOK\r\n"), "\r\nOK\r\n");
        // The +CMGS reference carries on across power cycles: 1, then 2.
        EXPECT_EQ(submit(client, kHello), "\r\n+CMGS: " + std::to_string(power + 1) + "\r\n\r\nOK\r\n");
        // Power cycles the modem, so the next round starts in text mode again and must switch it
        // off again.
        sim.plugIn();
    }
    EXPECT_TRUE(sim.unconfirmed().empty()) << "a refused send is not in doubt";
}

}  // namespace
}  // namespace modemsim::test

// The AT channel's queue of unsolicited lines, on a pseudo-terminal whose
// far end the test plays byte by byte: a line cut between a poll and the
// next command, its PDU line still to come, is kept and completed from the
// bytes that come with the answer; the answer is unharmed. And which lines
// say the modem restarted, before and after the SIM took its PIN.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "modem/at_channel.h"

namespace {

using namespace std::chrono_literals;

const std::string kReport = "0006000B910221815716F2709021510121807090215101718000";

class FarEnd {
public:
    FarEnd() {
        char name[128];
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
            ADD_FAILURE() << "openpty";
        path_ = name;
    }
    ~FarEnd() {
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }
    void say(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits up to a second for `text` from the channel.
    bool hears(const std::string& text) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[256];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got.find(text) != std::string::npos;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

TEST(AtChannelUnsolicited, LineCutBeforeACommandIsCompletedByItsAnswer) {
    FarEnd modem;
    std::string error;
    auto port = sms::SerialPort::open(modem.path(), 9600, error);
    ASSERT_TRUE(port) << error;
    sms::AtChannel channel(std::move(port));

    // A report's header and half its PDU; the poll takes nothing yet.
    modem.say("\r\n+CDS: 25\r\n" + kReport.substr(0, 20));
    std::this_thread::sleep_for(50ms);
    channel.poll();
    EXPECT_EQ(channel.pendingEvents(), 0u);
    // The rest of it, and half of a +CMTI line, before the next command.
    modem.say(kReport.substr(20) + "\r\n\r\n+CMTI: \"SM\",");
    std::this_thread::sleep_for(50ms);

    std::thread answer([&] {
        if (modem.hears("AT+CSQ\r"))
            modem.say("4\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    });
    const sms::AtResult r = channel.command("AT+CSQ", 1000ms, "+CSQ:");
    answer.join();
    EXPECT_EQ(r.status, sms::AtStatus::Ok);
    EXPECT_EQ(r.lines, std::vector<std::string>{"+CSQ: 20,99"});
    const auto events = channel.takeEvents(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, sms::at::UnsolicitedKind::Report);
    EXPECT_EQ(events[0].pdu, kReport);
    EXPECT_EQ(events[1].kind, sms::at::UnsolicitedKind::NewMessage);
    EXPECT_EQ(events[1].line, "+CMTI: \"SM\",4");
}

// Polling never writes and never waits: nothing there, nothing taken.
TEST(AtChannelUnsolicited, PollOnAQuietLine) {
    FarEnd modem;
    std::string error;
    auto port = sms::SerialPort::open(modem.path(), 9600, error);
    ASSERT_TRUE(port) << error;
    sms::AtChannel channel(std::move(port));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        channel.poll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // a hang guard, not a speed target
    EXPECT_EQ(channel.port().bytesWritten(), 0u);
    EXPECT_TRUE(channel.takeEvents(10).empty());
    EXPECT_TRUE(channel.alive());
}

// Once the SIM was given its PIN, the lines of its readiness are no sign of
// a restart, between commands or inside an answer; a modem's own start-up
// lines still are (a modem restarting with that SIM says "+CPIN: SIM PIN").
TEST(AtChannelUnsolicited, TheSimsReadinessAfterItsPinIsNoRestart) {
    struct Case {
        const char* line;
        bool restartAfterPin;
    };
    const Case cases[] = {
        {"+CPIN: READY", false}, {"SMS Ready", false}, {"Call Ready", false},    {"+PBREADY", false},
        {"RDY", true},           {"+CFUN: 1", true},   {"+CPIN: SIM PIN", true}, {"^SYSSTART", true},
    };
    for (const Case& c : cases) {
        for (const bool afterPin : {false, true}) {
            for (const bool insideAnswer : {false, true}) {
                SCOPED_TRACE(std::string(c.line) + (afterPin ? ", after the PIN" : "") +
                             (insideAnswer ? ", inside an answer" : ", between commands"));
                FarEnd modem;
                std::string error;
                auto port = sms::SerialPort::open(modem.path(), 9600, error);
                ASSERT_TRUE(port) << error;
                sms::AtChannel channel(std::move(port));
                if (afterPin)
                    channel.pinEntered();
                const std::string line = "\r\n" + std::string(c.line) + "\r\n";
                std::thread answer([&] {
                    if (modem.hears("AT\r"))
                        modem.say(insideAnswer ? line + "\r\nOK\r\n" : "\r\nOK\r\n" + line);
                });
                EXPECT_EQ(channel.command("AT", 1000ms).status, sms::AtStatus::Ok);
                answer.join();
                std::this_thread::sleep_for(20ms);
                channel.poll();
                EXPECT_EQ(channel.restarted(), !afterPin || c.restartAfterPin);
            }
        }
    }
}

}  // namespace

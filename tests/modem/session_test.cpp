// The connect and send steps against modems the simulator does not play:
// a scripted modem on a pseudo-terminal, for older or odd firmware (no
// +CMEE, no +CGMM, LF-only line ends, a prompt left open from before).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "modem/modem_session.h"

namespace {

using namespace std::chrono_literals;

// Answers each command line from a table; "AT+CMGS=<n>" opens the prompt,
// the PDU is taken up to Ctrl-Z (or ESC cancels it).
class ScriptedModem {
public:
    struct Script {
        std::map<std::string, std::string> answers;  // command line → bytes; missing: OK
        std::string eol = "\r\n";
        bool startInPrompt = false;  // a PDU prompt left open by an earlier client
        std::string pduAnswer = "+CMGS: 9";
    };

    // The slave side's name becomes path(), which the session opens. The reader thread starts
    // last, after script_, the descriptors and inPdu_ are all set, so run() never sees a
    // half-built object.
    explicit ScriptedModem(Script script) : script_(std::move(script)) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        // cfmakeraw turns off echo, canonical line buffering and CR/LF translation on the slave,
        // so the bytes each side writes reach the other unchanged.
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        path_ = name;
        // From here on only the reader thread touches inPdu_, which is why it can be a plain bool.
        inPdu_ = script_.startInPrompt;
        thread_ = std::thread([this] { run(); });
    }
    // run() polls with a 20 ms timeout, so join returns within about one poll period after stop_
    // is set. The descriptors are closed only after join, so the thread never reads a closed
    // descriptor.
    ~ScriptedModem() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    const std::string& path() const { return path_; }
    // Returns a copy taken under mu_, because the reader thread may be appending at the same
    // moment.
    std::vector<std::string> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    std::vector<std::string> pdus() {
        std::lock_guard lock(mu_);
        return pdus_;
    }

private:
    void say(const std::string& text) {
        std::string out;
        for (char c : text)
            out += c;
        (void)!write(master_, out.data(), out.size());
    }
    // Uses script_.eol, unlike the free framed() below, which always uses CRLF. With eol "\n",
    // framed("OK") gives "\nOK\n".
    std::string framed(const std::string& line) const { return script_.eol + line + script_.eol; }

    // Two modes. In PDU mode bytes pile up until Ctrl-Z, which records the PDU and answers
    // pduAnswer then OK, or ESC, which drops it and answers OK. In command mode a line is
    // collected up to CR, and each command is logged before it is answered.
    void run() {
        std::string line, pdu;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // A timeout and a poll error both just loop back, so stop_ is seen at least every 20
            // ms.
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[256];
            // On a read error n is -1, and the loop below does nothing.
            const ssize_t n = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (inPdu_) {
                    if (c == 0x1A) {
                        inPdu_ = false;
                        {
                            std::lock_guard lock(mu_);
                            pdus_.push_back(pdu);
                        }
                        pdu.clear();
                        // With pduAnswer "+CMGS: 9" and CRLF this writes "\r\n+CMGS:
                        // 9\r\n\r\nOK\r\n". If pduAnswer is empty, a blank line comes before OK.
                        say(framed(script_.pduAnswer) + framed("OK"));
                    } else if (c == 0x1B) {
                        inPdu_ = false;
                        pdu.clear();
                        say(framed("OK"));
                    } else {
                        pdu += c;
                    }
                    continue;
                }
                // Only CR ends a command and LF is dropped, so "AT\r\n" and "AT\r" log the same
                // "AT".
                if (c != '\r') {
                    if (c != '\n')
                        line += c;
                    continue;
                }
                // Noise in front of the first "AT" is cut off: "xxAT+CSQ" becomes "AT+CSQ". A line
                // with no "AT" at all is ignored and gets no answer.
                const std::size_t at = line.find("AT");
                const std::string command = at == std::string::npos ? "" : line.substr(at);
                line.clear();
                if (command.empty())
                    continue;
                {
                    std::lock_guard lock(mu_);
                    commands_.push_back(command);
                }
                // This is a prefix test. Any "AT+CMGS=" line opens the prompt, whatever length it
                // names, and the prompt "> " has no line end after it.
                if (command.rfind("AT+CMGS=", 0) == 0) {
                    inPdu_ = true;
                    say(script_.eol + "> ");
                    continue;
                }
                // The lookup needs an exact match. A command missing from the table, such as
                // "ATE0", is answered with a framed OK.
                const auto it = script_.answers.find(command);
                say(it != script_.answers.end() ? it->second : framed("OK"));
            }
        }
    }

    Script script_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    bool inPdu_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards commands_ and pdus_, which the reader thread fills and the test thread reads.
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<std::string> pdus_;
};

std::string framed(const std::string& line) {
    return "\r\n" + line + "\r\n";
}

// Answers only the queries whose data the session reads. Every other connect command falls back to
// OK.
ScriptedModem::Script baseScript() {
    ScriptedModem::Script s;
    s.answers["AT+CSQ"] = framed("+CSQ: 12,99") + framed("OK");
    s.answers["AT+CPIN?"] = framed("+CPIN: READY") + framed("OK");
    s.answers["AT+CGMM"] = framed("Model 5") + framed("OK");
    return s;
}

TEST(ModemSession, ConnectSequence) {
    ScriptedModem modem(baseScript());
    sms::ConnectInfo info;
    std::string error;
    const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(info.chip, "Model 5");
    EXPECT_EQ(info.rssi, 12);
    // The session must send exactly these commands in exactly this order. Any extra, missing or
    // reordered command fails the test.
    const std::vector<std::string> expected = {"AT",       "AT+CSQ",    "ATE0",   "AT+CMEE=1",
                                               "AT+CPIN?", "AT+CMGF=0", "AT+CGMM"};
    EXPECT_EQ(modem.commands(), expected);
}

// Firmware of many kinds: each still connects, with the right name.
TEST(ModemSession, OlderFirmware) {
    struct Case {
        const char* name;
        ScriptedModem::Script script;
        const char* chip;
        int rssi;
    };
    // Copies baseScript, applies one edit lambda to the copy, and returns it.
    auto with = [](auto change) {
        ScriptedModem::Script s = baseScript();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no numeric errors", with([](auto& s) { s.answers["AT+CMEE=1"] = framed("ERROR"); }), "Model 5", 12},
        {"no +CGMM: ATI names it", with([](auto& s) {
             // Once +CGMM fails, the expected chip is the first line ATI returns, not the later
             // "Model 7".
             s.answers["AT+CGMM"] = framed("ERROR");
             s.answers["ATI"] = framed("Acme Wireless") + framed("Model 7") + framed("OK");
         }),
         "Acme Wireless", 12},
        {"neither +CGMM nor ATI", with([](auto& s) {
             s.answers["AT+CGMM"] = framed("+CME ERROR: 4");
             s.answers["ATI"] = framed("ERROR");
         }),
         "unknown", 12},
        {"+CGMM with its prefix",
         with([](auto& s) { s.answers["AT+CGMM"] = framed("+CGMM: \"TC35i\"") + framed("OK"); }), "TC35i",
         12},
        {"LF-only line ends", with([](auto& s) {
             // The prompt and the PDU answer follow eol. The stored answers are built with CRLF,
             // so every '\r' is stripped from them as well.
             s.eol = "\n";
             for (auto& [command, answer] : s.answers) {
                 std::string lf;
                 for (char c : answer)
                     if (c != '\r')
                         lf += c;
                 answer = lf;
             }
         }),
         "Model 5", 12},
        {"signal not known",
         with([](auto& s) { s.answers["AT+CSQ"] = framed("+CSQ: 99,99") + framed("OK"); }), "Model 5", 99},
        {"prompt left open by an earlier client", with([](auto& s) { s.startInPrompt = true; }), "Model 5",
         12},
    };
    // Each case gets a fresh modem, so no command log, PDU or open prompt carries over from the
    // case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem modem(c.script);
        sms::ConnectInfo info;
        std::string error;
        const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
        ASSERT_TRUE(session) << error;
        EXPECT_EQ(info.chip, c.chip);
        EXPECT_EQ(info.rssi, c.rssi);
        EXPECT_EQ(session->send("+1", "hi"), sms::SendResult::Sent);
        // Only Ctrl-Z records a PDU. In the open-prompt case, exactly one PDU here means the
        // session left the stale prompt without sending Ctrl-Z.
        ASSERT_EQ(modem.pdus().size(), 1u);
        EXPECT_EQ(modem.pdus()[0], "0011000191F10000A702E834");
    }
}

// Firmware that must not connect, and what the error names.
TEST(ModemSession, RefusedConnects) {
    struct Case {
        const char* name;
        std::string command;
        std::string answer;
        const char* errorMentions;
    };
    const Case cases[] = {
        {"SIM asks for its PUK", "AT+CPIN?", framed("+CPIN: SIM PUK") + framed("OK"), "SIM PUK"},
        {"no SIM", "AT+CPIN?", framed("+CME ERROR: 10"), "AT+CPIN?"},
        {"+CPIN? without its line", "AT+CPIN?", framed("OK"), "no +CPIN answer"},
        {"text mode only", "AT+CMGF=0", framed("+CMS ERROR: 303"), "AT+CMGF=0"},
        {"echo cannot be turned off", "ATE0", framed("ERROR"), "ATE0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem::Script script = baseScript();
        // Only this one answer differs from baseScript. Every other command answers as in a normal
        // connect.
        script.answers[c.command] = c.answer;
        ScriptedModem modem(script);
        sms::ConnectInfo info;
        std::string error;
        EXPECT_FALSE(sms::ModemSession::open(modem.path(), 9600, info, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
        // Every refusal must also name the device path, as well as its own cause.
        EXPECT_NE(error.find(modem.path()), std::string::npos) << error;
    }
}

// A bare OK after the PDU, without "+CMGS: <mr>", is not taken for a sent
// message: it may be the late answer to something else.
TEST(ModemSession, SendNeedsTheCmgsLine) {
    ScriptedModem::Script script = baseScript();
    // The modem then answers the PDU with a blank line and OK, with no "+CMGS:" line.
    script.pduAnswer = "";
    ScriptedModem modem(script);
    sms::ConnectInfo info;
    std::string error;
    const auto session = sms::ModemSession::open(modem.path(), 9600, info, error);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(session->send("+1", "hi"), sms::SendResult::Failed);
}

}  // namespace

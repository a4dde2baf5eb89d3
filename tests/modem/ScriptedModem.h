// A modem played by the test on a pseudo-terminal, for kinds the simulator
// does not play: older or odd firmware (no +CMEE, no +CGMM, LF-only line
// ends, a prompt left open from before), a modem that goes away or falls
// silent at any step of a send, and one that chatters: streams unsolicited
// lines (a flood, or one now and then) and never answers again.
#pragma once

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scripted {

using namespace std::chrono_literals;

// What the modem does at one AT+CMGS instead of prompting and answering.
enum class SendFault {
    None,
    HangupForPrompt,   // closes the line instead of giving the prompt
    SilentForPrompt,   // gives no prompt and answers nothing from then on
    ChatterForPrompt,  // gives no prompt, answers nothing and streams +CMTI lines from then on
    RefusePrompt,      // +CMS ERROR: 302 instead of the prompt
    HangupAfterPdu,    // takes the PDU, then closes the line
    SilentAfterPdu,    // takes the PDU, then answers nothing from then on
    ChatterAfterPdu,   // takes the PDU, then answers nothing and streams +CMTI lines from then on
    RefusePdu,         // takes the PDU, then +CMS ERROR: 500
    BareOkAfterPdu,    // takes the PDU, then OK without "+CMGS: <mr>"
};

inline std::string framed(const std::string& line) {
    return "\r\n" + line + "\r\n";
}

// Answers each command line from a table; "AT+CMGS=<n>" opens the prompt,
// the PDU is taken up to Ctrl-Z (or ESC cancels it).
class ScriptedModem {
public:
    struct Script {
        std::map<std::string, std::string> answers;  // command line → bytes; missing: OK
        // From a command line's second time on, instead of `answers` (AT+CSQ
        // answered while connecting, refused later).
        std::map<std::string, std::string> laterAnswers;
        std::string eol = "\r\n";
        bool startInPrompt = false;  // a PDU prompt left open by an earlier client
        std::string pduAnswer = "+CMGS: 9";
        std::map<int, std::string> pduAnswers;  // by AT+CMGS count, from 1, instead of pduAnswer
        std::map<int, SendFault> faults;        // by AT+CMGS count, from 1
        std::string chatterAt;                  // this command line starts the chatter instead of its answer
        std::chrono::milliseconds chatterFor{20000};  // then the line goes quiet (a test never hangs)
        std::chrono::milliseconds chatterEvery{0};    // one line each time; 0: a flood
    };

    explicit ScriptedModem(Script script) : script_(std::move(script)) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        path_ = name;
        inPdu_ = script_.startInPrompt;
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedModem() {
        stop_ = true;
        thread_.join();
        if (master_ >= 0)
            close(master_);
        close(slave_);
    }
    const std::string& path() const { return path_; }
    std::vector<std::string> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    std::vector<std::string> pdus() {
        std::lock_guard lock(mu_);
        return pdus_;
    }
    // Unsolicited lines streamed so far.
    std::size_t chattered() const { return chattered_; }

private:
    void say(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
    std::string framed(const std::string& line) const { return script_.eol + line + script_.eol; }

    SendFault faultOf(int send) const {
        const auto it = script_.faults.find(send);
        return it == script_.faults.end() ? SendFault::None : it->second;
    }

    void hangUp() {
        close(master_);
        master_ = -1;
    }

    // More unsolicited lines: as many as the line takes (the reader finds
    // bytes waiting nearly always), or one every `chatterEvery`.
    void chatter() {
        const auto now = std::chrono::steady_clock::now();
        if (script_.chatterEvery > 0ms) {
            if (now < nextChatter_)
                return;
            nextChatter_ = now + script_.chatterEvery;
            say(framed("+CMTI: \"SM\"," + std::to_string(1 + chattered_ % 30)));
            ++chattered_;
            return;
        }
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 1) <= 0 || !(p.revents & POLLOUT))
            return;
        std::string burst;
        for (int i = 0; i < 64; ++i)
            burst += framed(i % 2 ? "RING" : "+CMTI: \"SM\"," + std::to_string(1 + (chattered_ + i) % 30));
        const int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        while (write(master_, burst.data(), burst.size()) == static_cast<ssize_t>(burst.size()))
            chattered_ += 64;
        fcntl(master_, F_SETFL, flags);
    }

    void run() {
        std::string line, pdu;
        int sends = 0;
        std::map<std::string, int> seen;  // times each command line came, for laterAnswers
        bool silent = false;
        bool chattering = false;
        while (!stop_) {
            if (master_ < 0) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (chattering && std::chrono::steady_clock::now() - chatterSince_ > script_.chatterFor)
                chattering = false;
            if (chattering)
                chatter();
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, chattering ? (script_.chatterEvery > 0ms ? 5 : 0) : 20) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n && master_ >= 0 && !silent; ++i) {
                const char c = buf[i];
                if (inPdu_) {
                    if (c == 0x1A) {
                        inPdu_ = false;
                        {
                            std::lock_guard lock(mu_);
                            pdus_.push_back(pdu);
                        }
                        pdu.clear();
                        switch (faultOf(sends)) {
                            case SendFault::HangupAfterPdu:
                                hangUp();
                                break;
                            case SendFault::SilentAfterPdu:
                                silent = true;
                                break;
                            case SendFault::ChatterAfterPdu:
                                silent = chattering = true;
                                chatterSince_ = std::chrono::steady_clock::now();
                                break;
                            case SendFault::RefusePdu:
                                say(framed("+CMS ERROR: 500"));
                                break;
                            case SendFault::BareOkAfterPdu:
                                say(framed("OK"));
                                break;
                            default: {
                                const auto answer = script_.pduAnswers.find(sends);
                                say(framed(answer == script_.pduAnswers.end() ? script_.pduAnswer
                                                                              : answer->second) +
                                    framed("OK"));
                                break;
                            }
                        }
                    } else if (c == 0x1B) {
                        inPdu_ = false;
                        pdu.clear();
                        say(framed("OK"));
                    } else {
                        pdu += c;
                    }
                    continue;
                }
                if (c != '\r') {
                    if (c != '\n')
                        line += c;
                    continue;
                }
                const std::size_t at = line.find("AT");
                const std::string command = at == std::string::npos ? "" : line.substr(at);
                line.clear();
                if (command.empty())
                    continue;
                {
                    std::lock_guard lock(mu_);
                    commands_.push_back(command);
                }
                if (command == script_.chatterAt) {
                    silent = chattering = true;
                    chatterSince_ = std::chrono::steady_clock::now();
                    continue;
                }
                if (command.rfind("AT+CMGS=", 0) == 0) {
                    switch (faultOf(++sends)) {
                        case SendFault::HangupForPrompt:
                            hangUp();
                            break;
                        case SendFault::SilentForPrompt:
                            silent = true;
                            break;
                        case SendFault::ChatterForPrompt:
                            silent = chattering = true;
                            chatterSince_ = std::chrono::steady_clock::now();
                            break;
                        case SendFault::RefusePrompt:
                            say(framed("+CMS ERROR: 302"));
                            break;
                        default:
                            inPdu_ = true;
                            say(script_.eol + "> ");
                            break;
                    }
                    continue;
                }
                const auto later = script_.laterAnswers.find(command);
                if (later != script_.laterAnswers.end() && seen[command]++ > 0) {
                    say(later->second);
                    continue;
                }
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
    std::atomic<std::size_t> chattered_{0};
    std::chrono::steady_clock::time_point chatterSince_;
    std::chrono::steady_clock::time_point nextChatter_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<std::string> pdus_;
};

// A modem that connects: signal, SIM ready, a model name.
inline ScriptedModem::Script baseScript() {
    ScriptedModem::Script s;
    s.answers["AT+CSQ"] = scripted::framed("+CSQ: 12,99") + scripted::framed("OK");
    s.answers["AT+CPIN?"] = scripted::framed("+CPIN: READY") + scripted::framed("OK");
    s.answers["AT+CGMM"] = scripted::framed("Model 5") + scripted::framed("OK");
    return s;
}

}  // namespace scripted

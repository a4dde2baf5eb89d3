// One AT command at a time over a serial line: writes it, collects the lines
// up to its final result within the command's deadline, skips echo,
// unsolicited lines and noise, and brings the modem back in step after a
// timeout or line noise before the next command. A deadline ends the wait
// whatever arrives meanwhile: a modem that streams unsolicited lines or noise
// and never answers times out like a silent one.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_parse.h"
#include "modem/serial_port.h"

namespace sms {

enum class AtStatus {
    Ok,        // OK
    Prompt,    // "> ": the modem waits for the PDU
    Error,     // ERROR
    CmeError,  // +CME ERROR: <err>
    CmsError,  // +CMS ERROR: <err>
    Timeout,   // no final result before the deadline
    Hangup,    // the line went away
    IoError,   // the descriptor failed
};

struct AtResult {
    AtStatus status = AtStatus::Timeout;
    int errorCode = -1;
    std::string errorWords;          // the <err> of +CME/+CMS ERROR when it came in words
    std::vector<std::string> lines;  // information lines
    bool echoed = false;             // the command came back as its echo
    bool ok() const { return status == AtStatus::Ok; }
};

// Time the line itself needs for `bytes` at `speed` (10 bits a byte).
constexpr std::chrono::milliseconds lineTime(std::size_t bytes, int speed) {
    return std::chrono::milliseconds(speed > 0 ? static_cast<long long>(bytes) * 10 * 1000 / speed : 0);
}

// For handing `bytes` to the driver: the line's own time, doubled, plus a second.
constexpr std::chrono::milliseconds writeAllowance(std::size_t bytes, int speed) {
    return 2 * lineTime(bytes, speed) + std::chrono::milliseconds(1000);
}

// Deadlines of the steps, counted from the moment the last byte written has
// crossed the line (the write returns once the bytes are queued; the time a
// line of the port's speed needs for them is added).
struct AtTimeouts {
    std::chrono::milliseconds quick{1000};        // a local command: AT, ATE0, +CPIN?, +CSQ ...
    std::chrono::milliseconds prompt{5000};       // "> " after AT+CMGS=<n>
    std::chrono::milliseconds network{60000};     // +CMGS: <mr> after the PDU: the network's answer
    std::chrono::milliseconds probe{500};         // one "AT" of a resynchronisation
    std::chrono::milliseconds resyncBudget{800};  // probing at connect: a silent port fails in this
    std::chrono::milliseconds recoverBudget{
        3000};  // probing before a send, after a failure: a busy modem gets longer
    std::chrono::milliseconds store{5000};        // AT+CMGD, AT+CPMS, AT+CNMI: the message store may be slow
    std::chrono::milliseconds listFirst{10000};   // AT+CMGL: until its answer starts ...
    std::chrono::milliseconds listIdle{5000};     // ... then at most this between bytes of it
    std::chrono::milliseconds setUpBudget{7000};  // setting up a modem again after it restarted
    std::chrono::milliseconds pinEntry{5000};     // AT+CPIN=<pin>: the SIM checks it
    std::chrono::milliseconds simReady{20000};    // from the PIN's entry (or a SIM busy at AT+CPIN?)
                                                  // to AT+CPIN? READY and the store no longer busy
    std::chrono::milliseconds simPoll{250};       // between two looks at a SIM not ready yet
    std::chrono::milliseconds networkBudget{3000};  // AT+CREG?, AT+CEREG?, AT+CSQ, AT+COPS? in all
};

// A long answer: its deadline moves on while bytes of it keep coming
// (unsolicited lines and line ends are not the answer: they move nothing).
struct LongAnswer {
    std::chrono::milliseconds first;  // until the first byte of the answer after the command
    std::chrono::milliseconds idle;   // from each byte of the answer to the next
    std::chrono::milliseconds cap;    // the whole answer, from the command on
    std::size_t maxBytes;             // the longest answer kept; a longer one counts as a timeout
};

class AtChannel {
public:
    AtChannel(std::unique_ptr<SerialPort> port, AtTimeouts timeouts = {});

    // Sends `command` and CR; waits for its final result. `expectedPrefix`
    // names the information line the command answers with ("+CSQ:").
    AtResult command(std::string_view command, std::chrono::milliseconds timeout,
                     std::string_view expectedPrefix = {});
    // A line of several commands: `expectedPrefix` names the last one's
    // information line, `alsoAnswers` the others' ("+CREG:", "+CEREG:"),
    // which would otherwise be taken for unsolicited lines.
    AtResult command(std::string_view command, std::chrono::milliseconds timeout,
                     std::string_view expectedPrefix, const std::vector<std::string_view>& alsoAnswers);

    // AT+CMGS=<length>: waits for the prompt (AtStatus::Prompt) or an error.
    AtResult startSend(std::size_t tpduOctets);

    // The PDU in hex and Ctrl-Z; waits for its final result. An OK whose
    // lines hold no "+CMGS: <mr>" comes back as Ok: the caller decides what
    // it is worth.
    AtResult finishSend(std::string_view pduHex);

    // A command whose answer may be long (AT+CMGL): see LongAnswer.
    AtResult longCommand(std::string_view command, const LongAnswer& bounds);

    // Reads what the modem has sent by now without waiting and without
    // writing: unsolicited lines (+CMTI, +CDSI, +CDS and its PDU) join the
    // queue; other bytes stay for the next command to settle.
    void poll();

    // The unsolicited lines queued so far (during commands and polls), oldest
    // first, at most `max` of them; the rest stay queued.
    std::vector<at::UnsolicitedEvent> takeEvents(std::size_t max);
    std::size_t pendingEvents() const { return events_.size(); }

    // Events kept at most; beyond that the oldest are dropped.
    static constexpr std::size_t kMaxEvents = 1024;

    // Brings the modem back to the command state and in step with us: ESC
    // ends a prompt that may still be open and CR a half-typed line, "AT"
    // until an OK comes, then AT+CSQ, whose "+CSQ:" line no earlier answer
    // can carry: once it is in, nothing else is owed. All within the resync
    // `budget` (the probes) plus one quick deadline. True when the modem is in step.
    bool resync(std::chrono::milliseconds budget);

    // The signal quality AT+CSQ gave during the last resync (99 = not known).
    int lastRssi() const { return lastRssi_; }

    // Takes in what the modem has sent since the last reply without writing:
    // late answers, unsolicited lines, start-up lines. The next command would
    // do the same before it is written.
    void settle();

    // Signs that the modem has restarted since clearRestarted(): one of its
    // start-up lines came (at_parse.h hasStartUpLine), or the echo of a
    // command came back after echoSwitchedOff() and replies without it.
    bool restarted() const { return restarted_; }
    void clearRestarted() { restarted_ = false; }
    // ATE0 was taken: from the next reply without echo on, a command's
    // echo says the modem lost its settings. A modem that echoes on after
    // ATE0 never shows that sign.
    void echoSwitchedOff() { echo_ = Echo::Going; }
    // Echo was seen off, so an echo would be a sign of a restart.
    bool echoIsOff() const { return echo_ == Echo::Off; }
    // The SIM was given its PIN: the lines of its readiness that follow
    // ("+CPIN: READY", "SMS Ready" ...) are no sign of a restart from now on.
    void pinEntered() { afterPin_ = true; }

    // Ends an open prompt without sending anything (ESC); the modem is
    // brought back in step before the next command.
    void cancelPrompt();

    // True until the line is known to be gone.
    bool alive() const { return !hungUp_; }

    // A resynchronisation is due before the next command.
    bool needsResync() const { return needResync_; }

    const AtTimeouts& timeouts() const { return timeouts_; }
    const SerialPort& port() const { return *port_; }

private:
    AtResult exchange(std::string_view bytes, const at::Expect& expect, std::chrono::milliseconds timeout,
                      const LongAnswer* stretch = nullptr);
    void takeLeftover();
    void collect();  // moves unsolicited lines from buffer_ to events_
    void noteRestartSigns(const at::Reply& reply, std::string_view written);

    std::unique_ptr<SerialPort> port_;
    AtTimeouts timeouts_;
    std::string buffer_;  // bytes read but not yet part of a reply
    at::UnsolicitedReader unsolicited_;
    std::deque<at::UnsolicitedEvent> events_;
    std::size_t strays_ = 0;  // final results still owed for commands that timed out
    bool needResync_ = false;
    bool hungUp_ = false;
    int lastRssi_ = 99;
    bool restarted_ = false;
    enum class Echo { Unknown, Going, Off } echo_ = Echo::Unknown;
    bool afterPin_ = false;
};

}  // namespace sms

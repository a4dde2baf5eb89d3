// The modem's command side, without any I/O: bytes from the line go in one
// at a time, echo, answers and submitted messages come out. The pty loop in
// ModemSim.cpp decides when those bytes reach the line.
#pragma once

#include "tools/modemsim/ModemSim.h"
#include "tools/modemsim/refusals.h"
#include "tools/modemsim/sim_card.h"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/pdu/submit_decode.h"

namespace modemsim {

struct Answer {
    std::string text;    // exactly the bytes for the line ("\r\nOK\r\n", "\r\n> ")
    bool final = false;  // ends with a final result code (OK, ERROR, +CME/+CMS ERROR)
};

// What one input byte caused.
struct Step {
    std::string echo;                                 // goes out at once, never delayed
    std::vector<Answer> answers;                      // subject to answer delay and line noise
    bool sendCommand = false;                         // an AT+CMGS=<n> was taken
    std::optional<sms::pdu::DecodedSubmit> accepted;  // a PDU the network took (+CMGS answered, unless mute)
    std::optional<sms::pdu::DecodedSubmit> lost;      // a PDU that arrived as the line closes (hangup)
    bool sendRefused = false;                         // an AT+CMGS or its PDU was answered with an error
    std::optional<RefusedSend> refused;               // ... and what of it was known
    bool hangup = false;                              // close the line now
    bool mute = false;  // the network took `accepted`, and the modem says nothing more (silentAfterPdu)
    int mr = -1;        // the "+CMGS: <mr>" given for `accepted`
    std::vector<int> deleted;          // indexes AT+CMGD emptied
    std::vector<PinEntry> pinEntries;  // each PIN or PUK entered (AT+CPIN=...), in line order
    bool simUnlocked = false;          // ... and the SIM took it: it is ready now
};

// One entry of the SIM store.
struct StoreEntry {
    int stat = 0;     // 0 received unread, 1 received read, 2 stored unsent, 3 stored sent
    std::string pdu;  // hex, service centre field first
};

class AtInterpreter {
public:
    // One byte from the line. The behaviour in force for this byte.
    void feed(char c, const Behaviour& behaviour, Step& step);

    // The client went away: a half-typed line or PDU is dropped; the modem's
    // settings (echo, CMEE, PIN state, message format) stay as they were.
    void lineDropped();

    // Power-on again: settings as at power-on, nothing half typed; the count
    // of AT+CMGS commands and the message references go on.
    void powerOn();

    // The refusals standing (none when not set): asked at every AT+CMGS and PDU.
    void setRefusals(RefusalBook* book) { refusals_ = book; }

    bool echoOn(const Behaviour& behaviour) const;

    // The SIM store ("SM"): survives power-on. Puts `pdu` at the lowest free
    // index (1-based) and returns it; nothing when `capacity` entries are taken.
    std::optional<int> store(std::string pdu, int stat, int capacity);
    std::size_t stored() const { return store_.size(); }
    // The SIM's state, and its store busy for a while after the PIN (Behaviour::simBusyMs).
    SimCard::State simState(const Behaviour& b) const { return sim_.state(b); }
    void setSimBusy(bool busy) { simBusy_ = busy; }
    bool simBusy() const { return simBusy_; }

    // What the modem says unasked when the network went from `before` to
    // `after` (AT+CREG=1 or 2, AT+CEREG=1 or 2 asked for it), framed; empty
    // when it says nothing.
    std::string registrationChanged(const Behaviour& before, const Behaviour& after) const;

    // AT+CNMI <mt> and <ds> in force (0 at power-on).
    int newMessageIndication() const { return cnmi_[1]; }
    int reportRouting() const { return cnmi_[3]; }

    // The longest command line and PDU kept; beyond that the line is refused.
    static constexpr std::size_t kMaxLine = 1024;
    static constexpr std::size_t kMaxPduHex = 2 * (12 + 164);

private:
    enum class Mode { Command, Pdu, Text };

    // How an extended command is written (V.250 5.4.2).
    enum class Form {
        Exec,          // AT+X
        Read,          // AT+X?
        Test,          // AT+X=?
        Write,         // AT+X=<value>, a value given ("=?" too where no Test entry of X comes first)
        WriteOrEmpty,  // the same, and AT+X= with every value left out
        Any,           // AT+X and whatever follows it
    };

    // One command of a line, as its handler sees it.
    struct Command {
        const Behaviour& b;
        Step& step;
        std::string& out;                            // information lines of the line so far
        std::string_view rest = {};                  // the line after the command (upper case)
        std::size_t taken = 0;                       // of `rest`, what the command took too (S-registers)
        std::optional<std::string_view> value = {};  // a write form's value, as typed
        int number = 0;                              // a basic command's number (0 when none)
        std::string_view reply = {};                 // the entry's fixed information line
    };

    // What a command did to its line: nothing when the next one follows, else
    // the answer that ends the line (after the information lines).
    using Handler = std::optional<Answer> (AtInterpreter::*)(Command&);

    struct ExtendedEntry {
        std::string_view name;
        Form form;
        Handler handler;
        std::string_view reply = {};  // what fixedReply answers
    };
    struct BasicEntry {
        std::string_view name;  // a letter, or & and a letter
        Handler handler;
    };
    struct GuardEntry {
        std::string_view prefix;  // every command that starts so
        Handler refused;          // the refusal, or nothing when the command goes on
    };
    static const ExtendedEntry kExtended[];
    static const BasicEntry kBasic[];
    static const GuardEntry kGuards[];

    void commandLine(std::string_view line, const Behaviour& b, Step& step);
    std::optional<Answer> extendedCommand(std::string_view cmd, std::string_view arg, Command& c);
    std::optional<Answer> basicCommand(std::string_view name, Command& c);
    void pduEnd(const Behaviour& b, Step& step);
    void textEnd(const Behaviour& b, Step& step);  // a text-mode message's Ctrl-Z
    // The "+CMGS: <mr>" and OK for a part the network took.
    Answer accepted(const Behaviour& b, Step& step, sms::pdu::DecodedSubmit part);
    std::string smsc(const Behaviour& b) const;
    std::string cmeError(int code) const;
    std::string cmsError(int code) const;
    // Refuses the send in hand with `code` (-1: plain ERROR) as +CME or
    // +CMS ERROR, and records it in `step` with what `part` holds of it.
    Answer refuseSend(Step& step, bool atCommand, int code, bool cme,
                      const sms::pdu::DecodedSubmit* part = nullptr) const;
    // The +CMS ERROR code of a message command while the SIM is not ready
    // (310 none, 311 PIN, 316 PUK, 314 busy); 0 when it is.
    int simNotReady(const Behaviour& b) const;
    // +CREG/+CEREG's <stat> and, at <n> 2 when registered, the location
    // fields after it.
    std::string registration(const Behaviour& b, bool eps, int n) const;
    int messageFormat(const Behaviour& b) const {
        return cmgf_.value_or(b.textModeAtPowerOn || b.speaks(Dialect::Reboot) ? 1 : 0);
    }
    // ATZ, AT&F and power-on: the settings AT commands change, as at power-on.
    void restoreSettings();

    // The handlers of the tables.
    std::optional<Answer> fixedReply(Command& c);
    std::optional<Answer> accept(Command& c);
    std::optional<Answer> model(Command& c);
    std::optional<Answer> csqExec(Command& c);
    std::optional<Answer> cmeeRead(Command& c);
    std::optional<Answer> cmeeWrite(Command& c);
    std::optional<Answer> cpinRead(Command& c);
    std::optional<Answer> cpinWrite(Command& c);
    std::optional<Answer> cpinrList(Command& c);
    std::optional<Answer> crsmWrite(Command& c);
    std::optional<Answer> ccidExec(Command& c);
    std::optional<Answer> imeiExec(Command& c);
    std::optional<Answer> simGuard(Command& c);
    std::optional<Answer> busyGuard(Command& c);
    std::optional<Answer> cregRead(Command& c);
    std::optional<Answer> cregWrite(Command& c);
    std::optional<Answer> ceregKnown(Command& c);
    std::optional<Answer> ceregRead(Command& c);
    std::optional<Answer> ceregWrite(Command& c);
    std::optional<Answer> copsRead(Command& c);
    std::optional<Answer> plainError(Command& c);
    std::optional<Answer> cmgfRead(Command& c);
    std::optional<Answer> cmgfWrite(Command& c);
    std::optional<Answer> cscaRead(Command& c);
    std::optional<Answer> cscaWrite(Command& c);
    std::optional<Answer> cnmiSupported(Command& c);
    std::optional<Answer> cnmiRead(Command& c);
    std::optional<Answer> cnmiTest(Command& c);
    std::optional<Answer> cnmiWrite(Command& c);
    std::optional<Answer> cnmiMalformed(Command& c);
    std::optional<Answer> cpmsRead(Command& c);
    std::optional<Answer> cpmsWrite(Command& c);
    std::optional<Answer> pduModeOnly(Command& c);
    std::optional<Answer> cmglList(Command& c);
    std::optional<Answer> cmgrWrite(Command& c);
    std::optional<Answer> cmgdTest(Command& c);
    std::optional<Answer> cmgdWrite(Command& c);
    std::optional<Answer> cmgsWrite(Command& c);
    std::optional<Answer> echo(Command& c);
    std::optional<Answer> reset(Command& c);
    std::optional<Answer> verbose(Command& c);
    std::optional<Answer> quiet(Command& c);
    std::optional<Answer> sRegister(Command& c);

    Mode mode_ = Mode::Command;
    std::string line_;
    bool lineOverflow_ = false;

    std::string pdu_;  // also a text-mode message's text
    bool pduBad_ = false;
    std::string textDestination_;  // text mode: the number AT+CMGS named
    int pduLength_ = 0;
    int pduSendIndex_ = 0;

    std::optional<bool> echo_;  // unset until ATE0/ATE1/ATZ: the behaviour's power-on default applies
    std::optional<int> cmgf_;   // unset until AT+CMGF=0/ATZ: the behaviour's power-on format applies
    int cmee_ = 0;
    SimCard sim_;  // its PIN state survives the line's clients; power-on asks for the PIN again
    bool simBusy_ = false;
    int cregN_ = 0;      // AT+CREG=<n>
    int ceregN_ = 0;     // AT+CEREG=<n>
    int sendCount_ = 0;  // AT+CMGS=<n> commands over the modem's life
    int nextMr_ = 1;
    std::optional<std::string> smsc_;  // set by AT+CSCA=; else the SIM's, as the behaviour has it
    bool wordErrors_ = false;          // Dialect::WordErrors, for the byte in hand
    std::array<int, 5> cnmi_{};        // <mode>,<mt>,<bm>,<ds>,<bfr>
    std::map<int, StoreEntry> store_;
    RefusalBook* refusals_ = nullptr;
};

}  // namespace modemsim

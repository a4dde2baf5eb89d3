// Pure recognisers and parsers for AT command replies (3GPP TS 27.007,
// 27.005, ITU-T V.250): no I/O, only text in and values out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sms::at {

// Final result codes and the PDU prompt, as one table drives them.
enum class Final {
    None,      // not a final result
    Ok,        // OK
    Prompt,    // "> " of AT+CMGS, waiting for the PDU
    Error,     // ERROR
    CmeError,  // +CME ERROR: <err>
    CmsError,  // +CMS ERROR: <err>
};

// What a reply read so far amounts to.
enum class ReplyState { Incomplete, Done, Error };

struct FinalMatch {
    Final kind = Final::None;
    int code = -1;      // <err> of +CME/+CMS ERROR when numeric, else -1
    std::string words;  // <err> when it is not a number (verbose errors, AT+CMEE=2), trimmed
};

// Recognises one complete line (without CR/LF) as a final result.
FinalMatch matchFinalLine(std::string_view line);

// What an unsolicited line announces, as far as this library acts on it.
enum class UnsolicitedKind {
    Other,         // RING, +CREG:, +CIEV: ... dropped wherever they stand
    NewMessage,    // +CMTI: <mem>,<index>: a message was stored (27.005 3.4.1)
    StoredReport,  // +CDSI: <mem>,<index>: a status report was stored
    Report,        // +CDS: <length>, the PDU on the next line: a status report routed to us
    Message,       // +CMT: [<alpha>],<length>, the PDU on the next line: a message routed past the store
    Broadcast,     // +CBM: <length>, the PDU on the next line: a cell broadcast
};

struct UnsolicitedMatch {
    bool unsolicited = false;
    UnsolicitedKind kind = UnsolicitedKind::Other;
    bool pduFollows = false;  // the next line is its PDU (PDU mode)
    bool startUp = false;     // a modem says it once it has (re)started: RDY, SMS Ready, +CPIN: READY ...
    bool simReady = false;    // ... a start-up line that also comes once a SIM has taken its PIN
                              // (+CPIN: READY, Call Ready, SMS Ready, +PBREADY)
};

// Looks `line` up in the one table of unsolicited lines.
UnsolicitedMatch matchUnsolicited(std::string_view line);

// RING, +CMTI:, +CREG: and the other lines a modem sends unasked.
bool isUnsolicited(std::string_view line);

// A complete line in `buffer` (bytes read while no command was waiting for
// its answer) that a modem gives when it has started: it has restarted.
// With `afterPin`, the lines a SIM's readiness brings after its PIN
// (UnsolicitedMatch::simReady) do not count: a modem whose SIM wants a PIN
// says "+CPIN: SIM PIN" when it restarts, never READY.
bool hasStartUpLine(std::string_view buffer, bool afterPin = false);

// An unsolicited line of a kind other than Other, with its PDU line when one follows.
struct UnsolicitedEvent {
    UnsolicitedKind kind = UnsolicitedKind::Other;
    std::string line;  // without CR/LF, trimmed
    std::string pdu;   // the hex line after +CDS/+CMT/+CBM; empty for the others
};

// Takes the unsolicited lines of the kinds above out of bytes read from the
// modem, wherever they stand among echo and answers, so that neither they
// nor their PDU lines pass for part of an answer. Only complete lines are
// taken; their line ends stay, so the line after one keeps its framing. A
// header whose PDU line has not arrived yet is taken at once and its PDU
// awaited in the next bytes; a line that is not hex there ends the wait
// (the event is dropped, the line left for the reply). Pure state, no I/O.
class UnsolicitedReader {
public:
    // Moves what is complete in `buffer` to `out`, in line order.
    void take(std::string& buffer, std::vector<UnsolicitedEvent>& out);
    // A header was taken and its PDU line is still to come.
    bool awaitingPdu() const { return awaiting_.has_value(); }
    void reset() { awaiting_.reset(); }

    static constexpr std::size_t kMaxPduHex = 2 * (12 + 175);  // service centre and the longest TPDU

private:
    std::optional<UnsolicitedEvent> awaiting_;
};

// Line noise: control characters other than tab, DEL, or bytes that are
// not UTF-8. Such a line is never an answer.
bool isNoise(std::string_view line);

struct Reply {
    ReplyState state = ReplyState::Incomplete;
    Final final = Final::None;
    int errorCode = -1;
    std::string errorWords;  // FinalMatch::words of the final result
    std::vector<std::string>
        lines;                 // information lines: no echo, no unsolicited lines, no noise, no empty lines
    std::size_t consumed = 0;  // bytes of the buffer up to and including the final result
    std::size_t strayFinals = 0;  // finals taken as late answers to earlier, timed-out commands
    bool echoed = false;          // the command came back as its echo
    bool startUp = false;         // a start-up line (UnsolicitedMatch::startUp) came with it
};

// What the reply to one command must look like.
struct Expect {
    std::string_view echo;    // the command as a modem with echo on sends it back
    bool prompt = false;      // the prompt "> " (also ">" with nothing after it yet) completes the reply
    std::string_view prefix;  // the information line the command answers with ("+CPIN:"), if any
    // More lines the command answers with, which would otherwise pass for
    // unsolicited ones (a line of several commands: "+CREG:", "+CEREG:").
    std::vector<std::string_view> alsoAnswers = {};
    bool afterPin = false;   // the SIM took its PIN: its readiness lines are no restart (hasStartUpLine)
    std::size_t strays = 0;  // late OKs still owed for earlier commands that timed out
    bool syncing = false;    // any final result without the `prefix` line is a late answer
};

// Reads the reply to one command from `buffer`, the bytes received since it
// was written. Echo, unsolicited lines (the command's own `prefix` line
// aside: "+CPIN:" is the answer to AT+CPIN? and a start-up line to any other
// command), noise and empty lines are dropped;
// so is what stands before the first line end (V.250 frames every answer
// with CR LF in front: text without it is echo or line noise). An OK that
// arrives while the `prefix` line or the prompt is still awaited is a late
// answer while `strays` last. A final result without its line end is
// incomplete: "OK" counts once CR or LF follows it.
Reply recogniseReply(std::string_view buffer, const Expect& expect);

// Counts the complete final result lines in `buffer`: bytes that arrived
// before a command was written, late answers to earlier commands among them.
std::size_t countFinalLines(std::string_view buffer);

// +CSQ: <rssi>,<ber> (27.007 8.5).
struct Csq {
    int rssi = 99;  // 0..31, 99 = not known
    int ber = 99;
};
std::optional<Csq> parseCsqExec(std::string_view line);

// +CPIN: <code> (27.007 8.3): "READY", "SIM PIN", "SIM PUK", ...
std::optional<std::string> parseCpinRead(std::string_view line);
// The code of the last +CPIN: line of an answer: a start-up "+CPIN: READY"
// may stand before the answer itself.
std::optional<std::string> lastCpinCode(const std::vector<std::string>& lines);

// +CMGS: <mr>[,<ackpdu>] (27.005 3.5.1): the message reference, 0..255
// (23.040 9.2.3.6); nothing when <mr> is not that in decimal digits.
std::optional<int> parseCmgsWrite(std::string_view line);

// +CMTI: <mem>,<index> and +CDSI: <mem>,<index> (27.005 3.4.1): where a
// new message or status report was stored. <mem> without its quotes.
struct StoredIndication {
    std::string storage;  // "SM", "ME", "SR", ...
    int index = 0;        // 0..65535
};
std::optional<StoredIndication> parseCmtiUnsolicited(std::string_view line);
std::optional<StoredIndication> parseCdsiUnsolicited(std::string_view line);

// +CDS: <length> and the PDU line after it (27.005 3.4.1, PDU mode): the
// PDU's hex when it is hex and holds a service centre field and <length>
// octets of TPDU after it; a line of exactly <length> octets (a modem that
// leaves the service centre field out) gets an empty field ("00") in front.
std::optional<std::string> parseCdsUnsolicited(std::string_view header, std::string_view pduLine);

// AT+CMGL in PDU mode (27.005 3.4.2): "+CMGL: <index>,<stat>,[<alpha>],<length>"
// lines, each followed by its PDU line.
struct CmglEntry {
    int index = 0;
    int stat = 0;     // 0 received unread, 1 received read, 2 stored unsent, 3 stored sent
    int length = 0;   // TPDU octets
    std::string pdu;  // hex, service centre field first
};
// The entries in the order listed. An entry whose header does not parse,
// whose PDU line is missing or not hex, or whose PDU does not hold <length>
// octets of TPDU is left out; `skipped` (if given) counts them.
std::vector<CmglEntry> parseCmglExec(const std::vector<std::string>& lines, std::size_t* skipped = nullptr);

// AT+CMGR=<index> in PDU mode: "+CMGR: <stat>,[<alpha>],<length>" and the PDU line.
std::optional<CmglEntry> parseCmgrExec(const std::vector<std::string>& lines, int index);

// +CPMS? (27.005 3.2.2): "+CPMS: <mem1>,<used1>,<total1>,<mem2>,...": one
// store per triple, one to three of them.
struct CpmsStore {
    std::string storage;
    int used = 0;
    int total = 0;
};
std::optional<std::vector<CpmsStore>> parseCpmsRead(std::string_view line);

// AT+CPMS=<mem1>[,<mem2>[,<mem3>]]: "+CPMS: <used1>,<total1>,...": the
// stores' fill in order, their names left empty.
std::optional<std::vector<CpmsStore>> parseCpmsWrite(std::string_view line);

// The model name of +CGMM (27.007 5.2): the last information line (line
// noise comes ahead of an answer, not inside it), with a "+CGMM:" prefix
// some modems add and quotes removed, blanks trimmed; empty if none.
std::string parseCgmmExec(const std::vector<std::string>& lines);

// The first information line of ATI (V.250 6.1.3), trimmed; empty if none.
std::string parseIdentification(const std::vector<std::string>& lines);

// Fields of an information line, for the parsers here and beside them.
std::string_view trim(std::string_view s);  // blanks and tabs at both ends
bool startsWith(std::string_view s, std::string_view prefix);
std::optional<int> toInt(std::string_view s);  // the whole of `s` (trimmed) in decimal
// Splits "a,b,c" at commas outside double quotes; fields are trimmed.
std::vector<std::string_view> splitFields(std::string_view s);
std::string_view unquote(std::string_view s);  // trimmed, one pair of double quotes taken off

// The first line that starts with `prefix`, or nothing.
std::optional<std::string_view> findLine(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace sms::at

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
    int code = -1;  // <err> of +CME/+CMS ERROR when numeric, else -1
};

// Recognises one complete line (without CR/LF) as a final result.
FinalMatch matchFinalLine(std::string_view line);

// RING, +CMTI:, +CREG: and the other lines a modem sends unasked.
bool isUnsolicited(std::string_view line);

// Line noise: control characters other than tab, DEL, or bytes that are
// not UTF-8. Such a line is never an answer.
bool isNoise(std::string_view line);

struct Reply {
    ReplyState state = ReplyState::Incomplete;
    Final final = Final::None;
    int errorCode = -1;
    std::vector<std::string>
        lines;                 // information lines: no echo, no unsolicited lines, no noise, no empty lines
    std::size_t consumed = 0;  // bytes of the buffer up to and including the final result
    std::size_t strayFinals = 0;  // finals taken as late answers to earlier, timed-out commands
};

// What the reply to one command must look like.
struct Expect {
    std::string_view echo;    // the command as a modem with echo on sends it back
    bool prompt = false;      // the prompt "> " (also ">" with nothing after it yet) completes the reply
    std::string_view prefix;  // the information line the command answers with ("+CPIN:"), if any
    std::size_t strays = 0;   // late OKs still owed for earlier commands that timed out
    bool syncing = false;     // any final result without the `prefix` line is a late answer
};

// Reads the reply to one command from `buffer`, the bytes received since it
// was written. Echo, unsolicited lines, noise and empty lines are dropped;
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

// +CMGS: <mr>[,<ackpdu>] (27.005 3.5.1): the message reference.
std::optional<int> parseCmgsWrite(std::string_view line);

// The model name of +CGMM (27.007 5.2): the last information line (line
// noise comes ahead of an answer, not inside it), with a "+CGMM:" prefix
// some modems add and quotes removed, blanks trimmed; empty if none.
std::string parseCgmmExec(const std::vector<std::string>& lines);

// The first information line of ATI (V.250 6.1.3), trimmed; empty if none.
std::string parseIdentification(const std::vector<std::string>& lines);

// The first line that starts with `prefix`, or nothing.
std::optional<std::string_view> findLine(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace sms::at

// What a refusal of the modem means for the message being sent: one table of
// every +CMS ERROR and +CME ERROR code the standards name, with the
// standard's words and the kind of fault. Pure: no I/O.
//   +CMS ERROR   0..127  RP-cause, 3GPP TS 24.011 Annex E (and the CP-causes
//                        of 8.1.4.2, which modems pass on the same way)
//                128..255 TP-FCS, TS 23.040 9.2.3.22
//                300..340, 500  TS 27.005 3.2.5; 512 on manufacturer specific
//   +CME ERROR           TS 27.007 9.2
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sms {

// Numbered as SMS_CAUSE_* of sms.h.
enum class CauseKind : int32_t {
    None = 0,       // no refusal
    Message = 1,    // of the message: it fails the same way however often it is tried
    Temporary = 2,  // of this try: the same message may go later
    Line = 3,       // of the modem, the SIM or the network: no message can go now
};

// How the modem said no.
enum class ErrorFamily {
    Plain,  // ERROR, without a code
    Cms,    // +CMS ERROR: <err>
    Cme,    // +CME ERROR: <err>
};

// Codes first to last (inclusive) of one family. Words are empty for a range
// the standard names no single cause for (manufacturer codes).
struct CauseRow {
    int first;
    int last;
    CauseKind kind;
    std::string_view words;  // short, lower case but for names (SIM, PIN, SMSC ...)
};

// The rows of a family in ascending order, none overlapping; none for Plain.
std::span<const CauseRow> causeRows(ErrorFamily family);

struct Classification {
    CauseKind kind = CauseKind::Temporary;
    std::string_view words;  // empty for a code the table does not name
};

// The row of `code`; a code no row holds is temporary, without words: an
// unknown code is no reason to give a message up, nor to stop the queue.
Classification classifyCode(ErrorFamily family, int code);

// A refusal that came in words (AT+CMEE=2, or a modem that always answers
// so): the row with the same words, letter case, blanks and what stands in
// parentheses aside (the standards' long forms: "Unassigned (unallocated)
// number", "(U)SIM not inserted"); else temporary.
Classification classifyWords(ErrorFamily family, std::string_view words);

// The code the standards give `words` (compared as classifyWords does), or
// nothing when no single code has them.
std::optional<int> codeOfWords(ErrorFamily family, std::string_view words);

// A refusal as the caller sees it.
struct ModemCause {
    CauseKind kind = CauseKind::None;
    int code = -1;     // <err>; -1 for ERROR and for an <err> in words
    bool cme = false;  // +CME ERROR
    std::string text;  // "+CMS ERROR: 38 network out of order", "+CMS ERROR: 777", "ERROR"
};

// The cause of a final result ERROR (family Plain), +CMS ERROR or +CME ERROR
// with its numeric `code` (-1 when it had none) or its `words`.
ModemCause causeOf(ErrorFamily family, int code, std::string_view words = {});

}  // namespace sms

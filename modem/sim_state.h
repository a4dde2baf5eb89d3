// What a connect learns of the SIM and the modem, and the pure readers of
// the answers it learns it from: +CPINR (3GPP TS 27.007 8.65), EF ICCID
// through +CRSM (27.007 8.18, TS 31.102 4.1.1), +CCID, +CGSN (27.007 5.4),
// and what a refusal says of the SIM. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/cause_table.h"

namespace sms {

// Why a connect did not connect, numbered as SMS_CONNECT_* of sms.h.
enum class ConnectOutcome : int32_t {
    Ok = 0,
    NoModem = 1,     // no device, no answer, or a step that is not of the SIM failed
    SimMissing = 2,  // +CME ERROR: 10
    PinNeeded = 3,   // SIM PIN, and no PIN to enter
    PinRefused = 4,  // the PIN entered was refused: it is dropped
    PukNeeded = 5,   // SIM PUK, or SIM PIN with no tries left
    SimFailed = 6,   // any other state of the SIM, or a SIM not ready in time
};

// What a connect learnt, also when it failed.
struct SimReport {
    ConnectOutcome outcome = ConnectOutcome::NoModem;
    bool answered = false;    // the modem answered the probes: the report is about it
    int pinTries = -1;        // PIN tries left (AT+CPINR), -1 when not known
    bool pinEntered = false;  // this connect entered the PIN
    bool dropPin = false;     // ... and it must not be entered again (refused, or no answer to it)
    std::string iccid;        // digits, "" when not read
    std::string imei;         // digits, "" when not read
};

// A PIN as a SIM takes it: 4 to 8 digits (TS 31.102 / 11.11 allow 4 to 8).
bool validPin(std::string_view pin);

// How a refusal of the SIM's commands reads, by code or in words.
enum class SimRefusal {
    NotInserted,  // +CME ERROR: 10, +CMS ERROR: 310
    Busy,         // +CME ERROR: 14, +CMS ERROR: 314
    WrongPin,     // +CME ERROR: 16 incorrect password, 12 SIM PUK required (the last try went), 316
    Other,
};
SimRefusal simRefusalOf(ErrorFamily family, int code, std::string_view words);

namespace at {

// +CPINR: <code>,<retries>[,<default_retries>] lines (27.007 8.65): the
// retries of `code` ("SIM PIN"), quoted or bare; nothing when no line names it.
std::optional<int> parseCpinrExec(const std::vector<std::string>& lines, std::string_view code);

// The ICCID's digits from EF ICCID as its octets stand: each octet's low
// nibble first, an F pads an odd last digit (TS 31.102 4.1.1). Nothing for
// anything but 10 to 20 decimal digits.
std::optional<std::string> iccidOfEfIccid(std::string_view hex);

// +CRSM: <sw1>,<sw2>[,<response>] of READ BINARY on EF ICCID: the ICCID when
// the read succeeded (sw1 144, 145 or 146: 90, 91, 92) and the response holds one.
std::optional<std::string> parseCrsmIccid(const std::vector<std::string>& lines);

// The answer of AT+CCID or AT+ICCID: "+CCID: <digits>", "+ICCID: ...",
// "^ICCID: ...", quoted or bare, or the digits alone; a trailing F is
// padding. 10 to 20 digits, else nothing.
std::optional<std::string> parseCcidExec(const std::vector<std::string>& lines);

// The IMEI of AT+CGSN: the digits alone, or after "+CGSN:", quoted or bare;
// 14 to 17 digits, else nothing.
std::optional<std::string> parseCgsnExec(const std::vector<std::string>& lines);

}  // namespace at
}  // namespace sms

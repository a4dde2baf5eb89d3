// The SIM's part of the connect sequence, on a line in step with echo off:
// the IMEI, the SIM's state, its ICCID (read before any PIN), the PIN tries
// left, the PIN entered at most once, and the wait for the SIM to be ready.
#pragma once

#include <optional>
#include <string>

#include "modem/at_channel.h"
#include "modem/sim_state.h"

namespace sms {

// What the connect may enter.
struct ConnectOptions {
    std::string pin;  // validPin, or empty: none
};

// Runs the steps and fills `report` (imei, iccid, pinTries, pinEntered,
// dropPin). True when the SIM is ready for the rest of the sequence; then
// `busyUntil` is set when the SIM may still answer "busy" for a while (it
// just took its PIN, or it was busy at AT+CPIN?): the message store's busy
// answers are to be asked again until then. False with report.outcome and
// `error` ("/dev/ttyUSB0: SIM wants its PIN and none is set") set: a SIM
// that is missing, wants a PIN or PUK, refused the PIN or is not ready, or
// a modem that let a step's bound pass (NoModem). `error` never holds the
// PIN's digits.
bool readySim(AtChannel& at, const std::string& path, const ConnectOptions& options, SimReport& report,
              std::optional<Clock::time_point>& busyUntil, std::string& error);

// The SIM's ICCID: AT+CRSM of EF ICCID, else AT+CCID. Nothing when neither
// gives one; `silent` is set when the modem let a bound pass (it is gone).
std::optional<std::string> readIccid(AtChannel& at, bool& silent);

// Enters `pin` once (AT+CPIN=<pin>, AtTimeouts::pinEntry), and waits until
// `deadline` for AT+CPIN? READY. Ok when the SIM is ready; WrongPin when
// it refused the PIN (`why`: "+CME ERROR: 16 incorrect password"); Silent
// when the modem let a bound pass; NotReady when it refused the entry
// otherwise or was not ready by the deadline (`why` says which, for a
// person). Never the PIN's digits in `why`.
enum class PinResult { Ok, WrongPin, Silent, NotReady };
PinResult enterPin(AtChannel& at, const std::string& pin, Clock::time_point deadline, std::string& why);

// A command of the SIM that met the SIM busy is asked again, `poll` apart,
// until `deadline`: the last answer.
AtResult askWhileBusy(AtChannel& at, const std::string& command, std::chrono::milliseconds bound,
                      std::optional<Clock::time_point> deadline);

}  // namespace sms

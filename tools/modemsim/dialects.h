// What the dialects of Dialect say: their names, the lines a modem gives
// unasked at start-up and now and then, and refusals in words.
#pragma once

#include <string>
#include <string_view>

namespace modemsim {

// The lines a modem gives once it has started, framed for the line, with
// its SIM's +CPIN: <code> ("READY", "SIM PIN"; none when empty): the SIM's
// "Call Ready" and "SMS Ready" only when it is ready.
std::string startUpLines(std::string_view simCode = "READY");

// Start-up and status lines, one after the other as `n` counts up,
// unframed: "RDY", "^RSSI:18", "+QIND: \"csq\",20,99" ... A SIM that is
// not ready has none of its own ("+CPIN: READY", "SMS Ready" ...): a status
// line stands in their place.
std::string_view bannerLine(unsigned n, bool simReady = true);

// The words of "+CMS ERROR: <code>" as the standards name the cause
// (TS 27.005 3.2.5, TS 24.011 Annex E, TS 23.040 9.2.3.22); empty for a
// code without words here.
std::string_view cmsErrorWords(int code);

}  // namespace modemsim

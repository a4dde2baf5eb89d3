// What the dialects of Dialect say: their names, the lines a modem gives
// unasked at start-up and now and then, and refusals in words.
#pragma once

#include <string>
#include <string_view>

namespace modemsim {

// The lines a modem gives once it has started, framed for the line.
std::string startUpLines();

// Start-up and status lines, one after the other as `n` counts up,
// unframed: "RDY", "^RSSI:18", "+QIND: \"csq\",20,99" ...
std::string_view bannerLine(unsigned n);

// The words of "+CMS ERROR: <code>" as the standards name the cause
// (TS 27.005 3.2.5, TS 24.011 Annex E, TS 23.040 9.2.3.22); empty for a
// code without words here.
std::string_view cmsErrorWords(int code);

}  // namespace modemsim

// The lines modemsim --commands reads on standard input, one command each:
//   deliver [--ucs2|--gsm7|--8bit] [--ref16] [--ref=N] [--order=3,1,2]
//           [--delay=MS] [--gap=MS] SENDER TEXT
// TEXT runs to the end of the line, with \n, \r, \0 and \\ for LF, CR,
// U+0000 and a backslash; with --8bit it is hex digits.
//   refuse [--cme] [--at-command] [--count=K] [--to=NUMBER] CODE
//   refuse off
// CODE is the <err>, or ERROR for a plain ERROR (ModemSim::refuse).
//   restart
// The modem restarts now (ModemSim::restart).
//   network home|roaming|searching|not-searching|denied|unknown
//   signal RSSI
//   operator NAME
// The network, the signal (0..31, 99) and the operator's name (to the end
// of the line) from now on.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <string>
#include <string_view>

namespace modemsim {

// Runs one line (an empty one does nothing); false with `said` set to what
// is wrong when it is no command the sim can carry out. A refuse command
// sets `said` to what the modem does from now on ("refusing the PDU with
// +CMS ERROR: 331, until refuse off", "refusals off"), restart to
// "restarting", network, signal and operator to the new state ("network
// searching", "signal 12").
bool runInputCommand(ModemSim& sim, std::string_view line, std::string& said);

// What a refusal does, in those words.
std::string describe(const Refusal& refusal);

}  // namespace modemsim

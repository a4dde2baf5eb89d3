// The lines modemsim --commands reads on standard input, one command each:
//   deliver [--ucs2|--gsm7|--8bit] [--ref16] [--ref=N] [--order=3,1,2]
//           [--delay=MS] [--gap=MS] SENDER TEXT
// TEXT runs to the end of the line, with \n, \r, \0 and \\ for LF, CR,
// U+0000 and a backslash; with --8bit it is hex digits.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <string>
#include <string_view>

namespace modemsim {

// Runs one line (an empty one does nothing); false with `error` set when it
// is no command the sim can carry out.
bool runInputCommand(ModemSim& sim, std::string_view line, std::string& error);

}  // namespace modemsim

// The modemsim program's command line: what the modem does and how the
// program runs.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

struct Options {
    Behaviour behaviour;
    std::vector<Refusal> refusals;  // --refuse: standing from the start
    std::string link;               // --link: also a symbolic link to the device
    bool commands = false;          // --commands: standard input brings "deliver ..." and "refuse ..." lines
    bool exitOnEof = false;         // --exit-on-eof: end when standard input ends
};

// The help text.
void usage(std::FILE* to);

// Reads the command line into `options`. Nothing when the program is to
// run; else the status it ends with at once: 0 after --help (the help on
// standard output), 2 after a bad option (said on standard error, with the
// help).
std::optional<int> parseOptions(int argc, char** argv, Options& options);

// `s` as a whole decimal number from `low` to `high` into `out`; false (and
// `out` as it was) when it is not one.
bool parseInt(const char* s, int low, int high, int& out);

// An operator's name as AT+COPS? quotes it: 1 to 32 characters, no quote
// or line end.
bool validOperatorName(std::string_view name);

// The CODE of a refusal: an <err> from 0 to 65535, or ERROR (any case) for
// a plain ERROR (-1).
bool parseRefusalCode(const char* s, int& out);

}  // namespace modemsim

// The modemsim program's output after the device path: one line for each
// message received or fallen in doubt, each part stored, each report and
// each deletion, each refused send and each PIN or PUK entered (never its
// digits), printed once, in the order the sim recorded them.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <cstddef>
#include <string>

namespace modemsim {

class RecordPrinter {
public:
    explicit RecordPrinter(ModemSim& sim) : sim_(sim) {}

    // Prints what came since the last call; false when standard output
    // fails (its reader went away).
    bool print();

private:
    ModemSim& sim_;
    std::size_t unconfirmedShown_ = 0;
    std::size_t deliveredShown_ = 0;
    std::size_t reportsShown_ = 0;
    std::size_t deletedShown_ = 0;
    std::size_t refusedShown_ = 0;
    std::size_t pinEntriesShown_ = 0;
};

// A text on one line: CR, LF, backslash and U+0000 as \r, \n, \\ and \0.
std::string oneLine(const std::string& text);

}  // namespace modemsim

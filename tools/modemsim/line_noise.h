// What a real line carries besides answers: noise bytes, lines cut short,
// unsolicited result codes. Deterministic, so a failing test fails again.
#pragma once

#include <cstdint>
#include <string>

namespace modemsim {

class LineNoise {
public:
    // Noise before an answer or after a final result: a few stray bytes or
    // the first characters of a line that never ends. Never contains a CR or
    // LF of its own, nor '>' (which a client could take for the prompt).
    std::string garbage();

    // One unsolicited line, "\r\nRING\r\n" and the like, in turn.
    std::string unsolicited();

private:
    uint32_t next();

    uint32_t state_ = 0x2545F491u;
    unsigned garbageCount_ = 0;
    unsigned unsolicitedCount_ = 0;
};

}  // namespace modemsim

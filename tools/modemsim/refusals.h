// The refusals standing at the modem (ModemSim::refuse()): which one answers
// a send, and how many sends each has left. Thread-safe: the test sets them
// while the modem's thread asks.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace modemsim {

class RefusalBook {
public:
    // Replaces the refusal of the same number and step, else adds it. Throws
    // std::invalid_argument for one that cannot answer (see ModemSim::refuse).
    void add(const Refusal& refusal);
    void clear();
    std::vector<Refusal> standing() const;

    // The refusal that answers an AT+CMGS now, counted; nothing when none stands.
    std::optional<Refusal> takeForCommand();
    // The refusal that answers a part's PDU to `number` now, counted: the one
    // for that number, else the one for every number.
    std::optional<Refusal> takeForPdu(std::string_view number);

private:
    std::optional<Refusal> take(bool atCommand, std::string_view number);

    mutable std::mutex mu_;
    std::vector<Refusal> standing_;  // in the order they were set
};

}  // namespace modemsim

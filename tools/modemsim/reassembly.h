// Joins the parts of concatenated messages (TS 23.040 9.2.3.24.1/.8) into
// whole texts, in sequence order whatever order they arrive in.
#pragma once

#include "tools/modemsim/ModemSim.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "modem/pdu/submit_decode.h"

namespace modemsim {

class Reassembly {
public:
    // Returns the complete message once the last missing part is in; a
    // single-part message is complete at once.
    std::optional<Received> add(const sms::pdu::DecodedSubmit& part);
    void clear();
    std::size_t pending() const { return messages_.size(); }

    // Messages missing parts beyond this many are dropped, oldest first.
    static constexpr std::size_t kMaxPending = 256;

private:
    struct Partial {
        std::string destination;
        uint16_t reference = 0;
        uint8_t total = 0;
        std::map<uint8_t, std::string> parts;  // sequence -> text
        std::string serviceCentre;             // of the part that came first
    };
    std::list<Partial> messages_;  // oldest first
};

}  // namespace modemsim

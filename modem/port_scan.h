// The first of several lines, in the order given, where a modem connects:
// every line probed at once (PortProbe), then the lines that answered taken
// through the rest of the connect sequence one by one in that order. The
// line chosen is the one a connect on each line in turn would choose.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem/modem_session.h"

namespace sms {

struct ScanResult {
    std::unique_ptr<ModemSession> session;  // the modem that connected; null when none did
    std::size_t index = 0;                  // of its path
    ConnectInfo info;                       // its model and signal
    // Why each path did not connect, as a connect on it alone would say;
    // empty for the one that connected and those after it.
    std::vector<std::string> reasons;
    // The first path in order whose modem answered the probes, and what its
    // connect learnt of its SIM (the one that connected, or the first that failed).
    std::optional<std::size_t> firstAnswered;
    SimReport firstAnsweredSim;
    bool pinDropped = false;  // a connect dropped the PIN: the paths after it were given none
};

// Tries `paths` in order at `speed`. A path listed twice, or naming a device
// an earlier one names (through a link), is tried at its first place only
// and has that place's reason. The lines not chosen are closed on return.
// `options` (the PIN) go to each path's connect, until one drops the PIN.
ScanResult scanPorts(const std::vector<std::string>& paths, int speed, AtTimeouts timeouts = {},
                     ConnectOptions options = {});

}  // namespace sms

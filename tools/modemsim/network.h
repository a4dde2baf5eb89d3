// The network side of the simulated modem as TS 27.007 words it: the
// registration states of +CREG and +CEREG (7.2, 10.1.22), and whether a
// state lets a message go.
#pragma once

#include "tools/modemsim/ModemSim.h"

namespace modemsim {

// The <stat> of +CREG for `state`.
int registrationStat(NetworkState state);

// Home or roaming: the network takes messages.
bool registered(NetworkState state);

// An <AcT> of the E-UTRAN family (7 E-UTRAN, 9 NB-S1, 10 connected to 5GCN,
// 13 E-UTRA-NR dual): the modem is registered for EPS (+CEREG) rather than
// only circuit-switched (+CREG).
bool evolvedPacketAccess(int act);

}  // namespace modemsim

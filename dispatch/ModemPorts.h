// Bringing the modem up: which ports to try and how the port field's text
// becomes a port number.
#pragma once

#include <QString>
#include <map>
#include <vector>

namespace smsdp {

// The serial ports the automatic connection scans after the configured one
// (unless "scan" is off).
inline constexpr int kFirstScanPort = 1;
inline constexpr int kLastScanPort = 8;

// The port field read strictly: a decimal integer, else
// Error("'<text>' is not a valid integer value").
int strictPort(const QString& text);

// The port field read leniently: a text that is not an integer counts as 1.
int lenientPort(const QString& text);

// The order of the automatic connection: `configured` first, then (with
// `scan`) 1 to 8 without it. Port 0 (infrared) is tried only when configured.
std::vector<int> autoConnectOrder(int configured, bool scan = true);

// The ports tried while the modem is away: `last` (the port that last
// worked, or the configured one) first, then the ports `[ports]` names
// (`named`'s keys), in ascending order, without `last`. Never the scan's
// other ports: whatever else sits on a serial port (a UPS, a console) is
// not written to.
std::vector<int> reconnectOrder(int last, const std::map<int, QString>& named);

}  // namespace smsdp

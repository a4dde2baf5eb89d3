// Bringing the modem up: which ports to try and how the port field's text
// becomes a port number.
#pragma once

#include <QString>
#include <vector>

namespace smsdp {

// The serial ports the automatic connection scans after the configured one.
inline constexpr int kFirstScanPort = 1;
inline constexpr int kLastScanPort = 8;

// The port field read strictly: a decimal integer, else
// Error("'<text>' is not a valid integer value").
int strictPort(const QString& text);

// The port field read leniently: a text that is not an integer counts as 1.
int lenientPort(const QString& text);

// The order of the automatic connection: `configured` first, then 1 to 8
// without it. Port 0 (infrared) is tried only when configured.
std::vector<int> autoConnectOrder(int configured);

}  // namespace smsdp

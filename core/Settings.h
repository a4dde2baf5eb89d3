// What the gateway reads from "sys.ini", on top of IniFile.
#pragma once

#include "core/IniFile.h"

#include <QString>
#include <map>

namespace smsdp {

inline constexpr const char* kConnectionSection = "connection";
inline constexpr const char* kPortsSection = "ports";
inline constexpr int kDefaultInterval = 10000;  // ms

// "<directory of exePath>/sys.ini": the path with its file name removed (the
// directory keeps its trailing separator) followed by "sys.ini". The working
// directory plays no part; give the executable's full path.
QString settingsPathFor(const QString& exePath);

// "interval" in ms; kDefaultInterval unless a positive integer that fits an int.
int pollInterval(const IniFile& ini);

// Section "ports": N=/dev/... for the N that are integers >= 0 with a non-empty path.
// Keys must be plain decimal digits ("3", not "+3" or "0x3"); the first of
// duplicate keys wins.
std::map<int, QString> portDevices(const IniFile& ini);

}  // namespace smsdp

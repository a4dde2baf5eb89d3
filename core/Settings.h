// What the gateway reads from "sys.ini", on top of IniFile.
#pragma once

#include "IniFile.h"

#include <QString>
#include <map>

namespace smsdp {

inline constexpr const char* kSection = "connection";
inline constexpr int kDefaultInterval = 10000;  // ms

// "<directory of exePath>/sys.ini"; the working directory plays no part.
QString settingsPathFor(const QString& exePath);

// "interval" in ms; kDefaultInterval unless a positive integer.
int pollInterval(const IniFile& ini);

// Section "ports": N=/dev/... for the N that are integers >= 0 with a non-empty path.
std::map<int, QString> portDevices(const IniFile& ini);

}  // namespace smsdp

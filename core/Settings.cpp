#include "core/Settings.h"

#include <climits>

namespace smsdp {

QString settingsPathFor(const QString& exePath) {
    const qsizetype slash = exePath.lastIndexOf(u'/');
    return exePath.left(slash + 1) + QStringLiteral("sys.ini");
}

int pollInterval(const IniFile& ini) {
    const long long ms = ini.readInteger(QString::fromLatin1(kConnectionSection), QStringLiteral("interval"),
                                         kDefaultInterval);
    if (ms <= 0 || ms > INT_MAX)
        return kDefaultInterval;
    return int(ms);
}

std::map<int, QString> portDevices(const IniFile& ini) {
    std::map<int, QString> ports;
    const QString section = QString::fromLatin1(kPortsSection);
    // One reading of the file for the whole section: a map of thousands of
    // ports must not read the file once per key.
    for (const auto& [key, device] : ini.readSection(section)) {
        bool digitsOnly = !key.isEmpty() && key.size() <= 9;
        for (QChar c : key)
            digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
        if (!digitsOnly)
            continue;
        if (device.isEmpty())
            continue;
        ports.emplace(key.toInt(), device);
    }
    return ports;
}

}  // namespace smsdp

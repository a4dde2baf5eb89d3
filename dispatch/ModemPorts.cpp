/*
 * Turns the port field's text into a port number, strictly or leniently, and builds the orders in
 * which ports are tried on the first connect and on a reconnect.
 */
#include "dispatch/ModemPorts.h"

#include "core/Error.h"

namespace smsdp {

namespace {

bool parseDecimal(const QString& text, int& value) {
    // Optional sign and decimal digits only: no hex, no blanks, no empty text.
    const QString t = text;
    if (t.isEmpty())
        return false;
    // "+7" and "-3" pass; "0x10", " 3" and a lone sign fail.
    int i = (t[0] == u'-' || t[0] == u'+') ? 1 : 0;
    if (i == t.size())
        return false;
    for (int k = i; k < t.size(); ++k)
        if (t[k] < u'0' || t[k] > u'9')
            return false;
    bool ok = false;
    // toInt still fails for a value outside int, so an overlong run of digits is refused too.
    value = t.toInt(&ok, 10);
    return ok;
}

}  // namespace

int strictPort(const QString& text) {
    int value = 0;
    if (!parseDecimal(text, value))
        throw Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

int lenientPort(const QString& text) {
    int value = 0;
    return parseDecimal(text, value) ? value : 1;
}

std::vector<int> autoConnectOrder(int configured, bool scan) {
    // Configured 3 with scan gives 3, 1, 2, 4, 5, 6, 7, 8; a port outside 1 to 8, such as 0 or 9,
    // is followed by all eight.
    std::vector<int> order{configured};
    if (!scan)
        return order;
    for (int p = kFirstScanPort; p <= kLastScanPort; ++p)
        if (p != configured)
            order.push_back(p);
    return order;
}

std::vector<int> reconnectOrder(int last, const std::map<int, QString>& named) {
    // A map's keys come sorted: last 5 with named ports 1, 2 and 5 gives 5, 1, 2.
    std::vector<int> order{last};
    for (const auto& [port, device] : named)
        if (port != last)
            order.push_back(port);
    return order;
}

}  // namespace smsdp

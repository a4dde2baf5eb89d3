// The service manager's status line of a gateway: what keeps it from
// sending first, then the modem, then the queue; one line, always.
#include "dispatch/SystemdNotify.h"

#include <gtest/gtest.h>

using namespace smsdp;

namespace {

using M = Gateway::ModemState;

// Builds a Connected state with the given port, dBm and queue count. In the cases below, a dBm of
// 0, an empty queue count and a port of -1 are each left out of the line.
GatewayState connected(int port, int dbm, std::optional<qint64> waiting) {
    GatewayState s;
    s.modem = M::Connected;
    s.info.port = port;
    s.info.dbm = dbm;
    s.waiting = waiting;
    return s;
}

// The line names what keeps the gateway from sending first, then the modem, then the queue, with
// the parts joined by "; ". A newline in the database text becomes a space, so the line stays one
// line. Reconnecting with no known failure reads "no modem answered on port N"; a lastFailure
// takes its place. A default state's modem reads as disconnected.
TEST(StatusLine, SaysWhatKeepsTheGatewayFromSendingFirst) {
    GatewayState paused = connected(2, -90, 0);
    paused.info.paused = QStringLiteral("no network");
    GatewayState lineDown = connected(1, 0, std::nullopt);
    lineDown.lineDown = QStringLiteral("+CMS ERROR: 331 no network service");
    GatewayState reconnecting;
    reconnecting.modem = M::Reconnecting;
    reconnecting.info.port = 1;
    GatewayState reconnectingWhy = reconnecting;
    reconnectingWhy.info.lastFailure = QStringLiteral("/dev/ttyUSB0: no modem answers");
    GatewayState refused = reconnecting;
    refused.database = QStringLiteral("database refused: password authentication failed for user \"smsdp\"");
    GatewayState away = connected(1, -71, 3);
    away.database = QStringLiteral("database away: could not connect to server:\nConnection refused");
    GatewayState named;
    named.refusal = QStringLiteral("another gateway named \"a\" is running on this queue");

    const struct {
        const char* name;
        GatewayState state;
        const char* line;
    } cases[] = {
        {"connected", connected(1, -71, 3), "connected on port 1, -71 dBm, 3 waiting"},
        {"connected, signal and queue not known", connected(1, 0, std::nullopt), "connected on port 1"},
        {"connected, port not known", connected(-1, 0, 0), "connected, 0 waiting"},
        {"paused", paused, "connected on port 2, -90 dBm, paused: no network, 0 waiting"},
        {"line down", lineDown, "connected on port 1, cannot send: +CMS ERROR: 331 no network service"},
        {"reconnecting", reconnecting, "reconnecting: no modem answered on port 1"},
        {"reconnecting, the reason known", reconnectingWhy, "reconnecting: /dev/ttyUSB0: no modem answers"},
        {"database refused", refused,
         "database refused: password authentication failed for user \"smsdp\"; reconnecting: no modem "
         "answered on port 1"},
        {"database away", away,
         "database away: could not connect to server: Connection refused; connected on port 1, -71 dBm, 3 "
         "waiting"},
        {"name held elsewhere", named,
         "refused: another gateway named \"a\" is running on this queue; modem disconnected"},
    };
    // Each case names itself, so a failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(statusLine(c.state), QString::fromUtf8(c.line)) << c.name;
}

}  // namespace

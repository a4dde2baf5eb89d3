/*
 * Turns a GatewayState into one status line and reports the gateway's lifecycle to systemd through
 * sd_notify. The constructor decides once, from NOTIFY_SOCKET, whether anything is sent at all,
 * and starts the watchdog timer only when systemd asks for keep-alives. status_ holds the last
 * status text sent; ready() and stopping() set it every time, so status() can skip a repeat.
 */
#include "dispatch/SystemdNotify.h"

#include <QStringList>
#include <algorithm>
#include <systemd/sd-daemon.h>

namespace smsdp {

namespace {

QString modemPart(const GatewayState& s) {
    const Gateway::ModemInfo& m = s.info;
    switch (s.modem) {
        case Gateway::ModemState::Connected: {
            QString text = m.port >= 0 ? QStringLiteral("connected on port %1").arg(m.port)
                                       : QStringLiteral("connected");
            // A reading of 0 dBm is left out, just as a port below 0 is left out of the text
            // above.
            if (m.dbm != 0)
                text += QStringLiteral(", %1 dBm").arg(m.dbm);
            if (!m.paused.isEmpty())
                text += QStringLiteral(", paused: %1").arg(m.paused);
            if (!s.lineDown.isEmpty())
                text += QStringLiteral(", cannot send: %1").arg(s.lineDown);
            if (s.waiting)
                text += QStringLiteral(", %1 waiting").arg(*s.waiting);
            return text;
        }
        case Gateway::ModemState::Reconnecting:
            // The last connection failure, when known, replaces the generic no-answer text.
            if (!m.lastFailure.isEmpty())
                return QStringLiteral("reconnecting: %1").arg(m.lastFailure);
            return m.port >= 0 ? QStringLiteral("reconnecting: no modem answered on port %1").arg(m.port)
                               : QStringLiteral("reconnecting: no modem answered");
        case Gateway::ModemState::Disconnected:
            break;
    }
    return QStringLiteral("modem disconnected");
}

}  // namespace

QString statusLine(const GatewayState& state) {
    QStringList parts;
    if (!state.refusal.isEmpty())
        parts << QStringLiteral("refused: %1").arg(state.refusal);
    if (!state.database.isEmpty())
        parts << state.database;
    parts << modemPart(state);
    // One line: a newline would end the assignment.
    return parts.join(QStringLiteral("; ")).simplified();
}

SystemdNotify::SystemdNotify(QObject* parent) : QObject(parent) {
    active_ = !qgetenv("NOTIFY_SOCKET").isEmpty();
    uint64_t usec = 0;
    // Without a listener or a watchdog the timer never starts and pingInterval_ stays zero.
    if (!active_ || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // usec / 2000 is half the watchdog time in milliseconds: 30000000 µs gives 15000 ms, which
    // kWatchdogPingMaxMs cuts to 10000; the floor of 1 keeps a tiny watchdog time from giving a
    // zero interval.
    const auto half = std::chrono::milliseconds(std::max<uint64_t>(1, usec / 2000));
    pingInterval_ = std::min(half, kWatchdogPingMaxMs);
    watchdog_.setInterval(pingInterval_);
    connect(&watchdog_, &QTimer::timeout, this, [this] { send("WATCHDOG=1"); });
    watchdog_.start();
}

void SystemdNotify::ready(const QString& status) {
    status_ = status;
    send("READY=1\nSTATUS=" + status.toUtf8());
}

void SystemdNotify::status(const QString& status) {
    // Repeats are dropped only here; ready() and stopping() always send.
    if (status == status_)
        return;
    status_ = status;
    send("STATUS=" + status.toUtf8());
}

void SystemdNotify::stopping(const QString& status) {
    status_ = status;
    send("STOPPING=1\nSTATUS=" + status.toUtf8());
}

void SystemdNotify::send(const QByteArray& state) {
    if (active_)
        sd_notify(0, state.constData());
}

}  // namespace smsdp

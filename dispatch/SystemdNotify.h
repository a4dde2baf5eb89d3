// What the service manager hears from the headless gateway (sd_notify(3)),
// when it runs under one that listens (NOTIFY_SOCKET is set, as for a unit of
// Type=notify; without it nothing is sent):
//  - READY=1 once started: the settings read, the database tried, the modem's
//    automatic connection tried;
//  - STATUS= one line of the gateway's state whenever it changes ("connected
//    on port 1, -71 dBm, 3 waiting", "database refused: password
//    authentication failed for user "smsdp"; reconnecting: no modem answered
//    on port 1"), shown by "systemctl status smsdp";
//  - STOPPING=1 when a stop signal came;
//  - WATCHDOG=1 from the event loop, when the unit asks for it (WatchdogSec=,
//    sd_watchdog_enabled(3)): every half of the watchdog's time, and at least
//    every kWatchdogPingMaxMs. A loop held longer than the unit's WatchdogSec
//    sends none, and the manager ends and restarts the gateway; so WatchdogSec
//    is longer than the longest bounded call that holds the loop, with the
//    time between two keep-alives on top (packaging/smsdp.service.in says
//    which call that is).
#pragma once

#include "dispatch/Gateway.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

namespace smsdp {

// What the status line is made of.
struct GatewayState {
    Gateway::ModemState modem = Gateway::ModemState::Disconnected;
    Gateway::ModemInfo info;
    QString lineDown;               // Gateway::lineDown()
    QString database;               // Gateway::databaseProblem()
    QString refusal;                // Gateway::refusal(): another gateway holds the name
    std::optional<qint64> waiting;  // waiting rows, when counted
};

// The STATUS= line of `state`: what keeps the gateway from sending first,
// then the modem, then the queue.
QString statusLine(const GatewayState& state);

class SystemdNotify : public QObject {
    Q_OBJECT
public:
    // The most time between two keep-alives, whatever the watchdog's time:
    // a loop held by a long call then costs the unit's WatchdogSec only
    // that call and this much.
    static constexpr std::chrono::milliseconds kWatchdogPingMaxMs{10000};

    // Reads NOTIFY_SOCKET and the watchdog's time (WATCHDOG_USEC, for this
    // process when WATCHDOG_PID names it), and starts the keep-alives.
    explicit SystemdNotify(QObject* parent = nullptr);

    // A service manager listens.
    bool active() const { return active_; }
    // The time between two keep-alives; zero when no watchdog is asked for.
    std::chrono::milliseconds pingInterval() const { return pingInterval_; }

    // READY=1 with the first status line.
    void ready(const QString& status);
    // STATUS=, when it differs from the last one sent.
    void status(const QString& status);
    // STOPPING=1 with a last status line.
    void stopping(const QString& status);

private:
    void send(const QByteArray& state);

    bool active_ = false;
    std::chrono::milliseconds pingInterval_{0};
    QTimer watchdog_;
    QString status_;
};

}  // namespace smsdp

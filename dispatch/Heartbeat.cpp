#include "dispatch/Heartbeat.h"

#include "dispatch/Gateway.h"

#include <QFileInfo>
#include <QSysInfo>

namespace smsdp {
namespace {

// SMSDP_HEARTBEAT_S when it is a whole number of seconds, else the default.
int heartbeatFromEnvironment() {
    bool ok = false;
    const int s = qEnvironmentVariable("SMSDP_HEARTBEAT_S").toInt(&ok);
    return ok && s >= 1 ? s : Heartbeat::kIntervalS;
}

QDateTime wholeSecondsNow() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

// Why the gateway claims nothing while connected: what it knows of the
// network and the SIM, else the line's last refusal, else a cap. Empty when
// nothing holds it.
QString pausedBy(const Gateway& g) {
    if (!g.modemInfo().paused.isEmpty())
        return g.modemInfo().paused;
    if (!g.lineDown().isEmpty())
        return g.lineDown();
    if (!g.capHeld().isEmpty())
        return QStringLiteral("%1 (%2)").arg(kCapReached, g.capHeld());
    return {};
}

}  // namespace

Heartbeat::Heartbeat(const Gateway& gateway, Database& connection, QTimer& pollTimer, Journal& journal)
    : gateway_(gateway), connection_(connection), journal_(journal), store_(connection) {
    setIntervalS(heartbeatFromEnvironment());
    connect(&beatTimer_, &QTimer::timeout, this, &Heartbeat::beat);
    soon_.setSingleShot(true);
    soon_.setInterval(0);
    connect(&soon_, &QTimer::timeout, this, &Heartbeat::writeIfChanged);
    connect(&gateway, &Gateway::modemInfoChanged, this, &Heartbeat::changed);
    // Queued: looked at once the tick (which the owner runs on the same
    // signal) is over.
    connect(&pollTimer, &QTimer::timeout, this, &Heartbeat::changed, Qt::QueuedConnection);
}

void Heartbeat::setIntervalS(int seconds) {
    intervalS_ = std::max(1, seconds);
    beatTimer_.setInterval(intervalS_ * 1000);
}

void Heartbeat::start(const QString& settingsPath, bool writeNow) {
    started_ = true;
    host_ = QSysInfo::machineHostName();
    settingsFile_ = QFileInfo(settingsPath).absoluteFilePath();
    startedAt_ = wholeSecondsNow();
    portKnown_ = false;
    lastFailure_.clear();
    stateKind_.clear();
    written_.reset();
    databaseAway_ = false;
    beatTimer_.start();
    if (writeNow)
        write(row());
}

void Heartbeat::changed() {
    if (started_ && !soon_.isActive())
        soon_.start();
}

void Heartbeat::writeIfChanged() {
    GatewayRow now = row();  // also when not written: the state's beginning is now
    if (databaseAway_)
        return;  // the next beat writes it
    if (!written_) {
        write(now);  // none yet (the name was not known to be ours at start)
        return;
    }
    GatewayRow before = *written_;
    // Not a change of state: the time, and the counts, which each beat writes.
    before.lastSeen = now.lastSeen;
    before.sent = now.sent;
    before.failed = now.failed;
    if (now != before)
        write(now);
}

void Heartbeat::beat() {
    write(row());
}

void Heartbeat::stop() {
    if (!started_)
        return;
    beatTimer_.stop();
    soon_.stop();
    GatewayRow last = row();
    last.state = kGatewayStopped;
    last.paused.clear();
    last.stateSince = last.lastSeen;
    write(last);
    started_ = false;
}

GatewayRow Heartbeat::row() {
    const Gateway& g = gateway_;
    const Gateway::ModemInfo& info = g.modemInfo();
    const QDateTime now = wholeSecondsNow();
    GatewayRow r;
    r.name = g.name();
    r.run = g.run();
    r.host = host_;
    r.settingsFile = settingsFile_;
    r.version = QStringLiteral(SMSDP_VERSION);
    r.started = startedAt_;
    r.lastSeen = now;
    r.heartbeatS = intervalS_;
    switch (g.modemState()) {
        case Gateway::ModemState::Connected:
            r.paused = pausedBy(g);
            r.state = r.paused.isEmpty() ? kGatewayConnected : kGatewayPaused;
            portKnown_ = true;
            break;
        case Gateway::ModemState::Reconnecting:
            r.state = kGatewayReconnecting;
            portKnown_ = true;
            break;
        case Gateway::ModemState::Disconnected:
            r.state = kGatewayDisconnected;
            break;
    }
    // A pause by a cap is not one of the line: each has its own beginning.
    const QString kind = r.paused.isEmpty()      ? r.state
                         : pausedByCap(r.paused) ? r.state + QStringLiteral(":cap")
                                                 : r.state + QStringLiteral(":line");
    if (kind != stateKind_ || !stateSince_.isValid()) {
        stateKind_ = kind;
        stateSince_ = now;
    }
    r.stateSince = stateSince_;
    for (const QString& failure : {info.lastFailure, g.lineDown(), g.lastPortWhy()})
        if (!failure.isEmpty()) {
            lastFailure_ = failure;
            break;
        }
    r.lastFailure = lastFailure_;
    if (info.port >= 0 || portKnown_)
        r.port = info.port >= 0 ? info.port : g.lastPort();
    r.device = info.device;
    r.chip = info.chip;
    r.imei = info.imei;
    r.operatorName = info.operatorName;
    r.technology = info.technology;
    r.registration = info.registration;
    if (info.dbm != 0)
        r.signalDbm = info.dbm;
    r.sent = g.sentSinceStart();
    r.failed = g.failedSinceStart();
    return r;
}

bool Heartbeat::write(const GatewayRow& row) {
    // Another process runs under this name (or it is not known yet): the row is its.
    if (!gateway_.holdsName())
        return false;
    if (refusedOnSession_ && *refusedOnSession_ == connection_.session() && connection_.isOpen())
        return false;
    // Never inside a transaction of the send cycle's (a nested event loop).
    if (connection_.inTransaction())
        return false;
    try {
        store_.write(row);
    } catch (const DbError& e) {
        if (!e.permanent()) {
            databaseAway_ = true;  // tried again at the next beat, silently
            return false;
        }
        refusedOnSession_ = connection_.session();
        if (!refusalWarned_) {
            refusalWarned_ = true;
            journal_.line(QStringLiteral("warning: the table %1 does not take this gateway's row (%2): the "
                                         "gateway sends on, but the status check cannot see it; the row is "
                                         "tried again once the database connection has been opened again")
                              .arg(sql::kGateways, e.text().simplified()));
        }
        return false;
    }
    written_ = row;
    databaseAway_ = false;
    refusedOnSession_.reset();
    refusalWarned_ = false;
    return true;
}

}  // namespace smsdp

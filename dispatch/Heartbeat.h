// The gateway's row in the table Gateways (core/GatewayStore.h): written at
// start, soon after every change of what it shows of the modem (its state,
// the pause and its cause, port, device, chip, network, signal) and every
// heartbeat (kIntervalS), with the gateway's counts since its start; at the
// end the state "stopped", LastSeen staying at that time.
//
// A write is one short statement on the gateway's own connection. A database
// that is away only delays it: nothing is reported or journaled (the
// gateway's own work says "database lost"), and the row is written at the
// next beat. A database without the table, or whose table does not take the
// row, is said once in the journal ("warning: ..."); the gateway sends on,
// and the write is tried again once the connection has been opened again
// (after a schema update). The row is written only while this process holds
// the gateway's name: a second gateway of the same name, refused at start,
// never overwrites the running one's row.
//
// The environment variable SMSDP_HEARTBEAT_S (whole seconds, 1 or more)
// sets another heartbeat, for tests that must see a gateway die within
// seconds; the row says its heartbeat, so the status check judges every
// gateway by its own.
#pragma once

#include "core/Database.h"
#include "core/GatewayStore.h"
#include "dispatch/Journal.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace smsdp {

class Gateway;

class Heartbeat : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalS = 30;

    // Reads `gateway` (its state and modemInfo()) whenever it writes; the
    // references must outlive the heartbeat. `pollTimer` is the gateway's:
    // after each tick the row is looked at again (a pause begins or ends
    // within a tick).
    Heartbeat(const Gateway& gateway, Database& connection, QTimer& pollTimer, Journal& journal);

    int intervalS() const { return intervalS_; }
    void setIntervalS(int seconds);

    // The gateway has started with `settingsPath`: its row now (when
    // `writeNow`; else at the first beat), then every beat.
    void start(const QString& settingsPath, bool writeNow);
    // Something the row shows may have changed: it is looked at as soon as
    // the event in hand is over, and written when it did (unless the last
    // write failed for a database that is away: then the next beat writes it).
    void changed();
    // The gateway ends: one last write with the state "stopped".
    void stop();

    // The row as it would be written now.
    GatewayRow row();

private:
    void beat();
    void writeIfChanged();
    bool write(const GatewayRow& row);  // false: not written

    const Gateway& gateway_;
    Database& connection_;
    Journal& journal_;
    GatewayStore store_;
    QTimer beatTimer_;
    QTimer soon_;  // single shot: a change is written once the event in hand is over
    int intervalS_ = kIntervalS;
    bool started_ = false;
    QString host_;
    QString settingsFile_;
    QDateTime startedAt_;
    bool portKnown_ = false;  // the modem was tried: the port means something
    QString lastFailure_;     // the last failure's reason seen
    QString stateKind_;       // the state and the kind of pause, for StateSince
    QDateTime stateSince_;
    std::optional<GatewayRow> written_;  // the last row written (its LastSeen aside)
    bool databaseAway_ = false;          // the last write failed for a database that is away
    // The table refused the row: not tried again on this session.
    std::optional<quint64> refusedOnSession_;
    bool refusalWarned_ = false;
};

}  // namespace smsdp

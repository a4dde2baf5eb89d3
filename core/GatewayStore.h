// The table Gateways: one row per gateway name, written by the gateway
// itself (dispatch/Heartbeat.h) and read by the status check. The columns
// and their meaning are in schema/*.sql; the statements in
// core/GatewaySqlTexts.h.
#pragma once

#include "core/Database.h"
#include "core/GatewaySqlTexts.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

namespace smsdp {

// The words of Gateways.State.
inline const QString kGatewayConnected = QStringLiteral("connected");
inline const QString kGatewayPaused = QStringLiteral("paused");
inline const QString kGatewayReconnecting = QStringLiteral("reconnecting");
inline const QString kGatewayDisconnected = QStringLiteral("disconnected");
inline const QString kGatewayStopped = QStringLiteral("stopped");
// How Gateways.Paused begins for a pause by a cap (maxPerMinute,
// maxPerHour, maxPerDay), which is no fault of the modem: "cap reached
// (maxPerHour)".
inline const QString kCapReached = QStringLiteral("cap reached");

// The heartbeat a row that does not say its own is taken to have.
inline constexpr int kDefaultHeartbeatS = 30;
// A gateway is alive while its last write is at most this many heartbeats old.
inline constexpr int kAliveHeartbeats = 3;

struct GatewayRow {
    QString name;
    QString run;
    QString host;
    QString settingsFile;
    QString version;
    QDateTime started;
    QDateTime lastSeen;
    int heartbeatS = kDefaultHeartbeatS;
    QString state;
    QDateTime stateSince;
    QString paused;
    QString lastFailure;
    std::optional<int> port;
    QString device;
    QString chip;
    QString imei;
    QString operatorName;
    QString technology;
    QString registration;
    std::optional<int> signalDbm;
    qint64 sent = 0;
    qint64 failed = 0;

    bool operator==(const GatewayRow&) const = default;
};

// Whether `paused` (Gateways.Paused) is a cap's pause rather than the line's.
bool pausedByCap(const QString& paused);

class GatewayStore {
public:
    explicit GatewayStore(Database& db);

    // Writes `row` in one statement, whole, each text cut to its column and
    // each time to whole seconds. With the event tables, in a transaction
    // with the event of its going to or from connected, if it does
    // (recordGatewayState(), core/EventStore.h). Throws DbError: permanent when the table
    // is missing or does not take the row (a missing column), transient when
    // the database is away.
    void write(const GatewayRow& row);

    // Every row, by name (a NULL time invalid, a NULL Heartbeat the default).
    // Throws DbError, permanent when there is no such table.
    std::vector<GatewayRow> all();

private:
    Database& db_;
};

}  // namespace smsdp

// Every SQL text sent to the table Gateways (core/GatewayStore.h); those of
// OutBox and its archives are in core/SqlTexts.h. Outside text only ever
// goes in through the "?" parameters.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp::sql {

inline const QString kGateways = QStringLiteral("Gateways");
// The columns of Gateways, in the order every write binds them and every
// read gives them.
inline const QStringList kGatewayFields = {
    QStringLiteral("Name"),         QStringLiteral("Run"),          QStringLiteral("Host"),
    QStringLiteral("SettingsFile"), QStringLiteral("Version"),      QStringLiteral("Started"),
    QStringLiteral("LastSeen"),     QStringLiteral("Heartbeat"),    QStringLiteral("State"),
    QStringLiteral("StateSince"),   QStringLiteral("Paused"),       QStringLiteral("LastFailure"),
    QStringLiteral("Port"),         QStringLiteral("Device"),       QStringLiteral("Chip"),
    QStringLiteral("IMEI"),         QStringLiteral("OperatorName"), QStringLiteral("Technology"),
    QStringLiteral("Registration"), QStringLiteral("SignalDbm"),    QStringLiteral("Sent"),
    QStringLiteral("Failed")};
// Of them, the time columns: PostgreSQL casts their text.
inline const QStringList kGatewayTimeFields = {QStringLiteral("Started"), QStringLiteral("LastSeen"),
                                               QStringLiteral("StateSince")};

// A gateway's row, written whole in one statement: inserted the first time,
// replaced after. %1 = the columns of kGatewayFields; %2 = their
// placeholders ("?", or on PostgreSQL "cast(? as timestamp)" for a time);
// %3 = "Column = excluded.Column" for every column but Name. SQLite (3.24
// on) and PostgreSQL take the same form.
inline const QString kGatewayUpsert =
    QStringLiteral("insert into Gateways (%1) values (%2) on conflict (Name) do update set %3");

// Every row, by name. %1 = the columns of kGatewayFields.
inline const QString kGatewaysAll = QStringLiteral("select %1 from Gateways order by Name");

}  // namespace smsdp::sql

// Every SQL text sent to the tables Events, Webhooks and WebhookDeliveries
// (core/EventStore.h). Outside text only ever goes in through the "?"
// parameters. The state words stand in the texts themselves, so that the
// partial index of pending deliveries serves the statements that read them.
// Times are UTC text "yyyy-MM-dd HH:mm:ss.zzz" (PostgreSQL casts it) and are
// read back as text, whatever the engine keeps.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp::sql {

inline const QString kEvents = QStringLiteral("Events");
inline const QString kWebhooks = QStringLiteral("Webhooks");
inline const QString kWebhookDeliveries = QStringLiteral("WebhookDeliveries");
inline const QStringList kEventTables = {kEvents, kWebhooks, kWebhookDeliveries};

// Which of the three tables the database has: one row per table present,
// its name in lower case.
inline const QString kEventTablesSqlite = QStringLiteral(
    "select lower(name) from sqlite_master where type = 'table' and lower(name) in "
    "('events', 'webhooks', 'webhookdeliveries')");
// to_regclass answers NULL for a table not on the search path, never an error.
inline const QString kEventTablesPostgres = QStringLiteral(
    "select t from (values ('events'), ('webhooks'), ('webhookdeliveries')) v(t) where to_regclass(t) is "
    "not null");

// What a failed event write is rolled back to, leaving the caller's
// transaction as it was.
inline const QString kEventSavepoint = QStringLiteral("savepoint smsdp_event");
inline const QString kEventRelease = QStringLiteral("release savepoint smsdp_event");
inline const QString kEventRollback = QStringLiteral("rollback to savepoint smsdp_event");

// An event. ? = Type, Created, Subject, Data.
inline const QString kEventInsert =
    QStringLiteral("insert into Events (Type, Created, Subject, Data) values (?, ?, ?, ?)");
inline const QString kEventInsertSqlite = kEventInsert + QStringLiteral(" returning ID");
// ODBC without the driver's last insert ID: the event just written in this
// transaction. ? = Type, Created, Subject.
inline const QString kEventJustWrittenOdbc =
    QStringLiteral("select max(ID) from Events where Type = ? and Created = ? and Subject = ?");

// The event's deliveries, one per webhook that wants its type (its Events
// names the type, blanks and commas aside, or names none), due at once.
// ? = EventID, NextAttempt, Type.
inline const QString kDeliveriesInsertSqlite = QStringLiteral(
    "insert into WebhookDeliveries (EventID, WebhookID, State, Attempts, NextAttempt) select ?, ID, "
    "'pending', 0, ? from Webhooks where Events is null or replace(replace(Events, ' ', ''), ',', '') = '' "
    "or instr(',' || replace(Events, ' ', '') || ',', ',' || ? || ',') > 0");
// PostgreSQL: the event, its deliveries (as above) and the notice to
// whoever listens (smsdp-api wakes at the commit), in one statement. ? =
// Type, Created, Subject, Data, NextAttempt, Type, channel.
inline const QString kEventWritePostgres = QStringLiteral(
    "with e as (insert into Events (Type, Created, Subject, Data) values (?, cast(? as timestamp), ?, ?) "
    "returning ID), "
    "d as (insert into WebhookDeliveries (EventID, WebhookID, State, Attempts, NextAttempt) select e.ID, "
    "w.ID, 'pending', 0, cast(? as timestamp) from e, Webhooks w where w.Events is null or "
    "replace(replace(w.Events, ' ', ''), ',', '') = '' or strpos(',' || replace(w.Events, ' ', '') || ',', "
    "',' || cast(? as varchar) || ',') > 0) "
    "select pg_notify(?, '') from e");

// ODBC: the webhooks and the types each wants, then one delivery each (the
// same choice as above, made by the gateway).
inline const QString kWebhookTypes = QStringLiteral("select ID, Events from Webhooks order by ID");
// ? = EventID, WebhookID, NextAttempt.
inline const QString kDeliveryInsert = QStringLiteral(
    "insert into WebhookDeliveries (EventID, WebhookID, State, Attempts, NextAttempt) values (?, ?, "
    "'pending', 0, ?)");
// The OutBox row whose report became final, for its event (whatever
// columns OutBox has). ? = ID.
inline const QString kReportedRow = QStringLiteral("select * from OutBox where ID = ?");

// The last gateway.up or gateway.down of a gateway: what subscribers were
// last told of it. ? = its name, the two types.
inline const QString kLastGatewayEvent = QStringLiteral(
    "select Type, Data from Events where Subject = ? and Type in (?, ?) order by ID desc limit 1");
inline const QString kLastGatewayEventOdbc =
    QStringLiteral("select Type, Data from Events where Subject = ? and Type in (?, ?) order by ID desc");

// A silent gateway's row, locked and still silent: the write changes
// nothing but takes the row (PostgreSQL) or the database (SQLite) first, so
// that of several API processes one tells of the silence, once. ? = name,
// the LastSeen that was read.
inline const QString kHoldSilentGateway =
    QStringLiteral("update Gateways set LastSeen = LastSeen where Name = ? and LastSeen = ?");
inline const QString kHoldSilentGatewayPostgres = QStringLiteral(
    "update Gateways set LastSeen = LastSeen where Name = ? and LastSeen = cast(? as timestamp)");
// The gateways: name, run, when last seen (as text), heartbeat, state, port.
inline const QString kGatewaysSeen = QStringLiteral(
    "select Name, Run, cast(LastSeen as varchar(32)), Heartbeat, State, Port from Gateways order by Name");

// Webhooks. ? = URL, Events, Secret, Created.
inline const QString kWebhookInsert =
    QStringLiteral("insert into Webhooks (URL, Events, Secret, Created) values (?, ?, ?, ?)");
inline const QString kWebhookInsertSqlite = kWebhookInsert + QStringLiteral(" returning ID");
inline const QString kWebhookInsertPostgres = QStringLiteral(
    "insert into Webhooks (URL, Events, Secret, Created) values (?, ?, ?, cast(? as timestamp)) returning "
    "ID");
// ODBC: the webhook just made. ? = URL, Secret.
inline const QString kWebhookJustMadeOdbc =
    QStringLiteral("select max(ID) from Webhooks where URL = ? and Secret = ?");
inline const QString kWebhooksAll =
    QStringLiteral("select ID, URL, Events, Secret, cast(Created as varchar(32)) from Webhooks order by ID");
// A webhook and its deliveries. ? = ID.
inline const QString kWebhookDeliveriesDelete =
    QStringLiteral("delete from WebhookDeliveries where WebhookID = ?");
inline const QString kWebhookDelete = QStringLiteral("delete from Webhooks where ID = ?");

// The claim: the pending deliveries due now, soonest first, leased to a
// worker until the lease's end (their NextAttempt), each try counted.
// PostgreSQL skips rows another process is claiming at the moment, so that
// several share the work and each delivery goes to one. ? = lease end,
// worker, now (FirstAttempt), now (due), limit.
inline const QString kClaimDeliveriesPostgres = QStringLiteral(
    "update WebhookDeliveries set NextAttempt = cast(? as timestamp), LeasedBy = ?, Attempts = Attempts + "
    "1, FirstAttempt = coalesce(FirstAttempt, cast(? as timestamp)) where ID in (select ID from "
    "WebhookDeliveries where State = 'pending' and NextAttempt <= cast(? as timestamp) order by "
    "NextAttempt, ID limit ? for update skip locked) returning ID");
// SQLite holds the write lock for the whole statement.
inline const QString kClaimDeliveriesSqlite = QStringLiteral(
    "update WebhookDeliveries set NextAttempt = ?, LeasedBy = ?, Attempts = Attempts + 1, FirstAttempt = "
    "coalesce(FirstAttempt, ?) where ID in (select ID from WebhookDeliveries where State = 'pending' and "
    "NextAttempt <= ? order by NextAttempt, ID limit ?) returning ID");
// ODBC: the candidates (? = now; the first `limit` rows are read), then each
// one only if it is still due (? = lease end, worker, now, ID, now).
inline const QString kDueDeliveriesOdbc = QStringLiteral(
    "select ID from WebhookDeliveries where State = 'pending' and NextAttempt <= ? order by NextAttempt, ID");
inline const QString kClaimDeliveryOdbc = QStringLiteral(
    "update WebhookDeliveries set NextAttempt = ?, LeasedBy = ?, Attempts = Attempts + 1, FirstAttempt = "
    "coalesce(FirstAttempt, ?) where ID = ? and State = 'pending' and NextAttempt <= ?");

// Deliveries with their event and webhook (NULL columns when either is
// gone). %1 = the condition and order.
inline const QString kDeliveriesRead = QStringLiteral(
    "select d.ID, d.WebhookID, d.State, d.Attempts, cast(d.NextAttempt as varchar(32)), "
    "cast(d.FirstAttempt as varchar(32)), cast(d.DoneAt as varchar(32)), d.LastError, d.LastStatus, "
    "d.EventID, e.Type, cast(e.Created as varchar(32)), e.Data, w.URL, w.Secret "
    "from WebhookDeliveries d left join Events e on e.ID = d.EventID left join Webhooks w on w.ID = "
    "d.WebhookID where %1");
inline const QString kDeliveriesById = QStringLiteral("d.ID in (%1) order by d.ID");  // %1 = "?, ?, ..."
inline const QString kDeliveriesOfWebhook =
    QStringLiteral("d.WebhookID = ? order by d.ID desc limit ?");  // ? = webhook, limit

// Answered 2xx. ? = DoneAt, status, ID.
inline const QString kDeliveryDone = QStringLiteral(
    "update WebhookDeliveries set State = 'done', DoneAt = ?, LastStatus = ?, LastError = null, LeasedBy = "
    "null where ID = ?");
inline const QString kDeliveryDonePostgres = QStringLiteral(
    "update WebhookDeliveries set State = 'done', DoneAt = cast(? as timestamp), LastStatus = ?, LastError "
    "= null, LeasedBy = null where ID = ?");
// A failed try, only of one still pending (a delivery that another try
// brought home stays done). ? = state word, next, error, status, ID.
inline const QString kDeliveryFailed = QStringLiteral(
    "update WebhookDeliveries set State = ?, NextAttempt = ?, LastError = ?, LastStatus = ?, LeasedBy = "
    "null where ID = ? and State = 'pending'");
inline const QString kDeliveryFailedPostgres = QStringLiteral(
    "update WebhookDeliveries set State = ?, NextAttempt = cast(? as timestamp), LastError = ?, LastStatus "
    "= ?, LeasedBy = null where ID = ? and State = 'pending'");
// Pending again from now, a fresh start. ? = now, ID.
inline const QString kDeliveryReplay = QStringLiteral(
    "update WebhookDeliveries set State = 'pending', NextAttempt = ?, Attempts = 0, FirstAttempt = null, "
    "DoneAt = null, LeasedBy = null where ID = ? and State in ('dead', 'done')");
inline const QString kDeliveryReplayPostgres = QStringLiteral(
    "update WebhookDeliveries set State = 'pending', NextAttempt = cast(? as timestamp), Attempts = 0, "
    "FirstAttempt = null, DoneAt = null, LeasedBy = null where ID = ? and State in ('dead', 'done')");

inline const QString kNextDue = QStringLiteral(
    "select cast(min(NextAttempt) as varchar(32)) from WebhookDeliveries where State = 'pending'");
inline const QString kBacklog = QStringLiteral(
    "select count(case when State = 'pending' then 1 end), count(case when State = 'dead' then 1 end), "
    "count(case when State = 'done' then 1 end) from WebhookDeliveries");

}  // namespace smsdp::sql

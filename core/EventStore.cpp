/*
 * Records message and gateway events in the Events table and fans each one out into
 * WebhookDeliveries rows, one per webhook whose Events column wants that type. It also runs those
 * deliveries through their life: claimed with a lease, then marked done, failed or dead, and
 * replayable. An event is written only inside the caller's transaction, by guarded(). On SQLite
 * and PostgreSQL guarded() uses a savepoint, so tables that refuse events lose only the event, not
 * the change. A per-connection Presence cache, shared under presenceMutex, remembers whether the
 * three tables exist, so most writes skip the lookup. The SQL comes from EventSqlTexts.h and
 * differs per dialect: PostgreSQL does the event, its deliveries and the notify in one statement;
 * SQLite uses two statements; ODBC picks the webhooks in C++.
 */
#include "core/EventStore.h"

#include "core/EventSqlTexts.h"
#include "core/GatewayStore.h"
#include "core/MessageStore.h"
#include "core/SqlRows.h"

#include <QJsonDocument>
#include <QSqlDriver>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

namespace smsdp {
namespace {

using Clock = std::chrono::steady_clock;

// How long what was learnt of the tables holds on one session: tables made
// while a gateway runs are used within it.
constexpr auto kLookAgainAfter = std::chrono::seconds(60);
// markFailed cuts LastError to this many UTF-16 units after simplifying it, and drops a trailing
// high surrogate so that half a pair is never stored.
constexpr int kErrorCharacters = 250;

// What a connection (by its Qt connection name, unique per Database) knows
// of the tables.
struct Presence {
    // 0 means "never looked" and never matches the cache test in eventTablesPresent, so zeroing it
    // (forgetPresence) forces a fresh lookup.
    quint64 session = 0;
    // When the tables were last looked for; an answer older than kLookAgainAfter is looked up
    // again even on the same session.
    Clock::time_point lookedAt;
    bool present = false;
    bool refusedForGood = false;  // ODBC: a refusal costs the transaction, so no more tries
};

// Guards every read and write of presences(); the lock is not held while eventTablesPresent
// queries the database.
std::mutex presenceMutex;
std::map<QString, Presence>& presences() {
    static std::map<QString, Presence> p;
    return p;
}

// Clears only the session, not refusedForGood, so an ODBC connection marked refused stays refused.
void forgetPresence(Database& db) {
    const std::lock_guard lock(presenceMutex);
    presences()[db.connectionName()].session = 0;
}

const QString kUtcFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

// The fixed text form of every time written by this file: the time is first converted to UTC, so a
// time given at UTC+2 is written two hours earlier, with milliseconds.
QString utcText(const QDateTime& t) {
    return t.toUTC().toString(kUtcFormat);
}

QVariant utcParam(const QDateTime& t) {
    if (!t.isValid())
        return QVariant(QMetaType::fromType<QString>());
    return utcText(t);
}

// A UTC time read back as text ("yyyy-MM-dd HH:mm:ss", with or without a
// fraction of any length, a "T" or a "Z"); invalid when NULL or no time.
QDateTime utcTime(const QVariant& v) {
    // A NULL value, or text shorter than the 19 characters of "yyyy-MM-dd HH:mm:ss", gives an
    // invalid time rather than an error.
    if (v.isNull())
        return {};
    // A driver that hands back a QDateTime has its wall-clock date and time taken as UTC, not
    // converted, since the database holds UTC text.
    if (v.typeId() == QMetaType::QDateTime) {
        const QDateTime t = v.toDateTime();
        return QDateTime(t.date(), t.time(), Qt::UTC);
    }
    QString s = v.toString().trimmed();
    if (s.endsWith(u'Z'))
        s.chop(1);
    if (s.size() < 19)
        return {};
    const QDate date = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    // mid(11, 8) skips position 10, so a "T" or a blank between date and time both parse.
    QTime time = QTime::fromString(s.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return {};
    // Only the first three fraction digits count, padded on the right: ".5" becomes "500" = 500
    // ms, ".123456" gives 123 ms; a lone "." with nothing after adds nothing.
    if (s.size() > 20 && s[19] == u'.') {
        QString fraction = s.mid(20, 3);
        while (fraction.size() < 3)
            fraction += u'0';
        time = time.addMSecs(fraction.toInt());
    }
    return QDateTime(date, time, Qt::UTC);
}

// An empty string goes to the database as a typed NULL rather than '', so an empty Events list is
// stored as NULL, which the delivery texts read as "every type".
QVariant textOrNull(const QString& s) {
    return s.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s);
}

// Empty text is sent to subscribers as JSON null, not "".
QJsonValue textValue(const QString& s) {
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

QJsonValue intValue(const std::optional<int>& v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// The types a webhook's Events column names; empty: every type.
QStringList typesOf(const QString& column) {
    QStringList types;
    for (const QString& t : column.split(u',', Qt::SkipEmptyParts))
        if (const QString type = t.trimmed(); !type.isEmpty())
            types << type;
    return types;
}

// The ID of the row just inserted by `q` (RETURNING ID on SQLite and
// PostgreSQL; on ODBC the driver's last insert ID, else `fallback`'s answer).
qint64 insertedId(Database& db, QSqlQuery& q, const QString& fallback, const QVariantList& values) {
    if (db.dialect() != Dialect::Odbc) {
        const QVariant id = readFirstRow(db, q, 1)[0];
        if (id.isNull())
            throw DbError(QStringLiteral("The insert gave no ID"));
        return id.toLongLong();
    }
    // ODBC drivers without last-insert-ID support fall through to the fallback select (max(ID) of
    // matching rows), which finds the row because the caller is still in the transaction that
    // inserted it.
    if (db.handle().driver()->hasFeature(QSqlDriver::LastInsertId)) {
        const QVariant id = q.lastInsertId();
        if (id.isValid() && !id.isNull())
            return id.toLongLong();
    }
    // Ends the insert's result before the fallback statement runs on the same connection.
    q.finish();
    QSqlQuery pick = db.run(fallback, values);
    const QVariant id = readFirstRow(db, pick, 1)[0];
    if (id.isNull())
        throw DbError(QStringLiteral("The row just inserted cannot be found"));
    return id.toLongLong();
}

// Writes one event and its due-now deliveries; the delivery's NextAttempt is the event's own
// Created text, so a worker can claim them at once.
void writeEvent(Database& db, const QString& type, const QJsonObject& data) {
    const Dialect d = db.dialect();
    const QString created = utcText(QDateTime::currentDateTimeUtc());
    // Gateway events are keyed by the gateway name, which lastTold searches by; all others use
    // data's "id", and "0" when it has none.
    const QString subject = type.startsWith(QStringLiteral("gateway."))
                                ? data.value(QStringLiteral("name")).toString()
                                : QString::number(data.value(QStringLiteral("id")).toInteger());
    const QString json = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    if (d == Dialect::Postgres) {
        // created and type are bound twice, as Created and NextAttempt and as Type and the webhook
        // match, in the order of the statement's "?" marks.
        db.runCached(sql::kEventWritePostgres, {type, created, subject, json, created, type, kEventChannel})
            .finish();
        return;
    }
    const QVariantList values = {type, created, subject, json};
    QSqlQuery& insert =
        db.runCached(d == Dialect::Sqlite ? sql::kEventInsertSqlite : sql::kEventInsert, values);
    // The ODBC fallback takes Type, Created and Subject only, the first three of values.
    const qint64 id = insertedId(db, insert, sql::kEventJustWrittenOdbc, values.mid(0, 3));
    insert.finish();
    if (d == Dialect::Sqlite) {
        db.runCached(sql::kDeliveriesInsertSqlite, {id, created, type}).finish();
        return;
    }
    QSqlQuery& hooks = db.runCached(sql::kWebhookTypes);
    // Every webhook row maps to its ID if it wants this type (an empty list wants all), else to 0,
    // which the loop below skips.
    const std::vector<qint64> wanting = readRows(db, hooks, [&](const QSqlQuery& row) -> qint64 {
        const QStringList types = typesOf(row.value(1).toString());
        return types.isEmpty() || types.contains(type) ? row.value(0).toLongLong() : 0;
    });
    for (qint64 webhook : wanting)
        if (webhook != 0)
            db.runCached(sql::kDeliveryInsert, {id, webhook, created}).finish();
}

// Runs `work` (event statements inside the caller's transaction) so that
// tables which refuse it for good leave the transaction as it was.
template <typename Work>
void guarded(Database& db, Work&& work) {
    if (!db.inTransaction())
        throw DbError(
            QStringLiteral("An event is written only in the transaction of the change it tells of"));
    if (!eventTablesPresent(db))
        return;
    // ODBC runs without a savepoint; there a refusal costs the whole transaction (see
    // Presence::refusedForGood).
    const bool savepoint = db.dialect() != Dialect::Odbc;
    try {
        if (savepoint)
            db.runScript(sql::kEventSavepoint);
        work();
        if (savepoint)
            db.runScript(sql::kEventRelease);
    } catch (const DbError& e) {
        // Transient failures, and permanent failures that are not a refusal, go up unchanged to
        // fail the caller's change.
        if (!e.permanent() || !db.lastFailureWasRefusal())
            throw;
        const QString why = e.text().simplified();
        // The tables may have changed, so the next event write looks for them again.
        forgetPresence(db);
        // ODBC: marking the connection refused makes eventTablesPresent answer false from now on.
        // The thrown DbError is of the default Transient kind, so a caller that retries transient
        // failures stores the change again, this time without its event.
        if (!savepoint) {
            {
                const std::lock_guard lock(presenceMutex);
                presences()[db.connectionName()].refusedForGood = true;
            }
            db.warnOnce(
                QStringLiteral("Events.refused"),
                QStringLiteral("The tables Events, Webhooks and WebhookDeliveries refuse events (%1): "
                               "no more events are written on this connection, so webhooks miss "
                               "them")
                    .arg(why));
            throw DbError(QStringLiteral("The table Events refused an event (%1); the change is stored "
                                         "again without it")
                              .arg(why));
        }
        // Undoes only the event statements, then releases the savepoint; the error is then
        // swallowed so the caller's change still commits.
        db.runScript(sql::kEventRollback);
        db.runScript(sql::kEventRelease);
        db.warnOnce(
            QStringLiteral("Events.refused"),
            QStringLiteral("The tables Events, Webhooks and WebhookDeliveries refuse events (%1): the "
                           "changes are stored without their events, so webhooks miss them")
                .arg(why));
    }
}

// What subscribers were last told of a gateway: up is true when the last such event was
// gateway.up; run is the "run" field of that event's data.
struct Told {
    bool up = false;
    QString run;
};

// What subscribers were last told of gateway `name`.
std::optional<Told> lastTold(Database& db, const QString& name) {
    const bool odbc = db.dialect() == Dialect::Odbc;
    QSqlQuery& q = db.runCached(odbc ? sql::kLastGatewayEventOdbc : sql::kLastGatewayEvent,
                                {name, kEventGatewayUp, kEventGatewayDown});
    const QVariantList row = readFirstRow(db, q, 2);
    if (row[0].isNull())
        return std::nullopt;
    Told t;
    t.up = row[0].toString() == kEventGatewayUp;
    t.run =
        QJsonDocument::fromJson(row[1].toString().toUtf8()).object().value(QStringLiteral("run")).toString();
    return t;
}

// A delivery read by kDeliveriesRead.
Delivery readDelivery(const QSqlQuery& q) {
    Delivery d;
    d.id = q.value(0).toLongLong();
    d.webhookId = q.value(1).toLongLong();
    d.state = q.value(2).toString();
    d.attempts = q.value(3).toInt();
    d.nextAttempt = utcTime(q.value(4));
    d.firstAttempt = utcTime(q.value(5));
    d.doneAt = utcTime(q.value(6));
    d.lastError = q.value(7).toString();
    d.lastStatus = optionalInt(q.value(8));
    d.event.id = q.value(9).toLongLong();
    d.event.type = q.value(10).toString();
    d.event.createdAt = utcTime(q.value(11));
    d.event.data = QJsonDocument::fromJson(q.value(12).toString().toUtf8()).object();
    d.url = q.value(13).toString();
    d.secret = q.value(14).toString();
    return d;
}

}  // namespace

// The whitelist addWebhook checks subscriptions against.
QStringList eventTypes() {
    return {kEventSent,     kEventFailed,      kEventDelivered, kEventUndelivered,
            kEventReceived, kEventGatewayDown, kEventGatewayUp};
}

// refusedForGood overrides everything. A cached answer is reused only for the same nonzero
// session, on an open connection, and within kLookAgainAfter. Otherwise the tables are looked up,
// through the driver's table list on ODBC and through SQL elsewhere. Names are compared in lower
// case, so "EVENTS" and "events" both count.
bool eventTablesPresent(Database& db) {
    {
        const std::lock_guard lock(presenceMutex);
        const Presence& p = presences()[db.connectionName()];
        if (p.refusedForGood)
            return false;
        if (p.session != 0 && p.session == db.session() && db.isOpen() &&
            Clock::now() - p.lookedAt < kLookAgainAfter)
            return p.present;
    }
    QStringList found;
    if (db.dialect() == Dialect::Odbc) {
        for (const QString& t : db.handle().tables(QSql::Tables))
            found << t.toLower();
    } else {
        QSqlQuery q =
            db.run(db.dialect() == Dialect::Postgres ? sql::kEventTablesPostgres : sql::kEventTablesSqlite);
        for (const QString& t : readRows(db, q, [](const QSqlQuery& row) { return row.value(0).toString(); }))
            found << t.toLower();
    }
    QStringList missing;
    for (const QString& t : sql::kEventTables)
        if (!found.contains(t.toLower()))
            missing << t;
    const bool present = missing.isEmpty();
    // warnOnce keeps a missing table from being reported on every write.
    if (!present)
        db.warnOnce(QStringLiteral("Events"),
                    QStringLiteral("The database has no table %1: no events are written, so webhooks hear of "
                                   "nothing (the schema files make the tables)")
                        .arg(missing.join(QStringLiteral(", "))));
    const std::lock_guard lock(presenceMutex);
    Presence& p = presences()[db.connectionName()];
    p.session = db.session();
    p.lookedAt = Clock::now();
    p.present = present;
    return present;
}

void recordEvent(Database& db, const QString& type, const QJsonObject& data) {
    guarded(db, [&] { writeEvent(db, type, data); });
}

// Converts to local time with a fixed UTC offset, so the ISO text carries it: 10:00 UTC on a UTC+2
// host gives "12:00:00+02:00". Qt::ISODate drops the milliseconds. An invalid time gives JSON
// null.
QJsonValue eventTime(const QDateTime& t) {
    if (!t.isValid())
        return QJsonValue(QJsonValue::Null);
    const QDateTime local = t.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

// The order decides: a sent word wins over everything, inDoubt wins over expiry, and expiry is the
// bare kExpiredReason or that text followed by "; " and more.
QString messageState(const MessageEvent& m) {
    if (m.word == kSentWord)
        return QStringLiteral("sent");
    if (m.inDoubt)
        return QStringLiteral("in_doubt");
    if (m.reason == kExpiredReason || m.reason.startsWith(kExpiredReason + QStringLiteral("; ")))
        return QStringLiteral("expired");
    return QStringLiteral("failed");
}

QString finishedType(const MessageEvent& m) {
    return m.word == kSentWord ? kEventSent : kEventFailed;
}

// Empty text fields and absent optional numbers become JSON null, so subscribers always see every
// key.
QJsonObject messageData(const MessageEvent& m) {
    return {
        {QStringLiteral("id"), m.id},
        {QStringLiteral("to"), m.to},
        {QStringLiteral("user"), textValue(m.user)},
        {QStringLiteral("state"), messageState(m)},
        {QStringLiteral("reason"), textValue(m.reason)},
        {QStringLiteral("inDoubt"), m.inDoubt},
        {QStringLiteral("attempts"), intValue(m.attempts)},
        {QStringLiteral("sentAt"), eventTime(m.sentAt)},
        {QStringLiteral("gateway"), textValue(m.gateway)},
        {QStringLiteral("report"), intValue(m.report)},
    };
}

QJsonObject receivedData(qint64 id, const QString& from, const QString& text, const QDateTime& receivedAt,
                         int parts, bool complete, const QString& gateway) {
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("from"), from},
        {QStringLiteral("text"), text},
        {QStringLiteral("receivedAt"), eventTime(receivedAt)},
        {QStringLiteral("parts"), parts},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("gateway"), textValue(gateway)},
    };
}

QJsonObject gatewayData(const GatewayEvent& g) {
    return {
        {QStringLiteral("name"), g.name},
        {QStringLiteral("state"), g.state},
        {QStringLiteral("reason"), textValue(g.reason)},
        {QStringLiteral("port"), intValue(g.port)},
        {QStringLiteral("run"), textValue(g.run)},
    };
}

// A connected gateway is announced as up unless the last word was already up for the same run; a
// new run, e.g. after a restart, gives another up. The up event's reason is cleared. Any other
// state tells down only if the last word was up, so repeated downs, and downs of a gateway never
// announced, write nothing.
void recordGatewayState(Database& db, const GatewayEvent& g) {
    guarded(db, [&] {
        const std::optional<Told> told = lastTold(db, g.name);
        if (g.state == kGatewayConnected) {
            if (told && told->up && told->run == g.run)
                return;
            GatewayEvent up = g;
            up.reason.clear();
            writeEvent(db, kEventGatewayUp, gatewayData(up));
        } else if (told && told->up) {
            writeEvent(db, kEventGatewayDown, gatewayData(g));
        }
    });
}

// Returns how many gateway.down events it wrote. A gateway counts as silent once more than
// kAliveHeartbeats heartbeats have passed since LastSeen; with a 30 s heartbeat that is
// kAliveHeartbeats × 30 s. A missing or non-positive Heartbeat falls back to kDefaultHeartbeatS.
int noteSilentGateways(Database& db, const QDateTime& now) {
    if (!eventTablesPresent(db))
        return 0;
    struct Seen {
        QString name, run, lastSeenText, state;
        QDateTime lastSeen;
        int heartbeatS = kDefaultHeartbeatS;
        std::optional<int> port;
    };
    std::vector<Seen> rows;
    try {
        QSqlQuery q = db.run(sql::kGatewaysSeen);
        rows = readRows(db, q, [](const QSqlQuery& row) {
            Seen s;
            s.name = row.value(0).toString();
            s.run = row.value(1).toString();
            s.lastSeenText = row.value(2).toString();
            s.lastSeen = localTime(row.value(2));
            if (const std::optional<int> beat = optionalInt(row.value(3)); beat && *beat > 0)
                s.heartbeatS = *beat;
            s.state = row.value(4).toString();
            s.port = optionalInt(row.value(5));
            return s;
        });
    } catch (const DbError& e) {
        // A permanent failure reading Gateways (e.g. a missing column) is reported once and silent
        // detection is skipped; transient failures go up.
        if (!e.permanent())
            throw;
        db.warnOnce(QStringLiteral("Gateways.silent"),
                    QStringLiteral("The table Gateways cannot be read (%1): a gateway that goes silent is "
                                   "not told as down")
                        .arg(e.text().simplified()));
        return 0;
    }
    const Dialect d = db.dialect();
    int written = 0;
    for (const Seen& s : rows) {
        const qint64 silentS = qint64(kAliveHeartbeats) * s.heartbeatS;
        if (!s.lastSeen.isValid() || s.lastSeen.secsTo(now) <= silentS)
            continue;
        // A cheap look first: most silent rows were told of already.
        if (std::optional<Told> told = lastTold(db, s.name); !told || !told->up)
            continue;
        Transaction tx(db);
        // The update matches only while LastSeen still equals the text read above. It takes the
        // row lock (PostgreSQL) or the write lock (SQLite) before the second lastTold, so only one
        // of several processes writes the down event.
        QSqlQuery hold =
            db.run(d == Dialect::Postgres ? sql::kHoldSilentGatewayPostgres : sql::kHoldSilentGateway,
                   {s.name, s.lastSeenText});
        if (hold.numRowsAffected() != 1)
            continue;  // written meanwhile: not silent after all
        hold.finish();
        bool wrote = false;
        // Checked again under the lock, since another process may have told of the silence between
        // the cheap look and the hold.
        guarded(db, [&] {
            const std::optional<Told> told = lastTold(db, s.name);
            if (!told || !told->up)
                return;  // another process told of it first
            GatewayEvent g;
            g.name = s.name;
            g.run = s.run;
            g.state = QStringLiteral("silent");
            g.reason =
                QStringLiteral("no word from the gateway since %1 (%2 heartbeats of %3 s); its row says %4")
                    .arg(eventTime(s.lastSeen).toString())
                    .arg(kAliveHeartbeats)
                    .arg(s.heartbeatS)
                    .arg(s.state.isEmpty() ? QStringLiteral("nothing") : s.state);
            g.port = s.port;
            writeEvent(db, kEventGatewayDown, gatewayData(g));
            wrote = true;
        });
        tx.commit();
        // Counted only after the commit, and only when an event was actually written.
        if (wrote)
            ++written;
    }
    return written;
}

EventStore::EventStore(Database& db) : db_(db) {}

bool EventStore::available() {
    return eventTablesPresent(db_);
}

// Validates before touching the database: the URL must not be blank, the secret not empty, and
// every type must be known. An empty events list is stored as NULL, meaning every type. It runs
// without a transaction of its own; the ODBC fallback finds the row by URL and Secret.
qint64 EventStore::addWebhook(const QString& url, const QStringList& events, const QString& secret) {
    if (url.trimmed().isEmpty())
        throw std::invalid_argument("a webhook needs a URL");
    if (secret.isEmpty())
        throw std::invalid_argument("a webhook needs a secret");
    const QStringList known = eventTypes();
    for (const QString& e : events)
        if (!known.contains(e))
            throw std::invalid_argument(QStringLiteral("no event type %1 (the types: %2)")
                                            .arg(e, known.join(QStringLiteral(", ")))
                                            .toStdString());
    const Dialect d = db_.dialect();
    const QVariantList values = {url, textOrNull(events.join(u',')), secret,
                                 utcText(QDateTime::currentDateTimeUtc())};
    QSqlQuery q = db_.run(d == Dialect::Postgres ? sql::kWebhookInsertPostgres
                          : d == Dialect::Sqlite ? sql::kWebhookInsertSqlite
                                                 : sql::kWebhookInsert,
                          values);
    return insertedId(db_, q, sql::kWebhookJustMadeOdbc, {url, secret});
}

std::vector<Webhook> EventStore::webhooks() {
    QSqlQuery q = db_.run(sql::kWebhooksAll);
    return readRows(db_, q, [](const QSqlQuery& row) {
        Webhook w;
        w.id = row.value(0).toLongLong();
        w.url = row.value(1).toString();
        // A NULL or blank Events column reads back as an empty list, i.e. every type.
        w.events = typesOf(row.value(2).toString());
        w.secret = row.value(3).toString();
        w.created = utcTime(row.value(4));
        return w;
    });
}

// Deliveries go first, in the same transaction, so no delivery is left pointing at a deleted
// webhook. Returns whether the webhook row existed; its deliveries are deleted either way.
bool EventStore::removeWebhook(qint64 id) {
    Transaction tx(db_);
    db_.run(sql::kWebhookDeliveriesDelete, {id});
    QSqlQuery q = db_.run(sql::kWebhookDelete, {id});
    const bool removed = q.numRowsAffected() > 0;
    q.finish();
    tx.commit();
    return removed;
}

// Claims up to limit due pending deliveries for worker. The lease is NextAttempt moved to now +
// leaseS (at least 1 s): with leaseS 30, a delivery never marked done or failed becomes due again
// 30 s later and is counted as another attempt. A limit of 0 or less returns nothing without
// touching the database.
std::vector<Delivery> EventStore::claimDue(const QString& worker, int limit, int leaseS) {
    std::vector<Delivery> claimed;
    if (limit <= 0)
        return claimed;
    const Dialect d = db_.dialect();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString nowText = utcText(now);
    const QString leaseEnd = utcText(now.addSecs(std::max(leaseS, 1)));
    std::vector<qint64> ids;
    if (d == Dialect::Odbc) {
        QSqlQuery due = db_.run(sql::kDueDeliveriesOdbc, {nowText});
        std::vector<qint64> candidates;
        // Only the first limit rows are read. Each candidate is then claimed only if still pending
        // and due, so one another worker leased meanwhile updates 0 rows and is left out.
        while (int(candidates.size()) < limit && nextRow(db_, due))
            candidates.push_back(due.value(0).toLongLong());
        due.finish();
        for (qint64 id : candidates) {
            QSqlQuery u = db_.run(sql::kClaimDeliveryOdbc, {leaseEnd, worker, nowText, id, nowText});
            if (u.numRowsAffected() == 1)
                ids.push_back(id);
        }
    } else {
        QSqlQuery& q = db_.runCached(
            d == Dialect::Postgres ? sql::kClaimDeliveriesPostgres : sql::kClaimDeliveriesSqlite,
            {leaseEnd, worker, nowText, nowText, limit});
        ids = readIds(db_, q);
    }
    if (ids.empty())
        return claimed;
    // One "?" per ID, e.g. three IDs give "?, ?, ?". The rows come back ordered by ID, not by due
    // time.
    QStringList marks;
    QVariantList values;
    for (qint64 id : ids) {
        marks << QStringLiteral("?");
        values << id;
    }
    QSqlQuery q =
        db_.run(sql::kDeliveriesRead.arg(sql::kDeliveriesById.arg(marks.join(QStringLiteral(", ")))), values);
    return readRows(db_, q, readDelivery);
}

// Sets done whatever the current state, clearing the lease and the last error.
void EventStore::markDone(qint64 deliveryId, int httpStatus) {
    const Dialect d = db_.dialect();
    db_.runCached(d == Dialect::Postgres ? sql::kDeliveryDonePostgres : sql::kDeliveryDone,
                  {utcText(QDateTime::currentDateTimeUtc()), httpStatus, deliveryId})
        .finish();
}

// Only a still-pending delivery changes. dead moves it to 'dead', out of reach of every claim
// until replay; otherwise it stays pending and is due at next. An invalid next means due now, and
// an absent httpStatus is stored as NULL.
void EventStore::markFailed(qint64 deliveryId, const QString& error, std::optional<int> httpStatus,
                            const QDateTime& next, bool dead) {
    const Dialect d = db_.dialect();
    QString e = error.simplified();
    if (e.size() > kErrorCharacters) {
        e.truncate(kErrorCharacters);
        if (e.back().isHighSurrogate())
            e.chop(1);
    }
    const QDateTime when = next.isValid() ? next : QDateTime::currentDateTimeUtc();
    db_.runCached(d == Dialect::Postgres ? sql::kDeliveryFailedPostgres : sql::kDeliveryFailed,
                  {dead ? QStringLiteral("dead") : QStringLiteral("pending"), utcText(when), textOrNull(e),
                   httpStatus ? QVariant(*httpStatus) : QVariant(QMetaType::fromType<int>()), deliveryId})
        .finish();
}

// Only dead or done deliveries restart, with Attempts reset and due now; a pending one is left
// alone and false is returned.
bool EventStore::replay(qint64 deliveryId) {
    const Dialect d = db_.dialect();
    QSqlQuery q = db_.run(d == Dialect::Postgres ? sql::kDeliveryReplayPostgres : sql::kDeliveryReplay,
                          {utcText(QDateTime::currentDateTimeUtc()), deliveryId});
    return q.numRowsAffected() > 0;
}

// The newest deliveries of the webhook first, by ID, at most limit of them.
std::vector<Delivery> EventStore::recentDeliveries(qint64 webhookId, int limit) {
    QSqlQuery q = db_.run(sql::kDeliveriesRead.arg(sql::kDeliveriesOfWebhook), {webhookId, limit});
    return readRows(db_, q, readDelivery);
}

// The earliest NextAttempt among pending deliveries, leased ones included (their lease end). No
// pending rows gives a NULL minimum and so nullopt.
std::optional<QDateTime> EventStore::nextDue() {
    QSqlQuery& q = db_.runCached(sql::kNextDue);
    const QDateTime t = utcTime(readFirstRow(db_, q, 1)[0]);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

// The counts of pending, dead and done deliveries, in the order the SQL counts them.
EventStore::Backlog EventStore::backlog() {
    QSqlQuery& q = db_.runCached(sql::kBacklog);
    const QVariantList row = readFirstRow(db_, q, 3);
    return {row[0].toLongLong(), row[1].toLongLong(), row[2].toLongLong()};
}

}  // namespace smsdp

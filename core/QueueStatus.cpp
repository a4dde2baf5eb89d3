/*
 * Reads the state of the OutBox queue and of the Gateways table, judges it against limits, and
 * renders it as text or JSON; it also writes new rows to OutBox. readQueueStatus first checks
 * which optional columns OutBox has and runs only the statements those columns allow, so a field
 * fed by a missing column stays unset and a note may say why. readGatewaysStatus derives each
 * gateway's liveness from its heartbeat and last-seen time. queueProblems and gatewayProblems turn
 * both readings into problem sentences, and the format and JSON functions render the readings
 * together with those problems. submitMessage names an optional column in its insert only when the
 * caller asks for it.
 */
#include "core/QueueStatus.h"

#include "core/EventStore.h"

#include "core/MessageStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>
#include <QSqlRecord>

namespace smsdp {
namespace {

// A cut-off as text, which every engine compares with SendTime: SQLite (also
// through ODBC) compares it with the stored text, whether or not that has a
// fraction of a second; PostgreSQL casts it, an ODBC server converts it.
QString cutOff(const QDateTime& t) {
    return t.toString(kSendTimeFormat);
}

qint64 secondsBetween(const QDateTime& from, const QDateTime& to) {
    // A later time than `to` gives 0 rather than a negative count, e.g. from 10:00:05 to 10:00:00
    // is -5 and becomes 0; used with `now` first, this turns a NotBefore already in the past into
    // "0 s".
    return std::max<qint64>(0, from.secsTo(to));
}

// A status statement with its compared times in the dialect's form.
QString timed(Dialect d, const QString& statement) {
    // QString::arg fills only the lowest-numbered placeholder, so a statement with a second
    // placeholder (kStatusScheduled) can take another arg afterwards.
    return statement.arg(d == Dialect::Postgres ? sql::kStatusTimePostgres : sql::kStatusTime);
}

// A time written by a submitter, in the form the gateway writes SendTime:
// text on SQLite and PostgreSQL (which casts it), the driver's timestamp on ODBC.
QVariant submitTime(Dialect d, const QDateTime& t) {
    // Drops the fraction of a second, so 12:00:00.750 is written as 12:00:00, in local time like
    // SendTime.
    const QDateTime whole = t.toLocalTime().addMSecs(-t.time().msec());
    // ODBC gets the QDateTime itself, so the driver binds it as a timestamp instead of text.
    if (d == Dialect::Odbc)
        return whole;
    return whole.toString(kSendTimeFormat);
}

}  // namespace

const std::vector<SubmitColumn>& submitColumns() {
    // Built once on first use; submitMessage reads it by index, so the order NotBefore, Expires,
    // Priority must stay. Each entry pairs a column with the statement that the error message
    // offers for adding it.
    static const std::vector<SubmitColumn> columns = {
        {sql::kNotBefore, QStringLiteral("alter table OutBox add column NotBefore timestamp")},
        {sql::kExpires, QStringLiteral("alter table OutBox add column Expires timestamp")},
        {sql::kPriority, QStringLiteral("alter table OutBox add column Priority integer not null default 0")},
    };
    return columns;
}

// Returns the new row's ID, or -1 when the driver cannot report it. Throws a permanent DbError
// before inserting anything if a requested optional column is absent.
qint64 submitMessage(Database& db, const QString& mbno, const QString& msg, const SubmitOptions& options) {
    const Dialect d = db.dialect();
    // Null mbno and msg are bound as empty strings; a null username is bound as a NULL typed as a
    // string.
    QVariantList values = {
        mbno.isNull() ? QStringLiteral("") : mbno, msg.isNull() ? QStringLiteral("") : msg,
        options.username.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(options.username)};
    // Only the columns given are named, so a table without them takes a
    // message that asks for none of them.
    QString columns, placeholders;
    QStringList missing, adding;
    // Filled on the first requested optional column only, so a submission that asks for none never
    // reads the table's columns.
    QSqlRecord rec;
    auto add = [&](const SubmitColumn& column, const QVariant& value, bool time) {
        if (rec.isEmpty())
            rec = db.columnsOf(sql::kOutBox);
        // Missing columns are collected rather than thrown at once, so one error names them all,
        // e.g. NotBefore and Priority missing gives "OutBox has no column NotBefore, Priority; add
        // them with: ...; ...".
        if (!hasField(rec, column.name)) {
            missing << column.name;
            adding << column.addColumn;
            return;
        }
        columns += QStringLiteral(", ") + column.name;
        // Parsed as (time && Postgres) ? ... : ..., so only the time columns on PostgreSQL get the
        // placeholder that casts the text.
        placeholders += time && d == Dialect::Postgres ? sql::kSubmitTimePostgres : sql::kSubmitValue;
        values << value;
    };
    const std::vector<SubmitColumn>& c = submitColumns();  // NotBefore, Expires, Priority
    if (options.notBefore)
        add(c[0], submitTime(d, *options.notBefore), true);
    if (options.expires)
        add(c[1], submitTime(d, *options.expires), true);
    if (options.priority)
        add(c[2], *options.priority, false);
    // Thrown before any statement runs, so a refused submission leaves OutBox unchanged.
    if (!missing.isEmpty())
        throw DbError(QStringLiteral("OutBox has no column %1; add %2 with: %3")
                          .arg(missing.join(QStringLiteral(", ")),
                               missing.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"),
                               adding.join(QStringLiteral("; "))),
                      DbError::Kind::Permanent);

    // ODBC inserts without RETURNING and asks the driver for the last ID, giving -1 when the
    // driver has no such feature or yields no value.
    if (d == Dialect::Odbc) {
        QSqlQuery q = db.run(sql::kSubmit.arg(columns, placeholders), values);
        if (!db.handle().driver()->hasFeature(QSqlDriver::LastInsertId))
            return -1;
        const QVariant id = q.lastInsertId();
        return id.isValid() ? id.toLongLong() : -1;
    }
    // The other dialects get the ID from the insert itself as a one-column row; a NULL there gives
    // -1.
    QSqlQuery q = db.run(sql::kSubmitReturning.arg(columns, placeholders), values);
    const QVariantList row = readFirstRow(db, q, 1);
    return row[0].isNull() ? -1 : row[0].toLongLong();
}

// Statements run in order because later steps read s.due, s.waiting and s.oldestWaitingAge set by
// earlier ones. A missing optional column leaves its fields unset, which the formatter and JSON
// show as unknown or omit.
QueueStatus readQueueStatus(Database& db, const QDateTime& now, qint64 undeliveredAfterS) {
    QueueStatus s;
    const Dialect d = db.dialect();

    // Looked at afresh: the table may have changed since the session last did.
    db.forgetColumns(sql::kOutBox);
    const QSqlRecord rec = db.columnsOf(sql::kOutBox);
    const bool hasInDoubt = hasField(rec, sql::kInDoubt);
    const bool hasClaimTime = hasField(rec, sql::kClaimTime);
    const bool hasQueueTime = hasField(rec, QStringLiteral("QueueTime"));
    const bool hasRefs = hasField(rec, sql::kRefs);
    const bool hasNotBefore = hasField(rec, sql::kNotBefore);
    const bool hasAttempts = hasField(rec, sql::kAttempts);
    const bool hasReason = hasField(rec, sql::kReason);
    // The one `now` bound wherever a statement compares with the current time.
    const QString nowText = cutOff(now);

    QSqlQuery waiting = db.run(sql::kStatusWaiting);
    const QVariantList w = readFirstRow(db, waiting, 2);
    s.waiting = w[0].toLongLong();
    // Without NotBefore every waiting row is due; the NotBefore branch below replaces both values.
    s.due = s.waiting;
    if (s.waiting > 0 && !w[1].isNull())
        s.oldestWaitingId = w[1].toLongLong();
    // On a table with NotBefore, the due rows in their two parts (SqlTexts.h).
    struct DuePart {
        QString rows, since;
        QVariantList values;
    };
    std::vector<DuePart> dueParts;
    // The unscheduled part binds nothing; the scheduled part binds `now` so that only rows whose
    // NotBefore has passed count.
    if (hasNotBefore)
        dueParts = {{sql::kStatusUnscheduled, sql::kStatusUnscheduledSince, {}},
                    {timed(d, sql::kStatusScheduledDue), sql::kStatusScheduledSince, {nowText}}};
    // Due is the sum over both parts and the oldest ID the smaller of theirs, e.g. 3 rows from ID
    // 17 and 2 from ID 9 give due 5 and ID 9.
    if (s.waiting > 0 && hasNotBefore) {
        s.due = 0;
        s.oldestWaitingId.reset();
        for (const DuePart& part : dueParts) {
            QSqlQuery due = db.run(sql::kStatusDue.arg(part.rows), part.values);
            const QVariantList u = readFirstRow(db, due, 2);
            s.due += u[0].toLongLong();
            if (!u[1].isNull() && (!s.oldestWaitingId || u[1].toLongLong() < *s.oldestWaitingId))
                s.oldestWaitingId = u[1].toLongLong();
        }
    }

    s.queueTimeKept = hasQueueTime;
    // Without NotBefore one query gives the earliest queue time of the due rows and, second, a
    // count that must be zero for that time to be the age; the ID stays as the waiting query found
    // it.
    if (s.due > 0 && hasQueueTime && !hasNotBefore) {
        QSqlQuery oldest = db.run(sql::kStatusOldestQueued);
        const QVariantList o = readFirstRow(db, oldest, 2);
        const QDateTime queued = localTime(o[0]);
        // A row without a queue time may be the oldest: then the age is unknown.
        if (queued.isValid() && o[1].toLongLong() == 0)
            s.oldestWaitingAge = secondsBetween(queued, now);
    } else if (s.due > 0 && hasQueueTime) {
        QDateTime oldest;
        QVariant oldestAsRead;
        const DuePart* oldestPart = nullptr;
        bool unknown = false;
        for (const DuePart& part : dueParts) {
            QSqlQuery q = db.run(sql::kStatusOldestDue.arg(part.rows, part.since), part.values);
            const QVariantList o = readFirstRow(db, q, 2);
            const QDateTime since = localTime(o[0]);
            // A row without a queue time may be the oldest: then the age is unknown.
            unknown = unknown || o[1].toLongLong() > 0 || (!o[0].isNull() && !since.isValid());
            if (since.isValid() && (!oldest.isValid() || since < oldest)) {
                oldest = since;
                oldestAsRead = o[0];
                oldestPart = &part;
            }
        }
        // oldestPart is still null when neither part returned a readable time, and then no age is
        // set.
        if (!unknown && oldestPart) {
            s.oldestWaitingAge = secondsBetween(oldest, now);
            // The row of that age: a scheduled row or a retry may have come
            // due after rows queued later. SQLite compares the text as read.
            const QVariant since = d == Dialect::Postgres
                                       ? QVariant(oldest.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                                       : oldestAsRead;
            // Fills, in order, the part's rows, its since-expression and the dialect's time form.
            const QString statement = sql::kStatusOldestDueId.arg(
                oldestPart->rows, oldestPart->since,
                d == Dialect::Postgres ? sql::kStatusTimePostgres : sql::kStatusTime);
            // The part's own values come first and the time last, e.g. [now, since] for the
            // scheduled part and [since] for the unscheduled one.
            QSqlQuery id = db.run(statement, oldestPart->values + QVariantList{since});
            if (const QVariant v = readFirstRow(db, id, 1)[0]; !v.isNull())
                s.oldestWaitingId = v.toLongLong();
        }
    }
    // Runs whenever due rows have no known age, including tables without QueueTime, so the
    // standstill can stand in for it.
    if (s.due > 0 && !s.oldestWaitingAge) {
        // How long the queue has stood still instead.
        QSqlQuery last = db.run(hasClaimTime ? sql::kStatusLastClaimOrSend : sql::kStatusLastSend);
        QDateTime latest;
        // The latest readable time among the columns wins; with ClaimTime the row has both the
        // last claim and the last send.
        for (const QVariant& v : readFirstRow(db, last, hasClaimTime ? 2 : 1)) {
            const QDateTime t = localTime(v);
            if (t.isValid() && (!latest.isValid() || t > latest))
                latest = t;
        }
        if (latest.isValid())
            s.idleFor = secondsBetween(latest, now);
    }

    // The Attempts condition is added only when that column exists; otherwise the second
    // placeholder is filled with nothing.
    if (hasNotBefore) {
        QSqlQuery scheduled = db.run(
            timed(d, sql::kStatusScheduled).arg(hasAttempts ? sql::kStatusUntried : QString()), {nowText});
        const QVariantList c = readFirstRow(db, scheduled, 2);
        s.scheduled = c[0].toLongLong();
        // firstScheduledIn is set only when rows are scheduled and the earliest NotBefore reads as
        // a time.
        if (const QDateTime first = localTime(c[1]); *s.scheduled > 0 && first.isValid())
            s.firstScheduledIn = secondsBetween(now, first);
    }
    if (hasNotBefore && hasAttempts) {
        QSqlQuery retrying = db.run(sql::kStatusRetrying);
        const QVariantList r = readFirstRow(db, retrying, 3);
        s.retrying = r[0].toLongLong();
        // A retry without a NotBefore (or with one that is not a time) is due now.
        const QDateTime next = localTime(r[1]);
        // The countdown holds only when every retrying row has a NotBefore, e.g. 4 retrying with 3
        // such times gives 0, shown as "due now"; the third column is compared with the count for
        // that.
        if (*s.retrying > 0)
            s.nextRetryIn =
                next.isValid() && r[2].toLongLong() == *s.retrying ? secondsBetween(now, next) : 0;
    }

    // With ClaimTime the count comes with the earliest claim time, which gives the oldest claim's
    // age.
    if (hasClaimTime) {
        QSqlQuery inFlight = db.run(sql::kStatusInFlightSince, {kClaimedWord});
        const QVariantList f = readFirstRow(db, inFlight, 2);
        s.inFlight = f[0].toLongLong();
        const QDateTime claimed = localTime(f[1]);
        if (claimed.isValid())
            s.oldestClaimAge = secondsBetween(claimed, now);
    } else {
        QSqlQuery inFlight = db.run(sql::kStatusInFlight, {kClaimedWord});
        s.inFlight = readFirstRow(db, inFlight, 1)[0].toLongLong();
        s.notes << QStringLiteral(
            "OutBox has no ClaimTime column, so the age of claims is unknown and a standstill is "
            "measured from the last send.");
    }

    // Runs on every table; the first ID is kept only when there is at least one such row.
    QSqlQuery stranded = db.run(sql::kStatusStranded, {kClaimedWord});
    const QVariantList st = readFirstRow(db, stranded, 2);
    s.stranded = st[0].toLongLong();
    if (s.stranded > 0 && !st[1].isNull())
        s.firstStrandedId = st[1].toLongLong();
    // Only SQLite, and only with ClaimTime, is asked for claimed rows whose ClaimTime does not
    // read as a time.
    if (hasClaimTime && d == Dialect::Sqlite) {
        QSqlQuery unreadable = db.run(sql::kStatusUnreadableClaimTimeSqlite, {kClaimedWord});
        const QVariantList u = readFirstRow(db, unreadable, 2);
        s.unreadableClaims = u[0].toLongLong();
        if (s.unreadableClaims > 0 && !u[1].isNull())
            s.firstUnreadableClaimId = u[1].toLongLong();
    }

    if (hasInDoubt) {
        QSqlQuery count = db.run(sql::kStatusInDoubt, {kFailedWord});
        s.inDoubt = readFirstRow(db, count, 1)[0].toLongLong();
        // IDs are fetched only when some exist, at most kShownInDoubtIds of them; finish()
        // releases the rest of the result.
        if (*s.inDoubt > 0) {
            QSqlQuery ids = db.run(sql::kStatusInDoubtIds, {kFailedWord});
            while (static_cast<int>(s.inDoubtIds.size()) < kShownInDoubtIds && nextRow(db, ids))
                s.inDoubtIds.push_back(ids.value(0).toLongLong());
            ids.finish();
        }
    } else {
        s.notes << QStringLiteral("OutBox has no InDoubt column, so rows in doubt cannot be counted.");
    }

    // Cut-offs one hour and one day before now, as text like SendTime.
    const QString hour = cutOff(now.addSecs(-3600));
    const QString day = cutOff(now.addSecs(-86400));
    if (hasReason) {
        const QString& x = kExpiredReason;
        // The fourteen values are bound in the order of the statement's placeholders; a change to
        // either needs the same change to the other.
        QSqlQuery outcomes = db.run(timed(d, sql::kStatusOutcomesExpired),
                                    {kSentWord, hour, kFailedWord, hour, x, kFailedWord, hour, x, kSentWord,
                                     kFailedWord, x, kFailedWord, x, day});
        // Without Reason the expired counts stay unset, so the text lines and the JSON leave them
        // out or give null.
        const QVariantList o = readFirstRow(db, outcomes, 6);
        s.sentLastHour = o[0].toLongLong();
        s.failedLastHour = o[1].toLongLong();
        s.expiredLastHour = o[2].toLongLong();
        s.sentLastDay = o[3].toLongLong();
        s.failedLastDay = o[4].toLongLong();
        s.expiredLastDay = o[5].toLongLong();
    } else {
        QSqlQuery outcomes = db.run(timed(d, sql::kStatusOutcomes),
                                    {kSentWord, hour, kFailedWord, hour, kSentWord, kFailedWord, day});
        const QVariantList o = readFirstRow(db, outcomes, 4);
        s.sentLastHour = o[0].toLongLong();
        s.failedLastHour = o[1].toLongLong();
        s.sentLastDay = o[2].toLongLong();
        s.failedLastDay = o[3].toLongLong();
    }

    s.undeliveredAfterS = undeliveredAfterS;
    if (hasRefs) {
        // Rows count as undelivered once older than undeliveredAfterS, among those sent in the
        // last seven days.
        const QString after = cutOff(now.addSecs(-undeliveredAfterS));
        QSqlQuery undelivered =
            db.run(timed(d, sql::kStatusUndelivered), {after, after, kSentWord, cutOff(now.addDays(-7))});
        const QVariantList u = readFirstRow(db, undelivered, 3);
        // Both counts are set only when the third column is above zero; otherwise both stay unset
        // and the text leaves the line out.
        if (u[2].toLongLong() > 0) {
            s.undeliveredFailed = u[0].toLongLong();
            s.undeliveredPending = u[1].toLongLong();
        }
    }
    // Webhook counts stay unset when the event tables are absent; the JSON then gives null for
    // webhookDeliveries.
    if (eventTablesPresent(db)) {
        const EventStore::Backlog b = EventStore(db).backlog();
        s.webhooksPending = b.pending;
        s.webhooksDead = b.dead;
    }
    return s;
}

// Returns no sentence at all when nothing exceeds its limit; an empty list means the queue is OK.
QStringList queueProblems(const QueueStatus& s, qint64 maxAgeS) {
    QStringList problems;
    if (s.inDoubt && *s.inDoubt > 0)
        problems << (*s.inDoubt == 1 ? QStringLiteral("1 row in doubt")
                                     : QStringLiteral("%1 rows in doubt").arg(*s.inDoubt));
    // The plural words follow the count, e.g. 1 gives "1 claimed row has ... marks it in doubt".
    if (s.unreadableClaims > 0)
        problems << QStringLiteral(
                        "%1 claimed %2 a ClaimTime that is not a time, so the next sweep marks %3 in doubt "
                        "(first ID %4)")
                        .arg(s.unreadableClaims)
                        .arg(s.unreadableClaims == 1 ? QStringLiteral("row has")
                                                     : QStringLiteral("rows have"))
                        .arg(s.unreadableClaims == 1 ? QStringLiteral("it") : QStringLiteral("them"))
                        .arg(s.firstUnreadableClaimId.value_or(0));
    // A known age is the measure; only when it is unknown does the standstill of the whole queue
    // stand in.
    if (s.oldestWaitingAge) {
        if (*s.oldestWaitingAge > maxAgeS)
            problems << QStringLiteral("the oldest waiting row has waited %1 s (limit %2 s)")
                            .arg(*s.oldestWaitingAge)
                            .arg(maxAgeS);
    } else if (s.due > 0 && s.idleFor && *s.idleFor > maxAgeS) {
        // e.g. 5 waiting with all due gives "5 wait", and 3 of 5 due gives "3 of 5 waiting are
        // due".
        const QString rows = s.due == s.waiting
                                 ? QStringLiteral("%1 wait").arg(s.due)
                                 : QStringLiteral("%1 of %2 waiting %3 due")
                                       .arg(s.due)
                                       .arg(s.waiting)
                                       .arg(s.due == 1 ? QStringLiteral("is") : QStringLiteral("are"));
        problems << QStringLiteral("no row claimed or sent for %1 s while %2 (limit %3 s)")
                        .arg(*s.idleFor)
                        .arg(rows)
                        .arg(maxAgeS);
    }
    return problems;
}

// Every line ends with a newline, the last one included; the first line carries the verdict and
// all problems.
QString formatQueueStatus(const QueueStatus& s, const QStringList& problems) {
    QStringList lines;
    lines << (problems.isEmpty() ? QStringLiteral("queue OK")
                                 : QStringLiteral("queue PROBLEM: ") + problems.join(QStringLiteral("; ")));
    lines << (s.due == s.waiting ? QStringLiteral("waiting: %1").arg(s.waiting)
                                 : QStringLiteral("waiting: %1 (%2 due now)").arg(s.waiting).arg(s.due));
    // Checked in this order: no rows, no due rows, a known age, and only then the unknown age with
    // the standstill.
    if (s.waiting == 0)
        lines << QStringLiteral("oldest waiting: none");
    else if (s.due == 0)
        lines << QStringLiteral("oldest waiting: none due");
    else if (s.oldestWaitingAge)
        lines << QStringLiteral("oldest waiting: %1 s (ID %2)")
                     .arg(*s.oldestWaitingAge)
                     .arg(*s.oldestWaitingId);
    else {
        // Without a queue time only the queue's standstill can be told.
        const QString why = s.queueTimeKept ? QStringLiteral("some have no QueueTime")
                                            : QStringLiteral("OutBox keeps no QueueTime");
        const QString last = s.idleFor ? QStringLiteral("last claim or send %1 s ago").arg(*s.idleFor)
                                       : QStringLiteral("nothing claimed or sent yet");
        lines << QStringLiteral("oldest waiting: unknown (ID %1, %2); %3")
                     .arg(s.oldestWaitingId.value_or(0))
                     .arg(why, last);
    }
    // Set only on tables with NotBefore, so the line is absent elsewhere.
    if (s.scheduled) {
        QString line = QStringLiteral("scheduled: %1").arg(*s.scheduled);
        if (s.firstScheduledIn)
            line += QStringLiteral(" (the first due in %1 s)").arg(*s.firstScheduledIn);
        lines << line;
    }
    // A nextRetryIn of 0 means some retry is due now, so it is worded as such rather than "in 0
    // s".
    if (s.retrying) {
        QString line = QStringLiteral("retrying: %1").arg(*s.retrying);
        if (s.nextRetryIn)
            line += *s.nextRetryIn > 0 ? QStringLiteral(" (the next try in %1 s)").arg(*s.nextRetryIn)
                                       : QStringLiteral(" (the next try due now)");
        lines << line;
    }
    // Without ClaimTime the claim age is unset and only the count is shown.
    if (s.inFlight > 0 && s.oldestClaimAge)
        lines << QStringLiteral("in flight: %1 (oldest claimed %2 s ago)")
                     .arg(s.inFlight)
                     .arg(*s.oldestClaimAge);
    else
        lines << QStringLiteral("in flight: %1").arg(s.inFlight);
    if (s.stranded > 0)
        lines << QStringLiteral(
                     "held: %1 (first ID %2); unfinished rows whose V2 is neither NULL nor %3, "
                     "which no gateway sends")
                     .arg(s.stranded)
                     .arg(s.firstStrandedId.value_or(0))
                     .arg(kClaimedWord);
    // Unset only when OutBox has no InDoubt column; a zero count still prints "in doubt: 0".
    if (!s.inDoubt) {
        lines << QStringLiteral("in doubt: unknown");
    } else {
        QString line = QStringLiteral("in doubt: %1").arg(*s.inDoubt);
        if (!s.inDoubtIds.empty()) {
            QStringList ids;
            for (qint64 id : s.inDoubtIds)
                ids << QString::number(id);
            // "..." marks IDs not listed, e.g. 12 rows in doubt with 5 IDs read ends the list with
            // "...".
            if (*s.inDoubt > static_cast<qint64>(s.inDoubtIds.size()))
                ids << QStringLiteral("...");
            line += QStringLiteral(" (ID %1)").arg(ids.join(QStringLiteral(", ")));
        }
        lines << line + QStringLiteral("; failed rows whose outcome is unknown, counted as failed too");
    }
    auto outcomes = [](const QString& window, qint64 sent, qint64 failed, std::optional<qint64> expired) {
        QString line = QStringLiteral("%1: %2 sent, %3 failed").arg(window).arg(sent).arg(failed);
        if (expired)
            line += QStringLiteral(", %1 expired").arg(*expired);
        return line;
    };
    lines << outcomes(QStringLiteral("last hour"), s.sentLastHour, s.failedLastHour, s.expiredLastHour);
    lines << outcomes(QStringLiteral("last day"), s.sentLastDay, s.failedLastDay, s.expiredLastDay);
    // readQueueStatus sets both or neither, so one test covers both.
    if (s.undeliveredFailed && s.undeliveredPending)
        lines << QStringLiteral(
                     "undelivered after %1 s: %2 (%3 failed for good, %4 without a final report; of "
                     "the rows sent in the last 7 days that asked for a delivery report)")
                     .arg(s.undeliveredAfterS)
                     .arg(*s.undeliveredFailed + *s.undeliveredPending)
                     .arg(*s.undeliveredFailed)
                     .arg(*s.undeliveredPending);
    // Both webhook counts are set together, so either being above zero means both can be read.
    if (s.webhooksDead.value_or(0) > 0 || s.webhooksPending.value_or(0) > 0)
        lines << QStringLiteral(
                     "webhook deliveries: %1 pending, %2 dead (given up; replay them through the API)")
                     .arg(*s.webhooksPending)
                     .arg(*s.webhooksDead);
    return lines.join(u'\n') + u'\n';
}

// A pause caused by a cap does not count as the modem being away; other pauses, reconnecting and
// disconnected do.
bool GatewaySeen::modemAway() const {
    return row.state == kGatewayReconnecting || row.state == kGatewayDisconnected ||
           (row.state == kGatewayPaused && !pausedByCap(row.paused));
}

qint64 GatewaysStatus::alive() const {
    return std::count_if(gateways.begin(), gateways.end(), [](const GatewaySeen& g) { return g.alive; });
}

// A permanent error from the Gateways table is kept as one line of text and the status is returned
// unreadable; any other error is rethrown.
GatewaysStatus readGatewaysStatus(Database& db, const QDateTime& now) {
    GatewaysStatus g;
    std::vector<GatewayRow> rows;
    try {
        rows = GatewayStore(db).all();
    } catch (const DbError& e) {
        if (!e.permanent())
            throw;
        g.unreadable = e.text().simplified();
        return g;
    }
    g.readable = true;
    for (GatewayRow& row : rows) {
        GatewaySeen seen;
        // A gateway never seen, or without a state time, keeps that age unset.
        if (row.lastSeen.isValid())
            seen.seenAgo = secondsBetween(row.lastSeen, now);
        if (row.stateSince.isValid())
            seen.stateFor = secondsBetween(row.stateSince, now);
        // Alive means not stopped and seen within kAliveHeartbeats heartbeats; e.g. were that 3
        // with a 30 s heartbeat, seen 90 s ago is alive and 91 s ago is not.
        seen.alive = row.state != kGatewayStopped && seen.seenAgo &&
                     *seen.seenAgo <= qint64(kAliveHeartbeats) * row.heartbeatS;
        // The row is moved only after its times have been used above.
        seen.row = std::move(row);
        g.gateways.push_back(std::move(seen));
    }
    return g;
}

namespace {

// "reconnecting", "paused (no network)": the state as a sentence says it.
QString stateText(const GatewayRow& r) {
    // The pause reason is added only for a paused state; an empty state reads "in no known state".
    if (r.state == kGatewayPaused && !r.paused.isEmpty())
        return QStringLiteral("%1 (%2)").arg(r.state, r.paused);
    return r.state.isEmpty() ? QStringLiteral("in no known state") : r.state;
}

}  // namespace

// Returns nothing when the Gateways table could not be read, so no problem rests on an unknown set
// of gateways.
QStringList gatewayProblems(const QueueStatus& q, const GatewaysStatus& g, qint64 maxModemAwayS) {
    QStringList problems;
    if (!g.readable)
        return problems;
    // Due rows with no gateway alive is a problem, worded apart for an empty table and for
    // gateways that are all not alive.
    if (q.due > 0 && g.alive() == 0) {
        const QString rows =
            q.due == 1 ? QStringLiteral("1 row is due") : QStringLiteral("%1 rows are due").arg(q.due);
        problems << (g.gateways.empty()
                         ? QStringLiteral("%1 and no gateway has written its row in Gateways").arg(rows)
                         : QStringLiteral("%1 and no gateway is alive").arg(rows));
    }
    // Only an alive gateway is checked, so a dead one does not also report its modem.
    for (const GatewaySeen& s : g.gateways)
        if (s.alive && s.modemAway() && s.stateFor && *s.stateFor > maxModemAwayS)
            problems << QStringLiteral("gateway \"%1\": the modem has been %2 for %3 s (limit %4 s)")
                            .arg(s.row.name, stateText(s.row))
                            .arg(*s.stateFor)
                            .arg(maxModemAwayS);
    return problems;
}

namespace {

// Parts are joined with "; ": the state, then when seen, the counts since start, any last failure
// and the version and host.
QString gatewayLine(const GatewaySeen& s) {
    const GatewayRow& r = s.row;
    QString modem = stateText(r);
    // A reconnecting modem is "to port", any other "on port"; the device is added in brackets when
    // known.
    if (r.port) {
        const QString device = r.device.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(r.device);
        modem += (r.state == kGatewayReconnecting ? QStringLiteral(" to port %1%2")
                                                  : QStringLiteral(" on port %1%2"))
                     .arg(*r.port)
                     .arg(device);
    }
    QStringList parts;
    // Exactly one of three parts is pushed here, so parts.back() below always has a part to
    // extend.
    if (r.state == kGatewayStopped) {
        parts << (s.stateFor ? QStringLiteral("stopped %1 s ago").arg(*s.stateFor)
                             : QStringLiteral("stopped"));
    } else if (s.alive) {
        parts << QStringLiteral("alive, %1%2")
                     .arg(modem, s.stateFor ? QStringLiteral(" for %1 s").arg(*s.stateFor) : QString());
    } else {
        parts << (s.seenAgo
                      ? QStringLiteral("not alive: not seen for %1 s, last %2").arg(*s.seenAgo).arg(modem)
                      : QStringLiteral("not alive: never seen, last %1").arg(modem));
    }
    QStringList network;
    if (r.signalDbm)
        network << QStringLiteral("%1 dBm").arg(*r.signalDbm);
    QStringList about;
    // Registration and technology go in brackets after the operator, or stand alone when the
    // operator is empty.
    for (const QString& t : {r.registration, r.technology})
        if (!t.isEmpty())
            about << t;
    if (!r.operatorName.isEmpty())
        network << (about.isEmpty()
                        ? r.operatorName
                        : QStringLiteral("%1 (%2)").arg(r.operatorName, about.join(QStringLiteral(", "))));
    else if (!about.isEmpty())
        network << about.join(QStringLiteral(", "));
    if (!r.chip.isEmpty())
        network << r.chip;
    // The network details extend the state part rather than forming a part of their own.
    if (!network.isEmpty())
        parts.back() += QStringLiteral(", ") + network.join(QStringLiteral(", "));
    // For a gateway not alive the age is already in the state part, so it is not repeated.
    if (s.alive && s.seenAgo)
        parts << QStringLiteral("seen %1 s ago").arg(*s.seenAgo);
    parts << QStringLiteral("%1 sent, %2 failed since %3")
                 .arg(r.sent)
                 .arg(r.failed)
                 .arg(r.started.isValid() ? r.started.toString(kSendTimeFormat)
                                          : QStringLiteral("its start"));
    if (!r.lastFailure.isEmpty())
        parts << QStringLiteral("last failure: %1").arg(r.lastFailure);
    QString where = r.version.isEmpty() ? QStringLiteral("smsdp") : QStringLiteral("smsdp ") + r.version;
    if (!r.host.isEmpty())
        where += QStringLiteral(" on ") + r.host;
    parts << where;
    return QStringLiteral("gateway \"%1\": %2").arg(r.name, parts.join(QStringLiteral("; ")));
}

}  // namespace

// An unreadable table and an empty table each give one line; otherwise a count line precedes one
// line per gateway.
QString formatGatewaysStatus(const GatewaysStatus& g) {
    if (!g.readable)
        return QStringLiteral("gateways: cannot be seen (%1)\n").arg(g.unreadable);
    if (g.gateways.empty())
        return QStringLiteral("gateways: none has written its row\n");
    QStringList lines;
    lines << QStringLiteral("gateways: %1 (%2 alive)").arg(g.gateways.size()).arg(g.alive());
    for (const GatewaySeen& s : g.gateways)
        lines << gatewayLine(s);
    return lines.join(u'\n') + u'\n';
}

namespace {

// Unset optional values become JSON null rather than being left out, so every key is always
// present.
QJsonValue orNull(const std::optional<qint64>& v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const std::optional<int>& v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// An empty string is given as null, so an empty text and a missing one look the same.
QJsonValue orNull(const QString& v) {
    return v.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(v);
}

// An invalid time is null; a valid one goes through jsonTime with the chosen form.
QJsonValue orNull(const QDateTime& t, JsonTimes times) {
    return t.isValid() ? QJsonValue(jsonTime(t, times)) : QJsonValue(QJsonValue::Null);
}

// The stranded rows go out under "held", the word the text output uses for them.
QJsonObject queueJson(const QueueStatus& s) {
    QJsonArray inDoubtIds;
    for (qint64 id : s.inDoubtIds)
        inDoubtIds.append(id);
    return QJsonObject{
        {QStringLiteral("waiting"), s.waiting},
        {QStringLiteral("due"), s.due},
        {QStringLiteral("oldestWaitingId"), orNull(s.oldestWaitingId)},
        {QStringLiteral("oldestWaitingAge"), orNull(s.oldestWaitingAge)},
        {QStringLiteral("idleFor"), orNull(s.idleFor)},
        {QStringLiteral("scheduled"), orNull(s.scheduled)},
        {QStringLiteral("firstScheduledIn"), orNull(s.firstScheduledIn)},
        {QStringLiteral("retrying"), orNull(s.retrying)},
        {QStringLiteral("nextRetryIn"), orNull(s.nextRetryIn)},
        {QStringLiteral("inFlight"), s.inFlight},
        {QStringLiteral("oldestClaimAge"), orNull(s.oldestClaimAge)},
        {QStringLiteral("inDoubt"), orNull(s.inDoubt)},
        {QStringLiteral("inDoubtIds"), inDoubtIds},
        {QStringLiteral("held"), s.stranded},
        {QStringLiteral("firstHeldId"), orNull(s.firstStrandedId)},
        {QStringLiteral("unreadableClaims"), s.unreadableClaims},
        {QStringLiteral("firstUnreadableClaimId"), orNull(s.firstUnreadableClaimId)},
        {QStringLiteral("sentLastHour"), s.sentLastHour},
        {QStringLiteral("failedLastHour"), s.failedLastHour},
        {QStringLiteral("expiredLastHour"), orNull(s.expiredLastHour)},
        {QStringLiteral("sentLastDay"), s.sentLastDay},
        {QStringLiteral("failedLastDay"), s.failedLastDay},
        {QStringLiteral("expiredLastDay"), orNull(s.expiredLastDay)},
        {QStringLiteral("undeliveredFailed"), orNull(s.undeliveredFailed)},
        {QStringLiteral("undeliveredPending"), orNull(s.undeliveredPending)},
        {QStringLiteral("queueTimeKept"), s.queueTimeKept},
    };
}

}  // namespace

// Local gives the local time without an offset; otherwise the offset is appended as ±HH:MM, e.g.
// -16200 s gives 270 minutes and "-04:30".
QString jsonTime(const QDateTime& t, JsonTimes times) {
    const QDateTime local = t.toLocalTime();
    const QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (times == JsonTimes::Local)
        return text;
    const int offset = local.offsetFromUtc();
    // Seconds beyond whole minutes in the offset are dropped.
    const int minutes = std::abs(offset) / 60;
    return text + QStringLiteral("%1%2:%3")
                      .arg(QChar(offset < 0 ? u'-' : u'+'))
                      .arg(minutes / 60, 2, 10, QChar(u'0'))
                      .arg(minutes % 60, 2, 10, QChar(u'0'));
}

// Derived values (alive, modemAway, stateFor, seenAgo) sit beside the row's own fields.
QJsonObject gatewayJson(const GatewaySeen& s, JsonTimes times) {
    const GatewayRow& r = s.row;
    return QJsonObject{
        {QStringLiteral("name"), r.name},
        {QStringLiteral("alive"), s.alive},
        {QStringLiteral("modemAway"), s.modemAway()},
        {QStringLiteral("state"), orNull(r.state)},
        {QStringLiteral("stateSince"), orNull(r.stateSince, times)},
        {QStringLiteral("stateFor"), orNull(s.stateFor)},
        {QStringLiteral("paused"), orNull(r.paused)},
        {QStringLiteral("lastFailure"), orNull(r.lastFailure)},
        {QStringLiteral("port"), orNull(r.port)},
        {QStringLiteral("device"), orNull(r.device)},
        {QStringLiteral("chip"), orNull(r.chip)},
        {QStringLiteral("imei"), orNull(r.imei)},
        {QStringLiteral("operator"), orNull(r.operatorName)},
        {QStringLiteral("technology"), orNull(r.technology)},
        {QStringLiteral("registration"), orNull(r.registration)},
        {QStringLiteral("signalDbm"), orNull(r.signalDbm)},
        {QStringLiteral("sent"), r.sent},
        {QStringLiteral("failed"), r.failed},
        {QStringLiteral("started"), orNull(r.started, times)},
        {QStringLiteral("lastSeen"), orNull(r.lastSeen, times)},
        {QStringLiteral("seenAgo"), orNull(s.seenAgo)},
        {QStringLiteral("heartbeat"), r.heartbeatS},
        {QStringLiteral("host"), orNull(r.host)},
        {QStringLiteral("settingsFile"), orNull(r.settingsFile)},
        {QStringLiteral("version"), orNull(r.version)},
        {QStringLiteral("run"), orNull(r.run)},
    };
}

// The whole status as indented JSON, with times in local form.
QByteArray statusJson(const QueueStatus& q, const GatewaysStatus& g, const QStringList& problems,
                      const StatusLimits& limits, const QDateTime& now) {
    return QJsonDocument(statusJsonObject(q, g, problems, limits, now, JsonTimes::Local))
        .toJson(QJsonDocument::Indented);
}

// Every key is present whatever the table has; unknown values are null.
QJsonObject statusJsonObject(const QueueStatus& q, const GatewaysStatus& g, const QStringList& problems,
                             const StatusLimits& limits, const QDateTime& now, JsonTimes times) {
    QJsonObject o{
        {QStringLiteral("ok"), problems.isEmpty()},
        {QStringLiteral("problems"), QJsonArray::fromStringList(problems)},
        {QStringLiteral("time"), orNull(now, times)},
        {QStringLiteral("limits"),
         QJsonObject{{QStringLiteral("maxAge"), limits.maxAgeS},
                     {QStringLiteral("maxModemAway"), limits.maxModemAwayS},
                     {QStringLiteral("undeliveredAfter"), limits.undeliveredAfterS}}},
        {QStringLiteral("queue"), queueJson(q)},
        {QStringLiteral("notes"), QJsonArray::fromStringList(q.notes)},
        {QStringLiteral("webhookDeliveries"),
         q.webhooksPending ? QJsonValue(QJsonObject{{QStringLiteral("pending"), *q.webhooksPending},
                                                    {QStringLiteral("dead"), q.webhooksDead.value_or(0)}})
                           : QJsonValue(QJsonValue::Null)},
    };
    // A readable table gives the array and the alive count; an unreadable one gives null and the
    // error text instead.
    if (g.readable) {
        QJsonArray gateways;
        for (const GatewaySeen& s : g.gateways)
            gateways.append(gatewayJson(s, times));
        o.insert(QStringLiteral("gateways"), gateways);
        o.insert(QStringLiteral("gatewaysAlive"), g.alive());
    } else {
        o.insert(QStringLiteral("gateways"), QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("gatewaysUnreadable"), g.unreadable);
    }
    return o;
}

}  // namespace smsdp

#include "core/QueueStatus.h"

#include "core/MessageStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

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
    return std::max<qint64>(0, from.secsTo(to));
}

}  // namespace

qint64 submitMessage(Database& db, const QString& mbno, const QString& msg, const QString& username) {
    const QVariantList values = {mbno.isNull() ? QStringLiteral("") : mbno,
                                 msg.isNull() ? QStringLiteral("") : msg,
                                 username.isNull() ? QVariant(QMetaType::fromType<QString>()) : username};
    if (db.dialect() == Dialect::Odbc) {
        QSqlQuery q = db.run(sql::kSubmit, values);
        if (!db.handle().driver()->hasFeature(QSqlDriver::LastInsertId))
            return -1;
        const QVariant id = q.lastInsertId();
        return id.isValid() ? id.toLongLong() : -1;
    }
    QSqlQuery q = db.run(sql::kSubmitReturning, values);
    const QVariantList row = readFirstRow(db, q, 1);
    return row[0].isNull() ? -1 : row[0].toLongLong();
}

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

    QSqlQuery waiting = db.run(sql::kStatusWaiting);
    const QVariantList w = readFirstRow(db, waiting, 2);
    s.waiting = w[0].toLongLong();
    if (s.waiting > 0 && !w[1].isNull())
        s.oldestWaitingId = w[1].toLongLong();

    s.queueTimeKept = hasQueueTime;
    if (s.waiting > 0 && hasQueueTime) {
        QSqlQuery oldest = db.run(sql::kStatusOldestQueued);
        const QVariantList o = readFirstRow(db, oldest, 2);
        const QDateTime queued = localTime(o[0]);
        // A row without a queue time may be the oldest: then the age is unknown.
        if (queued.isValid() && o[1].toLongLong() == 0)
            s.oldestWaitingAge = secondsBetween(queued, now);
    }
    if (s.waiting > 0 && !s.oldestWaitingAge) {
        // How long the queue has stood still instead.
        QSqlQuery last = db.run(hasClaimTime ? sql::kStatusLastClaimOrSend : sql::kStatusLastSend);
        QDateTime latest;
        for (const QVariant& v : readFirstRow(db, last, hasClaimTime ? 2 : 1)) {
            const QDateTime t = localTime(v);
            if (t.isValid() && (!latest.isValid() || t > latest))
                latest = t;
        }
        if (latest.isValid())
            s.idleFor = secondsBetween(latest, now);
    }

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

    QSqlQuery stranded = db.run(sql::kStatusStranded, {kClaimedWord});
    const QVariantList st = readFirstRow(db, stranded, 2);
    s.stranded = st[0].toLongLong();
    if (s.stranded > 0 && !st[1].isNull())
        s.firstStrandedId = st[1].toLongLong();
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
        if (*s.inDoubt > 0) {
            QSqlQuery ids = db.run(sql::kStatusInDoubtIds, {kFailedWord});
            while (static_cast<int>(s.inDoubtIds.size()) < kShownInDoubtIds && nextRow(db, ids))
                s.inDoubtIds.push_back(ids.value(0).toLongLong());
            ids.finish();
        }
    } else {
        s.notes << QStringLiteral("OutBox has no InDoubt column, so rows in doubt cannot be counted.");
    }

    const QString hour = cutOff(now.addSecs(-3600));
    const QString day = cutOff(now.addSecs(-86400));
    QSqlQuery outcomes = db.run(d == Dialect::Postgres ? sql::kStatusOutcomesPostgres : sql::kStatusOutcomes,
                                {kSentWord, hour, kFailedWord, hour, kSentWord, kFailedWord, day});
    const QVariantList o = readFirstRow(db, outcomes, 4);
    s.sentLastHour = o[0].toLongLong();
    s.failedLastHour = o[1].toLongLong();
    s.sentLastDay = o[2].toLongLong();
    s.failedLastDay = o[3].toLongLong();

    s.undeliveredAfterS = undeliveredAfterS;
    if (hasRefs) {
        const QString after = cutOff(now.addSecs(-undeliveredAfterS));
        QSqlQuery undelivered =
            db.run(d == Dialect::Postgres ? sql::kStatusUndeliveredPostgres : sql::kStatusUndelivered,
                   {after, after, kSentWord, cutOff(now.addDays(-7))});
        const QVariantList u = readFirstRow(db, undelivered, 3);
        if (u[2].toLongLong() > 0) {
            s.undeliveredFailed = u[0].toLongLong();
            s.undeliveredPending = u[1].toLongLong();
        }
    }
    return s;
}

QStringList queueProblems(const QueueStatus& s, qint64 maxAgeS) {
    QStringList problems;
    if (s.inDoubt && *s.inDoubt > 0)
        problems << (*s.inDoubt == 1 ? QStringLiteral("1 row in doubt")
                                     : QStringLiteral("%1 rows in doubt").arg(*s.inDoubt));
    if (s.unreadableClaims > 0)
        problems << QStringLiteral(
                        "%1 claimed %2 a ClaimTime that is not a time, so the next sweep marks %3 in doubt "
                        "(first ID %4)")
                        .arg(s.unreadableClaims)
                        .arg(s.unreadableClaims == 1 ? QStringLiteral("row has")
                                                     : QStringLiteral("rows have"))
                        .arg(s.unreadableClaims == 1 ? QStringLiteral("it") : QStringLiteral("them"))
                        .arg(s.firstUnreadableClaimId.value_or(0));
    if (s.oldestWaitingAge) {
        if (*s.oldestWaitingAge > maxAgeS)
            problems << QStringLiteral("the oldest waiting row has waited %1 s (limit %2 s)")
                            .arg(*s.oldestWaitingAge)
                            .arg(maxAgeS);
    } else if (s.waiting > 0 && s.idleFor && *s.idleFor > maxAgeS) {
        problems << QStringLiteral("no row claimed or sent for %1 s while %2 wait (limit %3 s)")
                        .arg(*s.idleFor)
                        .arg(s.waiting)
                        .arg(maxAgeS);
    }
    return problems;
}

QString formatQueueStatus(const QueueStatus& s, const QStringList& problems) {
    QStringList lines;
    lines << (problems.isEmpty() ? QStringLiteral("queue OK")
                                 : QStringLiteral("queue PROBLEM: ") + problems.join(QStringLiteral("; ")));
    lines << QStringLiteral("waiting: %1").arg(s.waiting);
    if (s.waiting == 0)
        lines << QStringLiteral("oldest waiting: none");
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
    if (!s.inDoubt) {
        lines << QStringLiteral("in doubt: unknown");
    } else {
        QString line = QStringLiteral("in doubt: %1").arg(*s.inDoubt);
        if (!s.inDoubtIds.empty()) {
            QStringList ids;
            for (qint64 id : s.inDoubtIds)
                ids << QString::number(id);
            if (*s.inDoubt > static_cast<qint64>(s.inDoubtIds.size()))
                ids << QStringLiteral("...");
            line += QStringLiteral(" (ID %1)").arg(ids.join(QStringLiteral(", ")));
        }
        lines << line + QStringLiteral("; failed rows whose outcome is unknown, counted as failed too");
    }
    lines << QStringLiteral("last hour: %1 sent, %2 failed").arg(s.sentLastHour).arg(s.failedLastHour);
    lines << QStringLiteral("last day: %1 sent, %2 failed").arg(s.sentLastDay).arg(s.failedLastDay);
    if (s.undeliveredFailed && s.undeliveredPending)
        lines << QStringLiteral(
                     "undelivered after %1 s: %2 (%3 failed for good, %4 without a final report; of "
                     "the rows sent in the last 7 days that asked for a delivery report)")
                     .arg(s.undeliveredAfterS)
                     .arg(*s.undeliveredFailed + *s.undeliveredPending)
                     .arg(*s.undeliveredFailed)
                     .arg(*s.undeliveredPending);
    return lines.join(u'\n') + u'\n';
}

}  // namespace smsdp

/*
 * Carries OutBox rows through their life. claimNext takes a waiting row for a gateway; finish,
 * retryLater and releaseClaim store what became of it; expireDue, sweepAbandonedClaims and
 * releaseLostClaims deal with expired rows and with claims that no sending holds. Every statement
 * is built from the sql:: texts for the connection's dialect (ODBC, PostgreSQL, SQLite) and from
 * bookkeeping(), which reports the optional columns OutBox has, so absent columns are never
 * written. A finished row is copied to an archive table and its event recorded in the same
 * transaction as the update. When the archive refuses for good, copyFailed_ lets the outcome go to
 * OutBox alone, and a StoreRefusal is kept for takeRefusals().
 */
#include "core/MessageStore.h"

#include "core/EventStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QScopeGuard>
#include <QSqlRecord>
#include <QStringList>

#include <utility>
#include <vector>

namespace smsdp {
namespace {

// A NULL as a QVariant without a type, whatever type the driver gave it.
QVariant nullAsInvalid(const QVariant& v) {
    // Callers then test isValid() to mean the column held a value, as sameClaim and recordFinished
    // do.
    return v.isNull() ? QVariant() : v;
}

// A text column's value; a null one keeps its type, which ODBC needs.
QVariant textParam(const QVariant& v) {
    // Any other value is bound as its text, so an integer read from a text column goes back as
    // text.
    if (v.isNull())
        return QVariant(QMetaType::fromType<QString>());
    return v.toString();
}

QDateTime wholeSecondsNow() {
    // Milliseconds are dropped, e.g. 12:00:05.730 becomes 12:00:05, so the claim, sweep and expiry
    // times written here are whole seconds.
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

// ODBC binds a QDateTime or a typed null QDateTime and passes any other value as it is. The other
// dialects bind text: a date time is formatted with kSendTimeFormat and a null becomes a typed
// null QString. On PostgreSQL, timeCast turns that text back into a timestamp.
QVariant timeParam(Dialect d, const QVariant& value) {
    const QVariant t = localTimeOrText(value);
    if (d == Dialect::Odbc) {
        if (t.typeId() == QMetaType::QDateTime)
            return t;
        return t.isNull() ? QVariant(QMetaType::fromType<QDateTime>()) : t;
    }
    if (t.isNull())
        return QVariant(QMetaType::fromType<QString>());
    if (t.typeId() == QMetaType::QDateTime)
        return t.toDateTime().toString(kSendTimeFormat);
    return t.toString();
}

// Every row of `q` as an OutBoxRow, the query finished (core/SqlRows.h).
std::vector<OutBoxRow> readOutBoxRows(Database& db, QSqlQuery& q) {
    return readRowsWith<OutBoxRowReader>(db, q);
}

// What is lost without each bookkeeping column.
QString lossWithout(const QString& column) {
    // Any column other than the three named gets the InDoubt text; bookkeeping() calls this only
    // for the four sql::kBookkeepingFields.
    if (column == sql::kClaimTime)
        return QStringLiteral("claims of a stopped gateway are found only at its next start");
    if (column == sql::kClaimedBy)
        return QStringLiteral(
            "claims are not told apart by gateway, so the sweep at start takes every unfinished claim "
            "(no other gateway may be sending on this queue then)");
    if (column == sql::kClaimRun)
        return QStringLiteral(
            "claims are told apart by gateway name only, so two running gateways of one name would take "
            "each other's claims for their own (the name's lock refuses a second one on PostgreSQL and "
            "SQLite)");
    return QStringLiteral("a message whose fate is unknown is stored as a plain 失败");
}

// The same claim: the run that made it, else its gateway and time.
bool sameClaim(const OutBoxRow& a, const OutBoxRow& b) {
    // When either row carries a run, the runs' texts alone decide, and a missing run reads as
    // empty text, so a run compared with no run does not match.
    if (a.claimRun.isValid() || b.claimRun.isValid())
        return a.claimRun.toString() == b.claimRun.toString();
    if (!a.claimedBy.isValid() && !a.claimTime.isValid())
        return false;  // nothing to tell one claim from another by
    auto timeText = [](const QVariant& t) {
        return t.typeId() == QMetaType::QDateTime ? t.toDateTime().toString(kSendTimeFormat) : t.toString();
    };
    // Without runs, three things must agree: the gateway names, whether each row has one, and the
    // claim times as text. A QDateTime is formatted with kSendTimeFormat so that it compares with
    // a time that stayed text.
    return a.claimedBy.toString() == b.claimedBy.toString() &&
           a.claimedBy.isValid() == b.claimedBy.isValid() && timeText(a.claimTime) == timeText(b.claimTime);
}

QVariant inDoubtParam(std::optional<int> v) {
    // A missing value is bound as a typed int null, so "InDoubt = ?" stores NULL.
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

// What is lost without the schedule's columns, for the one warning.
QString scheduleLoss(bool reason, bool attempts, bool notBefore, bool expires, bool priority) {
    // The parts join with "; " in this order. Example: with attempts true and notBefore false, the
    // text is the retries part followed by the waiting part; with attempts false alone, only the
    // retries part appears.
    QStringList lost;
    if (!reason)
        lost << QStringLiteral("no failure's cause is kept");
    if (!attempts || !notBefore)
        lost << QStringLiteral("a temporary failure is 失败 at once (retries= does not apply)");
    if (!notBefore)
        lost << QStringLiteral("no row waits for a time");
    if (!expires)
        lost << QStringLiteral("no row expires");
    if (!priority)
        lost << QStringLiteral("rows go oldest first");
    return lost.join(QStringLiteral("; "));
}

// `reason` as OutBox.Reason takes it: at most kReasonCharacters, not cut
// inside a surrogate pair; NULL when empty.
QVariant reasonParam(const QString& reason) {
    if (reason.isEmpty())
        return QVariant(QMetaType::fromType<QString>());
    QString r = reason;
    // Example: if the reason is one unit longer than kReasonCharacters and the last kept unit is a
    // high surrogate, kReasonCharacters - 1 units are kept, so no lone half of a pair is stored.
    if (r.size() > kReasonCharacters) {
        r.truncate(kReasonCharacters);
        if (r.back().isHighSurrogate())
            r.chop(1);
    }
    return r;
}

// The text of a DbError cut to one line, for a Reason.
QString oneLine(const QString& text) {
    // Line feeds become blanks, then simplified() turns every run of whitespace, CR and tab
    // included, into one blank and trims both ends.
    return QString(text).replace(u'\n', u' ').simplified();
}

QString joinReasons(const QString& first, const QString& second) {
    // An empty first reason gives the second alone, with no leading "; ".
    return first.isEmpty() ? second : first + QStringLiteral("; ") + second;
}

QString timeCast(Dialect d) {
    // PostgreSQL receives times as text (see timeParam), so its placeholder casts them to
    // timestamp; the other dialects take the bound value as it is.
    return d == Dialect::Postgres ? QStringLiteral("cast(? as timestamp)") : QStringLiteral("?");
}

// The event of a row that was finished (sent, failed, expired, in doubt) as
// it is stored, inside the transaction that stores it.
void recordFinished(Database& db, const OutBoxRow& row) {
    // InDoubt counts only as present or absent. Attempts is set only when the column held a value,
    // and the send time only when it is a date time. The gateway is the one that claimed the row.
    MessageEvent m;
    m.id = row.id;
    m.to = row.mbno.toString();
    m.user = row.username.toString();
    m.word = row.v1.toString();
    m.reason = row.reason.toString();
    m.inDoubt = row.inDoubt.isValid();
    if (row.attempts.isValid())
        m.attempts = row.attempts.toInt();
    if (row.sendTime.typeId() == QMetaType::QDateTime)
        m.sentAt = row.sendTime.toDateTime();
    m.gateway = row.claimedBy.toString();
    recordEvent(db, finishedType(m), messageData(m));
}

}  // namespace

// Columns of sql::kRowFields are found by name through fieldIndexes. Each optional column gets its
// own index, which is negative when the query did not select it; read() turns that into an invalid
// QVariant.
OutBoxRowReader::OutBoxRowReader(const QSqlRecord& fields)
    : at_(fieldIndexes(fields, sql::kOutBox, sql::kRowFields)),
      claimTime_(fieldIndex(fields, sql::kClaimTime)),
      claimedBy_(fieldIndex(fields, sql::kClaimedBy)),
      claimRun_(fieldIndex(fields, sql::kClaimRun)),
      inDoubt_(fieldIndex(fields, sql::kInDoubt)),
      reason_(fieldIndex(fields, sql::kReason)),
      attempts_(fieldIndex(fields, sql::kAttempts)),
      notBefore_(fieldIndex(fields, sql::kNotBefore)),
      expires_(fieldIndex(fields, sql::kExpires)),
      priority_(fieldIndex(fields, sql::kPriority)) {}

// In the order of sql::kRowFields.
OutBoxRow OutBoxRowReader::read(const QSqlQuery& q) const {
    // field() serves the columns every row query selects; optional() serves the bookkeeping and
    // schedule columns, which may be absent.
    auto field = [&](int i) { return nullAsInvalid(q.value(at_[i])); };
    auto optional = [&](int at) { return at < 0 ? QVariant() : nullAsInvalid(q.value(at)); };
    OutBoxRow row;
    row.id = field(0).toLongLong();
    row.mbno = field(1);
    row.username = field(2);
    row.msg = field(3);
    // Time columns go through localTimeOrText, and code that uses them checks typeId() for
    // QDateTime before taking a date time out, as sendTimesSince and recordFinished do.
    row.sendTime = localTimeOrText(field(4));
    row.v1 = field(5);
    row.v2 = field(6);
    row.v3 = field(7);
    row.claimTime = localTimeOrText(optional(claimTime_));
    row.claimedBy = optional(claimedBy_);
    row.claimRun = optional(claimRun_);
    const QVariant inDoubt = optional(inDoubt_);
    // Integer columns are held as int whatever type the driver reported, and NULL stays invalid.
    row.inDoubt = inDoubt.isNull() ? QVariant() : QVariant(inDoubt.toInt());
    row.reason = optional(reason_);
    const QVariant attempts = optional(attempts_);
    row.attempts = attempts.isNull() ? QVariant() : QVariant(attempts.toInt());
    row.notBefore = localTimeOrText(optional(notBefore_));
    row.expires = localTimeOrText(optional(expires_));
    const QVariant priority = optional(priority_);
    row.priority = priority.isNull() ? QVariant() : QVariant(priority.toInt());
    return row;
}

MessageStore::MessageStore(Database& db) : db_(db) {}

// Reads OutBox's columns through db_.columnsOf, which withBookkeeping clears with forgetColumns
// after a refusal, and sets one flag per optional column. Each missing claim column is warned
// about once under "OutBox.<column>"; the missing schedule columns share one warning under
// "OutBox.schedule".
MessageStore::Bookkeeping MessageStore::bookkeeping() {
    const QSqlRecord rec = db_.columnsOf(sql::kOutBox);
    Bookkeeping b;
    b.claimTime = hasField(rec, sql::kClaimTime);
    b.claimedBy = hasField(rec, sql::kClaimedBy);
    b.claimRun = hasField(rec, sql::kClaimRun);
    b.inDoubt = hasField(rec, sql::kInDoubt);
    b.reason = hasField(rec, sql::kReason);
    b.attempts = hasField(rec, sql::kAttempts);
    b.notBefore = hasField(rec, sql::kNotBefore);
    b.expires = hasField(rec, sql::kExpires);
    b.priority = hasField(rec, sql::kPriority);
    // This order must match sql::kBookkeepingFields, because one index picks both the flag and the
    // column's name for the warning.
    const bool has[] = {b.claimTime, b.claimedBy, b.claimRun, b.inDoubt};
    for (int i = 0; i < 4; ++i) {
        const QString& column = sql::kBookkeepingFields[i];
        if (!has[i])
            db_.warnOnce(QStringLiteral("OutBox.") + column,
                         QStringLiteral("OutBox has no column %1: %2").arg(column, lossWithout(column)));
    }
    // The schedule's columns came together: one warning for those missing.
    QStringList missing;
    // The same holds for sql::kScheduleFields. Example: with expires and priority false, one
    // warning names kScheduleFields[3] and [4] and ends with "no row expires; rows go oldest
    // first".
    const bool scheduled[] = {b.reason, b.attempts, b.notBefore, b.expires, b.priority};
    for (int i = 0; i < 5; ++i)
        if (!scheduled[i])
            missing << sql::kScheduleFields[i];
    if (!missing.isEmpty())
        db_.warnOnce(QStringLiteral("OutBox.schedule"),
                     QStringLiteral("OutBox has no column %1: %2 (the alter table lines are in the README)")
                         .arg(missing.join(QStringLiteral(", ")),
                              scheduleLoss(b.reason, b.attempts, b.notBefore, b.expires, b.priority)));
    return b;
}

QStringList MessageStore::takeWarnings() {
    // Hands over the warnings db_ gathered, bookkeeping()'s included.
    return db_.takeWarnings();
}

// Runs `work` once, and once more only when the failure passes the test below and OutBox's
// optional columns differ from those the statements were built for. Every statement reads
// bookkeeping() again as it is built, so the second run fits the table as it is now. `tables` goes
// to rethrowNamingColumns with the error.
template <typename Work>
auto MessageStore::withBookkeeping(const QList<QPair<QString, QStringList>>& tables, Work&& work) {
    std::optional<Bookkeeping> used;  // what the statements were made for
    try {
        used = bookkeeping();
        return work();
    } catch (const RowGone&) {
        throw;
    } catch (const DbError& e) {
        // A second run is considered only when bookkeeping() had been read, the database refused
        // the statement, and no transaction is open. RowGone, which is also a DbError, is caught
        // first, so a vanished row is never retried.
        if (!used || !db_.lastFailureWasRefusal() || db_.inTransaction())
            throw;
        // The table may have been rebuilt, with or without the bookkeeping
        // columns, behind the cached statements' back: look again, and when
        // they changed, try once more with statements that fit.
        bool changed = false;
        try {
            db_.forgetColumns(sql::kOutBox);
            changed = !(bookkeeping() == *used);
        } catch (const DbError&) {
            // When the second look at the columns fails, the first error is thrown, not the one
            // from the look.
            throw e;
        }
        // Same columns as before: the refusal has another cause, and it is handed to
        // rethrowNamingColumns instead of a second run.
        if (!changed)
            rethrowNamingColumns(db_, tables, e);
    }
    // This is the second and last run; a failure here goes to rethrowNamingColumns with no further
    // retry.
    try {
        return work();
    } catch (const RowGone&) {
        throw;
    } catch (const DbError& e) {
        rethrowNamingColumns(db_, tables, e);
    }
}

// Calls bookkeeping() each time, so the list follows OutBox as it is now: kRowFields, then the
// claim columns present, then the schedule columns present in kScheduleFields order.
QStringList MessageStore::rowFields() {
    QStringList fields = sql::kRowFields;
    const Bookkeeping b = bookkeeping();
    if (b.claimTime)
        fields << sql::kClaimTime;
    if (b.claimedBy)
        fields << sql::kClaimedBy;
    if (b.claimRun)
        fields << sql::kClaimRun;
    if (b.inDoubt)
        fields << sql::kInDoubt;
    const bool scheduled[] = {b.reason, b.attempts, b.notBefore, b.expires, b.priority};
    for (int i = 0; i < 5; ++i)
        if (scheduled[i])
            fields << sql::kScheduleFields[i];
    return fields;
}

// Each refusal names the row, what was not stored, the error text and what happens to the row
// instead; refusals collect until takeRefusals().
void MessageStore::refuseCopy(const OutBoxRow& row, const QString& archive, const QString& why) {
    refusals_.push_back({row.id, row.mbno.toString(), QStringLiteral("the archive copy in %1").arg(archive),
                         why, QStringLiteral("the row is kept in OutBox without it")});
}

void MessageStore::refuseMark(const OutBoxRow& row, const QString& why) {
    refusals_.push_back({row.id, row.mbno.toString(),
                         QStringLiteral("the mark %1 of a stopped gateway's claim").arg(kInDoubtStatus), why,
                         QStringLiteral("the row stays claimed as it was")});
}

std::vector<StoreRefusal> MessageStore::takeRefusals() {
    // std::exchange hands over the list and leaves refusals_ empty, so each refusal is returned
    // once.
    return std::exchange(refusals_, {});
}

// `text` with %1 = `assignments`, %2 = the row's columns, %3 = `condition`.
QString MessageStore::statement(const QString& text, const QString& assignments, const QString& condition) {
    // The placeholders are replaced in the order %1, %2, %3, and a text lacking one of them keeps
    // the others. Because rowFields() is called here, every statement that returns rows selects
    // exactly the columns OutBox has now.
    return QString(text)
        .replace(QStringLiteral("%1"), assignments)
        .replace(QStringLiteral("%2"), rowFields().join(QStringLiteral(", ")))
        .replace(QStringLiteral("%3"), condition);
}

OutBoxRow MessageStore::storedRow(qint64 id, bool forUpdate) {
    // forUpdate picks sql::kRowByIdForUpdate, which finishOverSweep asks for on PostgreSQL only. A
    // missing row throws RowGone, which withBookkeeping and the outcome handlers pass up
    // untouched.
    QSqlQuery q = db_.run(statement(forUpdate ? sql::kRowByIdForUpdate : sql::kRowById, {}), {id});
    std::vector<OutBoxRow> rows = readOutBoxRows(db_, q);
    if (rows.empty())
        throw RowGone(QStringLiteral("OutBox row %1 no longer exists").arg(id));
    return rows.front();
}

void MessageStore::archiveCopy(const OutBoxRow& row, const QString& table) {
    const Dialect d = db_.dialect();
    // The table's name goes in through arg(). The seven values follow the same order that
    // dropSweepCopy later matches on with sql::kArchiveFields.
    const QString text = (d == Dialect::Postgres ? sql::kArchivePostgres : sql::kArchive).arg(table);
    db_.runCached(text, {textParam(row.mbno), textParam(row.username), textParam(row.msg),
                         timeParam(d, row.sendTime), textParam(row.v1), textParam(row.v2), textParam(row.v3)})
        .finish();
}

std::optional<OutBoxRow> MessageStore::claimNext(const QString& gateway, const QString& run) {
    // One now, taken before withBookkeeping can run the work twice, serves both the claim time and
    // the due test, so the two agree.
    const QDateTime now = wholeSecondsNow();
    return withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&]() -> std::optional<OutBoxRow> {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        QString assignments;
        // values binds the SET list: kClaimedWord first, then one value per claim column present.
        // InDoubt is cleared with a literal null and takes no value, and an empty gateway or run
        // is stored as NULL.
        QVariantList values = {kClaimedWord};
        if (b.claimTime) {
            assignments += QStringLiteral(", ClaimTime = ") + timeCast(d);
            values << timeParam(d, now);
        }
        if (b.claimedBy) {
            assignments += QStringLiteral(", ClaimedBy = ?");
            values << textParam(gateway.isEmpty() ? QVariant() : QVariant(gateway));
        }
        if (b.claimRun) {
            assignments += QStringLiteral(", ClaimRun = ?");
            values << textParam(run.isEmpty() ? QVariant() : QVariant(run));
        }
        if (b.inDoubt)
            assignments += QStringLiteral(", InDoubt = null");
        // The pick's values: now, where NotBefore counts.
        const QVariantList pickValues = b.notBefore ? QVariantList{timeParam(d, now)} : QVariantList{};
        // On ODBC the row is picked first and then claimed by its ID in a second statement; only
        // exactly one changed row counts as won.
        if (d == Dialect::Odbc) {
            const QString order = b.priority ? sql::kPickOdbcByPriority : sql::kPickOdbcOldest;
            const QString pickText =
                QString(sql::kPickOdbc)
                    .replace(QStringLiteral("%4"), (b.notBefore ? sql::kPickOdbcDue : QString()) + order);
            QSqlQuery pick = db_.run(statement(pickText, {}), pickValues);
            if (!nextRow(db_, pick))
                return std::nullopt;
            // The reader is built from this query's own record, so its indexes fit the columns
            // this pick selected.
            OutBoxRow row = OutBoxRowReader(pick.record()).read(pick);
            pick.finish();
            QSqlQuery claim = db_.run(statement(sql::kClaimOdbc, assignments), values << row.id);
            if (claim.numRowsAffected() != 1)
                return std::nullopt;  // another gateway won
            // The picked row is returned without being read back: v1 is cleared, v2 is set to
            // kClaimedWord and the claim columns take the bound values.
            row.v1 = QVariant();
            row.v2 = kClaimedWord;
            row.claimTime = b.claimTime ? QVariant(now) : QVariant();
            row.claimedBy = b.claimedBy && !gateway.isEmpty() ? QVariant(gateway) : QVariant();
            row.claimRun = b.claimRun && !run.isEmpty() ? QVariant(run) : QVariant();
            row.inDoubt = QVariant();
            return row;
        }
        QString before, pick;
        bool pickValuesFirst = false;
        // On PostgreSQL with both NotBefore and Priority, the pick sits in the %4 prefix before
        // the UPDATE, and positional placeholders bind in text order, so its time goes first.
        // Example with every column present: [now, kClaimedWord, now, gateway, run] instead of
        // [kClaimedWord, now, gateway, run, now].
        if (d == Dialect::Postgres) {
            if (b.notBefore && b.priority) {
                before = sql::kPickDueWithPostgres;
                pick = sql::kPickDuePostgres;
                pickValuesFirst = true;
            } else {
                pick = b.notBefore  ? sql::kPickDueOldestPostgres
                       : b.priority ? sql::kPickByPriorityPostgres
                                    : sql::kPickOldestPostgres;
            }
        } else {
            pick = b.notBefore && b.priority ? sql::kPickDueSqlite
                   : b.notBefore             ? sql::kPickDueOldest
                   : b.priority              ? sql::kPickByPriority
                                             : sql::kPickOldest;
        }
        const QString text =
            statement(d == Dialect::Postgres ? sql::kClaimPostgres : sql::kClaimSqlite, assignments)
                .replace(QStringLiteral("%4"), before)
                .replace(QStringLiteral("%5"), pick);
        // The text depends only on the dialect and the columns present, so the prepared statement
        // can be kept in the cache.
        QSqlQuery& q = db_.runCached(text, pickValuesFirst ? pickValues + values : values + pickValues);
        std::vector<OutBoxRow> rows = readOutBoxRows(db_, q);
        if (rows.empty())
            return std::nullopt;
        // The first row returned is the claimed one; an empty result gives nothing.
        return rows.front();
    });
}

std::vector<OutBoxRow> MessageStore::expireDue() {
    const QDateTime now = wholeSecondsNow();
    std::vector<OutBoxRow> expired;
    withBookkeeping({{sql::kOutBox, sql::kRowFields}, {sql::kFailedArchive, sql::kArchiveFields}}, [&] {
        const Bookkeeping b = bookkeeping();
        // Without an Expires column no row can expire, and nothing is read or written.
        if (!b.expires)
            return;
        const Dialect d = db_.dialect();
        // Nothing is written unless a row has expired: the look costs one
        // probe of the index of waiting rows with an Expires.
        QSqlQuery& any = db_.runCached(d == Dialect::Postgres ? sql::kAnyExpiredPostgres
                                       : d == Dialect::Odbc   ? sql::kAnyExpiredOdbc
                                                              : sql::kAnyExpired,
                                       {timeParam(d, now)});
        std::vector<qint64> ids = readIds(db_, any);
        if (ids.empty())
            return;
        // expireAll binds the failed word, the claimed word and now as its first three values,
        // with Reason after them when OutBox has that column. It works in one transaction and
        // returns the rows it changed.
        auto expireAll = [&](bool withCopy, const QString& reason) {
            QString assignments;
            QVariantList set = {kFailedWord, kClaimedWord, timeParam(d, now)};
            if (b.reason) {
                assignments += QStringLiteral(", Reason = ?");
                set << reasonParam(reason);
            }
            Transaction tx(db_);
            std::vector<OutBoxRow> rows;
            // On ODBC each probed ID is updated alone and read back, and an ID that no longer
            // matches changes nothing and is left out. The other dialects update every expired row
            // in one statement, with now bound once more after the SET values, and read the
            // changed rows from its result.
            if (d == Dialect::Odbc) {
                for (qint64 id : ids) {
                    QSqlQuery u = db_.run(statement(sql::kExpireOdbc, assignments), set + QVariantList{id});
                    if (u.numRowsAffected() != 0)
                        rows.push_back(storedRow(id));
                }
            } else {
                QSqlQuery& q = db_.runCached(
                    statement(d == Dialect::Postgres ? sql::kExpirePostgres : sql::kExpire, assignments),
                    set << timeParam(d, now));
                rows = readOutBoxRows(db_, q);
            }
            // copyFailed_ is true only while archiveCopy runs, so a DbError caught with it set
            // came from the archive, not from OutBox or the events.
            copyFailed_ = false;
            if (withCopy) {
                copyFailed_ = true;
                for (const OutBoxRow& row : rows)
                    archiveCopy(row, sql::kFailedArchive);
                copyFailed_ = false;
            }
            for (const OutBoxRow& row : rows)
                recordFinished(db_, row);
            tx.commit();
            return rows;
        };
        try {
            // The first try copies each row into sql::kFailedArchive. A permanent archive refusal
            // leads to a second try without copies, whose Reason is kExpiredReason followed by ";
            // archive refused: " and the one-line error, and to one refusal per expired row.
            expired = expireAll(true, kExpiredReason);
        } catch (const DbError& e) {
            // Transient errors and errors outside the archive copy go up unchanged.
            if (!copyFailed_ || !e.permanent())
                throw;
            const QString why = oneLine(e.text());
            expired =
                expireAll(false, joinReasons(kExpiredReason, QStringLiteral("archive refused: ") + why));
            for (const OutBoxRow& row : expired)
                refuseCopy(row, sql::kFailedArchive, why);
        }
    });
    return expired;
}

bool MessageStore::canRetry() {
    const Bookkeeping b = bookkeeping();
    // A retry needs Attempts to count tries and NotBefore to wait, matching the text scheduleLoss
    // gives when either is missing.
    return b.attempts && b.notBefore;
}

std::vector<QDateTime> MessageStore::sendTimesSince(const QString& gateway, const QDateTime& since) {
    std::vector<QDateTime> times;
    withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&] {
        // Without ClaimedBy, or for an unnamed gateway, no send can be tied to this gateway, and
        // the list stays empty.
        if (!bookkeeping().claimedBy || gateway.isEmpty())
            return;
        const Dialect d = db_.dialect();
        QSqlQuery& q =
            db_.runCached(d == Dialect::Postgres ? sql::kSendTimesSincePostgres : sql::kSendTimesSince,
                          {gateway, timeParam(d, since)});
        // The guard finishes the cached query even when nextRow throws, so the query is not left
        // active for its next use.
        const auto done = qScopeGuard([&] { q.finish(); });
        while (nextRow(db_, q)) {
            const QVariant t = localTimeOrText(q.value(0));
            // Values that are not date times are skipped.
            if (t.typeId() == QMetaType::QDateTime)
                times.push_back(t.toDateTime());
        }
    });
    return times;
}

void MessageStore::releaseClaim(const OutBoxRow& claimed, const QString& reason) {
    withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&] {
        const Bookkeeping b = bookkeeping();
        QString assignments;
        QVariantList values;
        // Only claim columns that exist are cleared. Reason is set only for a non-empty reason, so
        // an earlier one stays; its value goes before the ID and kClaimedWord, and the changed-row
        // count is not checked.
        if (b.claimTime)
            assignments += QStringLiteral(", ClaimTime = null");
        if (b.claimedBy)
            assignments += QStringLiteral(", ClaimedBy = null");
        if (b.claimRun)
            assignments += QStringLiteral(", ClaimRun = null");
        if (b.reason && !reason.isEmpty()) {
            assignments += QStringLiteral(", Reason = ?");
            values << reasonParam(reason);
        }
        db_.runCached(statement(sql::kRelease, assignments), values << claimed.id << kClaimedWord).finish();
    });
}

void MessageStore::noteAssignments(const Bookkeeping& b, const FinishNote& note, bool countTry,
                                   QString& assignments, QVariantList& values) {
    // coalesce makes a NULL count as 0, so the first try stores 1 and a count of 2 becomes 3. This
    // assignment has no placeholder and adds no value.
    if (b.attempts && countTry && note.tried)
        assignments += QStringLiteral(", Attempts = coalesce(Attempts, 0) + 1");
    if (b.reason && !note.reason.isEmpty()) {
        assignments += QStringLiteral(", Reason = ?");
        values << reasonParam(note.reason);
    }
}

OutBoxRow MessageStore::retryLater(const OutBoxRow& claimed, const FinishNote& note) {
    return withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&] {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        // Without NotBefore a row cannot be held back, so the retry fails with a DbError instead
        // of freeing the row at once.
        if (!b.notBefore)
            throw DbError(
                QStringLiteral("OutBox has no column NotBefore: a row cannot wait for its next try"));
        QString assignments;
        // note.notBefore is the first value. After it come the reason, the ID, kClaimedWord and,
        // when the claim has a run, the run's text, in the order of their placeholders.
        QVariantList values = {timeParam(d, note.notBefore)};
        noteAssignments(b, note, true, assignments, values);
        if (b.claimTime)
            assignments += QStringLiteral(", ClaimTime = null");
        if (b.claimedBy)
            assignments += QStringLiteral(", ClaimedBy = null");
        if (b.claimRun)
            assignments += QStringLiteral(", ClaimRun = null");
        values << claimed.id << kClaimedWord;
        QString sameRun;
        // A claim read with a run adds sql::kSameRun to the condition (%3) with the run as its
        // value; a claim without a run leaves it out.
        if (b.claimRun && claimed.claimRun.isValid()) {
            sameRun = sql::kSameRun;
            values << claimed.claimRun.toString();
        }
        db_.runCached(
               statement(d == Dialect::Postgres ? sql::kRetryPostgres : sql::kRetry, assignments, sameRun),
               values)
            .finish();
        // The row is read back whether or not the update changed it, so the caller sees what
        // OutBox holds now.
        return storedRow(claimed.id);
    });
}

std::vector<OutBoxRow> MessageStore::releaseLostClaims(const QString& gateway, const QString& run,
                                                       const std::vector<qint64>& held) {
    std::vector<OutBoxRow> released;
    // An unnamed gateway gets nothing released, and so does a table without a ClaimedBy column.
    if (gateway.isEmpty())
        return released;
    withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&] {
        const Bookkeeping b = bookkeeping();
        if (!b.claimedBy)
            return;
        QString assignments = QStringLiteral(", ClaimedBy = null");
        if (b.claimTime)
            assignments += QStringLiteral(", ClaimTime = null");
        if (b.claimRun)
            assignments += QStringLiteral(", ClaimRun = null");
        // Claims are matched by run when both the column and a run exist, otherwise by gateway
        // name. Rows in `held` are excluded: e.g. held {7, 9} adds " and ID not in (?, ?)" with 7
        // and 9 as the last values.
        const bool byRun = b.claimRun && !run.isEmpty();
        QString own = byRun ? sql::kOwnRun : sql::kOwnName;
        QVariantList values = {kClaimedWord, gateway};
        if (byRun)
            values << run;
        if (!held.empty()) {
            QStringList marks;
            for (qint64 id : held) {
                marks << QStringLiteral("?");
                values << id;
            }
            own += QStringLiteral(" and ID not in (") + marks.join(QStringLiteral(", ")) + u')';
        }
        if (db_.dialect() != Dialect::Odbc) {
            const QString text = statement(sql::kReleaseLostReturning, assignments, own);
            // With held rows the text changes with their count, so it runs without the statement
            // cache.
            if (held.empty()) {
                released = readOutBoxRows(db_, db_.runCached(text, values));
            } else {
                QSqlQuery q = db_.run(text, values);
                released = readOutBoxRows(db_, q);
            }
            return;
        }
        // On ODBC the claims are picked first and then released one by one by ID and kClaimedWord;
        // a row that changed in the meantime is skipped.
        QSqlQuery pick = db_.run(statement(sql::kLostPickOdbc, {}, own), values);
        for (qint64 id : readIds(db_, pick)) {
            QSqlQuery u = db_.run(statement(sql::kRelease, assignments), {id, kClaimedWord});
            if (u.numRowsAffected() != 0)
                released.push_back(storedRow(id));
        }
    });
    return released;
}

OutBoxRow MessageStore::finish(const OutBoxRow& claimed, Outcome outcome, const QDateTime& sendTime,
                               bool* overSweep) {
    // The outcome is stored without a note; overSweep, when given, receives whether the finish
    // went over a sweep's mark.
    Finished done = finish(claimed, outcome, FinishNote{}, sendTime);
    if (overSweep)
        *overSweep = done.overSweep;
    return done.row;
}

Finished MessageStore::finish(const OutBoxRow& claimed, Outcome outcome, const FinishNote& note,
                              const QDateTime& sendTime) {
    // NotSent frees the claim and Retry holds the row for later; neither makes an archive copy or
    // records an event here.
    if (outcome == Outcome::NotSent) {
        releaseClaim(claimed, note.reason);
        return {storedRow(claimed.id)};
    }
    if (outcome == Outcome::Retry)
        return {retryLater(claimed, note)};
    // The send time loses its milliseconds, e.g. 10:15:30.250 is stored as 10:15:30; without a
    // send time, now is used.
    const QDateTime when =
        sendTime.isValid() ? sendTime.addMSecs(-sendTime.time().msec()) : wholeSecondsNow();
    try {
        return finishOnce(claimed, outcome, note, when, true);
    } catch (const DbError& e) {
        // Only a permanent refusal by the archive copy is recovered here. A vanished row, a
        // transient error or a refusal of OutBox's own update goes up.
        if (!copyFailed_ || !e.permanent() || dynamic_cast<const RowGone*>(&e))
            throw;
        // The archive will never take this copy: the outcome goes to OutBox
        // alone, and the queue goes on.
        const QString why = oneLine(e.text());
        FinishNote alone = note;
        // Example: reason "busy" and an archive error "x" give the Reason "busy; archive refused:
        // x".
        alone.reason = joinReasons(note.reason, QStringLiteral("archive refused: ") + why);
        Finished done = finishOnce(claimed, outcome, alone, when, false);
        done.archiveRefused = why;
        const QString archive = outcome == Outcome::Sent ? sql::kSentArchive : sql::kFailedArchive;
        refuseCopy(claimed, archive, why);
        return done;
    }
}

Finished MessageStore::finishOnce(const OutBoxRow& claimed, Outcome outcome, const FinishNote& note,
                                  const QDateTime& when, bool withCopy) {
    copyFailed_ = false;
    // InDoubt and Failed both use the failed word and the failed archive. InDoubt alone sets the
    // InDoubt column, to kInDoubtUnconfirmed; Sent and Failed set it to NULL.
    const QString archive = outcome == Outcome::Sent ? sql::kSentArchive : sql::kFailedArchive;
    const QString word = outcome == Outcome::Sent ? kSentWord : kFailedWord;
    const std::optional<int> inDoubt =
        outcome == Outcome::InDoubt ? std::optional<int>(kInDoubtUnconfirmed) : std::nullopt;
    QList<QPair<QString, QStringList>> tables = {{sql::kOutBox, sql::kRowFields}};
    if (withCopy)
        tables.append({archive, sql::kArchiveFields});
    return withBookkeeping(tables, [&] {
        // The flag is cleared at the start of each run of this lambda, which withBookkeeping may
        // run twice, so only an archive failure in the current run leaves it set.
        copyFailed_ = false;
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        QString assignments;
        // The values follow the placeholders: word, when, InDoubt when present and Reason when
        // given. Then come the ID and kClaimedWord for the condition, and the run when sameRun is
        // used.
        QVariantList values = {word, timeParam(d, when)};
        if (b.inDoubt) {
            assignments += QStringLiteral(", InDoubt = ?");
            values << inDoubtParam(inDoubt);
        }
        QString noted;
        QVariantList notedValues;
        noteAssignments(b, note, true, noted, notedValues);
        assignments += noted;
        values << notedValues;
        values << claimed.id << kClaimedWord;
        QString sameRun;
        if (b.claimRun && claimed.claimRun.isValid()) {
            sameRun = sql::kSameRun;
            values << claimed.claimRun.toString();
        }
        Finished done;
        Transaction tx(db_);
        std::vector<OutBoxRow> rows;
        if (d == Dialect::Odbc) {
            QSqlQuery u = db_.run(statement(sql::kFinishOdbc, assignments, sameRun), values);
            if (u.numRowsAffected() != 0)
                rows.push_back(storedRow(claimed.id));
        } else {
            QSqlQuery& q =
                db_.runCached(statement(d == Dialect::Postgres ? sql::kFinishPostgres : sql::kFinishSqlite,
                                        assignments, sameRun),
                              values);
            rows = readOutBoxRows(db_, q);
        }
        // With an InDoubt column, a row swept as stopped while it was being sent can still take
        // this outcome through finishOverSweep. Otherwise the row is returned as stored, with no
        // copy, no event and overSweep false.
        if (rows.empty()) {
            // Finished before (the transaction changes nothing), or swept
            // while the modem was at it.
            std::optional<OutBoxRow> over =
                b.inDoubt ? finishOverSweep(claimed, word, when, inDoubt, noted, notedValues) : std::nullopt;
            if (!over) {
                done.row = storedRow(claimed.id);
                return done;
            }
            rows.push_back(*over);
            done.overSweep = true;
        }
        // The copy is made from the row as the update returned it, so the archive gets the stored
        // word and send time.
        if (withCopy) {
            copyFailed_ = true;
            archiveCopy(rows.front(), archive);
            copyFailed_ = false;
        }
        recordFinished(db_, rows.front());
        tx.commit();
        done.row = rows.front();
        return done;
    });
}

std::optional<OutBoxRow> MessageStore::finishOverSweep(const OutBoxRow& claimed, const QString& word,
                                                       const QDateTime& when, std::optional<int> inDoubt,
                                                       const QString& extra,
                                                       const QVariantList& extraValues) {
    const Dialect d = db_.dialect();
    const OutBoxRow now = storedRow(claimed.id, d == Dialect::Postgres);
    // Only a row still in the sweep's state is taken over: kClaimedWord in v2, kFailedWord in v1,
    // InDoubt equal to kInDoubtStopped, and the same claim as `claimed`. Any other row gives
    // nothing.
    if (now.v2.toString() != kClaimedWord || now.v1.toString() != kFailedWord || !now.inDoubt.isValid() ||
        now.inDoubt.toInt() != kInDoubtStopped || !sameClaim(now, claimed))
        return std::nullopt;
    // The sweep's archive copy of this row is dropped first; finishOnce then makes the copy that
    // fits the real outcome.
    dropSweepCopy(now);
    // The values are word, when, the new InDoubt and the note's values, followed by the ID and the
    // three values of the sweep's state, which the condition checks again.
    QVariantList values = {word, timeParam(d, when), inDoubtParam(inDoubt)};
    values << extraValues << claimed.id << kClaimedWord << kFailedWord << kInDoubtStopped;
    const QString assignments = QStringLiteral(", InDoubt = ?") + extra;
    std::vector<OutBoxRow> rows;
    if (d == Dialect::Odbc) {
        QSqlQuery u = db_.run(statement(sql::kOverSweepOdbc, assignments), values);
        if (u.numRowsAffected() != 0)
            rows.push_back(storedRow(claimed.id));
    } else {
        QSqlQuery& q = db_.runCached(
            statement(d == Dialect::Postgres ? sql::kOverSweepPostgres : sql::kOverSweepSqlite, assignments),
            values);
        rows = readOutBoxRows(db_, q);
    }
    // No changed row here means the row moved on after the check above, and that is reported as an
    // error.
    if (rows.empty())
        throw DbError(QStringLiteral("OutBox row %1 changed while its outcome was stored").arg(claimed.id));
    return rows.front();
}

void MessageStore::dropSweepCopy(const OutBoxRow& row) {
    const Dialect d = db_.dialect();
    // The copy is matched on all seven archive columns in sql::kArchiveFields order. A NULL field
    // is matched with "is null", because "= ?" bound to NULL matches nothing in SQL; a row with no
    // username, for example, adds "<column> is null" and binds no value for it.
    const QVariant fields[] = {row.mbno, row.username, row.msg, row.sendTime, row.v1, row.v2, row.v3};
    QStringList condition;
    QVariantList values;
    for (int i = 0; i < 7; ++i) {
        const QString& column = sql::kArchiveFields[i];
        if (fields[i].isNull()) {
            condition << column + QStringLiteral(" is null");
        } else if (column == QStringLiteral("SendTime")) {
            condition << (d == Dialect::Postgres ? QStringLiteral("SendTime = cast(? as timestamp)")
                                                 : QStringLiteral("SendTime = ?"));
            values << timeParam(d, fields[i]);
        } else {
            condition << column + QStringLiteral(" = ?");
            values << textParam(fields[i]);
        }
    }
    const QString where = condition.join(QStringLiteral(" and "));
    if (d != Dialect::Odbc) {
        db_.run(statement(d == Dialect::Postgres ? sql::kDropSweepCopyPostgres : sql::kDropSweepCopySqlite,
                          {}, where),
                values);
        return;
    }
    // On ODBC one matching copy is picked and deleted by its ID, so at most one copy goes even
    // when several match.
    QSqlQuery pick = db_.run(statement(sql::kPickSweepCopyOdbc, {}, where), values);
    if (!nextRow(db_, pick))
        return;
    const qint64 id = pick.value(0).toLongLong();
    pick.finish();
    db_.run(sql::kDropCopyOdbc, {id});
}

std::vector<OutBoxRow> MessageStore::sweepAbandonedClaims(const QString& gateway,
                                                          std::chrono::seconds longestSend,
                                                          const QString& run) {
    // Example: at 12:10:00 with longestSend of 300 s, oldestLive is 12:05:00, the bound value of
    // the claim-time test.
    const QDateTime now = wholeSecondsNow();
    const QDateTime oldestLive = now.addSecs(-longestSend.count());
    std::vector<OutBoxRow> swept;
    withBookkeeping({{sql::kOutBox, sql::kRowFields}, {sql::kFailedArchive, sql::kArchiveFields}}, [&] {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        // Both halves of the condition default to sql::kNone. For a named gateway, `own` is kAll
        // without ClaimedBy, kSweepOwnEarlierRuns with name and run when both claim columns and a
        // run exist, and kSweepOwn with the name otherwise. With a ClaimTime column, `old` tests
        // against oldestLive, and choice gathers all these values in that order.
        QString own = sql::kNone, old = sql::kNone;
        QVariantList choice;
        if (!gateway.isEmpty()) {
            const bool byRun = b.claimedBy && b.claimRun && !run.isEmpty();
            own = !b.claimedBy ? sql::kAll : byRun ? sql::kSweepOwnEarlierRuns : sql::kSweepOwn;
            if (b.claimedBy)
                choice << gateway;
            if (byRun)
                choice << run;
        }
        if (b.claimTime) {
            old = d == Dialect::Postgres ? sql::kSweepOldPostgres
                  : d == Dialect::Sqlite ? sql::kSweepOldSqlite
                                         : sql::kSweepOld;
            choice << timeParam(d, oldestLive);
        }
        const QString condition = u'(' + own + QStringLiteral(") or (") + old + u')';
        QString assignments;
        // The mark sets the failed word and now, plus InDoubt = kInDoubtStopped when the column
        // exists; finishOverSweep checks for exactly this state.
        QVariantList set = {kFailedWord, timeParam(d, now)};
        if (b.inDoubt) {
            assignments += QStringLiteral(", InDoubt = ?");
            set << inDoubtParam(kInDoubtStopped);
        }
        // On ODBC the candidates are picked once and each is marked in its own transaction. A
        // permanent failure for one row is noted as a refusal, and the loop goes on to the next
        // ID.
        if (d == Dialect::Odbc) {
            QSqlQuery pick =
                db_.run(statement(sql::kSweepPickOdbc, {}, condition), QVariantList{kClaimedWord} + choice);
            for (qint64 id : readIds(db_, pick)) {
                try {
                    Transaction tx(db_);
                    copyFailed_ = false;
                    QSqlQuery u = db_.run(statement(sql::kFinishOdbc, assignments, QString()),
                                          set + QVariantList{id, kClaimedWord});
                    if (u.numRowsAffected() == 0)
                        continue;  // finished or swept by another meanwhile
                    const OutBoxRow row = storedRow(id);
                    copyFailed_ = true;
                    archiveCopy(row, sql::kFailedArchive);
                    copyFailed_ = false;
                    recordFinished(db_, row);
                    tx.commit();
                    swept.push_back(row);
                } catch (const DbError& e) {
                    if (!e.permanent() || dynamic_cast<const RowGone*>(&e))
                        throw;
                    const QString why = oneLine(e.text());
                    const OutBoxRow row = storedRow(id);
                    // tx has gone out of scope before this handler runs, so markWithoutCopy opens
                    // its own transaction. A copy refusal still marks the row; a refusal of the
                    // mark leaves it claimed.
                    if (copyFailed_) {
                        copyFailed_ = false;
                        if (std::optional<OutBoxRow> marked =
                                markWithoutCopy(id, now, QStringLiteral("archive refused: ") + why))
                            swept.push_back(*marked);
                        refuseCopy(row, sql::kFailedArchive, why);
                    } else {
                        refuseMark(row, why);
                    }
                }
            }
            return;
        }
        // Rows whose mark OutBox refuses for good are passed over.
        std::vector<qint64> passed;
        // Each pass copies and records the first row the sweep statement returns and then runs the
        // statement again; an empty result ends the sweep.
        for (;;) {
            QString chosen = condition;
            QVariantList values = set + QVariantList{kClaimedWord} + choice;
            // Rows in `passed` are added as " and ID not in (...)", with their values after set,
            // kClaimedWord and choice; such texts vary in length and skip the statement cache.
            if (!passed.empty()) {
                QStringList marks;
                for (qint64 id : passed) {
                    marks << QStringLiteral("?");
                    values << id;
                }
                chosen = u'(' + condition + QStringLiteral(") and ID not in (") +
                         marks.join(QStringLiteral(", ")) + u')';
            }
            const QString text = statement(d == Dialect::Postgres ? sql::kSweepPostgres : sql::kSweepSqlite,
                                           assignments, chosen);
            std::optional<OutBoxRow> row;
            try {
                Transaction tx(db_);
                copyFailed_ = false;
                std::vector<OutBoxRow> rows =
                    passed.empty() ? readOutBoxRows(db_, db_.runCached(text, values)) : [&] {
                        QSqlQuery q = db_.run(text, values);
                        return readOutBoxRows(db_, q);
                    }();
                if (rows.empty())
                    return;
                row = rows.front();
                copyFailed_ = true;
                archiveCopy(*row, sql::kFailedArchive);
                copyFailed_ = false;
                recordFinished(db_, *row);
                tx.commit();
                swept.push_back(*row);
                continue;
            } catch (const DbError& e) {
                if (!e.permanent() || dynamic_cast<const RowGone*>(&e))
                    throw;
                const QString why = oneLine(e.text());
                if (copyFailed_ && row) {
                    // Badoutbox will never take the copy: the mark goes to OutBox alone.
                    copyFailed_ = false;
                    if (std::optional<OutBoxRow> marked =
                            markWithoutCopy(row->id, now, QStringLiteral("archive refused: ") + why))
                        swept.push_back(*marked);
                    refuseCopy(*row, sql::kFailedArchive, why);
                    continue;
                }
                // OutBox refuses the mark itself: the first candidate is left as it is.
                QSqlQuery pick = db_.run(statement(sql::kSweepPickOdbc, {}, chosen),
                                         QVariantList{kClaimedWord} + values.mid(set.size() + 1));
                const std::vector<qint64> ids = readIds(db_, pick);
                if (ids.empty())
                    return;
                // The passed row is excluded from every later pass and reported once.
                passed.push_back(ids.front());
                const OutBoxRow refused = storedRow(ids.front());
                refuseMark(refused, why);
            }
        }
    });
    return swept;
}

// Marks a claimed row failed and stopped with `reason`, records its event and commits, all without
// an archive copy. When no row changes, nothing is returned and the transaction is left
// uncommitted.
std::optional<OutBoxRow> MessageStore::markWithoutCopy(qint64 id, const QDateTime& when,
                                                       const QString& reason) {
    const Dialect d = db_.dialect();
    const Bookkeeping b = bookkeeping();
    QString assignments;
    QVariantList values = {kFailedWord, timeParam(d, when)};
    if (b.inDoubt) {
        assignments += QStringLiteral(", InDoubt = ?");
        values << inDoubtParam(kInDoubtStopped);
    }
    if (b.reason) {
        assignments += QStringLiteral(", Reason = ?");
        values << reasonParam(reason);
    }
    values << id << kClaimedWord;
    Transaction tx(db_);
    std::optional<OutBoxRow> marked;
    if (d == Dialect::Odbc) {
        QSqlQuery u = db_.run(statement(sql::kFinishOdbc, assignments, {}), values);
        if (u.numRowsAffected() == 0)
            return std::nullopt;
        marked = storedRow(id);
    } else {
        QSqlQuery q = db_.run(
            statement(d == Dialect::Postgres ? sql::kFinishPostgres : sql::kFinishSqlite, assignments, {}),
            values);
        std::vector<OutBoxRow> rows = readOutBoxRows(db_, q);
        if (rows.empty())
            return std::nullopt;
        marked = rows.front();
    }
    recordFinished(db_, *marked);
    tx.commit();
    return marked;
}

}  // namespace smsdp

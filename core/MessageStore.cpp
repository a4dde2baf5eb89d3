#include "core/MessageStore.h"

#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QSqlRecord>
#include <QStringList>

#include <utility>
#include <vector>

namespace smsdp {
namespace {

// A NULL as a QVariant without a type, whatever type the driver gave it.
QVariant nullAsInvalid(const QVariant& v) {
    return v.isNull() ? QVariant() : v;
}

// A text column's value; a null one keeps its type, which ODBC needs.
QVariant textParam(const QVariant& v) {
    if (v.isNull())
        return QVariant(QMetaType::fromType<QString>());
    return v.toString();
}

QDateTime wholeSecondsNow() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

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
    if (a.claimRun.isValid() || b.claimRun.isValid())
        return a.claimRun.toString() == b.claimRun.toString();
    if (!a.claimedBy.isValid() && !a.claimTime.isValid())
        return false;  // nothing to tell one claim from another by
    auto timeText = [](const QVariant& t) {
        return t.typeId() == QMetaType::QDateTime ? t.toDateTime().toString(kSendTimeFormat) : t.toString();
    };
    return a.claimedBy.toString() == b.claimedBy.toString() &&
           a.claimedBy.isValid() == b.claimedBy.isValid() && timeText(a.claimTime) == timeText(b.claimTime);
}

QVariant inDoubtParam(std::optional<int> v) {
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

}  // namespace

OutBoxRowReader::OutBoxRowReader(const QSqlRecord& fields)
    : at_(fieldIndexes(fields, sql::kOutBox, sql::kRowFields)),
      claimTime_(fieldIndex(fields, sql::kClaimTime)),
      claimedBy_(fieldIndex(fields, sql::kClaimedBy)),
      claimRun_(fieldIndex(fields, sql::kClaimRun)),
      inDoubt_(fieldIndex(fields, sql::kInDoubt)) {}

// In the order of sql::kRowFields.
OutBoxRow OutBoxRowReader::read(const QSqlQuery& q) const {
    auto field = [&](int i) { return nullAsInvalid(q.value(at_[i])); };
    auto optional = [&](int at) { return at < 0 ? QVariant() : nullAsInvalid(q.value(at)); };
    OutBoxRow row;
    row.id = field(0).toLongLong();
    row.mbno = field(1);
    row.username = field(2);
    row.msg = field(3);
    row.sendTime = localTimeOrText(field(4));
    row.v1 = field(5);
    row.v2 = field(6);
    row.v3 = field(7);
    row.claimTime = localTimeOrText(optional(claimTime_));
    row.claimedBy = optional(claimedBy_);
    row.claimRun = optional(claimRun_);
    const QVariant inDoubt = optional(inDoubt_);
    row.inDoubt = inDoubt.isNull() ? QVariant() : QVariant(inDoubt.toInt());
    return row;
}

MessageStore::MessageStore(Database& db) : db_(db) {}

MessageStore::Bookkeeping MessageStore::bookkeeping() {
    const QSqlRecord rec = db_.columnsOf(sql::kOutBox);
    Bookkeeping b;
    b.claimTime = hasField(rec, sql::kClaimTime);
    b.claimedBy = hasField(rec, sql::kClaimedBy);
    b.claimRun = hasField(rec, sql::kClaimRun);
    b.inDoubt = hasField(rec, sql::kInDoubt);
    const bool has[] = {b.claimTime, b.claimedBy, b.claimRun, b.inDoubt};
    for (int i = 0; i < 4; ++i) {
        const QString& column = sql::kBookkeepingFields[i];
        if (!has[i])
            db_.warnOnce(QStringLiteral("OutBox.") + column,
                         QStringLiteral("OutBox has no column %1: %2").arg(column, lossWithout(column)));
    }
    return b;
}

QStringList MessageStore::takeWarnings() {
    return db_.takeWarnings();
}

template <typename Work>
auto MessageStore::withBookkeeping(const QList<QPair<QString, QStringList>>& tables, Work&& work) {
    std::optional<Bookkeeping> used;  // what the statements were made for
    try {
        used = bookkeeping();
        return work();
    } catch (const RowGone&) {
        throw;
    } catch (const DbError& e) {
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
            throw e;
        }
        if (!changed)
            rethrowNamingColumns(db_, tables, e);
    }
    try {
        return work();
    } catch (const RowGone&) {
        throw;
    } catch (const DbError& e) {
        rethrowNamingColumns(db_, tables, e);
    }
}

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
    return fields;
}

// `text` with %1 = `assignments`, %2 = the row's columns, %3 = `condition`.
QString MessageStore::statement(const QString& text, const QString& assignments, const QString& condition) {
    return QString(text)
        .replace(QStringLiteral("%1"), assignments)
        .replace(QStringLiteral("%2"), rowFields().join(QStringLiteral(", ")))
        .replace(QStringLiteral("%3"), condition);
}

OutBoxRow MessageStore::storedRow(qint64 id, bool forUpdate) {
    QSqlQuery q = db_.run(statement(forUpdate ? sql::kRowByIdForUpdate : sql::kRowById, {}), {id});
    std::vector<OutBoxRow> rows = readOutBoxRows(db_, q);
    if (rows.empty())
        throw RowGone(QStringLiteral("OutBox row %1 no longer exists").arg(id));
    return rows.front();
}

void MessageStore::archiveCopy(const OutBoxRow& row, const QString& table) {
    const Dialect d = db_.dialect();
    const QString text = (d == Dialect::Postgres ? sql::kArchivePostgres : sql::kArchive).arg(table);
    db_.runCached(text, {textParam(row.mbno), textParam(row.username), textParam(row.msg),
                         timeParam(d, row.sendTime), textParam(row.v1), textParam(row.v2), textParam(row.v3)})
        .finish();
}

std::optional<OutBoxRow> MessageStore::claimNext(const QString& gateway, const QString& run) {
    const QDateTime now = wholeSecondsNow();
    return withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&]() -> std::optional<OutBoxRow> {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        QString assignments;
        QVariantList values = {kClaimedWord};
        if (b.claimTime) {
            assignments += d == Dialect::Postgres ? QStringLiteral(", ClaimTime = cast(? as timestamp)")
                                                  : QStringLiteral(", ClaimTime = ?");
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
        if (d == Dialect::Odbc) {
            QSqlQuery pick = db_.run(statement(sql::kPickOdbc, {}));
            if (!nextRow(db_, pick))
                return std::nullopt;
            OutBoxRow row = OutBoxRowReader(pick.record()).read(pick);
            pick.finish();
            QSqlQuery claim = db_.run(statement(sql::kClaimOdbc, assignments), values << row.id);
            if (claim.numRowsAffected() != 1)
                return std::nullopt;  // another gateway won
            row.v1 = QVariant();
            row.v2 = kClaimedWord;
            row.claimTime = b.claimTime ? QVariant(now) : QVariant();
            row.claimedBy = b.claimedBy && !gateway.isEmpty() ? QVariant(gateway) : QVariant();
            row.claimRun = b.claimRun && !run.isEmpty() ? QVariant(run) : QVariant();
            row.inDoubt = QVariant();
            return row;
        }
        QSqlQuery& q = db_.runCached(
            statement(d == Dialect::Postgres ? sql::kClaimPostgres : sql::kClaimSqlite, assignments), values);
        std::vector<OutBoxRow> rows = readOutBoxRows(db_, q);
        if (rows.empty())
            return std::nullopt;
        return rows.front();
    });
}

void MessageStore::releaseClaim(const OutBoxRow& claimed) {
    withBookkeeping({{sql::kOutBox, sql::kRowFields}}, [&] {
        const Bookkeeping b = bookkeeping();
        QString assignments;
        if (b.claimTime)
            assignments += QStringLiteral(", ClaimTime = null");
        if (b.claimedBy)
            assignments += QStringLiteral(", ClaimedBy = null");
        if (b.claimRun)
            assignments += QStringLiteral(", ClaimRun = null");
        db_.runCached(statement(sql::kRelease, assignments), {claimed.id, kClaimedWord}).finish();
    });
}

std::vector<OutBoxRow> MessageStore::releaseLostClaims(const QString& gateway, const QString& run) {
    std::vector<OutBoxRow> released;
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
        const bool byRun = b.claimRun && !run.isEmpty();
        const QString own = byRun ? sql::kOwnRun : sql::kOwnName;
        QVariantList values = {kClaimedWord, gateway};
        if (byRun)
            values << run;
        if (db_.dialect() != Dialect::Odbc) {
            QSqlQuery& q = db_.runCached(statement(sql::kReleaseLostReturning, assignments, own), values);
            released = readOutBoxRows(db_, q);
            return;
        }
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
    if (overSweep)
        *overSweep = false;
    if (outcome == Outcome::NotSent) {
        releaseClaim(claimed);
        return storedRow(claimed.id);
    }
    const QDateTime when =
        sendTime.isValid() ? sendTime.addMSecs(-sendTime.time().msec()) : wholeSecondsNow();
    const QString archive = outcome == Outcome::Sent ? sql::kSentArchive : sql::kFailedArchive;
    const QString word = outcome == Outcome::Sent ? kSentWord : kFailedWord;
    const std::optional<int> inDoubt =
        outcome == Outcome::InDoubt ? std::optional<int>(kInDoubtUnconfirmed) : std::nullopt;
    return withBookkeeping({{sql::kOutBox, sql::kRowFields}, {archive, sql::kArchiveFields}}, [&] {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
        QString assignments;
        QVariantList values = {word, timeParam(d, when)};
        if (b.inDoubt) {
            assignments += QStringLiteral(", InDoubt = ?");
            values << inDoubtParam(inDoubt);
        }
        values << claimed.id << kClaimedWord;
        QString sameRun;
        if (b.claimRun && claimed.claimRun.isValid()) {
            sameRun = sql::kSameRun;
            values << claimed.claimRun.toString();
        }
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
        if (rows.empty()) {
            // Finished before (the transaction changes nothing), or swept
            // while the modem was at it.
            std::optional<OutBoxRow> over =
                b.inDoubt ? finishOverSweep(claimed, word, when, inDoubt) : std::nullopt;
            if (!over)
                return storedRow(claimed.id);
            rows.push_back(*over);
            if (overSweep)
                *overSweep = true;
        }
        archiveCopy(rows.front(), archive);
        tx.commit();
        return rows.front();
    });
}

std::optional<OutBoxRow> MessageStore::finishOverSweep(const OutBoxRow& claimed, const QString& word,
                                                       const QDateTime& when, std::optional<int> inDoubt) {
    const Dialect d = db_.dialect();
    const OutBoxRow now = storedRow(claimed.id, d == Dialect::Postgres);
    if (now.v2.toString() != kClaimedWord || now.v1.toString() != kFailedWord || !now.inDoubt.isValid() ||
        now.inDoubt.toInt() != kInDoubtStopped || !sameClaim(now, claimed))
        return std::nullopt;
    dropSweepCopy(now);
    const QVariantList values = {word,         timeParam(d, when), inDoubtParam(inDoubt), claimed.id,
                                 kClaimedWord, kFailedWord,        kInDoubtStopped};
    const QString assignments = QStringLiteral(", InDoubt = ?");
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
    if (rows.empty())
        throw DbError(QStringLiteral("OutBox row %1 changed while its outcome was stored").arg(claimed.id));
    return rows.front();
}

void MessageStore::dropSweepCopy(const OutBoxRow& row) {
    const Dialect d = db_.dialect();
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
    const QDateTime now = wholeSecondsNow();
    const QDateTime oldestLive = now.addSecs(-longestSend.count());
    std::vector<OutBoxRow> swept;
    withBookkeeping({{sql::kOutBox, sql::kRowFields}, {sql::kFailedArchive, sql::kArchiveFields}}, [&] {
        const Dialect d = db_.dialect();
        const Bookkeeping b = bookkeeping();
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
        QVariantList set = {kFailedWord, timeParam(d, now)};
        if (b.inDoubt) {
            assignments += QStringLiteral(", InDoubt = ?");
            set << inDoubtParam(kInDoubtStopped);
        }
        if (d == Dialect::Odbc) {
            QSqlQuery pick =
                db_.run(statement(sql::kSweepPickOdbc, {}, condition), QVariantList{kClaimedWord} + choice);
            for (qint64 id : readIds(db_, pick)) {
                Transaction tx(db_);
                QSqlQuery u = db_.run(statement(sql::kFinishOdbc, assignments, QString()),
                                      set + QVariantList{id, kClaimedWord});
                if (u.numRowsAffected() == 0)
                    continue;  // finished or swept by another meanwhile
                const OutBoxRow row = storedRow(id);
                archiveCopy(row, sql::kFailedArchive);
                tx.commit();
                swept.push_back(row);
            }
            return;
        }
        const QString text = statement(d == Dialect::Postgres ? sql::kSweepPostgres : sql::kSweepSqlite,
                                       assignments, condition);
        const QVariantList values = set + QVariantList{kClaimedWord} + choice;
        for (;;) {
            Transaction tx(db_);
            std::vector<OutBoxRow> rows = readOutBoxRows(db_, db_.runCached(text, values));
            if (rows.empty())
                return;
            archiveCopy(rows.front(), sql::kFailedArchive);
            tx.commit();
            swept.push_back(rows.front());
        }
    });
    return swept;
}

}  // namespace smsdp

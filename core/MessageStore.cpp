#include "core/MessageStore.h"

#include "core/SqlTexts.h"

#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QStringList>

#include <vector>

namespace smsdp {
namespace {

int fieldIndex(const QSqlRecord& rec, const QString& name) {
    for (int i = 0; i < rec.count(); ++i)
        if (rec.fieldName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// A NULL as a QVariant without a type, whatever type the driver gave it.
QVariant nullAsInvalid(const QVariant& v) {
    return v.isNull() ? QVariant() : v;
}

QVariant toLocalTime(const QVariant& v) {
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().toLocalTime();
    const QString s = v.toString().trimmed();
    QDateTime t = QDateTime::fromString(s, kSendTimeFormat);
    if (!t.isValid())
        t = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!t.isValid())
        return v;  // an outside submitter's own text: leave it
    return t.toLocalTime();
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
    const QVariant t = toLocalTime(value);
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

// Reads every row, which also lets SQLite finish (and commit) a statement
// with a RETURNING clause; a failure on the way is an error.
// Finished in every case, so that a cached query holds no SQLite lock.
std::vector<OutBoxRow> readRows(Database& db, QSqlQuery& q) {
    const auto done = qScopeGuard([&] { q.finish(); });
    std::vector<OutBoxRow> rows;
    std::optional<OutBoxRowReader> reader;  // from the first row on
    while (q.next()) {
        if (!reader)
            reader.emplace(q.record());
        rows.push_back(reader->read(q));
    }
    if (q.lastError().isValid())
        db.fail(q.lastError());
    return rows;
}

// The columns of `wanted` that `table` lacks; empty when that cannot be told.
QStringList missingColumns(Database& db, const QString& table, const QStringList& wanted) {
    QStringList missing;
    try {
        QSqlQuery q = db.run(sql::kColumnsOf.arg(table));
        const QSqlRecord rec = q.record();
        for (const QString& c : wanted)
            if (fieldIndex(rec, c) < 0)
                missing << c;
    } catch (const DbError&) {
        return {};
    }
    return missing;
}

// Runs `work`; when it fails, names the columns of `table` that are missing.
template <typename Work>
auto withColumnCheck(Database& db, const QString& table, const QStringList& wanted, Work&& work) {
    try {
        return work();
    } catch (const DbError& e) {
        const QStringList missing = missingColumns(db, table, wanted);
        if (missing.isEmpty())
            throw;
        throw DbError(QStringLiteral("%1 has no column %2 (%3)")
                          .arg(table, missing.join(QStringLiteral(", ")), e.text()));
    }
}

}  // namespace

QString containsPattern(const QString& search) {
    QString escaped;
    escaped.reserve(search.size() + 8);
    for (QChar c : search) {
        if (c == u'\\' || c == u'%' || c == u'_' || c == u'[')
            escaped += u'\\';
        escaped += c;
    }
    return u'%' + escaped + u'%';
}

OutBoxRowReader::OutBoxRowReader(const QSqlRecord& fields) {
    for (qsizetype i = 0; i < sql::kRowFields.size(); ++i) {
        at_[i] = fieldIndex(fields, sql::kRowFields[i]);
        if (at_[i] < 0)
            throw DbError(QStringLiteral("OutBox has no column %1").arg(sql::kRowFields[i]));
    }
}

// In the order of sql::kRowFields.
OutBoxRow OutBoxRowReader::read(const QSqlQuery& q) const {
    auto field = [&](int i) { return nullAsInvalid(q.value(at_[i])); };
    OutBoxRow row;
    row.id = field(0).toLongLong();
    row.mbno = field(1);
    row.username = field(2);
    row.msg = field(3);
    row.sendTime = toLocalTime(field(4));
    row.v1 = field(5);
    row.v2 = field(6);
    row.v3 = field(7);
    return row;
}

MessageStore::MessageStore(Database& db) : db_(db) {}

std::optional<OutBoxRow> MessageStore::claimNext() {
    return withColumnCheck(db_, sql::kOutBox, sql::kRowFields, [&]() -> std::optional<OutBoxRow> {
        const Dialect d = db_.dialect();
        if (d == Dialect::Odbc) {
            QSqlQuery pick = db_.run(sql::kPickOdbc);
            if (!pick.next()) {
                if (pick.lastError().isValid())
                    db_.fail(pick.lastError());
                return std::nullopt;
            }
            OutBoxRow row = OutBoxRowReader(pick.record()).read(pick);
            pick.finish();
            QSqlQuery claim = db_.run(sql::kClaimOdbc, {kClaimedWord, row.id});
            if (claim.numRowsAffected() != 1)
                return std::nullopt;  // another gateway won
            row.v2 = kClaimedWord;
            return row;
        }
        QSqlQuery& q =
            db_.runCached(d == Dialect::Postgres ? sql::kClaimPostgres : sql::kClaimSqlite, {kClaimedWord});
        std::vector<OutBoxRow> rows = readRows(db_, q);
        if (rows.empty())
            return std::nullopt;
        return rows.front();
    });
}

OutBoxRow MessageStore::recordOutcome(const OutBoxRow& claimed, bool sent) {
    return withColumnCheck(db_, sql::kOutBox, sql::kRowFields, [&]() -> OutBoxRow {
        const Dialect d = db_.dialect();
        const QDateTime now = wholeSecondsNow();
        const QVariantList values = {sent ? kSentWord : kFailedWord, timeParam(d, now), claimed.id};
        std::vector<OutBoxRow> rows;
        if (d == Dialect::Odbc) {
            QSqlQuery u = db_.run(sql::kOutcomeOdbc, values);
            if (u.numRowsAffected() != 0) {
                QSqlQuery q = db_.run(sql::kRowById, {claimed.id});
                rows = readRows(db_, q);
            }
        } else {
            QSqlQuery& q =
                db_.runCached(d == Dialect::Postgres ? sql::kOutcomePostgres : sql::kOutcomeSqlite, values);
            rows = readRows(db_, q);
        }
        if (rows.empty())
            throw DbError(QStringLiteral("OutBox row %1 no longer exists").arg(claimed.id));
        return rows.front();
    });
}

void MessageStore::archive(const OutBoxRow& row, bool sent) {
    const QString table = sent ? sql::kSentArchive : sql::kFailedArchive;
    withColumnCheck(db_, table, sql::kArchiveFields, [&] {
        const Dialect d = db_.dialect();
        const QString text = (d == Dialect::Postgres ? sql::kArchivePostgres : sql::kArchive).arg(table);
        db_.runCached(text,
                      {textParam(row.mbno), textParam(row.username), textParam(row.msg),
                       timeParam(d, row.sendTime), textParam(row.v1), textParam(row.v2), textParam(row.v3)})
            .finish();
    });
}

QString MessageStore::historyCondition(HistoryFilter filter, const QString& search,
                                       QVariantList& values) const {
    QString text = sql::kHistoryHead;
    switch (filter) {
        case HistoryFilter::All:
            text += sql::kHistoryAll;
            break;
        case HistoryFilter::Sent:
            text += sql::kHistoryByStatus;
            values << kSentWord;
            break;
        case HistoryFilter::Failed:
            text += sql::kHistoryByStatus;
            values << kFailedWord;
            break;
        case HistoryFilter::Unsent:
            text += sql::kHistoryUnsent;
            break;
    }
    if (!search.isEmpty()) {
        const QString pattern = containsPattern(search);
        text += db_.dialect() == Dialect::Postgres ? sql::kHistorySearchPostgres : sql::kHistorySearch;
        values << pattern << pattern;
    }
    return text;
}

QSqlQuery MessageStore::openHistory(HistoryFilter filter, const QString& search) {
    QVariantList values;
    const QString text = historyCondition(filter, search, values) + sql::kHistoryOrder;
    return withColumnCheck(db_, sql::kOutBox, sql::kHistoryFields, [&] { return db_.run(text, values); });
}

QSqlQuery MessageStore::openHistoryPage(HistoryFilter filter, const QString& search, qint64 afterId,
                                        int limit) {
    QVariantList values;
    const QString text = historyCondition(filter, search, values) + sql::kHistoryPageAfter +
                         sql::kHistoryOrder + sql::kHistoryPageLimit;
    values << afterId << limit;
    return withColumnCheck(db_, sql::kOutBox, sql::kHistoryFields, [&] { return db_.run(text, values); });
}

// Sent as they are: PostgreSQL does not prepare transaction control.
void MessageStore::beginReadSnapshot() {
    db_.runScript(sql::kReadSnapshotBegin);
}
void MessageStore::endReadSnapshot() {
    db_.runScript(sql::kReadSnapshotEnd);
}

void MessageStore::deleteRow(qint64 id) {
    db_.run(sql::kDelete, {id});
}

qint64 MessageStore::insertMessage(const QString& mbno, const QString& msg) {
    const QVariantList values = {mbno.isNull() ? QStringLiteral("") : mbno,
                                 msg.isNull() ? QStringLiteral("") : msg};
    if (db_.dialect() == Dialect::Odbc) {
        QSqlQuery q = db_.run(sql::kInsert, values);
        if (!db_.handle().driver()->hasFeature(QSqlDriver::LastInsertId))
            return -1;
        const QVariant id = q.lastInsertId();
        return id.isValid() ? id.toLongLong() : -1;
    }
    QSqlQuery q = db_.run(sql::kInsertReturning, values);
    qint64 id = -1;
    while (q.next())
        id = q.value(0).toLongLong();
    if (q.lastError().isValid())
        db_.fail(q.lastError());
    q.finish();
    return id;
}

}  // namespace smsdp

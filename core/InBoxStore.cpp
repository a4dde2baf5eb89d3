/*
 * Stores received messages in InBox and reads them back for the window. store() inserts a batch
 * inside one Transaction and takes each new ID either from the statement's returning clause
 * (PostgreSQL, SQLite) or from the driver's last insert id (ODBC). It records a received event per
 * message in that same transaction. condition() builds the shared select and search filter, which
 * open() and openPage() finish with their order and page clauses; all() reads open()'s rows
 * through InBoxRowReader, which finds fields by name.
 */
#include "core/InBoxStore.h"

#include "core/EventStore.h"
#include "core/SqlRows.h"

#include <QSqlDriver>

namespace smsdp {
namespace {

// A null QString is bound as an empty string instead, so unset text fields such as gateway are
// stored as ''.
QVariant textParam(const QString& s) {
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

}  // namespace

InBoxRowReader::InBoxRowReader(const QSqlRecord& fields)
    : at_(fieldIndexes(fields, sql::kInBox, sql::kInBoxFields)) {}

InBoxRow InBoxRowReader::read(const QSqlQuery& q) const {
    InBoxRow row;
    row.id = q.value(at_[0]).toLongLong();
    row.sender = q.value(at_[1]).toString();
    row.msg = q.value(at_[2]).toString();
    row.scTime = q.value(at_[3]).toString();
    row.receivedTime = localTimeOrText(q.value(at_[4]));
    row.parts = q.value(at_[5]).toInt();
    // A NULL Complete reads as complete; only a stored 0 marks the message as missing parts.
    row.complete = q.value(at_[6]).isNull() || q.value(at_[6]).toInt() != 0;
    row.comPort = q.value(at_[7]).isNull() ? QVariant() : QVariant(q.value(at_[7]).toInt());
    row.gateway = q.value(at_[8]).toString();
    return row;
}

InBoxStore::InBoxStore(Database& db) : db_(db) {}

std::vector<qint64> InBoxStore::store(const std::vector<InBoxMessage>& messages, const QDateTime& received) {
    std::vector<qint64> ids;
    if (messages.empty())
        return ids;
    QDateTime when = received.isValid() ? received : QDateTime::currentDateTime();
    // Drops the milliseconds so the stored time is whole seconds, e.g. 12:00:05.734 becomes
    // 12:00:05.
    when = when.addMSecs(-when.time().msec());
    const Dialect d = db_.dialect();
    // ODBC gets the QDateTime itself; the other dialects get text in kSendTimeFormat.
    const QVariant time = d == Dialect::Odbc ? QVariant(when) : QVariant(when.toString(kSendTimeFormat));
    const QString text = d == Dialect::Postgres ? sql::kInBoxInsertPostgres
                         : d == Dialect::Sqlite ? sql::kInBoxInsertSqlite
                                                : sql::kInBoxInsert;
    Transaction tx(db_);
    for (const InBoxMessage& m : messages) {
        QSqlQuery& q = db_.runCached(text, {textParam(m.sender), textParam(m.msg), textParam(m.scTime), time,
                                            m.parts, m.complete ? 1 : 0, m.comPort, textParam(m.gateway)});
        qint64 id = -1;
        // The ODBC text has no returning clause, so the ID comes from the driver, and only when it
        // supports LastInsertId; otherwise it stays -1.
        if (d == Dialect::Odbc) {
            if (db_.handle().driver()->hasFeature(QSqlDriver::LastInsertId)) {
                const QVariant v = q.lastInsertId();
                id = v.isValid() ? v.toLongLong() : -1;
            }
        } else {
            const QVariant returned = readFirstRow(db_, q, 1)[0];
            id = returned.isNull() ? -1 : returned.toLongLong();
        }
        q.finish();
        ids.push_back(id);
        // Written inside the same transaction, so if it throws, neither the rows nor their events
        // are committed.
        recordEvent(db_, kEventReceived,
                    receivedData(id, m.sender, m.msg, when, m.parts, m.complete, m.gateway));
    }
    tx.commit();
    return ids;
}

QString InBoxStore::condition(const QString& search, QVariantList& values) const {
    QString text = sql::kInBoxHead;
    if (!search.isEmpty()) {
        const QString pattern = containsPattern(search);
        text += db_.dialect() == Dialect::Postgres ? sql::kInBoxSearchPostgres : sql::kInBoxSearch;
        values << pattern << pattern;
    }
    return text;
}

QSqlQuery InBoxStore::open(const QString& search) {
    QVariantList values;
    const QString text = condition(search, values) + sql::kInBoxNewestFirst;
    return db_.run(text, values);
}

QSqlQuery InBoxStore::openPage(const QString& search, qint64 beforeId, int limit) {
    QVariantList values;
    QString text = condition(search, values);
    // With beforeId 500 and limit 50 this gives IDs 499 downward, at most 50; beforeId <= 0 adds
    // no bound and starts at the newest row.
    if (beforeId > 0) {
        text += sql::kInBoxPageBefore;
        values << beforeId;
    }
    text += sql::kInBoxNewestFirst + sql::kInBoxPageLimit;
    values << limit;
    return db_.run(text, values);
}

std::vector<InBoxRow> InBoxStore::all() {
    QSqlQuery q = open({});
    return readRowsWith<InBoxRowReader>(db_, q);
}

}  // namespace smsdp

#include "core/InBoxStore.h"

#include "core/MessageStore.h"

#include <QSqlDriver>

namespace smsdp {
namespace {

const QString kColumns = sql::kInBoxFields.join(QStringLiteral(", "));

const QString kInsert = QStringLiteral(
    "insert into InBox (Sender, Msg, SCTime, ReceivedTime, Parts, Complete, ComPort, Gateway) "
    "values (?, ?, ?, ?, ?, ?, ?, ?)");
const QString kInsertPostgres = QStringLiteral(
    "insert into InBox (Sender, Msg, SCTime, ReceivedTime, Parts, Complete, ComPort, Gateway) "
    "values (?, ?, ?, cast(? as timestamp), ?, ?, ?, ?) returning ID");
const QString kInsertSqlite = kInsert + QStringLiteral(" returning ID");

const QString kSearch = QStringLiteral(" and (Sender like ? escape '\\' or Msg like ? escape '\\')");
const QString kSearchPostgres =
    QStringLiteral(" and (Sender ilike ? escape '\\' or Msg ilike ? escape '\\')");

int fieldIndex(const QSqlRecord& rec, const QString& name) {
    for (int i = 0; i < rec.count(); ++i)
        if (rec.fieldName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QVariant localTime(const QVariant& v) {
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().toLocalTime();
    const QString s = v.toString().trimmed();
    QDateTime t = QDateTime::fromString(s, kSendTimeFormat);
    if (!t.isValid())
        t = QDateTime::fromString(s, Qt::ISODateWithMs);
    return t.isValid() ? QVariant(t.toLocalTime()) : v;
}

QVariant textParam(const QString& s) {
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

}  // namespace

InBoxRowReader::InBoxRowReader(const QSqlRecord& fields) {
    for (qsizetype i = 0; i < sql::kInBoxFields.size(); ++i) {
        at_[i] = fieldIndex(fields, sql::kInBoxFields[i]);
        if (at_[i] < 0)
            throw DbError(QStringLiteral("InBox has no column %1").arg(sql::kInBoxFields[i]));
    }
}

InBoxRow InBoxRowReader::read(const QSqlQuery& q) const {
    InBoxRow row;
    row.id = q.value(at_[0]).toLongLong();
    row.sender = q.value(at_[1]).toString();
    row.msg = q.value(at_[2]).toString();
    row.scTime = q.value(at_[3]).toString();
    row.receivedTime = localTime(q.value(at_[4]));
    row.parts = q.value(at_[5]).toInt();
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
    when = when.addMSecs(-when.time().msec());
    const Dialect d = db_.dialect();
    const QVariant time = d == Dialect::Odbc ? QVariant(when) : QVariant(when.toString(kSendTimeFormat));
    const QString text = d == Dialect::Postgres ? kInsertPostgres
                         : d == Dialect::Sqlite ? kInsertSqlite
                                                : kInsert;
    Transaction tx(db_);
    for (const InBoxMessage& m : messages) {
        QSqlQuery& q = db_.runCached(text, {textParam(m.sender), textParam(m.msg), textParam(m.scTime), time,
                                            m.parts, m.complete ? 1 : 0, m.comPort, textParam(m.gateway)});
        qint64 id = -1;
        if (d == Dialect::Odbc) {
            if (db_.handle().driver()->hasFeature(QSqlDriver::LastInsertId)) {
                const QVariant v = q.lastInsertId();
                id = v.isValid() ? v.toLongLong() : -1;
            }
        } else {
            while (q.next())
                id = q.value(0).toLongLong();
            if (q.lastError().isValid()) {
                const QSqlError e = q.lastError();
                q.finish();
                db_.fail(e);
            }
        }
        q.finish();
        ids.push_back(id);
    }
    tx.commit();
    return ids;
}

QString InBoxStore::condition(const QString& search, QVariantList& values) const {
    QString text = QStringLiteral("select %1 from InBox where 1=1").arg(kColumns);
    if (!search.isEmpty()) {
        const QString pattern = containsPattern(search);
        text += db_.dialect() == Dialect::Postgres ? kSearchPostgres : kSearch;
        values << pattern << pattern;
    }
    return text;
}

QSqlQuery InBoxStore::open(const QString& search) {
    QVariantList values;
    const QString text = condition(search, values) + QStringLiteral(" order by ID desc");
    return db_.run(text, values);
}

QSqlQuery InBoxStore::openPage(const QString& search, qint64 beforeId, int limit) {
    QVariantList values;
    QString text = condition(search, values);
    if (beforeId > 0) {
        text += QStringLiteral(" and ID < ?");
        values << beforeId;
    }
    text += QStringLiteral(" order by ID desc limit ?");
    values << limit;
    return db_.run(text, values);
}

std::vector<InBoxRow> InBoxStore::all() {
    QSqlQuery q = open({});
    std::vector<InBoxRow> rows;
    std::optional<InBoxRowReader> reader;
    while (q.next()) {
        if (!reader)
            reader.emplace(q.record());
        rows.push_back(reader->read(q));
    }
    if (q.lastError().isValid())
        db_.fail(q.lastError());
    return rows;
}

}  // namespace smsdp

#include "api/SubmitStore.h"

#include "api/MessageState.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace smsdp::api {
namespace {

const QString kApiRequests = QStringLiteral("ApiRequests");

// The key with its answer, written after the rows in the same transaction.
// ? = TokenName, IdemKey, BodyHash, Status, Answer, Created.
const QString kKeyInsert = QStringLiteral(
    "insert into ApiRequests (TokenName, IdemKey, BodyHash, Status, Answer, Created) values (?, ?, ?, ?, ?, "
    "?)");
const QString kKeyInsertPostgres = QStringLiteral(
    "insert into ApiRequests (TokenName, IdemKey, BodyHash, Status, Answer, Created) "
    "values (?, ?, ?, ?, ?, cast(? as timestamp))");
// PostgreSQL and SQLite: a key in use leaves the insert without a row (and
// without an error, which would end PostgreSQL's transaction); a key past
// its day is taken over as new. Another transaction that holds the key
// uncommitted makes this one wait for its end. ? = the oldest Created kept.
const QString kKeyUpsert = QStringLiteral(
    " on conflict (TokenName, IdemKey) do update set BodyHash = excluded.BodyHash, Status = excluded.Status, "
    "Answer = excluded.Answer, Created = excluded.Created where ApiRequests.Created < ?");
const QString kKeyUpsertPostgres = QStringLiteral(
    " on conflict (TokenName, IdemKey) do update set BodyHash = excluded.BodyHash, Status = excluded.Status, "
    "Answer = excluded.Answer, Created = excluded.Created where ApiRequests.Created < cast(? as timestamp)");
// ? = TokenName, IdemKey.
const QString kKeyRead =
    QStringLiteral("select BodyHash, Status, Answer from ApiRequests where TokenName = ? and IdemKey = ?");
// ODBC: a key of this token past its day is forgotten before it is used
// again. ? = TokenName, IdemKey, the oldest Created kept.
const QString kKeyExpire =
    QStringLiteral("delete from ApiRequests where TokenName = ? and IdemKey = ? and Created < ?");
// ? = the oldest Created kept.
const QString kKeyForget = QStringLiteral("delete from ApiRequests where Created < ?");
const QString kKeyForgetPostgres =
    QStringLiteral("delete from ApiRequests where Created < cast(? as timestamp)");

const QString kRowById = QStringLiteral("select * from OutBox where ID = ?");

// The key is there already: PostgreSQL's unique violation, SQLite's
// primary key or unique constraint, ODBC's integrity constraint class.
bool duplicateKey(const DbError& e) {
    return e.code() == QLatin1String("23505") || e.code() == QLatin1String("1555") ||
           e.code() == QLatin1String("2067") || e.code() == QLatin1String("23000");
}

QList<qint64> idsOfAnswer(const QByteArray& body) {
    QList<qint64> ids;
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    if (o.contains(QStringLiteral("messages"))) {
        for (const QJsonValue& m : o.value(QStringLiteral("messages")).toArray())
            ids << m.toObject().value(QStringLiteral("id")).toInteger(-1);
    } else if (o.contains(QStringLiteral("id"))) {
        ids << o.value(QStringLiteral("id")).toInteger(-1);
    }
    return ids;
}

}  // namespace

QByteArray submitAnswerBody(const QList<qint64>& ids, Database& db, bool single, const QDateTime& now) {
    QJsonArray messages;
    for (qint64 id : ids) {
        QJsonObject m;
        if (id >= 0) {
            QSqlQuery& q = db.runCached(kRowById, {id});
            const std::vector<MessageRow> rows = readRowsWith<MessageRowReader>(db, q);
            if (!rows.empty())
                m = messageJson(rows.front(), now);
        }
        if (m.isEmpty())  // an ODBC driver that cannot tell the new row's ID
            m = QJsonObject{{QStringLiteral("id"), QJsonValue(QJsonValue::Null)},
                            {QStringLiteral("state"), QStringLiteral("waiting")}};
        messages.append(m);
    }
    const QJsonObject answer = single && messages.size() == 1
                                   ? messages.first().toObject()
                                   : QJsonObject{{QStringLiteral("messages"), messages}};
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

SubmitStore::SubmitStore(Database& db) : db_(db) {}

bool SubmitStore::keepsKeys() {
    try {
        db_.columnsOf(kApiRequests);
        return true;
    } catch (const DbError& e) {
        if (!e.permanent())
            throw;
        return false;
    }
}

void SubmitStore::forgetOldKeys(const QDateTime& now) {
    // The keys of every token, once an hour: the table stays a day's keys
    // long. A key past its day is forgotten at its own use too.
    if (lastForget_.isValid() && lastForget_.secsTo(now) < 3600 && lastForget_ <= now)
        return;
    lastForget_ = now;
    const QString oldest = now.addSecs(-kKeyKeptS).toString(kSendTimeFormat);
    db_.run(db_.dialect() == Dialect::Postgres ? kKeyForgetPostgres : kKeyForget, {oldest});
}

SubmitAnswer SubmitStore::submit(const Submission& s, const QString& token, const QByteArray& bodyHash,
                                 const QDateTime& now) {
    const bool keyed = !s.key.isEmpty();
    if (keyed)
        forgetOldKeys(now);
    std::optional<DbError> duplicate;
    // OutBox's columns are looked up before the transaction: on SQLite a
    // transaction that reads first and then writes fails at once, without
    // waiting, when a gateway commits between the two.
    db_.columnsOf(sql::kOutBox);
    {
        // The rows first, then the key with their answer: a request whose key
        // is in use rolls its rows back, and answers from the key instead.
        Transaction tx(db_);
        SubmitAnswer a;
        for (const QString& number : s.numbers)
            a.ids << submitMessage(db_, number, s.text, s.options);
        a.body = submitAnswerBody(a.ids, db_, s.single, now);
        if (keyed) {
            const QString created = now.toString(kSendTimeFormat);
            const QString oldest = now.addSecs(-kKeyKeptS).toString(kSendTimeFormat);
            const QVariantList key{
                token, s.key, QString::fromLatin1(bodyHash), a.status, QString::fromUtf8(a.body), created};
            switch (db_.dialect()) {
                case Dialect::Odbc:
                    db_.run(kKeyExpire, {token, s.key, oldest});
                    try {
                        db_.run(kKeyInsert, key);
                    } catch (const DbError& e) {
                        if (!e.permanent() || !duplicateKey(e))
                            throw;
                        duplicate = e;
                    }
                    break;
                default: {
                    const bool pg = db_.dialect() == Dialect::Postgres;
                    QSqlQuery q = db_.run(
                        (pg ? kKeyInsertPostgres : kKeyInsert) + (pg ? kKeyUpsertPostgres : kKeyUpsert),
                        key + QVariantList{oldest});
                    if (q.numRowsAffected() == 0)
                        duplicate =
                            DbError(QStringLiteral("idempotency key %1 is in use").arg(s.key.left(40)),
                                    DbError::Kind::Permanent);
                    break;
                }
            }
        }
        if (!duplicate) {
            tx.commit();
            return a;
        }
    }
    // The key was used before: its answer was committed with its rows.
    QSqlQuery q = db_.run(kKeyRead, {token, s.key});
    const QVariantList row = readFirstRow(db_, q, 3);
    if (row[0].isNull())
        throw *duplicate;  // another constraint than the key's
    SubmitAnswer a;
    if (row[0].toString().toLatin1() != bodyHash) {
        a.status = 409;
        a.body = QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("idempotency_conflict")},
                                           {QStringLiteral("message"),
                                            QStringLiteral("this id was used before for a request with "
                                                           "another body; use a new id for a new message")}})
                     .toJson(QJsonDocument::Compact);
        return a;
    }
    a.status = row[1].toInt();
    a.body = row[2].toString().toUtf8();
    a.ids = idsOfAnswer(a.body);
    a.replayed = true;
    return a;
}

}  // namespace smsdp::api

// The message tables: the queue OutBox and its archives SendedOutBox and
// Badoutbox. All outside text goes in as bound parameters.
//
// SendTime is local time to the second. SQLite keeps it as the text
// "yyyy-MM-dd HH:mm:ss", PostgreSQL as a timestamp without time zone, ODBC as
// the driver's timestamp. In an OutBoxRow it is a QDateTime (local time), or a
// null QVariant when NULL.
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <optional>

namespace smsdp {

inline const QString kClaimedWord = QStringLiteral("发送中");  // V2: taken by a send cycle
inline const QString kSentWord = QStringLiteral("已发");       // V1: the modem accepted it
inline const QString kFailedWord = QStringLiteral("失败");     // V1: anything else

// The columns of OutBox that the send cycle uses, as read from the claimed row.
// NULL columns are null QVariants.
struct OutBoxRow {
    qint64 id = 0;
    QVariant mbno, username, msg, sendTime, v1, v2, v3;
};

// Reads OutBoxRows from the rows of a query by field name, without regard to
// case (PostgreSQL answers in lower case). The fields are looked up once; a
// column of the send cycle's row that the query lacks is an error naming it.
class OutBoxRowReader {
public:
    explicit OutBoxRowReader(const QSqlRecord& fields);  // throws DbError
    OutBoxRow read(const QSqlQuery& row) const;

private:
    int at_[8] = {};
};

enum class HistoryFilter { All = 0, Sent = 1, Failed = 2, Unsent = 3 };

// The `like` pattern that matches texts containing `search` literally:
// "%" + search with "\", "%", "_" and "[" escaped by "\" + "%".
QString containsPattern(const QString& search);

// The text form of SendTime in SQLite: "yyyy-MM-dd HH:mm:ss".
inline const QString kSendTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

class MessageStore {
public:
    explicit MessageStore(Database& db);

    // Takes the oldest waiting row (V2 NULL) and sets V2 to "发送中", atomically
    // and durably, so no two gateways take one row. Nothing when the queue is
    // empty or another gateway won the row.
    std::optional<OutBoxRow> claimNext();

    // Stores the outcome in the claimed row: V1 "已发" or "失败", SendTime now
    // (local time, whole seconds, read once). Returns the row as stored.
    // Throws DbError when the row is gone (deleted in the meantime).
    OutBoxRow recordOutcome(const OutBoxRow& claimed, bool sent);

    // Appends the seven-column copy (Mbno, username, Msg, SendTime, V1, V2, V3)
    // to SendedOutBox when sent, else to Badoutbox. Throws DbError naming any
    // of these columns that the archive lacks.
    void archive(const OutBoxRow& row, bool sent);

    // The history browser's query: OutBox rows by status filter whose Mbno or
    // Msg contains `search` (all rows when empty), oldest first, executed and
    // forward-only. Throws DbError naming any OutBox column that is missing.
    // Its fields: ID, username, Mbno, Msg, SendTime, ComPort, report, V1..V5
    // (PostgreSQL gives the names in lower case). Read it to the end, or let
    // it go, soon: an unfinished SQLite read keeps its snapshot open.
    QSqlQuery openHistory(HistoryFilter filter, const QString& search);

    // One page of the same rows, in keys above `afterId`, at most `limit` of
    // them; for reading a large result a page at a time inside a read
    // snapshot. Same fields and errors as openHistory.
    QSqlQuery openHistoryPage(HistoryFilter filter, const QString& search, qint64 afterId, int limit);

    // A read-only transaction in which every statement sees the rows as they
    // were at its first (PostgreSQL). End it soon: it holds back vacuum and
    // changes to the table's structure.
    void beginReadSnapshot();
    void endReadSnapshot();

    void deleteRow(qint64 id);

    // Queues a message (all other columns NULL; a null text is stored as empty
    // text); returns its ID, or -1 when an ODBC driver cannot tell it.
    qint64 insertMessage(const QString& mbno, const QString& msg);

private:
    // The history query's text up to its order clause, and its values.
    QString historyCondition(HistoryFilter filter, const QString& search, QVariantList& values) const;

    Database& db_;
};

}  // namespace smsdp

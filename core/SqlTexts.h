// Every SQL text the gateway sends to the message tables. Outside text only
// ever goes in through the "?" parameters. Identifiers are unquoted, so they
// match the tables without regard to case (PostgreSQL folds them to lower
// case, and its result fields come back in lower case).
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp::sql {

inline const QString kOutBox = QStringLiteral("OutBox");
inline const QString kSentArchive = QStringLiteral("SendedOutBox");
inline const QString kFailedArchive = QStringLiteral("Badoutbox");

// The columns the send cycle reads from a claimed row.
inline const QStringList kRowFields = {
    QStringLiteral("ID"),       QStringLiteral("Mbno"), QStringLiteral("username"), QStringLiteral("Msg"),
    QStringLiteral("SendTime"), QStringLiteral("V1"),   QStringLiteral("V2"),       QStringLiteral("V3")};
// The columns the history window shows; every one must exist in OutBox.
inline const QStringList kHistoryFields = {
    QStringLiteral("ID"),       QStringLiteral("username"), QStringLiteral("Mbno"),   QStringLiteral("Msg"),
    QStringLiteral("SendTime"), QStringLiteral("ComPort"),  QStringLiteral("report"), QStringLiteral("V1"),
    QStringLiteral("V2"),       QStringLiteral("V3"),       QStringLiteral("V4"),     QStringLiteral("V5")};
// The columns copied into an archive.
inline const QStringList kArchiveFields = {
    QStringLiteral("Mbno"), QStringLiteral("username"), QStringLiteral("Msg"), QStringLiteral("SendTime"),
    QStringLiteral("V1"),   QStringLiteral("V2"),       QStringLiteral("V3")};

// The same lists as they stand in a statement.
inline const QString kRowColumns = kRowFields.join(QStringLiteral(", "));
inline const QString kHistoryColumns = kHistoryFields.join(QStringLiteral(", "));
inline const QString kArchiveColumns = kArchiveFields.join(QStringLiteral(", "));

// Claim: the oldest waiting row, marked in one statement. ? = claim word.
// PostgreSQL skips rows another gateway is claiming right now.
inline const QString kClaimPostgres =
    QStringLiteral(
        "update OutBox set V2 = ? where V2 is null and ID = "
        "(select ID from OutBox where V2 is null order by ID limit 1 for update skip locked) "
        "returning ") +
    kRowColumns;
// SQLite takes the write lock for the whole statement, so no one can come between.
inline const QString kClaimSqlite = QStringLiteral(
                                        "update OutBox set V2 = ? where V2 is null and ID = "
                                        "(select ID from OutBox where V2 is null order by ID limit 1) "
                                        "returning ") +
                                    kRowColumns;
// ODBC: pick the oldest waiting row (only the first row is read), then claim
// it only if it is still waiting; no row changed means another gateway won.
inline const QString kPickOdbc =
    QStringLiteral("select ") + kRowColumns + QStringLiteral(" from OutBox where V2 is null order by ID");
inline const QString kClaimOdbc = QStringLiteral("update OutBox set V2 = ? where ID = ? and V2 is null");

// Outcome: ? = status word, send time, ID.
inline const QString kOutcomePostgres =
    QStringLiteral("update OutBox set V1 = ?, SendTime = cast(? as timestamp) where ID = ? returning ") +
    kRowColumns;
inline const QString kOutcomeSqlite =
    QStringLiteral("update OutBox set V1 = ?, SendTime = ? where ID = ? returning ") + kRowColumns;
inline const QString kOutcomeOdbc = QStringLiteral("update OutBox set V1 = ?, SendTime = ? where ID = ?");
inline const QString kRowById =
    QStringLiteral("select ") + kRowColumns + QStringLiteral(" from OutBox where ID = ?");

// Archive copy; %1 = SendedOutBox or Badoutbox.
inline const QString kArchivePostgres = QStringLiteral("insert into %1 (") + kArchiveColumns +
                                        QStringLiteral(") values (?, ?, ?, cast(? as timestamp), ?, ?, ?)");
inline const QString kArchive =
    QStringLiteral("insert into %1 (") + kArchiveColumns + QStringLiteral(") values (?, ?, ?, ?, ?, ?, ?)");

// History: head, status condition, optional search, order.
inline const QString kHistoryHead =
    QStringLiteral("select ") + kHistoryColumns + QStringLiteral(" from OutBox where ");
inline const QString kHistoryAll = QStringLiteral("(1 = 1)");
inline const QString kHistoryByStatus = QStringLiteral("V1 = ?");  // ? = status word
inline const QString kHistoryUnsent = QStringLiteral("(V1 is null)");
// ? ? = the search pattern twice; "\" escapes "%", "_", "[" and itself.
inline const QString kHistorySearch =
    QStringLiteral(" and (Mbno like ? escape '\\' or Msg like ? escape '\\')");
// PostgreSQL's like heeds case, SQLite's does not (nor do the usual ODBC
// servers): ilike makes the search the same everywhere.
inline const QString kHistorySearchPostgres =
    QStringLiteral(" and (Mbno ilike ? escape '\\' or Msg ilike ? escape '\\')");
inline const QString kHistoryOrder = QStringLiteral(" order by ID");
// One page of the history after the last key shown (PostgreSQL): ? = that key, ? = page size.
inline const QString kHistoryPageAfter = QStringLiteral(" and ID > ?");
inline const QString kHistoryPageLimit = QStringLiteral(" limit ?");
// A read-only snapshot in which every page of one search sees the same rows.
inline const QString kReadSnapshotBegin =
    QStringLiteral("start transaction isolation level repeatable read, read only");
inline const QString kReadSnapshotEnd = QStringLiteral("rollback");

inline const QString kDelete = QStringLiteral("delete from OutBox where ID = ?");
inline const QString kInsertReturning =
    QStringLiteral("insert into OutBox (Mbno, Msg) values (?, ?) returning ID");
inline const QString kInsert = QStringLiteral("insert into OutBox (Mbno, Msg) values (?, ?)");

// An empty result that shows a table's columns.
inline const QString kColumnsOf = QStringLiteral("select * from %1 where 1=2");

}  // namespace smsdp::sql

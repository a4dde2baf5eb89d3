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

// The gateway's own bookkeeping in OutBox: when and by which gateway a row
// was claimed (ClaimedBy its name, ClaimRun the one running process under
// that name), and whether its outcome is unknown. A table without them still
// works (MessageStore looks once per session which of them it has).
inline const QString kClaimTime = QStringLiteral("ClaimTime");
inline const QString kClaimedBy = QStringLiteral("ClaimedBy");
inline const QString kClaimRun = QStringLiteral("ClaimRun");
inline const QString kInDoubt = QStringLiteral("InDoubt");
inline const QStringList kBookkeepingFields = {kClaimTime, kClaimedBy, kClaimRun, kInDoubt};

// In the statements below, %1 stands for the bookkeeping assignments the
// table has room for (", ClaimTime = ?, ..."), %2 for the columns a row is
// read with (kRowColumns and the bookkeeping columns the table has); their
// "?" come after the ones before %1 and before the ones after it.

// Claim: the oldest waiting row, marked in one statement; a status word left
// from an earlier attempt is cleared, so that V1 NULL under V2 "发送中" always
// means unfinished. ? = claim word, %1's values.
// PostgreSQL skips rows another gateway is claiming right now.
inline const QString kClaimPostgres = QStringLiteral(
    "update OutBox set V2 = ?, V1 = null%1 where V2 is null and ID = "
    "(select ID from OutBox where V2 is null order by ID limit 1 for update skip locked) "
    "returning %2");
// SQLite takes the write lock for the whole statement, so no one can come between.
inline const QString kClaimSqlite = QStringLiteral(
    "update OutBox set V2 = ?, V1 = null%1 where V2 is null and ID = "
    "(select ID from OutBox where V2 is null order by ID limit 1) "
    "returning %2");
// ODBC: pick the oldest waiting row (only the first row is read), then claim
// it only if it is still waiting; no row changed means another gateway won.
// ? = claim word, %1's values, ID.
inline const QString kPickOdbc = QStringLiteral("select %2 from OutBox where V2 is null order by ID");
inline const QString kClaimOdbc =
    QStringLiteral("update OutBox set V2 = ?, V1 = null%1 where ID = ? and V2 is null");

// Finish: the outcome of a claimed, unfinished row; no row changed means an
// earlier try stored it already (or a sweep took it). %3 is empty or
// kSameRun. ? = status word, send time, %1's values, ID, claim word, %3's
// values.
inline const QString kFinishPostgres = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = cast(? as timestamp)%1 "
    "where ID = ? and V2 = ? and V1 is null%3 returning %2");
inline const QString kFinishSqlite = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = ?%1 where ID = ? and V2 = ? and V1 is null%3 returning %2");
inline const QString kFinishOdbc =
    QStringLiteral("update OutBox set V1 = ?, SendTime = ?%1 where ID = ? and V2 = ? and V1 is null%3");
// Only the claim of the run that made it. ? = run.
inline const QString kSameRun = QStringLiteral(" and ClaimRun = ?");
// A row as stored. ? = ID.
inline const QString kRowById = QStringLiteral("select %2 from OutBox where ID = ?");
inline const QString kRowByIdForUpdate = QStringLiteral("select %2 from OutBox where ID = ? for update");

// A claim that a sweep marked failed in doubt (InDoubt 2) while its gateway
// was still sending: the outcome the modem gave replaces the mark. ? =
// status word, send time, %1's values, ID, claim word, the sweep's status
// word, the sweep's InDoubt.
inline const QString kOverSweepPostgres = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = cast(? as timestamp)%1 "
    "where ID = ? and V2 = ? and V1 = ? and InDoubt = ? returning %2");
inline const QString kOverSweepSqlite = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = ?%1 where ID = ? and V2 = ? and V1 = ? and InDoubt = ? returning "
    "%2");
inline const QString kOverSweepOdbc = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = ?%1 where ID = ? and V2 = ? and V1 = ? and InDoubt = ?");
// The sweep's copy in Badoutbox of such a row: one copy whose seven columns
// are the row's (%3: one condition per column, "is null" for a NULL). Any of
// several equal copies will do, so the engine's own row address picks one.
inline const QString kDropSweepCopyPostgres =
    QStringLiteral("delete from Badoutbox where ctid = (select ctid from Badoutbox where %3 limit 1)");
inline const QString kDropSweepCopySqlite =
    QStringLiteral("delete from Badoutbox where rowid = (select rowid from Badoutbox where %3 limit 1)");
inline const QString kPickSweepCopyOdbc = QStringLiteral("select ID from Badoutbox where %3");
inline const QString kDropCopyOdbc = QStringLiteral("delete from Badoutbox where ID = ?");

// Release: a claimed, unfinished row waits again. ? = %1's values, ID, claim word.
inline const QString kRelease =
    QStringLiteral("update OutBox set V2 = null%1 where ID = ? and V2 = ? and V1 is null");

// Lost claims: a running gateway's own unfinished claims that it does not
// hold (the claim's answer never reached it, so it never sent them) wait
// again. %3 picks its own: kOwnRun, or kOwnName where OutBox has no
// ClaimRun. ? = %1's values, claim word, %3's values.
inline const QString kReleaseLostReturning =
    QStringLiteral("update OutBox set V2 = null%1 where V2 = ? and V1 is null and %3 returning %2");
inline const QString kLostPickOdbc =
    QStringLiteral("select ID from OutBox where V2 = ? and V1 is null and %3 order by ID");
inline const QString kOwnRun = QStringLiteral("ClaimedBy = ? and ClaimRun = ?");  // ? = gateway, run
inline const QString kOwnName = QStringLiteral("ClaimedBy = ?");                  // ? = gateway

// Sweep: the oldest claimed, unfinished row that %3 picks becomes a failure
// of unknown fate. ? = status word, send time, %1's values, claim word, %3's
// values. PostgreSQL leaves alone a row another transaction holds.
inline const QString kSweepPostgres = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = cast(? as timestamp)%1 where V1 is null and ID = "
    "(select ID from OutBox where V2 = ? and V1 is null and (%3) order by ID limit 1 "
    "for update skip locked) returning %2");
inline const QString kSweepSqlite = QStringLiteral(
    "update OutBox set V1 = ?, SendTime = ?%1 where V1 is null and ID = "
    "(select ID from OutBox where V2 = ? and V1 is null and (%3) order by ID limit 1) "
    "returning %2");
// ODBC: the candidates (? = claim word, %3's values), then each one as a
// finish with kFinishOdbc.
inline const QString kSweepPickOdbc =
    QStringLiteral("select ID from OutBox where V2 = ? and V1 is null and (%3) order by ID");
// The sweep's choice (%3): claims of earlier runs of the gateway sweeping at
// its start, and claims older than the longest send (or of unknown age),
// whoever made them.
inline const QString kSweepOwn = QStringLiteral("ClaimedBy = ?");  // ? = gateway
inline const QString kSweepOwnEarlierRuns =
    QStringLiteral("ClaimedBy = ? and (ClaimRun is null or ClaimRun <> ?)");  // ? = gateway, run
inline const QString kSweepOld =
    QStringLiteral("ClaimTime < ? or ClaimTime is null");  // ? = oldest live claim
inline const QString kSweepOldPostgres =
    QStringLiteral("ClaimTime < cast(? as timestamp) or ClaimTime is null");
inline const QString kAll = QStringLiteral("1 = 1");
inline const QString kNone = QStringLiteral("1 = 0");

// The step-by-step outcome (without the archive copy): ? = status word, send time, ID.
inline const QString kOutcomePostgres =
    QStringLiteral("update OutBox set V1 = ?, SendTime = cast(? as timestamp) where ID = ? returning ") +
    kRowColumns;
inline const QString kOutcomeSqlite =
    QStringLiteral("update OutBox set V1 = ?, SendTime = ? where ID = ? returning ") + kRowColumns;
inline const QString kOutcomeOdbc = QStringLiteral("update OutBox set V1 = ?, SendTime = ? where ID = ?");

// Archive copy; %1 = SendedOutBox or Badoutbox.
inline const QString kArchivePostgres = QStringLiteral("insert into %1 (") + kArchiveColumns +
                                        QStringLiteral(") values (?, ?, ?, cast(? as timestamp), ?, ?, ?)");
inline const QString kArchive =
    QStringLiteral("insert into %1 (") + kArchiveColumns + QStringLiteral(") values (?, ?, ?, ?, ?, ?, ?)");

// History: head, status condition, optional search, order. The head with
// InDoubt serves a table that has the column: the grid tells a failure of
// unknown fate from a refusal.
inline const QString kHistoryHead =
    QStringLiteral("select ") + kHistoryColumns + QStringLiteral(" from OutBox where ");
inline const QString kHistoryHeadInDoubt = QStringLiteral("select ") + kHistoryColumns +
                                           QStringLiteral(", ") + kInDoubt +
                                           QStringLiteral(" from OutBox where ");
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

// Every SQL text sent to OutBox and its archives SendedOutBox and Badoutbox:
// the send cycle's (claim, finish, sweep), the delivery reports', the
// history window's, the queueing of a message and the status check's. The
// InBox table's are in core/InBoxSqlTexts.h; what sets up a session or a
// transaction stays with the code that runs it (core/Database.cpp,
// core/HistorySource.cpp, dispatch/GatewayNameLock.cpp). Outside text only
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
// The parts' message references and their delivery reports (core/ReportStore.h).
inline const QString kRefs = QStringLiteral("Refs");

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
// SQLite keeps ClaimTime as text: one that is not a time is of unknown age too.
inline const QString kSweepOldSqlite =
    QStringLiteral("ClaimTime < ? or ClaimTime is null or julianday(ClaimTime) is null");
inline const QString kSweepOldPostgres =
    QStringLiteral("ClaimTime < cast(? as timestamp) or ClaimTime is null");
inline const QString kAll = QStringLiteral("1 = 1");
inline const QString kNone = QStringLiteral("1 = 0");

// Archive copy; %1 = SendedOutBox or Badoutbox.
inline const QString kArchivePostgres = QStringLiteral("insert into %1 (") + kArchiveColumns +
                                        QStringLiteral(") values (?, ?, ?, cast(? as timestamp), ?, ?, ?)");
inline const QString kArchive =
    QStringLiteral("insert into %1 (") + kArchiveColumns + QStringLiteral(") values (?, ?, ?, ?, ?, ?, ?)");

// History: head, status condition, optional search, order. The history
// also reads, where OutBox has them, whether a failure's fate is unknown
// (InDoubt), why a row failed or waits to be tried again (Reason), its tries
// so far (Attempts) and when it may go (NotBefore); a table made before them
// shows its rows without. In the head %1 stands for those of them the table
// has (", InDoubt, Reason, ...").
inline const QString kHistoryReason = QStringLiteral("Reason");
inline const QString kHistoryAttempts = QStringLiteral("Attempts");
inline const QString kHistoryNotBefore = QStringLiteral("NotBefore");
inline const QStringList kHistoryOptionalFields = {kInDoubt, kHistoryReason, kHistoryAttempts,
                                                   kHistoryNotBefore};
inline const QString kHistoryHead =
    QStringLiteral("select ") + kHistoryColumns + QStringLiteral("%1 from OutBox where ");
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

// The history window's delete of a row. ? = ID.
inline const QString kDelete = QStringLiteral("delete from OutBox where ID = ?");

// Queue one message, as the new-message window and smsdp-send do; ? =
// Mbno, Msg, username.
inline const QString kSubmitReturning =
    QStringLiteral("insert into OutBox (Mbno, Msg, username) values (?, ?, ?) returning ID");
inline const QString kSubmit = QStringLiteral("insert into OutBox (Mbno, Msg, username) values (?, ?, ?)");

// Delivery reports. The references of a sent row's parts, no report yet:
// ? = Refs, ID.
inline const QString kKeepReferences =
    QStringLiteral("update OutBox set Refs = ?, report = null where ID = ?");
// The candidates, newest send first: rows whose Refs has the reference as
// a token of its own. %1 is empty or kByGateway. ? = cut-off, (the
// gateway,) " N " and " N:" patterns.
inline const QString kCandidates = QStringLiteral(
    "select ID, Mbno, Refs from OutBox where Refs is not null and SendTime >= ?%1 "
    "and ((' ' || Refs || ' ') like ? or (' ' || Refs || ' ') like ?) "
    "order by SendTime desc, ID desc limit 16");
inline const QString kCandidatesPostgres = QStringLiteral(
    "select ID, Mbno, Refs from OutBox where Refs is not null and SendTime >= cast(? as timestamp)%1 "
    "and ((' ' || Refs || ' ') like ? or (' ' || Refs || ' ') like ?) "
    "order by SendTime desc, ID desc limit 16");
inline const QString kByGateway = QStringLiteral(" and ClaimedBy = ?");
// The report, only if Refs is still as read. ? = Refs, report, ID, Refs as read.
inline const QString kStoreReport =
    QStringLiteral("update OutBox set Refs = ?, report = ? where ID = ? and Refs = ?");

// The status check of smsdp-send (core/QueueStatus.h).

// Waiting rows: their number and the oldest key (the partial index on waiting rows answers both).
inline const QString kStatusWaiting = QStringLiteral("select count(*), min(ID) from OutBox where V2 is null");
// When the oldest waiting row was queued (a table with QueueTime only), and
// how many waiting rows have no QueueTime (queued before the column came).
inline const QString kStatusOldestQueued =
    QStringLiteral("select min(QueueTime), count(*) - count(QueueTime) from OutBox where V2 is null");
// Rows a gateway holds, and when the first of them was claimed; ? = claim word.
inline const QString kStatusInFlight =
    QStringLiteral("select count(*) from OutBox where V2 = ? and V1 is null");
inline const QString kStatusInFlightSince =
    QStringLiteral("select count(*), min(ClaimTime) from OutBox where V2 = ? and V1 is null");
// The last sign of a working gateway, for a table without QueueTime: the
// last send, and the last claim where the table records it.
inline const QString kStatusLastSend = QStringLiteral("select max(SendTime) from OutBox");
inline const QString kStatusLastClaimOrSend =
    QStringLiteral("select max(SendTime), max(ClaimTime) from OutBox");
// Rows no gateway will take: unfinished, and V2 holds neither NULL nor the
// claim word (an outside writer's mark). ? = claim word.
inline const QString kStatusStranded =
    QStringLiteral("select count(*), min(ID) from OutBox where V1 is null and V2 is not null and V2 <> ?");
// SQLite keeps ClaimTime as text: a claim whose ClaimTime is not a time has
// no age, and the next sweep marks it in doubt. ? = claim word.
inline const QString kStatusUnreadableClaimTimeSqlite = QStringLiteral(
    "select count(*), min(ID) from OutBox where V2 = ? and V1 is null and ClaimTime is not null and "
    "julianday(ClaimTime) is null");
// Rows in doubt and their first keys; ? = failed word.
inline const QString kStatusInDoubt =
    QStringLiteral("select count(*) from OutBox where V1 = ? and InDoubt is not null");
inline const QString kStatusInDoubtIds =
    QStringLiteral("select ID from OutBox where V1 = ? and InDoubt is not null order by ID");
// Outcomes since the cut-offs: sent and failed in the last hour, then in the
// last day. ? = sent word, hour cut-off, failed word, hour cut-off, sent word,
// failed word, day cut-off.
inline const QString kStatusOutcomes = QStringLiteral(
    "select count(case when V1 = ? and SendTime >= ? then 1 end), "
    "count(case when V1 = ? and SendTime >= ? then 1 end), "
    "count(case when V1 = ? then 1 end), count(case when V1 = ? then 1 end) "
    "from OutBox where SendTime >= ?");
// PostgreSQL takes the cut-offs as text, like every SendTime the gateway writes.
inline const QString kStatusOutcomesPostgres = QStringLiteral(
    "select count(case when V1 = ? and SendTime >= cast(? as timestamp) then 1 end), "
    "count(case when V1 = ? and SendTime >= cast(? as timestamp) then 1 end), "
    "count(case when V1 = ? then 1 end), count(case when V1 = ? then 1 end) "
    "from OutBox where SendTime >= cast(? as timestamp)");

// Sent rows with reports asked for in the last week (? = sent word, week
// cut-off): how many failed for good, and how many have no final report,
// after the time cut-off (? twice, first), and how many there are at all.
inline const QString kStatusUndelivered = QStringLiteral(
    "select count(case when SendTime < ? and report >= 64 then 1 end), "
    "count(case when SendTime < ? and (report is null or report between 32 and 63) then 1 end), count(*) "
    "from OutBox where V1 = ? and Refs is not null and SendTime >= ?");
inline const QString kStatusUndeliveredPostgres = QStringLiteral(
    "select count(case when SendTime < cast(? as timestamp) and report >= 64 then 1 end), "
    "count(case when SendTime < cast(? as timestamp) and (report is null or report between 32 and 63) then 1 "
    "end), count(*) from OutBox where V1 = ? and Refs is not null and SendTime >= cast(? as timestamp)");

}  // namespace smsdp::sql

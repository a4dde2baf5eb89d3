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
// Why a row failed or waits again, the tries that reached the modem, and a
// submitter's schedule: not before, never after, which first. A table
// without them still works as before (no causes kept, no retries, oldest
// first).
inline const QString kReason = QStringLiteral("Reason");
inline const QString kAttempts = QStringLiteral("Attempts");
inline const QString kNotBefore = QStringLiteral("NotBefore");
inline const QString kExpires = QStringLiteral("Expires");
inline const QString kPriority = QStringLiteral("Priority");
inline const QStringList kScheduleFields = {kReason, kAttempts, kNotBefore, kExpires, kPriority};
// The parts' message references and their delivery reports (core/ReportStore.h).
inline const QString kRefs = QStringLiteral("Refs");

// In the statements below, %1 stands for the bookkeeping assignments the
// table has room for (", ClaimTime = ?, ..."), %2 for the columns a row is
// read with (kRowColumns and the bookkeeping columns the table has); their
// "?" come after the ones before %1 and before the ones after it.

// Claim: the waiting row to send now (%5, the pick below, with %4 before
// the statement where the pick needs it), marked in one statement; a status
// word left from an earlier attempt is cleared, so that V1 NULL under V2
// "发送中" always means unfinished. ? = claim word, %1's values, the pick's
// values (PostgreSQL: the pick's values first, in %4, where it has any).
inline const QString kClaimPostgres =
    QStringLiteral("%4update OutBox set V2 = ?, V1 = null%1 where V2 is null and ID = (%5) returning %2");
// SQLite takes the write lock for the whole statement, so no one can come between.
inline const QString kClaimSqlite =
    QStringLiteral("update OutBox set V2 = ?, V1 = null%1 where V2 is null and ID = (%5) returning %2");

// The pick. Without the schedule's columns: the oldest waiting row. With
// Priority: the highest first, the oldest among equals. With NotBefore too:
// the best of two, each read from its own index (OutBox_pick: the rows
// without a time, in pick order; OutBox_scheduled: those whose time has
// come, by time), so that rows scheduled for later cost the pick nothing
// however many there are. SQLite keeps times as text in the form of
// SendTime, which compares as the times do. ? = now where NotBefore counts.
inline const QString kPickOldest =
    QStringLiteral("select ID from OutBox where V2 is null order by ID limit 1");
inline const QString kPickByPriority =
    QStringLiteral("select ID from OutBox where V2 is null order by Priority desc, ID limit 1");
inline const QString kPickDueOldest = QStringLiteral(
    "select ID from OutBox where V2 is null and (NotBefore is null or NotBefore <= ?) order by ID limit 1");
inline const QString kPickDueSqlite = QStringLiteral(
    "select ID from ("
    "select ID, Priority from (select ID, Priority from OutBox where V2 is null and NotBefore is null "
    "order by Priority desc, ID limit 1) "
    "union all "
    "select ID, Priority from (select ID, Priority from OutBox where V2 is null and NotBefore is not null "
    "and NotBefore <= ? order by Priority desc, ID limit 1)"
    ") order by Priority desc, ID limit 1");
// PostgreSQL skips rows another gateway is claiming right now, in each of
// the two reads, so a gateway never waits for another's claim. A row to be
// locked must be read from the table, so the due rows are ranked from the
// index alone (OutBox_scheduled holds their priority) and only the best
// eight are read and tried. The two
// reads are kPickDueWithPostgres (%4 of the claim) and kPickDuePostgres (%5).
inline const QString kPickOldestPostgres =
    QStringLiteral("select ID from OutBox where V2 is null order by ID limit 1 for update skip locked");
inline const QString kPickByPriorityPostgres = QStringLiteral(
    "select ID from OutBox where V2 is null order by Priority desc, ID limit 1 for update skip locked");
inline const QString kPickDueOldestPostgres = QStringLiteral(
    "select ID from OutBox where V2 is null and (NotBefore is null or NotBefore <= cast(? as timestamp)) "
    "order by ID limit 1 for update skip locked");
inline const QString kPickDueWithPostgres = QStringLiteral(
    "with unscheduled as (select ID, Priority from OutBox where V2 is null and NotBefore is null "
    "order by Priority desc, ID limit 1 for update skip locked), "
    "due as (select ID, Priority from OutBox where V2 is null and ID in (select ID from OutBox where V2 is "
    "null and NotBefore is not null and NotBefore <= cast(? as timestamp) order by Priority desc, ID limit "
    "8) "
    "order by Priority desc, ID limit 1 for update skip locked) ");
inline const QString kPickDuePostgres = QStringLiteral(
    "select ID from (select ID, Priority from unscheduled union all select ID, Priority from due) best "
    "order by Priority desc, ID limit 1");

// ODBC: pick the best waiting row (only the first row is read), then claim
// it only if it is still waiting; no row changed means another gateway won.
// %4 is the pick's condition and order. ? = the pick's values; then claim
// word, %1's values, ID.
inline const QString kPickOdbc = QStringLiteral("select %2 from OutBox where V2 is null%4");
inline const QString kPickOdbcOldest = QStringLiteral(" order by ID");
inline const QString kPickOdbcByPriority = QStringLiteral(" order by Priority desc, ID");
inline const QString kPickOdbcDue = QStringLiteral(" and (NotBefore is null or NotBefore <= ?)");
inline const QString kClaimOdbc =
    QStringLiteral("update OutBox set V2 = ?, V1 = null%1 where ID = ? and V2 is null");

// Expiry, before each pick: is a waiting row past its Expires (? = now)?
// The order keeps PostgreSQL's generic plan of the prepared statement on
// OutBox_expiring, whatever share of the rows it guesses the bound takes.
inline const QString kAnyExpired = QStringLiteral(
    "select ID from OutBox where V2 is null and Expires is not null and Expires <= ? order by Expires "
    "limit 1");
inline const QString kAnyExpiredPostgres = QStringLiteral(
    "select ID from OutBox where V2 is null and Expires is not null and Expires <= cast(? as timestamp) "
    "order by Expires limit 1");
inline const QString kAnyExpiredOdbc =
    QStringLiteral("select ID from OutBox where V2 is null and Expires is not null and Expires <= ?");
// Then all of them become failures in one statement (their copies follow in
// its transaction). ? = failed word, claim word, send time, %1's values, now.
inline const QString kExpire = QStringLiteral(
    "update OutBox set V1 = ?, V2 = ?, SendTime = ?%1 where V2 is null and Expires is not null and "
    "Expires <= ? returning %2");
inline const QString kExpirePostgres = QStringLiteral(
    "update OutBox set V1 = ?, V2 = ?, SendTime = cast(? as timestamp)%1 where V2 is null and Expires is "
    "not null and Expires <= cast(? as timestamp) returning %2");
// ODBC: each expired row (kAnyExpiredOdbc's), only if it still waits. ? =
// failed word, claim word, send time, %1's values, ID.
inline const QString kExpireOdbc =
    QStringLiteral("update OutBox set V1 = ?, V2 = ?, SendTime = ?%1 where ID = ? and V2 is null");

// A gateway's finished rows by time, for its caps: their send times since
// the cut-off, oldest first. ? = the gateway, the cut-off.
inline const QString kSendTimesSince = QStringLiteral(
    "select SendTime from OutBox where ClaimedBy = ? and SendTime >= ? and V1 is not null order by SendTime");
inline const QString kSendTimesSincePostgres = QStringLiteral(
    "select SendTime from OutBox where ClaimedBy = ? and SendTime >= cast(? as timestamp) and V1 is not null "
    "order by SendTime");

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

// Retry: a claimed, unfinished row that failed for a time waits again, not
// before its next try. ? = next try, %1's values, ID, claim word, %3's values.
inline const QString kRetry =
    QStringLiteral("update OutBox set V2 = null, NotBefore = ?%1 where ID = ? and V2 = ? and V1 is null%3");
inline const QString kRetryPostgres = QStringLiteral(
    "update OutBox set V2 = null, NotBefore = cast(? as timestamp)%1 where ID = ? and V2 = ? and V1 is "
    "null%3");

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
inline const QStringList kHistoryOptionalFields = {kInDoubt, kReason, kAttempts, kNotBefore};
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

// Queue one message, as the new-message window and smsdp-send do. %1 names
// the columns of the submitter's choice that were given (", NotBefore,
// Priority"), %2 their values (kSubmitValue or kSubmitTimePostgres each).
// ? = Mbno, Msg, username, %2's values.
inline const QString kSubmitReturning =
    QStringLiteral("insert into OutBox (Mbno, Msg, username%1) values (?, ?, ?%2) returning ID");
inline const QString kSubmit =
    QStringLiteral("insert into OutBox (Mbno, Msg, username%1) values (?, ?, ?%2)");
inline const QString kSubmitValue = QStringLiteral(", ?");
// PostgreSQL takes a time as text, like every SendTime the gateway writes.
inline const QString kSubmitTimePostgres = QStringLiteral(", cast(? as timestamp)");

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

// The status check of smsdp-send (core/QueueStatus.h). A time compared with
// a column stands as %1 in a statement: kStatusTime, or on PostgreSQL
// kStatusTimePostgres, which takes it as text like every SendTime the gateway
// writes. SQLite (also through ODBC) compares the text with the stored text,
// an ODBC server converts it.
inline const QString kStatusTime = QStringLiteral("?");
inline const QString kStatusTimePostgres = QStringLiteral("cast(? as timestamp)");

// Waiting rows: their number and the oldest key (the partial index on waiting rows answers both).
inline const QString kStatusWaiting = QStringLiteral("select count(*), min(ID) from OutBox where V2 is null");
// When the oldest waiting row was queued (a table with QueueTime only), and
// how many waiting rows have no QueueTime (queued before the column came).
inline const QString kStatusOldestQueued =
    QStringLiteral("select min(QueueTime), count(*) - count(QueueTime) from OutBox where V2 is null");

// A table with NotBefore: the waiting rows that are due, in two parts, each
// read through an index of its own, so that rows scheduled for later cost
// nothing however many there are: those without NotBefore (OutBox_pick) and
// those whose NotBefore has come (OutBox_scheduled). %1 is the part
// (kStatusUnscheduled, or kStatusScheduledDue: ? = now), %2 the time since
// which its rows are due: when queued, or their NotBefore when that came
// later (a scheduled row, a retry).
inline const QString kStatusUnscheduled = QStringLiteral("NotBefore is null");
inline const QString kStatusScheduledDue = QStringLiteral("NotBefore is not null and NotBefore <= %1");
inline const QString kStatusUnscheduledSince = QStringLiteral("QueueTime");
inline const QString kStatusScheduledSince =
    QStringLiteral("case when NotBefore > QueueTime then NotBefore else QueueTime end");
// The due rows of a part: their number and the oldest key.
inline const QString kStatusDue =
    QStringLiteral("select count(*), min(ID) from OutBox where V2 is null and %1");
// Since when the oldest due row of a part has been due, and how many have no QueueTime.
inline const QString kStatusOldestDue =
    QStringLiteral("select min(%2), count(*) - count(QueueTime) from OutBox where V2 is null and %1");
// The oldest key of a part among the rows due since a time; %3 is that
// time's parameter (kStatusTime or kStatusTimePostgres). ? = %1's, the time.
inline const QString kStatusOldestDueId =
    QStringLiteral("select min(ID) from OutBox where V2 is null and %1 and %2 = %3");
// Rows scheduled for later: their number and the first time due, found
// through the index on scheduled waiting rows (OutBox_scheduled). %2 is
// empty or kStatusUntried, which leaves out the rows the gateway waits to
// try again. ? = now.
inline const QString kStatusScheduled = QStringLiteral(
    "select count(*), min(NotBefore) from OutBox where V2 is null and NotBefore is not null and "
    "NotBefore > %1%2");
inline const QString kStatusUntried = QStringLiteral(" and (Attempts is null or Attempts <= 0)");
// Rows tried before that wait to be tried again: their number, and the
// first NotBefore and how many have one (one without is due now).
inline const QString kStatusRetrying = QStringLiteral(
    "select count(*), min(NotBefore), count(NotBefore) from OutBox where V2 is null and Attempts > 0");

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
    "select count(case when V1 = ? and SendTime >= %1 then 1 end), "
    "count(case when V1 = ? and SendTime >= %1 then 1 end), "
    "count(case when V1 = ? then 1 end), count(case when V1 = ? then 1 end) "
    "from OutBox where SendTime >= %1");
// The same on a table with Reason, which tells the failed rows that expired
// unsent from the others: sent, failed and expired in the last hour, then in
// the last day. ? = sent word, hour cut-off, failed word, hour cut-off,
// expired reason, failed word, hour cut-off, expired reason, sent word,
// failed word, expired reason, failed word, expired reason, day cut-off.
inline const QString kStatusOutcomesExpired = QStringLiteral(
    "select count(case when V1 = ? and SendTime >= %1 then 1 end), "
    "count(case when V1 = ? and SendTime >= %1 and (Reason is null or Reason <> ?) then 1 end), "
    "count(case when V1 = ? and SendTime >= %1 and Reason = ? then 1 end), "
    "count(case when V1 = ? then 1 end), "
    "count(case when V1 = ? and (Reason is null or Reason <> ?) then 1 end), "
    "count(case when V1 = ? and Reason = ? then 1 end) "
    "from OutBox where SendTime >= %1");

// Sent rows with reports asked for in the last week (? = sent word, week
// cut-off): how many failed for good, and how many have no final report,
// after the time cut-off (? twice, first), and how many there are at all.
inline const QString kStatusUndelivered = QStringLiteral(
    "select count(case when SendTime < %1 and report >= 64 then 1 end), "
    "count(case when SendTime < %1 and (report is null or report between 32 and 63) then 1 end), count(*) "
    "from OutBox where V1 = ? and Refs is not null and SendTime >= %1");

}  // namespace smsdp::sql

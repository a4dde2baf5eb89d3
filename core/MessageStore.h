// A message's life in the queue OutBox, as the send cycle leads it: claimed,
// finished with its copy in the archive SendedOutBox or Badoutbox, or swept
// when its gateway is gone. The history window reads and deletes rows
// through core/HistoryStore.h, a message is queued by submitMessage()
// (core/QueueStatus.h); the statements are in core/SqlTexts.h. All outside
// text goes in as bound parameters.
//
// SendTime is local time to the second. SQLite keeps it as the text
// "yyyy-MM-dd HH:mm:ss", PostgreSQL as a timestamp without time zone, ODBC as
// the driver's timestamp. In an OutBoxRow it is a QDateTime (local time), or a
// null QVariant when NULL. ClaimTime is kept the same way.
//
// A message's life in OutBox: waiting (V2 NULL), claimed (V2 "发送中", V1
// NULL: unfinished), then finished (V1 "已发" or "失败"), or back to waiting
// when nothing of it reached the modem. The optional bookkeeping columns
// ClaimTime, ClaimedBy, ClaimRun and InDoubt say when and by which gateway a
// row was claimed (ClaimedBy its name, which stays across restarts; ClaimRun
// the one running process under that name), and whether its outcome is
// unknown; the store looks once per session which of them OutBox has, and
// works without them (with a warning through Database::takeWarnings()).
//
// The schedule's columns (a table without them works as before: the oldest
// row first, no cause kept, no retries, with one warning): Reason says why
// a row failed or why it waits again; Attempts counts the tries that reached
// the modem; a row is not picked before NotBefore (a submitter's time, or
// the next try of a retried row), becomes a failure with the Reason
// "expired" once past Expires, and higher Priority goes first, the oldest
// first among equals.
//
// An archive that refuses a copy for good (a column it lacks, a trigger, a
// permission: DbError::permanent()) does not hold the queue: the outcome is
// stored in OutBox alone, its Reason saying so, and takeRefusals() tells.
//
// Every row that finishes (sent, failed, in doubt, expired, swept) writes
// its event (message.sent or message.failed, core/EventStore.h) in the
// transaction that stores it; a row that waits again, or a finish that
// changes nothing, writes none.
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <chrono>
#include <optional>
#include <vector>

namespace smsdp {

inline const QString kClaimedWord = QStringLiteral("发送中");  // V2: taken by a send cycle
inline const QString kSentWord = QStringLiteral("已发");       // V1: the modem accepted it
inline const QString kFailedWord = QStringLiteral("失败");     // V1: anything else
// How the send log and the history window show a "失败" row whose fate is
// unknown (InDoubt not NULL): it may have reached the phone.
inline const QString kInDoubtStatus = QStringLiteral("失败(不明)");

// InDoubt: the outcome of a row is unknown (NULL: known).
inline constexpr int kInDoubtUnconfirmed = 1;  // handed to the modem, never confirmed
inline constexpr int kInDoubtStopped = 2;      // its gateway stopped in the middle of the send

// The Reason of a row that passed its Expires before it was sent.
inline const QString kExpiredReason = QStringLiteral("expired");
// OutBox.Reason's length: a longer reason is cut.
inline constexpr int kReasonCharacters = 250;

// The columns of OutBox that the send cycle uses, as read from the claimed row.
// NULL columns are null QVariants; so are the bookkeeping columns (claimTime,
// claimedBy, claimRun, inDoubt) when the table or the query has none.
struct OutBoxRow {
    qint64 id = 0;
    QVariant mbno, username, msg, sendTime, v1, v2, v3;
    QVariant claimTime, claimedBy, claimRun, inDoubt;
    QVariant reason, attempts, notBefore, expires, priority;  // null where OutBox has no such column
};

// Reads OutBoxRows from the rows of a query by field name, without regard to
// case (PostgreSQL answers in lower case). The fields are looked up once; a
// column of the send cycle's row that the query lacks is an error naming it.
class OutBoxRowReader {
public:
    explicit OutBoxRowReader(const QSqlRecord& fields);  // throws DbError
    OutBoxRow read(const QSqlQuery& row) const;

private:
    std::vector<int> at_;                                                 // of sql::kRowFields
    int claimTime_ = -1, claimedBy_ = -1, claimRun_ = -1, inDoubt_ = -1;  // -1: not in the query
    int reason_ = -1, attempts_ = -1, notBefore_ = -1, expires_ = -1, priority_ = -1;
};

// How a send of a claimed row ended, as finish() stores it.
enum class Outcome {
    Sent,     // V1 "已发", copy in SendedOutBox
    Failed,   // V1 "失败", copy in Badoutbox: refused (by the modem, or as a text not to send)
    InDoubt,  // V1 "失败", InDoubt 1, copy in Badoutbox: handed to the modem, never confirmed
    NotSent,  // nothing of it reached the modem: the claim is undone and the row waits again
    Retry,    // failed for a time: the row waits again (V2 NULL) until FinishNote::notBefore, no copy
};

// What finish() stores beside the outcome, where OutBox has the columns.
struct FinishNote {
    // Reason: why it failed or waits again (cut to kReasonCharacters). Empty:
    // NULL for a failure, unchanged for a sent row (the last temporary
    // failure of a row sent at a later try stays).
    QString reason;
    // Whether the send reached the modem (Attempts counts it): not for a text
    // refused before the modem, nor for NotSent.
    bool tried = true;
    QDateTime notBefore;  // Retry: not picked before this time
};

// An outcome stored, and how.
struct Finished {
    OutBoxRow row;           // as stored
    bool overSweep = false;  // stored over a sweep's in-doubt mark (see finish())
    // The archive refused the copy for good: why (the row's Reason says so
    // too). The outcome is in OutBox alone.
    QString archiveRefused;
};

// Something the tables refused for good while the store went on without it.
struct StoreRefusal {
    qint64 id = 0;
    QString mbno;
    QString what;  // "the archive copy in Badoutbox", "the mark 失败(不明) of a stopped gateway's claim"
    QString why;   // the database's text
    QString
        kept;  // what became of the row: "the row is kept in OutBox without it", "the row stays as it was"
};

class MessageStore {
public:
    explicit MessageStore(Database& db);

    // Takes the oldest waiting row (V2 NULL) and sets V2 to "发送中", atomically
    // and durably, so no two gateways take one row. The same statement
    // clears V1 (a status left from an earlier attempt: V1 NULL under
    // "发送中" means unfinished) and InDoubt, and records ClaimTime (now, in
    // the form of SendTime), ClaimedBy = `gateway` and ClaimRun = `run` (each
    // NULL when empty), in so far as the table has these columns. Nothing
    // when the queue is empty or another gateway won the row.
    // The row taken is the pick's: highest Priority, then oldest, among the
    // rows whose NotBefore is NULL or has come (as far as OutBox has them).
    std::optional<OutBoxRow> claimNext(const QString& gateway = {}, const QString& run = {});

    // The waiting rows past their Expires become failures that never reached
    // the modem: V1 "失败", V2 "发送中", SendTime now, Reason "expired", each
    // with its copy in Badoutbox (in OutBox alone when Badoutbox refuses it
    // for good), in one transaction. Run before the pick. Returns them as
    // stored; nothing without an Expires column. Throws DbError.
    std::vector<OutBoxRow> expireDue();

    // Whether OutBox has Attempts and NotBefore, so that a row can wait for
    // its next try (Outcome::Retry). Throws DbError.
    bool canRetry();

    // Nothing of the claimed message reached the modem: the row waits again
    // (V2, ClaimTime and ClaimedBy NULL; Reason `reason` when given), unless
    // it was finished or swept in the meantime. Throws DbError.
    void releaseClaim(const OutBoxRow& claimed, const QString& reason = {});

    // The send times of the rows `gateway` finished (V1 set, ClaimedBy its
    // name) since `since`, oldest first: what its caps count. Throws DbError.
    std::vector<QDateTime> sendTimesSince(const QString& gateway, const QDateTime& since);

    // Stores the outcome of the claimed row and its archive copy in one
    // transaction (for NotSent: releaseClaim(), and the row as stored): V1 "已发" (Sent) or "失败" (Failed,
    // InDoubt), SendTime `sendTime` (now when null; whole seconds, read once), InDoubt 1 for InDoubt and NULL
    // otherwise (when the column exists), and the seven-column copy (Mbno, username, Msg, SendTime, V1, V2,
    // V3) in SendedOutBox for Sent, else Badoutbox. Returns the row as stored.
    //
    // Safe to call again with the same row: only a row still unfinished (V2
    // "发送中", V1 NULL) is written, so when an earlier call's commit went
    // through but its answer was lost, no second copy is made and the row
    // as stored is returned. With ClaimRun, only the claim of the run that
    // made it (claimed.claimRun) is written.
    //
    // A claim that a sweep took for abandoned while the modem was still at
    // it (V1 "失败", InDoubt 2, the same claim: ClaimRun, else ClaimedBy and
    // ClaimTime) gets the modem's outcome all the same: the sweep's copy in
    // Badoutbox is removed and the outcome stored with its own copy, so the
    // row has one copy, the one its V1 says; `overSweep`, when given, tells
    // whether that happened.
    //
    // On any error everything is rolled back and DbError is thrown (naming
    // a column that OutBox or the archive lacks): keep the outcome and call
    // again once the database is back. RowGone when the row was deleted
    // meanwhile: trying again cannot help.
    //
    // With a FinishNote: Reason and Attempts as it says; Retry undoes the
    // claim like NotSent and sets NotBefore, Attempts and Reason, with no
    // copy. An archive that refuses the copy for good (DbError::permanent())
    // is left out: the outcome is stored in OutBox alone with the Reason
    // "archive refused: ..." after the note's, and Finished says why.
    OutBoxRow finish(const OutBoxRow& claimed, Outcome outcome, const QDateTime& sendTime = {},
                     bool* overSweep = nullptr);
    Finished finish(const OutBoxRow& claimed, Outcome outcome, const FinishNote& note,
                    const QDateTime& sendTime = {});

    // Rows claimed and never finished (V2 "发送中", V1 NULL) whose gateway is
    // gone become failures of unknown fate: V1 "失败", SendTime now, InDoubt
    // 2, copy in Badoutbox, each row in a transaction of its own and only if
    // still unfinished, so that two gateways sweeping at once archive each
    // row once. Taken are:
    //  - the rows claimed under the name `gateway` by a run other than `run`
    //    (with ClaimRun; any run when `run` is empty), of any age: only for
    //    the one running process of that name (it holds the name's lock),
    //    before its first claim; an empty `gateway` takes none of these;
    //  - the rows of any gateway claimed more than `longestSend` ago, or at
    //    an unknown time (ClaimTime NULL: claimed by an older version).
    // Without ClaimedBy, every claimed unfinished row counts as the sweeping
    // gateway's own (so at start all are taken: no other gateway may be
    // sending on the same queue then); without ClaimTime, only the own rows
    // are taken. PostgreSQL skips a row another transaction holds. Returns
    // the swept rows as stored, oldest first. Throws DbError; the rows swept
    // before the error stay swept.
    //
    // A row whose copy Badoutbox refuses for good is marked in OutBox alone;
    // one whose mark OutBox itself refuses for good is left as it is and
    // passed over: takeRefusals() tells of both.
    std::vector<OutBoxRow> sweepAbandonedClaims(const QString& gateway, std::chrono::seconds longestSend,
                                                const QString& run = {});

    // The claims of run `run` of `gateway` that are unfinished although it
    // holds none of them: a claim whose answer was lost (the connection broke
    // after the claim's commit), so the message never reached the gateway
    // and was never sent. They wait again (V2, ClaimTime, ClaimedBy, ClaimRun
    // NULL) and are returned as they are then. Only at a moment the run
    // holds no claim and no kept outcome; at start use sweepAbandonedClaims,
    // as the previous run may have sent them. Without ClaimRun (or with an
    // empty `run`) every claim under the name counts as the run's own: then
    // only for a gateway whose name no other running gateway shares (it
    // holds the name's lock). Without ClaimedBy nothing can be told apart:
    // none. Throws DbError.
    // `held` are claims the run keeps on purpose (an outcome OutBox refused
    // for good): they are not released.
    std::vector<OutBoxRow> releaseLostClaims(const QString& gateway, const QString& run = {},
                                             const std::vector<qint64>& held = {});

    // What the tables refused for good since the last call (a copy an
    // archive would not take, a sweep's mark OutBox would not take), for the
    // journal and the error report.
    std::vector<StoreRefusal> takeRefusals();

    // Database::takeWarnings() of the connection: among them, once per
    // Database, each bookkeeping column OutBox lacks and what is lost
    // without it ("OutBox has no column ClaimTime: ...").
    QStringList takeWarnings();

private:
    // Which bookkeeping columns OutBox has (looked up once per session by
    // the Database, so that any number of stores on it share one look);
    // warns about a missing one. Throws DbError.
    struct Bookkeeping {
        bool claimTime = false, claimedBy = false, claimRun = false, inDoubt = false;
        bool reason = false, attempts = false, notBefore = false, expires = false, priority = false;
        bool operator==(const Bookkeeping&) const = default;
    };
    Bookkeeping bookkeeping();
    // Runs `work` (which reads bookkeeping()); when it fails with a statement
    // the session refused, looks at the columns again: if they changed (the
    // table was rebuilt), runs it once more; else names the columns of
    // `tables` (pairs of table and columns) that are missing.
    template <typename Work>
    auto withBookkeeping(const QList<QPair<QString, QStringList>>& tables, Work&& work);
    QStringList rowFields();  // kRowFields and the bookkeeping columns OutBox has
    QString statement(const QString& text, const QString& assignments, const QString& condition = {});
    void archiveCopy(const OutBoxRow& row, const QString& table);
    void dropSweepCopy(const OutBoxRow& row);                // one Badoutbox copy of `row`, if there is one
    OutBoxRow storedRow(qint64 id, bool forUpdate = false);  // throws RowGone
    // The outcome over a sweep's mark (see finish()), inside its
    // transaction; nothing when the row is not such a claim.
    std::optional<OutBoxRow> finishOverSweep(const OutBoxRow& claimed, const QString& word,
                                             const QDateTime& when, std::optional<int> inDoubt,
                                             const QString& extra, const QVariantList& extraValues);
    // finish() of Sent, Failed and InDoubt, with the archive copy or without it.
    Finished finishOnce(const OutBoxRow& claimed, Outcome outcome, const FinishNote& note,
                        const QDateTime& when, bool withCopy);
    OutBoxRow retryLater(const OutBoxRow& claimed, const FinishNote& note);
    // A claimed row's mark without its copy: the sweep's, when Badoutbox refuses it for good.
    std::optional<OutBoxRow> markWithoutCopy(qint64 id, const QDateTime& when, const QString& reason);
    // The Reason, Attempts and NotBefore assignments of `note` (%1's form) and their values.
    void noteAssignments(const Bookkeeping& b, const FinishNote& note, bool countTry, QString& assignments,
                         QVariantList& values);

    // A refusal for good, kept for takeRefusals(): of the archive copy of `row`, of a sweep's mark.
    void refuseCopy(const OutBoxRow& row, const QString& archive, const QString& why);
    void refuseMark(const OutBoxRow& row, const QString& why);

    Database& db_;
    bool copyFailed_ = false;  // the last finishOnce() failed at its archive copy
    std::vector<StoreRefusal> refusals_;
};

}  // namespace smsdp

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

// The columns of OutBox that the send cycle uses, as read from the claimed row.
// NULL columns are null QVariants; so are the bookkeeping columns (claimTime,
// claimedBy, claimRun, inDoubt) when the table or the query has none.
struct OutBoxRow {
    qint64 id = 0;
    QVariant mbno, username, msg, sendTime, v1, v2, v3;
    QVariant claimTime, claimedBy, claimRun, inDoubt;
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
};

// How a send of a claimed row ended, as finish() stores it.
enum class Outcome {
    Sent,     // V1 "已发", copy in SendedOutBox
    Failed,   // V1 "失败", copy in Badoutbox: refused (by the modem, or as a text not to send)
    InDoubt,  // V1 "失败", InDoubt 1, copy in Badoutbox: handed to the modem, never confirmed
    NotSent,  // nothing of it reached the modem: the claim is undone and the row waits again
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
    std::optional<OutBoxRow> claimNext(const QString& gateway = {}, const QString& run = {});

    // Nothing of the claimed message reached the modem: the row waits again
    // (V2, ClaimTime and ClaimedBy NULL), unless it was finished or swept in
    // the meantime. Throws DbError.
    void releaseClaim(const OutBoxRow& claimed);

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
    OutBoxRow finish(const OutBoxRow& claimed, Outcome outcome, const QDateTime& sendTime = {},
                     bool* overSweep = nullptr);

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
    std::vector<OutBoxRow> releaseLostClaims(const QString& gateway, const QString& run = {});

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
                                             const QDateTime& when, std::optional<int> inDoubt);

    Database& db_;
};

}  // namespace smsdp

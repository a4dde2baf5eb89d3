// The queue seen from outside the gateway: queueing one message, and the
// health of OutBox for the status check of smsdp-send.
//
// Row states, by the status columns:
//   waiting    V2 NULL
//   in flight  V2 "发送中", V1 NULL (a running gateway holds it)
//   held       V2 anything else, V1 NULL (a submitter's own mark: never sent)
//   sent       V1 "已发"
//   failed     V1 "失败"
//   in doubt   V1 "失败" and InDoubt not NULL: the message may have reached
//              the network unconfirmed, or its gateway stopped mid-send. A
//              subset of failed, counted on its own as well.
//   expired    V1 "失败" and Reason "expired": past its Expires unsent.
//              Counted apart from failed.
// Of the waiting rows, on a table with NotBefore (and Attempts):
//   due        NotBefore NULL or come: what a gateway should be sending
//   scheduled  NotBefore to come, never tried: a submitter's later time
//   retrying   Attempts > 0: tried before, waiting for its next try
//              (NotBefore), due or not
// The age of the oldest waiting row and the standstill are of the due rows
// alone: a row scheduled for tomorrow does not make the queue stand still.
// Sent, failed and expired are counted by SendTime in the last hour and the
// last day; the cut-offs are the reader's local time, as the gateway writes
// SendTime.
//
// Sent rows whose delivery report was asked for (Refs not NULL) and that,
// longer than a given time after the send, are still not known delivered
// (report not 0) are counted too, among those sent in the last week (the
// time in which a report still finds its row): failed for good (report 64
// or more), and without a final report (NULL or 32..63). The report has
// this line only when some row of the last week asked for a report.
//
// Columns the gateway adds of its own (ClaimTime, InDoubt, Refs) and a queue time
// (QueueTime, filled by a column default when a row is inserted) may be
// missing from an older table: what depends on them is then unknown, with a
// note saying why, and the rest is still told. A table without NotBefore,
// Attempts or Reason has no rows of the kinds they make, and is told as
// before (every waiting row due, no scheduled, retrying or expired lines).
#pragma once

#include "core/Database.h"
#include "core/GatewayStore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <vector>

namespace smsdp {

// The sizes of the columns a submitter fills (schema/*.sql).
inline constexpr int kMbnoMaxChars = 50;
inline constexpr int kMsgMaxChars = 200;
inline constexpr int kUsernameMaxChars = 50;

// What a submitter may give a message besides its number and text. Times
// are local (whole seconds are stored, as the gateway writes SendTime).
struct SubmitOptions {
    QString username;                    // null: NULL
    std::optional<QDateTime> notBefore;  // NotBefore: not sent before
    std::optional<QDateTime> expires;    // Expires: never sent after
    std::optional<int> priority;         // Priority: higher first
};

// The OutBox columns behind the options, each with the statement that gives
// it to a table made without it.
struct SubmitColumn {
    QString name;
    QString addColumn;  // "alter table OutBox add column ..."
};
const std::vector<SubmitColumn>& submitColumns();

// Queues a message, for smsdp-send and the new-message window: Mbno and Msg
// as given (a null text is stored as empty text), username NULL when it is
// null; NotBefore, Expires and Priority only when given, every other column
// left to its default. A table without the column of a given option is a
// DbError naming the column and the statement that adds it, and nothing is
// queued. Returns the new row's ID, or -1 when an ODBC driver cannot tell
// it. Throws DbError.
qint64 submitMessage(Database& db, const QString& mbno, const QString& msg,
                     const SubmitOptions& options = {});

struct QueueStatus {
    qint64 waiting = 0;
    // Waiting rows that are due: NotBefore NULL or come (all waiting rows on
    // a table without NotBefore). The oldest and the standstill are of these.
    qint64 due = 0;
    std::optional<qint64> oldestWaitingId;  // the oldest due row; none when none is due
    // Seconds the oldest due row has been due (since it was queued, or since
    // its NotBefore when that came later); none when none is due or some due
    // row has no QueueTime.
    std::optional<qint64> oldestWaitingAge;
    // Seconds since the last claim or send, when rows are due and their age
    // is unknown: how long the queue has stood still. None when nothing was
    // ever claimed or sent.
    std::optional<qint64> idleFor;
    // A table with NotBefore: waiting rows scheduled for later that were
    // never tried (with Attempts), and when the first of them is due.
    std::optional<qint64> scheduled;
    std::optional<qint64> firstScheduledIn;  // seconds from now; none when none is scheduled
    // A table with Attempts and NotBefore: waiting rows tried before
    // (Attempts > 0), and in how many seconds the next try is due (0: it is
    // due now).
    std::optional<qint64> retrying;
    std::optional<qint64> nextRetryIn;  // none when none is retrying
    qint64 inFlight = 0;
    std::optional<qint64> oldestClaimAge;  // seconds; none without ClaimTime
    std::optional<qint64> inDoubt;         // none when OutBox has no InDoubt column
    std::vector<qint64> inDoubtIds;        // the first kShownInDoubtIds of them
    // Unfinished rows whose V2 is neither NULL nor the claim word: never sent.
    qint64 stranded = 0;
    std::optional<qint64> firstStrandedId;
    // Claimed rows whose ClaimTime is not a time (SQLite): of unknown age,
    // marked in doubt by the next sweep.
    qint64 unreadableClaims = 0;
    std::optional<qint64> firstUnreadableClaimId;
    // Failed excludes the rows that expired unsent (V1 "失败", Reason
    // "expired"), counted on their own on a table with Reason.
    qint64 sentLastHour = 0, failedLastHour = 0, sentLastDay = 0, failedLastDay = 0;
    std::optional<qint64> expiredLastHour, expiredLastDay;  // none without Reason
    // Sent rows not delivered `undeliveredAfterS` after the send (see
    // above); none when OutBox has no Refs column or no row sent in the
    // last week asked for a report.
    std::optional<qint64> undeliveredFailed, undeliveredPending;
    // With the event tables: webhook deliveries still to be made, and those
    // given up after their day (dead: replayed only through the API).
    std::optional<qint64> webhooksPending, webhooksDead;
    qint64 undeliveredAfterS = 0;
    bool queueTimeKept = false;  // OutBox has QueueTime
    // What could not be told because a column is missing, one sentence each.
    QStringList notes;
};

inline constexpr int kShownInDoubtIds = 10;

inline constexpr qint64 kDefaultUndeliveredAfterS = 3600;

// Reads the queue's state as of `now` (local time); rows sent more than
// `undeliveredAfterS` seconds before it without a delivery count as
// undelivered. Throws DbError.
QueueStatus readQueueStatus(Database& db, const QDateTime& now = QDateTime::currentDateTime(),
                            qint64 undeliveredAfterS = kDefaultUndeliveredAfterS);

// Why a monitoring check should raise the alarm, one sentence each: rows in
// doubt; claims whose age cannot be told (a ClaimTime that is not a time);
// the oldest waiting row older than `maxAgeS` seconds (or, when its age
// is unknown, the queue standing still that long while rows wait). Empty when
// all is well.
QStringList queueProblems(const QueueStatus& s, qint64 maxAgeS);

// The report of the status check: first line "queue OK" or "queue PROBLEM:
// ..." with the problems, then one "name: value" line each. Rows a
// submitter holds back with a V2 of its own are shown, not an alarm.
QString formatQueueStatus(const QueueStatus& s, const QStringList& problems);

// The gateways as the status check sees them in the table Gateways. A
// gateway is alive when it has not stopped and its last write (LastSeen) is
// at most kAliveHeartbeats of its heartbeats old. Its modem is away while it
// is reconnecting or disconnected, or paused for the line's sake (no
// network, the SIM, the modem's refusals; a pause by a cap is no fault).
struct GatewaySeen {
    GatewayRow row;
    bool alive = false;
    std::optional<qint64> seenAgo;   // seconds since LastSeen; none when unknown
    std::optional<qint64> stateFor;  // seconds since StateSince; none when unknown
    bool modemAway() const;
};

struct GatewaysStatus {
    // The table could be read; when not, why (a database without it).
    bool readable = false;
    QString unreadable;
    std::vector<GatewaySeen> gateways;  // by name
    qint64 alive() const;
};

// Reads Gateways as of `now` (local time). A table that cannot be read for
// good (none, or without a column) is an unreadable status, not an error.
// Throws DbError when the database is away.
GatewaysStatus readGatewaysStatus(Database& db, const QDateTime& now = QDateTime::currentDateTime());

inline constexpr qint64 kDefaultMaxModemAwayS = 300;

// Why the gateways should raise the alarm, one sentence each: due rows and
// no gateway alive; a live gateway whose modem has been away longer than
// `maxModemAwayS`. Empty when all is well or the table cannot be read.
QStringList gatewayProblems(const QueueStatus& q, const GatewaysStatus& g, qint64 maxModemAwayS);

// The status check's lines about the gateways, after the queue's: a count
// ("gateways: 2 (1 alive)"), then one line per gateway; or one line saying
// they cannot be seen, or that none has written its row.
QString formatGatewaysStatus(const GatewaysStatus& g);

// The limits a status check ran with.
struct StatusLimits {
    qint64 maxAgeS = 0;
    qint64 maxModemAwayS = kDefaultMaxModemAwayS;
    qint64 undeliveredAfterS = kDefaultUndeliveredAfterS;
};

// Every figure of the status check as one JSON object, for monitoring
// systems: "ok" and "problems" (the verdict), "time" (`now`), "limits",
// "queue" (the figures of QueueStatus; null where unknown), "notes",
// "gateways" (each row of Gateways with "alive", "modemAway", "seenAgo" and
// "stateFor"; null when the table cannot be read, with "gatewaysUnreadable"
// saying why). Times are local, ISO 8601 without an offset.
QByteArray statusJson(const QueueStatus& q, const GatewaysStatus& g, const QStringList& problems,
                      const StatusLimits& limits, const QDateTime& now);

// How the JSON readings write a time: local, ISO 8601 without an offset (as
// smsdp-send --json has always), or with its offset from UTC
// ("2030-01-31T08:00:00+08:00"), as the HTTP interface writes every time.
enum class JsonTimes { Local, WithOffset };
QString jsonTime(const QDateTime& t, JsonTimes times);
// The object of statusJson(), its times written as `times` says.
QJsonObject statusJsonObject(const QueueStatus& q, const GatewaysStatus& g, const QStringList& problems,
                             const StatusLimits& limits, const QDateTime& now, JsonTimes times);
// One gateway as "gateways" of statusJson() has it.
QJsonObject gatewayJson(const GatewaySeen& s, JsonTimes times);

}  // namespace smsdp

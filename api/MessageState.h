// A message of OutBox as the HTTP interface shows it: one state word read
// from the row's columns (as core/QueueStatus.h defines the states), and the
// row as a JSON object.
//
//   waiting    V2 NULL (a gateway will pick it), due now
//   scheduled  V2 NULL, NotBefore still to come, never tried
//   retrying   V2 NULL, Attempts > 0: tried before, waiting for its next try
//   sending    V2 "发送中", V1 NULL: a running gateway holds it
//   sent       V1 "已发"
//   failed     V1 "失败", its fate known
//   in_doubt   V1 "失败", InDoubt set: it may have reached the phone
//   expired    V1 "失败", Reason "expired": past its Expires, never sent
//   held       V2 another word of a submitter's own (or V1 another word):
//              no gateway sends it
// V2 NULL comes first: a row that waits again (a resend) is waiting whatever
// its V1 says, as the gateway's pick sees it.
//
// Columns an older OutBox lacks are taken as NULL. Times are the rows'
// local times, written as ISO 8601 with the offset from UTC
// ("2026-12-18T09:30:00+08:00").
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace smsdp::api {

enum class MessageState { Waiting, Scheduled, Retrying, Sending, Sent, Failed, InDoubt, Expired, Held };

QString stateWord(MessageState s);
std::optional<MessageState> stateFromWord(const QString& word);
// Every word, in the order above the enum's.
const QStringList& stateWords();

// An OutBox row as `select *` gives it; null where NULL or not a column.
struct MessageRow {
    qint64 id = 0;
    QVariant mbno, username, msg, sendTime, comPort, report, v1, v2;
    QVariant queueTime, claimTime, claimedBy, inDoubt, refs, reason, attempts, notBefore, expires, priority;
};

// Reads MessageRows by field name, without regard to case; ID is required.
class MessageRowReader {
public:
    explicit MessageRowReader(const QSqlRecord& fields);  // throws DbError without ID
    MessageRow read(const QSqlQuery& row) const;

private:
    int id_ = -1;
    int mbno_, username_, msg_, sendTime_, comPort_, report_, v1_, v2_;
    int queueTime_, claimTime_, claimedBy_, inDoubt_, refs_, reason_, attempts_, notBefore_, expires_,
        priority_;
};

MessageState messageState(const MessageRow& row, const QDateTime& now);

// {"id", "to", "text", "user", "state", "attempts", "reason", "inDoubt",
//  "priority", "queuedAt", "notBefore", "expires", "claimedAt", "sentAt",
//  "gateway", "port", "report": {"state", "status"}}: sentAt is SendTime,
// when the outcome (sent or failed) was written. The report's state is
// "none" (no report asked: no Refs), "unknown" (asked, none final yet),
// "pending" (the service centre still tries), "delivered" or "failed";
// its status the row's report value (TP-Status), or null.
QJsonObject messageJson(const MessageRow& row, const QDateTime& now);

// A local time as ISO 8601 with its offset; null when not a time.
QJsonValue timeJson(const QVariant& value);
QString isoWithOffset(const QDateTime& t);

// The SQL condition that selects the rows of state `s` from OutBox with the
// columns `fields`, with its values appended to `values` (the time compared
// is `now`, in the dialect's form).
QString stateCondition(MessageState s, const QSqlRecord& fields, Dialect d, const QDateTime& now,
                       QVariantList& values);

}  // namespace smsdp::api

/*
 * Turns OutBox rows into one state word and a JSON object, and turns a state back into an SQL
 * condition that selects the rows in that state. The kWords table is the only mapping between
 * states and words. MessageRowReader resolves column indexes once from a record, and read then
 * uses them for each row, giving null for columns the table lacks. messageState decides a row's
 * state in memory; stateCondition states the same decision in SQL, and changes its clauses when
 * optional columns are absent so that it never names them.
 */
#include "api/MessageState.h"

#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/ReportStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QJsonObject>

namespace smsdp::api {
namespace {

struct Word {
    MessageState state;
    const char* word;
};
// The order of this table is the order stateWords returns. A state missing from it would get an
// empty word.
constexpr Word kWords[] = {
    {MessageState::Waiting, "waiting"},   {MessageState::Scheduled, "scheduled"},
    {MessageState::Retrying, "retrying"}, {MessageState::Sending, "sending"},
    {MessageState::Sent, "sent"},         {MessageState::Failed, "failed"},
    {MessageState::InDoubt, "in_doubt"},  {MessageState::Expired, "expired"},
    {MessageState::Held, "held"},
};

QJsonValue textOrNull(const QVariant& v) {
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toString());
}

// Text that does not parse as an integer becomes null here rather than 0.
QJsonValue intOrNull(const QVariant& v) {
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return v.isNull() || !ok ? QJsonValue(QJsonValue::Null) : QJsonValue(n);
}

qint64 intOr(const QVariant& v, qint64 otherwise) {
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return v.isNull() || !ok ? otherwise : n;
}

QJsonObject reportJson(const MessageRow& row) {
    QString state;
    switch (reportState(row.report)) {
        case ReportState::Delivered:
            state = QStringLiteral("delivered");
            break;
        case ReportState::Trying:
            state = QStringLiteral("pending");
            break;
        case ReportState::Failed:
            state = QStringLiteral("failed");
            break;
        case ReportState::Unknown:
            // Refs is what tells the two unknown cases apart: with no Refs no report was asked
            // for, so the state is "none".
            state = row.refs.isNull() ? QStringLiteral("none") : QStringLiteral("unknown");
            break;
    }
    return QJsonObject{{QStringLiteral("state"), state}, {QStringLiteral("status"), intOrNull(row.report)}};
}

// A time compared with a column, in the dialect's form (core/SqlTexts.h).
QString timeParameter(Dialect d) {
    // stateCondition puts this where NotBefore is compared, and appends the formatted now as its
    // value.
    return d == Dialect::Postgres ? sql::kStatusTimePostgres : sql::kStatusTime;
}

}  // namespace

QString stateWord(MessageState s) {
    for (const Word& w : kWords)
        if (w.state == s)
            return QString::fromLatin1(w.word);
    // Only reached for a state missing from kWords.
    return {};
}

std::optional<MessageState> stateFromWord(const QString& word) {
    for (const Word& w : kWords)
        if (word == QLatin1String(w.word))
            return w.state;
    // The match is exact and case-sensitive: "Waiting" gives nullopt.
    return std::nullopt;
}

const QStringList& stateWords() {
    static const QStringList words = [] {
        QStringList l;
        for (const Word& w : kWords)
            l << QString::fromLatin1(w.word);
        return l;
    }();
    return words;
}

MessageRowReader::MessageRowReader(const QSqlRecord& fields) {
    id_ = fieldIndex(fields, QStringLiteral("ID"));
    // ID is the only required column. The other indexes may be negative, and read turns those into
    // null values.
    if (id_ < 0)
        throw DbError(QStringLiteral("OutBox has no column ID"), DbError::Kind::Permanent);
    auto at = [&](const QString& name) { return fieldIndex(fields, name); };
    mbno_ = at(QStringLiteral("Mbno"));
    username_ = at(QStringLiteral("username"));
    msg_ = at(QStringLiteral("Msg"));
    sendTime_ = at(QStringLiteral("SendTime"));
    comPort_ = at(QStringLiteral("ComPort"));
    report_ = at(QStringLiteral("report"));
    v1_ = at(QStringLiteral("V1"));
    v2_ = at(QStringLiteral("V2"));
    queueTime_ = at(QStringLiteral("QueueTime"));
    claimTime_ = at(sql::kClaimTime);
    claimedBy_ = at(sql::kClaimedBy);
    inDoubt_ = at(sql::kInDoubt);
    refs_ = at(sql::kRefs);
    reason_ = at(sql::kReason);
    attempts_ = at(sql::kAttempts);
    notBefore_ = at(sql::kNotBefore);
    expires_ = at(sql::kExpires);
    priority_ = at(sql::kPriority);
}

MessageRow MessageRowReader::read(const QSqlQuery& q) const {
    // A negative index, meaning the column is absent, reads as a null QVariant, the same as a NULL
    // cell.
    auto v = [&](int i) { return i < 0 ? QVariant() : q.value(i); };
    MessageRow r;
    r.id = q.value(id_).toLongLong();
    r.mbno = v(mbno_);
    r.username = v(username_);
    r.msg = v(msg_);
    r.sendTime = v(sendTime_);
    r.comPort = v(comPort_);
    r.report = v(report_);
    r.v1 = v(v1_);
    r.v2 = v(v2_);
    r.queueTime = v(queueTime_);
    r.claimTime = v(claimTime_);
    r.claimedBy = v(claimedBy_);
    r.inDoubt = v(inDoubt_);
    r.refs = v(refs_);
    r.reason = v(reason_);
    r.attempts = v(attempts_);
    r.notBefore = v(notBefore_);
    r.expires = v(expires_);
    r.priority = v(priority_);
    return r;
}

MessageState messageState(const MessageRow& row, const QDateTime& now) {
    // V2 NULL is tested before V1, so a resent row that still carries an old V1 reads as waiting.
    if (row.v2.isNull()) {
        // Attempts is tested before NotBefore: a row with 2 attempts and a NotBefore of tomorrow
        // is retrying, not scheduled.
        if (intOr(row.attempts, 0) > 0)
            return MessageState::Retrying;
        const QDateTime notBefore = localTime(row.notBefore);
        // A missing or unparsable NotBefore counts as due now.
        if (notBefore.isValid() && notBefore > now)
            return MessageState::Scheduled;
        return MessageState::Waiting;
    }
    const QString v1 = row.v1.toString();
    if (v1 == kSentWord)
        return MessageState::Sent;
    if (v1 == kFailedWord) {
        // Expired wins over in-doubt: a failed row with Reason "expired" and InDoubt set is
        // expired.
        if (row.reason.toString() == kExpiredReason)
            return MessageState::Expired;
        return row.inDoubt.isNull() ? MessageState::Failed : MessageState::InDoubt;
    }
    // Any V2 word other than the claimed word, or any V1 word other than sent or failed, falls
    // through to held.
    if (row.v1.isNull() && row.v2.toString() == kClaimedWord)
        return MessageState::Sending;
    return MessageState::Held;
}

QString isoWithOffset(const QDateTime& t) {
    return jsonTime(t, JsonTimes::WithOffset);
}

QJsonValue timeJson(const QVariant& value) {
    const QDateTime t = localTime(value);
    return t.isValid() ? QJsonValue(isoWithOffset(t)) : QJsonValue(QJsonValue::Null);
}

QJsonObject messageJson(const MessageRow& row, const QDateTime& now) {
    return QJsonObject{
        {QStringLiteral("id"), row.id},
        {QStringLiteral("to"), textOrNull(row.mbno)},
        {QStringLiteral("text"), textOrNull(row.msg)},
        {QStringLiteral("user"), textOrNull(row.username)},
        {QStringLiteral("state"), stateWord(messageState(row, now))},
        {QStringLiteral("attempts"), intOr(row.attempts, 0)},
        {QStringLiteral("reason"), textOrNull(row.reason)},
        {QStringLiteral("inDoubt"), !row.inDoubt.isNull() && row.v1.toString() == kFailedWord},
        {QStringLiteral("priority"), intOr(row.priority, 0)},
        {QStringLiteral("queuedAt"), timeJson(row.queueTime)},
        {QStringLiteral("notBefore"), timeJson(row.notBefore)},
        {QStringLiteral("expires"), timeJson(row.expires)},
        {QStringLiteral("claimedAt"), timeJson(row.claimTime)},
        {QStringLiteral("sentAt"), timeJson(row.sendTime)},
        {QStringLiteral("gateway"), textOrNull(row.claimedBy)},
        {QStringLiteral("port"), intOrNull(row.comPort)},
        {QStringLiteral("report"), reportJson(row)},
    };
}

QString stateCondition(MessageState s, const QSqlRecord& fields, Dialect d, const QDateTime& now,
                       QVariantList& values) {
    // Each missing optional column either drops its clause or turns a state into "1 = 0", which
    // matches no rows.
    const bool attempts = hasField(fields, sql::kAttempts);
    const bool notBefore = hasField(fields, sql::kNotBefore);
    const bool reason = hasField(fields, sql::kReason);
    const bool inDoubt = hasField(fields, sql::kInDoubt);
    const QString nowText = now.toLocalTime().toString(kSendTimeFormat);
    const QString time = timeParameter(d);
    // Waiting and scheduled exclude tried rows, in the same way that messageState checks Attempts
    // first.
    const QString untried = attempts ? QStringLiteral(" and (Attempts is null or Attempts <= 0)") : QString();
    const QString notExpired = reason ? QStringLiteral(" and (Reason is null or Reason <> ?)") : QString();
    switch (s) {
        case MessageState::Waiting:
            if (!notBefore)
                return QStringLiteral("V2 is null") + untried;
            // Values are appended in the order their ? marks appear in the returned text.
            values << nowText;
            return QStringLiteral("V2 is null%1 and (NotBefore is null or NotBefore <= %2)")
                .arg(untried, time);
        case MessageState::Scheduled:
            if (!notBefore)
                return QStringLiteral("1 = 0");
            values << nowText;
            return QStringLiteral("V2 is null%1 and NotBefore is not null and NotBefore > %2")
                .arg(untried, time);
        case MessageState::Retrying:
            // Retrying ignores NotBefore, as messageState does.
            return attempts ? QStringLiteral("V2 is null and Attempts > 0") : QStringLiteral("1 = 0");
        case MessageState::Sending:
            values << kClaimedWord;
            return QStringLiteral("V2 = ? and V1 is null");
        case MessageState::Sent:
            values << kSentWord;
            return QStringLiteral("V2 is not null and V1 = ?");
        case MessageState::Expired:
            if (!reason)
                return QStringLiteral("1 = 0");
            values << kFailedWord << kExpiredReason;
            return QStringLiteral("V2 is not null and V1 = ? and Reason = ?");
        case MessageState::InDoubt:
            if (!inDoubt)
                return QStringLiteral("1 = 0");
            values << kFailedWord;
            // The expired value is appended only when the notExpired clause, with its ?, is part
            // of the text, so the count of values matches the count of marks.
            if (reason)
                values << kExpiredReason;
            return QStringLiteral("V2 is not null and V1 = ? and InDoubt is not null") + notExpired;
        case MessageState::Failed:
            values << kFailedWord;
            if (reason)
                values << kExpiredReason;
            // Without an InDoubt column, every failed row that has not expired is failed, as
            // messageState gives when InDoubt reads null.
            return QStringLiteral("V2 is not null and V1 = ?") +
                   (inDoubt ? QStringLiteral(" and InDoubt is null") : QString()) + notExpired;
        case MessageState::Held:
            // A row is held when V2 is set and either V1 is null with V2 not the claimed word, or
            // V1 is set but is neither sent nor failed.
            values << kClaimedWord << kSentWord << kFailedWord;
            return QStringLiteral(
                "V2 is not null and ((V1 is null and V2 <> ?) or (V1 is not null and V1 <> ? "
                "and V1 <> ?))");
    }
    // Only reached for a value outside the enum's cases; it matches no rows.
    return QStringLiteral("1 = 0");
}

}  // namespace smsdp::api

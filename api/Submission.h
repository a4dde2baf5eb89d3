// A message to queue as a caller of the HTTP interface gives it (the JSON
// body of POST /v1/messages, or Kannel's sendsms form), checked by the rules
// of smsdp-send: the number an optional "+" and 1 to 20 digits (blanks, "-",
// "(" and ")" dropped), the text 1 to 200 characters (code points) without
// NUL, the user at most 50 characters, the priority a whole number from
// -1000000 to 1000000, NotBefore and Expires times (Expires after both now
// and NotBefore).
#pragma once

#include "api/Router.h"
#include "core/QueueStatus.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace smsdp::api {

inline constexpr int kMaxRecipients = 100;
inline constexpr int kMaxPriority = 1000000;
inline constexpr int kMaxKeyChars = 255;
// Expires in seconds: at most a hundred years on.
inline constexpr qint64 kMaxExpiresS = 100LL * 365 * 86400;

struct Submission {
    QStringList numbers;  // as stored: "+" and digits, or digits
    QString text;
    SubmitOptions options;  // username, notBefore, expires, priority
    QString key;            // the caller's idempotency key; empty: none
    bool single = true;     // "to" was one number, not a list
};

struct SubmissionCheck {
    std::optional<Submission> submission;  // when every field could be used
    QList<FieldError> errors;
};

// The body of POST /v1/messages, as of `now` (local time, whole seconds):
// {"to": "NUMBER" | ["NUMBER", ...], "text": "...", "user"?, "id"?,
// "priority"?, "notBefore"?, "expires"? (seconds from now, or a time),
// "report"?}. "report" must be a boolean: whether a delivery report is
// asked for is the gateway's reports= for every message it sends, so the
// field changes nothing. A field not among these is an error too.
SubmissionCheck readMessageBody(const QJsonObject& body, const QDateTime& now);

// The number as stored, or why it is none.
std::optional<QString> normalisedNumber(const QString& raw, QString& why);
// Why a text cannot be queued; null when it can.
QString textProblem(const QString& text);
// Why a user name cannot be stored; null when it can.
QString userProblem(const QString& user);

// An ISO 8601 time ("2030-01-31T08:00:00+08:00", "...Z"; without an offset,
// the server's local time; a blank may stand for the "T", the seconds may be
// left out, a fraction of a second is dropped), as local time in whole
// seconds; none for anything else.
std::optional<QDateTime> parseApiTime(const QString& text);

}  // namespace smsdp::api

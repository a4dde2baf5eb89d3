/*
 * Turns a JSON message request into a Submission. Each field is checked, and a FieldError is
 * collected for every problem instead of stopping at the first. readMessageBody drives the check,
 * and normalisedNumber and textProblem are also used by the Kannel route. parseApiTime delegates
 * to the shared submit-time parser. Lengths are counted in Unicode code points. A Submission is
 * set only when no error was found, so a caller gets either a complete request or the full list of
 * what to change.
 */
#include "api/Submission.h"

#include "core/SqlRows.h"
#include "core/SubmitTime.h"
#include "modem/pdu/address.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>

namespace smsdp::api {
namespace {

// Quoted in the time errors so the caller sees an accepted form.
const QString kTimeForms = QStringLiteral(
    "give an ISO 8601 time such as 2030-01-31T08:00:00+08:00 (without an offset: the "
    "server's local time)");

// Any top-level key outside this list is reported as an unknown field, though the known fields are
// still checked.
const QStringList kFields = {QStringLiteral("to"),       QStringLiteral("text"),
                             QStringLiteral("user"),     QStringLiteral("id"),
                             QStringLiteral("priority"), QStringLiteral("notBefore"),
                             QStringLiteral("expires"),  QStringLiteral("report")};

qsizetype characters(const QString& s) {
    // Counts code points, not UTF-16 units: an emoji outside the BMP is two QChars but one
    // character here.
    return s.toUcs4().size();
}

// A JSON number that is a whole number within [lo, hi].
std::optional<qint64> wholeNumber(const QJsonValue& v, qint64 lo, qint64 hi) {
    // JSON numbers arrive as doubles, and the bounds are compared as doubles. 3.0 passes as 3,
    // while 3.5, infinities and NaN fail.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
        return std::nullopt;
    return static_cast<qint64>(d);
}

QString shown(const QDateTime& t) {
    return t.toString(kSendTimeFormat);
}

}  // namespace

std::optional<QDateTime> parseApiTime(const QString& text) {
    return parseSubmitTime(text);
}

std::optional<QString> normalisedNumber(const QString& raw, QString& why) {
    // A number made only of blanks gets its own message before the PDU normaliser is tried.
    if (raw.trimmed().isEmpty()) {
        why = QStringLiteral("the number is empty");
        return std::nullopt;
    }
    const std::optional<std::string> n = sms::pdu::normaliseNumber(raw.toStdString());
    if (!n) {
        why = QStringLiteral(
                  "not a telephone number: give an optional + and 1 to %1 digits (blanks, -, ( and ) "
                  "are dropped)")
                  .arg(sms::pdu::kMaxAddressDigits);
        return std::nullopt;
    }
    return QString::fromStdString(*n);
}

// Returns a null QString when the text is usable, so callers test isNull rather than isEmpty.
QString textProblem(const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("the text is empty");
    if (!QStringView(text).isValidUtf16())
        return QStringLiteral("the text is not valid Unicode (a lone surrogate)");
    if (text.contains(QChar(0)))
        return QStringLiteral("the text holds a NUL character");
    // Msg holds 200 characters (code points, as PostgreSQL counts them).
    if (const qsizetype n = characters(text); n > kMsgMaxChars)
        return QStringLiteral("the text has %1 characters; at most %2 fit").arg(n).arg(kMsgMaxChars);
    return {};
}

QString userProblem(const QString& user) {
    // An empty user passes here; readMessageBody then stores no username for it.
    if (!QStringView(user).isValidUtf16() || user.contains(QChar(0)))
        return QStringLiteral("the user is not valid text");
    if (characters(user) > kUsernameMaxChars)
        return QStringLiteral("the user is longer than %1 characters").arg(kUsernameMaxChars);
    return {};
}

SubmissionCheck readMessageBody(const QJsonObject& body, const QDateTime& now) {
    SubmissionCheck check;
    QList<FieldError>& errors = check.errors;
    Submission s;
    // Unknown keys are reported, but checking goes on so that one answer lists every problem.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (!kFields.contains(it.key()))
            errors.append(
                {it.key(),
                 QStringLiteral("unknown field; the fields are %1").arg(kFields.join(QStringLiteral(", ")))});

    // to: one number, or a list of 1 to 100.
    const QJsonValue to = body.value(QStringLiteral("to"));
    // Checks one element and names it by its place in the list, so the third item of the list is
    // to[2].
    auto number = [&](const QJsonValue& v, const QString& field) {
        if (!v.isString()) {
            errors.append({field, QStringLiteral("must be a string")});
            return;
        }
        QString why;
        if (const std::optional<QString> n = normalisedNumber(v.toString(), why))
            s.numbers << *n;
        else
            errors.append({field, why});
    };
    if (to.isUndefined() || to.isNull()) {
        errors.append({QStringLiteral("to"), QStringLiteral("is required")});
    } else if (to.isArray()) {
        const QJsonArray list = to.toArray();
        // A list always takes the several-number form, even with one element, so its answer gets
        // no Location header.
        s.single = false;
        // A list of the wrong size is one error, and its elements are then not checked.
        if (list.isEmpty() || list.size() > kMaxRecipients)
            errors.append(
                {QStringLiteral("to"),
                 QStringLiteral("a list of 1 to %1 numbers, not %2").arg(kMaxRecipients).arg(list.size())});
        else
            for (qsizetype i = 0; i < list.size(); ++i)
                number(list[i], QStringLiteral("to[%1]").arg(i));
    } else if (to.isString()) {
        number(to, QStringLiteral("to"));
    } else {
        errors.append(
            {QStringLiteral("to"), QStringLiteral("must be a number as a string, or a list of them")});
    }

    const QJsonValue text = body.value(QStringLiteral("text"));
    if (text.isUndefined() || text.isNull())
        errors.append({QStringLiteral("text"), QStringLiteral("is required")});
    else if (!text.isString())
        errors.append({QStringLiteral("text"), QStringLiteral("must be a string")});
    else if (const QString why = textProblem(text.toString()); !why.isNull())
        errors.append({QStringLiteral("text"), why});
    else
        s.text = text.toString();

    const QJsonValue user = body.value(QStringLiteral("user"));
    // An empty string is accepted and treated as no user.
    if (user.isString()) {
        if (const QString why = userProblem(user.toString()); !why.isNull())
            errors.append({QStringLiteral("user"), why});
        else if (!user.toString().isEmpty())
            s.options.username = user.toString();
    } else if (!user.isUndefined() && !user.isNull()) {
        errors.append({QStringLiteral("user"), QStringLiteral("must be a string")});
    }

    const QJsonValue id = body.value(QStringLiteral("id"));
    if (id.isString()) {
        const QString key = id.toString();
        // The key is refused if any character is in Unicode category Cc.
        bool control = false;
        for (const QChar c : key)
            control = control || c.category() == QChar::Other_Control;
        if (key.isEmpty() || characters(key) > kMaxKeyChars || control || !QStringView(key).isValidUtf16())
            errors.append(
                {QStringLiteral("id"),
                 QStringLiteral("an idempotency key of 1 to %1 characters without control characters")
                     .arg(kMaxKeyChars)});
        else
            s.key = key;
    } else if (!id.isUndefined() && !id.isNull()) {
        errors.append({QStringLiteral("id"), QStringLiteral("must be a string")});
    }

    const QJsonValue priority = body.value(QStringLiteral("priority"));
    if (!priority.isUndefined() && !priority.isNull()) {
        // priority must be a whole JSON number within plus or minus kMaxPriority; a string such as
        // "5" fails.
        if (const auto p = wholeNumber(priority, -kMaxPriority, kMaxPriority))
            s.options.priority = static_cast<int>(*p);
        else
            errors.append(
                {QStringLiteral("priority"),
                 QStringLiteral("a whole number from %1 to %2").arg(-kMaxPriority).arg(kMaxPriority)});
    }

    const QJsonValue notBefore = body.value(QStringLiteral("notBefore"));
    if (!notBefore.isUndefined() && !notBefore.isNull()) {
        // Only a string is parsed; a value of any other type gets the same time-form error.
        if (const auto t = notBefore.isString() ? parseApiTime(notBefore.toString()) : std::nullopt)
            s.options.notBefore = *t;
        else
            errors.append({QStringLiteral("notBefore"), kTimeForms});
    }

    const QJsonValue expires = body.value(QStringLiteral("expires"));
    if (!expires.isUndefined() && !expires.isNull()) {
        // A number counts seconds from now, so 3600 at 08:00:00 sets expires to 09:00:00. A string
        // is an absolute time and must be after now.
        if (expires.isDouble()) {
            if (const auto seconds = wholeNumber(expires, 1, kMaxExpiresS))
                s.options.expires = now.addSecs(*seconds);
            else
                errors.append({QStringLiteral("expires"),
                               QStringLiteral("seconds from now, a whole number from 1 to %1, or a time")
                                   .arg(kMaxExpiresS)});
        } else if (const auto t = expires.isString() ? parseApiTime(expires.toString()) : std::nullopt) {
            if (*t <= now)
                errors.append(
                    {QStringLiteral("expires"),
                     QStringLiteral("%1 is not in the future (now is %2)").arg(shown(*t), shown(now))});
            else
                s.options.expires = *t;
        } else {
            errors.append(
                {QStringLiteral("expires"), QStringLiteral("seconds from now, or a time: ") + kTimeForms});
        }
        // Runs whenever expires was given and compares it with the notBefore parsed above; equal
        // times are refused too.
        if (s.options.expires && s.options.notBefore && *s.options.expires <= *s.options.notBefore)
            errors.append({QStringLiteral("expires"),
                           QStringLiteral("%1 is not after notBefore %2: the message could never be sent")
                               .arg(shown(*s.options.expires), shown(*s.options.notBefore))});
    }

    const QJsonValue report = body.value(QStringLiteral("report"));
    if (!report.isUndefined() && !report.isNull() && !report.isBool())
        errors.append({QStringLiteral("report"), QStringLiteral("must be true or false")});

    // Any error at all, an unknown field included, leaves submission empty.
    if (errors.isEmpty())
        check.submission = std::move(s);
    return check;
}

}  // namespace smsdp::api

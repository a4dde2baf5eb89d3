/*
 * Fills the notBefore, expires and priority of SubmitOptions from the raw option texts, in that
 * order, so that expires can be checked against an already read notBefore. Each value is checked
 * in turn and the first unusable one returns a message at once. Fields read before that failure
 * stay filled in `options`. TIME texts go through parseSubmitTime, and times in messages are shown
 * in kSendTimeFormat.
 */
#include "send/ScheduleArguments.h"

#include "core/SqlRows.h"
#include "core/SubmitTime.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace smsdp::send {
namespace {

// Digits alone, with no sign or blanks. "+60", " 60" and "60s" do not match and are tried as a
// TIME instead.
const QRegularExpression kWholeSeconds(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
// One optional sign, then digits, with nothing around them. This keeps --priority to that form
// whatever else toLongLong would take.
const QRegularExpression kInteger(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));

const QString kTimeForms = QStringLiteral(
    "local time yyyy-MM-dd HH:mm or yyyy-MM-dd HH:mm:ss, or ISO 8601 with Z or an offset "
    "(2030-01-31T08:00:00+08:00)");

QString shown(const QDateTime& t) {
    return t.toString(kSendTimeFormat);
}

}  // namespace

std::optional<QDateTime> parseTime(const QString& text) {
    return parseSubmitTime(text);
}

QString readSchedule(const ScheduleArguments& a, const QDateTime& now, SubmitOptions& options) {
    if (!a.at.isNull()) {
        options.notBefore = parseTime(a.at);
        if (!options.notBefore)
            return QStringLiteral("--at needs a time: %1; not \"%2\"").arg(kTimeForms, a.at);
    }
    if (!a.expires.isNull()) {
        // A value of digits alone counts as seconds from now. For example, "3600" with now at
        // 08:00:00 gives expires 09:00:00.
        if (kWholeSeconds.match(a.expires).hasMatch()) {
            bool ok = false;
            const qint64 seconds = a.expires.toLongLong(&ok);
            // ok is false when the digits overflow qint64. The range check keeps the result
            // between 1 s and kMaxExpiresS (3,153,600,000 s).
            if (!ok || seconds < 1 || seconds > kMaxExpiresS)
                return QStringLiteral("--expires needs a number of seconds from 1 to %1, not %2")
                    .arg(kMaxExpiresS)
                    .arg(a.expires);
            options.expires = now.addSecs(seconds);
        } else {
            options.expires = parseTime(a.expires);
            if (!options.expires)
                return QStringLiteral(
                           "--expires needs a number of seconds from now or a time: %1; not \"%2\"")
                    .arg(kTimeForms, a.expires);
            // The seconds branch is always in the future because it is at least 1 s on. An
            // explicit TIME needs this check.
            if (*options.expires <= now)
                return QStringLiteral("--expires %1 is not in the future (now is %2)")
                    .arg(shown(*options.expires), shown(now));
        }
        // This holds for both forms of --expires. An expiry equal to --at is refused too.
        if (options.notBefore && *options.expires <= *options.notBefore)
            return QStringLiteral("--expires %1 is not after --at %2: the message could never be sent")
                .arg(shown(*options.expires), shown(*options.notBefore));
    }
    if (!a.priority.isNull()) {
        bool ok = false;
        const qint64 priority = a.priority.toLongLong(&ok);
        if (!kInteger.match(a.priority).hasMatch() || !ok || priority < -kMaxPriority ||
            priority > kMaxPriority)
            return QStringLiteral("--priority needs a whole number from %1 to %2, not \"%3\"")
                .arg(-kMaxPriority)
                .arg(kMaxPriority)
                .arg(a.priority);
        // The value fits an int because it was just limited to ±kMaxPriority.
        options.priority = static_cast<int>(priority);
    }
    // A null string means every given value was used. The caller tests isNull, not isEmpty.
    return {};
}

}  // namespace smsdp::send

/*
 * Reads a submitter's time text with one anchored pattern. The ranges the pattern cannot express
 * are checked by hand. The QDateTime is built in UTC, in a fixed offset or in local time, and is
 * returned converted to local time.
 */
#include "core/SubmitTime.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace smsdp {
namespace {

// Date, time, optional seconds (with an optional fraction), optional Z or offset.
const QRegularExpression kTimePattern(QRegularExpression::anchoredPattern(
    QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,][0-9]+)?)?"
                   "(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)?")));

}  // namespace

std::optional<QDateTime> parseSubmitTime(const QString& text) {
    const QRegularExpressionMatch m = kTimePattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    auto number = [&](int group) { return m.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // The pattern fixes only the digit counts, so "24:00" or "12:60" would match; these limits
    // refuse them. A date such as 2023-02-30 gives an invalid QDate.
    const int hour = number(4), minute = number(5), second = m.hasCaptured(6) ? number(6) : 0;
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const QTime time(hour, minute, second);
    QDateTime t;
    if (m.hasCaptured(7)) {
        t = QDateTime(date, time, QTimeZone::utc());
    } else if (m.hasCaptured(8)) {
        // The offset in minutes: "+08:30" gives 8*60+30 = 510, and the sign below makes the zone
        // 510*60 = 30600 seconds east; "-05" gives -300 minutes, -18000 seconds.
        const int offsetMinutes = number(9) * 60 + (m.hasCaptured(10) ? number(10) : 0);
        // An hour above 23 or minutes above 59 in the offset are refused before the zone is built.
        if (number(9) > 23 || (m.hasCaptured(10) && number(10) > 59))
            return std::nullopt;
        const QTimeZone zone((m.captured(8) == u'-' ? -60 : 60) * offsetMinutes);
        if (!zone.isValid())
            return std::nullopt;
        t = QDateTime(date, time, zone);
    } else {
        // No Z and no offset: the time is read as local time.
        t = QDateTime(date, time);
    }
    if (!t.isValid())
        return std::nullopt;
    // A UTC or offset time comes back as the same instant in local time; the fraction of a second
    // was never captured, so the result has whole seconds.
    return t.toLocalTime();
}

}  // namespace smsdp

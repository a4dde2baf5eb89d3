// The arguments of smsdp-send that say when and in which order a message
// goes: --at TIME, --expires SECONDS|TIME and --priority N, read into the
// options of submitMessage() and checked against the time of the call.
//
// TIME is local time "yyyy-MM-dd HH:mm" or "yyyy-MM-dd HH:mm:ss" ("T" may
// stand for the blank), or ISO 8601 with "Z" or an offset ("+08:00",
// "+0800", "+08"), converted to local time; a fraction of a second is
// allowed after the seconds and dropped. A TIME for --at that is past is
// due at once; --expires must be after the time of the call and after --at.
#pragma once

#include "core/QueueStatus.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace smsdp::send {

inline constexpr int kMaxPriority = 1000000;
// --expires SECONDS: at most a hundred years on.
inline constexpr qint64 kMaxExpiresS = 100LL * 365 * 86400;

// TIME as local time, whole seconds; nothing when the text is none of the
// forms above, or names a time that does not exist.
std::optional<QDateTime> parseTime(const QString& text);

// The values given to the options; null when an option was not given.
struct ScheduleArguments {
    QString at;
    QString expires;
    QString priority;
};

// Fills notBefore, expires and priority of `options` from `a`, as of `now`
// (local time, whole seconds). Returns the sentence that says what is wrong
// with a value, or a null string when all can be used.
QString readSchedule(const ScheduleArguments& a, const QDateTime& now, SubmitOptions& options);

}  // namespace smsdp::send

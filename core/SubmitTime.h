// The times a submitter gives a message (when it may go, when it expires):
// local time "yyyy-MM-dd HH:mm" or "yyyy-MM-dd HH:mm:ss" ("T" may stand for
// the blank), or ISO 8601 with "Z" or an offset ("+08:00", "+0800", "+08"),
// converted to local time; a fraction of a second is allowed after the
// seconds and dropped. smsdp-send's options and the HTTP API read them alike.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace smsdp {

// The time as local time, whole seconds; nothing when the text is none of
// the forms above, or names a time that does not exist.
std::optional<QDateTime> parseSubmitTime(const QString& text);

}  // namespace smsdp

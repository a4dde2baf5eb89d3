// smsdp-api's lines for a service journal: one line per event, with a
// priority (error: what a person must act on; warning: what may need one;
// notice: a change of state such as started or stopped; info: the routine,
// each request's access line). Under systemd's journal (standard error is the
// stream JOURNAL_STREAM names, systemd.exec(5)) each line goes to the journal
// with MESSAGE, PRIORITY and SYSLOG_IDENTIFIER=smsdp-api; elsewhere it is
// "smsdp-api: TEXT" on standard error.
//
// No line carries a token, a secret, a password, a message's text or a
// telephone number: callers write names, route patterns and counts only.
// Lines may come from any thread.
#pragma once

#include <QString>

namespace smsdp::api {

enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void logLine(LogPriority priority, const QString& text);
inline void logError(const QString& text) {
    logLine(LogPriority::Error, text);
}
inline void logWarning(const QString& text) {
    logLine(LogPriority::Warning, text);
}
inline void logNotice(const QString& text) {
    logLine(LogPriority::Notice, text);
}
inline void logInfo(const QString& text) {
    logLine(LogPriority::Info, text);
}

// Qt's own messages as lines of their own ("qt: ..."): its debug chatter is
// dropped, its warnings are warnings.
void routeQtMessagesToLog();

// Tests and the fuzz target: write nothing.
void setLogQuiet(bool quiet);

}  // namespace smsdp::api

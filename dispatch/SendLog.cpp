/*
 * Numbers each appended line by the count of lines before it, so captions run 0, 1, 2.
 */
#include "dispatch/SendLog.h"

namespace smsdp {

void logAttempt(SendLog& log, const SendLogLine& line) {
    log.appendLine(QString::number(log.lineCount()), line);
}

}  // namespace smsdp

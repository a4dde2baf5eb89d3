// One send cycle: take the first waiting OutBox row, claim it, send it through
// the modem, store the outcome, file the archive copy and log the attempt.
// The job runs once, on the calling thread, while it is being constructed;
// the poll timer makes one per tick and keeps nothing of it.
//
// Failures are exceptions and end the run where they happen; what was stored
// before stays stored: a failure before the claim changes nothing, one after
// the claim leaves the row claimed (never picked again), one while archiving
// leaves the outcome in OutBox without its copy. No log line is added then.
#pragma once

#include "core/Database.h"
#include "core/MessageStore.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"

namespace smsdp {

class SmsThread {
public:
    // `connection` carries the run's own claim and outcome statements;
    // `archive` (the console's archive query) receives the copy; `log` the line.
    SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem);
    SmsThread(const SmsThread&) = delete;
    SmsThread& operator=(const SmsThread&) = delete;

    // Whether the run found a waiting row (and so reached the modem).
    bool foundRow() const { return foundRow_; }

private:
    void run();

    Database& connection_;
    MessageStore& archive_;
    SendLog& log_;
    const ModemApi& modem_;
    bool foundRow_ = false;
    QString phone_;
    QString message_;
};

}  // namespace smsdp

#include "dispatch/SmsThread.h"

namespace smsdp {

SmsThread::SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem)
    : connection_(connection), archive_(archive), log_(log), modem_(modem) {
    run();
}

void SmsThread::run() {
    MessageStore scratch(connection_);

    // The claim is stored before the modem is called: it is the only guard
    // against sending a row twice.
    const std::optional<OutBoxRow> claimed = scratch.claimNext();
    if (!claimed)
        return;
    foundRow_ = true;

    phone_ = claimed->mbno.toString();  // NULL reads as empty text
    message_ = claimed->msg.toString();

    const bool sent = sendMessage(modem_, phone_, message_) == SMS_SENT;
    const OutBoxRow stored = scratch.recordOutcome(*claimed, sent);
    archive_.archive(stored, sent);

    logAttempt(log_, {stored.v1.toString(), phone_, message_});
}

}  // namespace smsdp

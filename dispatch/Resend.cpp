/*
 * Resends one logged line through the modem table and marks it sent only when the library answers
 * SMS_SENT.
 */
#include "dispatch/Resend.h"

#include "core/MessageStore.h"

namespace smsdp {

std::optional<int32_t> resendLine(SendLog& log, int index, const ModemApi& modem) {
    if (index < 0 || index >= log.lineCount())
        return std::nullopt;
    const SendLogLine line = log.line(index);
    // Checked before the send, so a refused text returns kTextRefused and leaves the log as it
    // was.
    if (!textRefusal(line.message).isEmpty())
        return kTextRefused;
    const int32_t result = sendMessage(modem, line.phone, line.message);
    if (result == SMS_SENT)
        log.setStatus(index, kSentWord);
    return result;
}

}  // namespace smsdp

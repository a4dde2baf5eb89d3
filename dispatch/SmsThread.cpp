#include "dispatch/SmsThread.h"

#include "core/Error.h"

namespace smsdp {

namespace {

Outcome outcomeOf(int32_t result) {
    switch (result) {
        case SMS_SENT:
            return Outcome::Sent;
        case SMS_UNCONFIRMED:
            return Outcome::InDoubt;
        case SMS_NOT_CONNECTED:
        case SMS_STOPPED:  // the gateway is stopping: nothing of it was begun
            return Outcome::NotSent;
        default:
            return Outcome::Failed;
    }
}

}  // namespace

bool storeOutcome(MessageStore& store, SendLog& log, const PendingOutcome& outcome) {
    if (outcome.fate == Outcome::NotSent) {
        store.releaseClaim(outcome.claimed);
        return false;
    }
    bool overSweep = false;
    const OutBoxRow stored = store.finish(outcome.claimed, outcome.fate, {}, &overSweep);
    const QString status = outcome.fate == Outcome::InDoubt ? kInDoubtStatus : stored.v1.toString();
    logAttempt(log, {status, outcome.phone, outcome.message, stored.id, outcome.refusal});
    return overSweep;
}

SmsThread::SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem,
                     CycleReport* report, const QString& gatewayName, const QString& claimRun)
    : connection_(connection),
      archive_(archive),
      log_(log),
      modem_(modem),
      report_(report ? report : &ownReport_),
      gatewayName_(gatewayName),
      claimRun_(claimRun) {
    run();
}

void SmsThread::run() {
    MessageStore scratch(connection_);

    // The claim is stored before the modem is called: it is the only guard
    // against sending a row twice.
    const std::optional<OutBoxRow> claimed = scratch.claimNext(gatewayName_, claimRun_);
    if (!claimed)
        return;
    report_->foundRow = true;
    report_->claimed = *claimed;

    phone_ = claimed->mbno.toString();  // NULL reads as empty text
    message_ = claimed->msg.toString();

    // A text the gateway will not send fails before any byte reaches the
    // modem; anything else goes as it is.
    const QString refusal = textRefusal(message_);
    const int32_t result = refusal.isEmpty() ? sendMessage(modem_, phone_, message_) : kTextRefused;
    report_->modemResult = result;
    report_->modemGone = result == SMS_NOT_CONNECTED || result == SMS_UNCONFIRMED;
    report_->refusal = refusal;

    // The log line says why it failed: refused before the modem, or the modem's own reason.
    const QString reason = !refusal.isEmpty() ? refusal : result == SMS_SENT ? QString() : modemError(modem_);
    PendingOutcome outcome{*claimed, outcomeOf(result), phone_, message_, {}, reason};
    report_->fate = outcome.fate;
    if (outcome.fate != Outcome::NotSent && refusal.isEmpty())
        outcome.references = lastReferences(modem_);
    try {
        report_->overSweep = storeOutcome(archive_, log_, outcome);
        if (outcome.fate != Outcome::NotSent) {
            report_->storedRow = claimed->id;
            report_->references = outcome.references;
        }
    } catch (const RowGone&) {
        throw;  // deleted meanwhile: there is nothing left to store it in
    } catch (const DbError&) {
        // The modem has answered: its answer is kept until the database takes it.
        report_->unrecorded = outcome;
        throw;
    }
}

}  // namespace smsdp

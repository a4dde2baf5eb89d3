#include "dispatch/SmsThread.h"

#include "core/Error.h"

namespace smsdp {

namespace {

Fate fateOf(int32_t result) {
    switch (result) {
        case SMS_SENT:
            return Fate::Sent;
        case SMS_UNCONFIRMED:
            return Fate::InDoubt;
        case SMS_NOT_CONNECTED:
        case SMS_STOPPED:  // the gateway is stopping: nothing of it was begun
            return Fate::NotSent;
        default:
            return Fate::Failed;
    }
}

Outcome storedOutcome(Fate fate) {
    switch (fate) {
        case Fate::Sent:
            return Outcome::Sent;
        case Fate::InDoubt:
            return Outcome::InDoubt;
        default:
            return Outcome::Failed;
    }
}

}  // namespace

bool storeOutcome(MessageStore& store, SendLog& log, const PendingOutcome& outcome) {
    if (outcome.fate == Fate::NotSent) {
        store.releaseClaim(outcome.claimed);
        return false;
    }
    bool overSweep = false;
    const OutBoxRow stored = store.finish(outcome.claimed, storedOutcome(outcome.fate), {}, &overSweep);
    const QString status = outcome.fate == Fate::InDoubt ? kInDoubtStatus : stored.v1.toString();
    logAttempt(log, {status, outcome.phone, outcome.message, stored.id, outcome.refusal});
    return overSweep;
}

SmsThread::SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem,
                     CycleReport* report, const QString& gateway, const QString& claimRun)
    : connection_(connection),
      archive_(archive),
      log_(log),
      modem_(modem),
      report_(report ? report : &ownReport_),
      gateway_(gateway),
      claimRun_(claimRun) {
    run();
}

void SmsThread::run() {
    MessageStore scratch(connection_);

    // The claim is stored before the modem is called: it is the only guard
    // against sending a row twice.
    const std::optional<OutBoxRow> claimed = scratch.claimNext(gateway_, claimRun_);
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
    PendingOutcome outcome{*claimed, fateOf(result), phone_, message_, {}, reason};
    report_->fate = outcome.fate;
    if (outcome.fate != Fate::NotSent && refusal.isEmpty())
        outcome.references = lastReferences(modem_);
    try {
        report_->overSweep = storeOutcome(archive_, log_, outcome);
        if (outcome.fate != Fate::NotSent) {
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

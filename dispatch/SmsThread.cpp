#include "dispatch/SmsThread.h"

#include "core/Error.h"
#include "core/SqlRows.h"

#include <QDateTime>
#include <algorithm>

namespace smsdp {

namespace {

// The reason of a row the modem library refused before the modem.
QString refusalReason(int32_t result) {
    switch (result) {
        case SMS_BAD_NUMBER:
            return QStringLiteral("invalid number");
        case SMS_TEXT_TOO_LONG:
            return QStringLiteral("text too long");
        default:
            return {};
    }
}

}  // namespace

std::chrono::seconds retryWait(const CyclePolicy& policy, int tries) {
    long long wait = std::max<long long>(1, policy.retryDelay.count());
    const long long longest = std::max<long long>(1, policy.retryDelayMax.count());
    for (int i = 1; i < tries && wait < longest; ++i)
        wait *= 2;
    return std::chrono::seconds(std::min(wait, longest));
}

Finished storeOutcome(MessageStore& store, SendLog& log, const PendingOutcome& outcome) {
    if (outcome.fate == Outcome::NotSent) {
        store.releaseClaim(outcome.claimed, outcome.note.reason);
        return {};
    }
    Finished done = store.finish(outcome.claimed, outcome.fate, outcome.note);
    const QString status = outcome.fate == Outcome::InDoubt ? kInDoubtStatus : done.row.v1.toString();
    // An outcome its archive refused is the journal's and the report's:
    // the send log shows only what was stored whole.
    if (!done.archiveRefused.isEmpty())
        return done;
    // A retried try failed: its line says so, the row waits.
    const QString& reason = outcome.refusal;
    logAttempt(log, {outcome.fate == Outcome::Retry ? kFailedWord : status, outcome.phone, outcome.message,
                     done.row.id, reason});
    return done;
}

SmsThread::SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem,
                     CycleReport* report, const QString& gatewayName, const QString& claimRun,
                     const CyclePolicy& policy)
    : connection_(connection),
      archive_(archive),
      log_(log),
      modem_(modem),
      report_(report ? report : &ownReport_),
      gatewayName_(gatewayName),
      claimRun_(claimRun),
      policy_(policy) {
    run();
}

void SmsThread::run() {
    MessageStore scratch(connection_);

    // A message past its time is worthless: it fails before the pick. On
    // the archive's store, like every outcome, so that a copy it refuses is
    // among the refusals its owner reports.
    report_->expired = archive_.expireDue();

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

    PendingOutcome outcome{*claimed, Outcome::Failed, phone_, message_, {}, {}, {}};
    switch (result) {
        case SMS_SENT:
            outcome.fate = Outcome::Sent;
            break;
        case SMS_UNCONFIRMED:
            outcome.fate = Outcome::InDoubt;
            outcome.refusal = modemError(modem_);
            outcome.note.reason = outcome.refusal;
            break;
        case SMS_NOT_CONNECTED:
        case SMS_STOPPED:  // the gateway is stopping: nothing of it was begun
            outcome.fate = Outcome::NotSent;
            outcome.refusal = modemError(modem_);
            break;
        case SMS_FAILED: {
            // Right after the send: the library's cause is this one's.
            const ModemCause cause = modemCause(modem_);
            outcome.note.reason = cause.text.isEmpty() ? modemError(modem_) : cause.text;
            const int tries = claimed->attempts.toInt() + 1;
            // Part of it may be at the phone: never sent again by itself.
            if (cause.partsAccepted > 0 && cause.kind != SMS_CAUSE_MESSAGE)
                outcome.note.reason +=
                    QStringLiteral(" (after %1 part(s) had gone: not tried again)").arg(cause.partsAccepted);
            // The log line and the journal say it as the row keeps it.
            outcome.refusal = outcome.note.reason;
            if (cause.partsAccepted > 0) {
                // "失败", as it stands.
            } else if (cause.kind == SMS_CAUSE_LINE) {
                outcome.fate = Outcome::NotSent;
                report_->lineDown = outcome.note.reason;
            } else if (cause.kind == SMS_CAUSE_TEMPORARY && tries <= policy_.retries && scratch.canRetry()) {
                outcome.fate = Outcome::Retry;
                // Whole seconds, rounded up: the wait is never shorter than asked.
                const QDateTime now = QDateTime::currentDateTime();
                const int msec = now.time().msec();
                outcome.note.notBefore =
                    now.addSecs(retryWait(policy_, tries).count() + (msec > 0 ? 1 : 0)).addMSecs(-msec);
                outcome.refusal = QStringLiteral("%1: try %2 of %3, the next from %4")
                                      .arg(outcome.note.reason)
                                      .arg(tries)
                                      .arg(policy_.retries + 1)
                                      .arg(outcome.note.notBefore.toString(kSendTimeFormat));
            }
            break;
        }
        default:
            // Refused before the modem: the text, or what the library would not hand over.
            outcome.refusal = !refusal.isEmpty() ? refusal : modemError(modem_);
            outcome.note.reason = !refusal.isEmpty() ? refusal : refusalReason(result);
            if (outcome.note.reason.isEmpty())
                outcome.note.reason = outcome.refusal;
            outcome.note.tried = false;
            break;
    }
    report_->fate = outcome.fate;
    if ((outcome.fate == Outcome::Sent || outcome.fate == Outcome::Failed ||
         outcome.fate == Outcome::InDoubt) &&
        refusal.isEmpty())
        outcome.references = lastReferences(modem_);
    try {
        const Finished done = storeOutcome(archive_, log_, outcome);
        report_->overSweep = done.overSweep;
        if (!done.archiveRefused.isEmpty())
            report_->archiveRefused = done.archiveRefused;
        if (outcome.fate != Outcome::NotSent && outcome.fate != Outcome::Retry) {
            report_->storedRow = claimed->id;
            report_->references = outcome.references;
        }
    } catch (const RowGone&) {
        throw;  // deleted meanwhile: there is nothing left to store it in
    } catch (const DbError& e) {
        if (e.permanent()) {
            // OutBox will never take it: the row stays claimed, and the caller tells.
            report_->refused = outcome;
            report_->refusedWhy = e.text();
            return;
        }
        // The modem has answered: its answer is kept until the database takes it.
        report_->unrecorded = outcome;
        throw;
    }
}

}  // namespace smsdp

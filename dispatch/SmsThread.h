// One send cycle: take the first waiting OutBox row, claim it, send it through
// the modem, store the outcome with its archive copy, and log the attempt.
// The job runs once, on the calling thread, while it is being constructed;
// the poll timer makes one per tick and keeps nothing of it.
//
// A text the gateway does not send (textRefusal(): longer than OutBox.Msg's
// 200 characters, or holding a NUL) is "失败" before any byte reaches the
// modem, with its reason in the log line and the report.
//
// What the modem answered decides the row's fate:
//  - sent (1): "已发", copy in SendedOutBox;
//  - refused (any other answer while the modem is there): "失败", copy in
//    Badoutbox, its cause in Reason; but by the kind of the refusal
//    (ModemCause):
//      - temporary for the message (congestion, a temporary failure), with
//        retries left (CyclePolicy): the row waits again, not before its next
//        try (retryDelay, doubled after each try up to retryDelayMax);
//      - of the line (no network, no SIM, SMSC unknown): the row waits again,
//        no try counted, and the report says the line is down: the caller
//        holds further claims until a send has a chance again;
//    a message refused after one of its parts was accepted is "失败" in any
//    case (sending it again would send those parts twice);
//  - handed over, never confirmed (SMS_UNCONFIRMED): "失败" in doubt, copy in
//    Badoutbox; never sent again without the operator;
//  - nothing of it reached the modem (SMS_NOT_CONNECTED, or SMS_STOPPED when
//    the gateway is stopping): the claim is undone and the row waits again;
//    no log line.
// SMS_UNCONFIRMED and SMS_NOT_CONNECTED also mean that the modem is gone: the
// report says so, and the caller stops claiming until it is back.
//
// Outcome, send time and archive copy are one transaction. When the database
// refuses it, the run hands the outcome to its report (the caller writes it
// before any new claim) and the error travels on. A failure before the claim
// changes nothing. No log line is added until the outcome is stored. A row
// that a sweep marked in doubt while it was being sent gets the modem's
// outcome all the same (MessageStore::finish), and the report says so.
#pragma once

#include "core/Database.h"
#include "core/MessageStore.h"
#include "core/Settings.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SendLog.h"

#include <chrono>
#include <optional>
#include <vector>

namespace smsdp {

// The send log shows a message whose fate is unknown as kInDoubtStatus
// (core/MessageStore.h); the row says "失败". What became of a claimed row
// is an Outcome (core/MessageStore.h).

// How the send cycle treats a failure that is temporary for the message.
struct CyclePolicy {
    int retries = 0;  // more tries; 0: "失败" at once
    std::chrono::seconds retryDelay{kDefaultRetryDelayS};
    std::chrono::seconds retryDelayMax{kDefaultRetryDelayMaxS};
};

// The wait before the try after `tries` tries: retryDelay doubled after each
// try but the first, at most retryDelayMax.
std::chrono::seconds retryWait(const CyclePolicy& policy, int tries);

// An outcome the modem gave and the database has not stored yet.
struct PendingOutcome {
    OutBoxRow claimed;
    Outcome fate = Outcome::Failed;
    QString phone;
    QString message;
    std::vector<int> references;  // of the parts the modem accepted, for their delivery reports
    QString refusal;              // why it failed, for its log line: textRefusal, or the library's reason
    FinishNote note;              // Reason, Attempts, the next try
};

// What a run leaves for its caller, also when it ends with an error.
struct CycleReport {
    bool foundRow = false;
    OutBoxRow claimed;  // when foundRow
    QString refusal;    // the text was refused before the modem: why
    int32_t modemResult = 0;
    bool modemGone = false;                    // SMS_NOT_CONNECTED or SMS_UNCONFIRMED
    std::optional<PendingOutcome> unrecorded;  // the database refused the outcome
    // The stored row and its parts' message references, when the modem took
    // a part of it and its outcome is stored: whoever keeps delivery reports
    // stores them with the row.
    qint64 storedRow = 0;
    std::vector<int> references;
    Outcome fate = Outcome::Failed;
    bool overSweep = false;  // the outcome was stored over a sweep's in-doubt mark
    // The modem's refusal was of the line: its cause (the row waits again).
    QString lineDown;
    std::vector<OutBoxRow> expired;  // rows finished as expired before the pick
    QString archiveRefused;          // the archive refused the copy for good: why
    // OutBox refused the outcome for good (the row stays claimed): what it was, and why.
    std::optional<PendingOutcome> refused;
    QString refusedWhy;
};

// Stores `outcome` (its row, its archive copy, in one transaction) and adds
// its log line; for NotSent, the claim is undone (no line). Returns how it
// was stored. Throws DbError with nothing stored and no line added.
Finished storeOutcome(MessageStore& store, SendLog& log, const PendingOutcome& outcome);

class SmsThread {
public:
    // `connection` carries the run's claim; `archive` (the console's archive
    // query) the outcome and its copy; `log` the line. `gatewayName` and `claimRun`
    // name the claimer in the row; `report`, when given, learns what happened.
    SmsThread(Database& connection, MessageStore& archive, SendLog& log, const ModemApi& modem,
              CycleReport* report = nullptr, const QString& gatewayName = {}, const QString& claimRun = {},
              const CyclePolicy& policy = {});
    SmsThread(const SmsThread&) = delete;
    SmsThread& operator=(const SmsThread&) = delete;

    // Whether the run found a waiting row (and so reached the modem).
    bool foundRow() const { return report_->foundRow; }

private:
    void run();

    Database& connection_;
    MessageStore& archive_;
    SendLog& log_;
    const ModemApi& modem_;
    CycleReport ownReport_;
    CycleReport* report_;
    QString gatewayName_;
    QString claimRun_;
    CyclePolicy policy_;
    QString phone_;
    QString message_;
};

}  // namespace smsdp

/*
 * Runs the SIM steps of a connect over an AtChannel. readySim asks AT+CGSN, polls AT+CPIN? through
 * busy answers, then reads the ICCID and the PIN tries. Only after that may it call enterPin,
 * which writes the PIN once and polls AT+CPIN? until READY. Each answer is first classed by
 * silent(): a timeout, hangup, I/O error or dead channel means the modem is gone, while an
 * answered refusal goes through simRefusalOf to choose the outcome. within() and pause() keep
 * every command and wait inside the channel's AtTimeouts and deadlines.
 */
#include "modem/sim_unlock.h"

#include <algorithm>
#include <thread>

#include "modem/at_parse.h"
#include "modem/cause_table.h"

namespace sms {
namespace {

using std::chrono::milliseconds;

bool silent(const AtChannel& at, const AtResult& r) {
    // A channel that is no longer alive counts as silent whatever status the result carries, so
    // its answer is never classed as a refusal.
    return r.status == AtStatus::Timeout || r.status == AtStatus::Hangup || r.status == AtStatus::IoError ||
           !at.alive();
}

ErrorFamily familyOf(const AtResult& r) {
    return r.status == AtStatus::CmsError   ? ErrorFamily::Cms
           : r.status == AtStatus::CmeError ? ErrorFamily::Cme
                                            : ErrorFamily::Plain;
}

SimRefusal refusalOf(const AtResult& r) {
    return simRefusalOf(familyOf(r), r.errorCode, r.errorWords);
}

// A refusal with the standard's words for it: "+CME ERROR: 13 SIM failure".
std::string refusalText(const AtResult& r) {
    return causeOf(familyOf(r), r.errorCode, r.errorWords).text;
}

// What became of a command that got no answer: "no answer", "line closed".
std::string silenceText(const AtResult& r) {
    return r.status == AtStatus::Hangup    ? "line closed"
           : r.status == AtStatus::IoError ? "I/O error"
                                           : "no answer";
}

std::string seconds(milliseconds bound) {
    // Rounds up to whole seconds for messages: 1500 ms gives "2 s", 20000 ms gives "20 s".
    return std::to_string((bound.count() + 999) / 1000) + " s";
}

// A bound for one command within what is left until `deadline`.
milliseconds within(milliseconds bound, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Never below 1 ms, so a command sent at or after the deadline still gets a positive bound.
    // Example: a 1000 ms bound with 300 ms left gives 300 ms.
    return std::max(milliseconds(1), std::min(bound, left));
}

// Waits `poll`, or what is left before `deadline`; false when nothing is.
bool pause(milliseconds poll, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline)
        return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
    // True only when time remains after the sleep, so a caller polls again only while another
    // command can still start.
    return Clock::now() < deadline;
}

// The PIN tries left, as AT+CPINR gives them; -1 when not.
int pinTries(AtChannel& at, bool& gone) {
    const AtResult r = at.command("AT+CPINR=\"SIM PIN\"", at.timeouts().quick, "+CPINR:");
    gone = silent(at, r);
    // A refusal, such as from a modem without AT+CPINR, is not silence: the tries stay unknown and
    // the connect goes on.
    if (!r.ok())
        return -1;
    return at::parseCpinrExec(r.lines, "SIM PIN").value_or(-1);
}

}  // namespace

std::optional<std::string> readIccid(AtChannel& at, bool& gone) {
    const auto quick = at.timeouts().quick;
    // READ BINARY (176) of EF ICCID (2FE2), its 10 octets: readable before the PIN.
    const AtResult crsm = at.command("AT+CRSM=176,12258,0,0,10", quick, "+CRSM:");
    gone = silent(at, crsm);
    // Silence ends the read at once; a refusal or an unreadable answer falls back to AT+CCID.
    if (gone)
        return std::nullopt;
    if (crsm.ok())
        if (auto iccid = at::parseCrsmIccid(crsm.lines))
            return iccid;
    const AtResult ccid = at.command("AT+CCID", quick);
    gone = silent(at, ccid);
    if (!ccid.ok())
        return std::nullopt;
    return at::parseCcidExec(ccid.lines);
}

AtResult askWhileBusy(AtChannel& at, const std::string& command, milliseconds bound,
                      std::optional<Clock::time_point> deadline) {
    for (;;) {
        AtResult r = at.command(command, bound);
        const bool busy = !r.ok() && !silent(at, r) && refusalOf(r) == SimRefusal::Busy;
        // Without a deadline the command is asked once. Otherwise each busy refusal waits simPoll
        // and asks again, and the last busy answer is returned once the deadline passes.
        if (!busy || !deadline || !pause(at.timeouts().simPoll, *deadline))
            return r;
    }
}

PinResult enterPin(AtChannel& at, const std::string& pin, Clock::time_point deadline, std::string& why) {
    const AtTimeouts& t = at.timeouts();
    at.pinEntered();
    const AtResult entered = at.command("AT+CPIN=\"" + pin + "\"", within(t.pinEntry, deadline));
    // No answer may still mean the PIN was counted, so this is Silent and the PIN is never written
    // again here.
    if (silent(at, entered)) {
        why = silenceText(entered) + " to the PIN within " + seconds(t.pinEntry);
        return PinResult::Silent;
    }
    if (!entered.ok()) {
        // why holds only the refusal's code and words, never the PIN's digits.
        if (refusalOf(entered) == SimRefusal::WrongPin) {
            why = refusalText(entered);
            return PinResult::WrongPin;
        }
        why = "the SIM did not take the PIN: " + refusalText(entered);
        return PinResult::NotReady;
    }
    // Taken: the SIM is ready once AT+CPIN? says so.
    for (;;) {
        const AtResult r = at.command("AT+CPIN?", within(t.quick, deadline), "+CPIN:");
        if (silent(at, r)) {
            why = "AT+CPIN?: " + silenceText(r);
            return PinResult::Silent;
        }
        const auto code = at::lastCpinCode(r.lines);
        // A refusal to AT+CPIN?, or a state other than READY, is not final: it is asked again
        // every simPoll until the deadline.
        if (r.ok() && code == "READY")
            return PinResult::Ok;
        if (!pause(t.simPoll, deadline)) {
            why = "SIM not ready after its PIN (" +
                  (r.ok() ? code.value_or("no +CPIN answer") : refusalText(r)) + ")";
            return PinResult::NotReady;
        }
    }
}

bool readySim(AtChannel& at, const std::string& path, const ConnectOptions& options, SimReport& report,
              std::optional<Clock::time_point>& busyUntil, std::string& error) {
    const AtTimeouts& t = at.timeouts();
    auto fail = [&](ConnectOutcome outcome, const std::string& why) {
        report.outcome = outcome;
        error = path + ": " + why;
        return false;
    };
    auto gone = [&](const std::string& step, const AtResult& r) {
        return fail(ConnectOutcome::NoModem, step + ": " + silenceText(r));
    };
    busyUntil.reset();

    const AtResult imei = at.command("AT+CGSN", t.quick);
    if (silent(at, imei))
        return gone("AT+CGSN", imei);
    if (imei.ok())
        report.imei = at::parseCgsnExec(imei.lines).value_or("");

    // A SIM still starting answers busy: it is asked again for a while.
    std::optional<Clock::time_point> busyDeadline;
    AtResult state;
    for (;;) {
        state = at.command("AT+CPIN?", t.quick, "+CPIN:");
        if (silent(at, state))
            return gone("AT+CPIN?", state);
        if (state.ok())
            break;
        switch (refusalOf(state)) {
            case SimRefusal::NotInserted:
                return fail(ConnectOutcome::SimMissing, "no SIM");
            case SimRefusal::Busy:
                // The simReady window starts at the first busy answer, not at each retry.
                if (!busyDeadline)
                    busyDeadline = Clock::now() + t.simReady;
                if (pause(t.simPoll, *busyDeadline))
                    continue;
                return fail(ConnectOutcome::SimFailed, "SIM busy for " + seconds(t.simReady));
            default:
                return fail(ConnectOutcome::SimFailed, "SIM not ready: " + refusalText(state));
        }
    }
    // Set only when the SIM was busy, so later store commands keep retrying busy answers until
    // that same deadline.
    busyUntil = busyDeadline;
    const auto code = at::lastCpinCode(state.lines);
    if (!code)
        return fail(ConnectOutcome::SimFailed, "SIM not ready (no +CPIN answer)");
    const bool ready = *code == "READY";
    const bool wantsPin = *code == "SIM PIN";
    const bool wantsPuk = *code == "SIM PUK";
    if (!ready && !wantsPin && !wantsPuk)
        return fail(ConnectOutcome::SimFailed, "SIM not ready (" + *code + ")");

    // Which SIM it is, before anything is entered.
    bool silence = false;
    report.iccid = readIccid(at, silence).value_or("");
    // The ICCID is read before any PIN is entered, also for a READY SIM; a missing ICCID is not a
    // failure, only silence is.
    if (silence)
        return fail(ConnectOutcome::NoModem, "no answer to the ICCID");
    if (ready)
        return true;

    report.pinTries = pinTries(at, silence);
    if (silence)
        return fail(ConnectOutcome::NoModem, "AT+CPINR: no answer");
    // Checked after AT+CPINR so the report holds the tries even for a SIM that wants its PUK; 0
    // tries also counts as PUK, and nothing is entered.
    if (wantsPuk)
        return fail(ConnectOutcome::PukNeeded, "SIM wants its PUK");
    if (report.pinTries == 0)
        return fail(ConnectOutcome::PukNeeded, "SIM wants its PUK (no PIN tries left)");
    if (!validPin(options.pin))
        return fail(ConnectOutcome::PinNeeded, "SIM wants its PIN and none is set");

    // Once: a PIN the SIM refused, or whose answer never came, is not entered again.
    report.pinEntered = true;
    const Clock::time_point deadline = Clock::now() + t.simReady;
    std::string why;
    switch (enterPin(at, options.pin, deadline, why)) {
        case PinResult::Ok:
            // The PIN's deadline becomes the busy window, so store commands after the PIN keep
            // retrying busy answers until it passes.
            busyUntil = deadline;
            return true;
        case PinResult::WrongPin: {
            report.dropPin = true;
            // Tries are read again for the message only; silence here changes nothing, because the
            // refusal already decides the outcome.
            report.pinTries = pinTries(at, silence);
            // Example: 2 tries gives ", 2 tries left", 1 gives ", 1 try left", and unknown (-1)
            // adds nothing.
            const std::string left = report.pinTries < 0 ? std::string()
                                     : report.pinTries == 1
                                         ? ", 1 try left"
                                         : ", " + std::to_string(report.pinTries) + " tries left";
            return fail(ConnectOutcome::PinRefused, "the SIM refused the PIN (" + why + left + ")");
        }
        case PinResult::Silent:
            // Dropped here too: the PIN may have been counted even though no answer came.
            report.dropPin = true;
            return fail(ConnectOutcome::NoModem, why);
        case PinResult::NotReady:
            break;
    }
    return fail(ConnectOutcome::SimFailed, why);
}

}  // namespace sms

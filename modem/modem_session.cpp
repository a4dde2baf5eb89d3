#include "modem/modem_session.h"

#include <optional>

#include "modem/pdu/submit.h"

namespace sms {
namespace {

const char* describe(AtStatus s) {
    switch (s) {
        case AtStatus::Ok:
            return "OK";
        case AtStatus::Prompt:
            return "prompt";
        case AtStatus::Error:
            return "ERROR";
        case AtStatus::CmeError:
            return "+CME ERROR";
        case AtStatus::CmsError:
            return "+CMS ERROR";
        case AtStatus::Timeout:
            return "no answer";
        case AtStatus::Hangup:
            return "line closed";
        case AtStatus::IoError:
            return "I/O error";
    }
    return "?";
}

// The status with the modem's error number or words: "+CMS ERROR: 500",
// "+CMS ERROR: no network service".
std::string describe(const AtResult& r) {
    std::string text = describe(r.status);
    if (r.status == AtStatus::CmeError || r.status == AtStatus::CmsError) {
        if (r.errorCode >= 0)
            text += ": " + std::to_string(r.errorCode);
        else if (!r.errorWords.empty())
            text += ": " + r.errorWords;
    }
    return text;
}

// A bound as people write it: "60 s", "300 ms".
std::string spoken(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string within(std::chrono::milliseconds bound) {
    return "within " + spoken(bound);
}

// +CMS ERROR: 314, +CME ERROR: 14, or their words.
bool isSimBusy(const AtResult& r) {
    const ErrorFamily family = r.status == AtStatus::CmsError   ? ErrorFamily::Cms
                               : r.status == AtStatus::CmeError ? ErrorFamily::Cme
                                                                : ErrorFamily::Plain;
    return simRefusalOf(family, r.errorCode, r.errorWords) == SimRefusal::Busy;
}

bool refused(AtStatus s) {
    return s == AtStatus::Error || s == AtStatus::CmeError || s == AtStatus::CmsError;
}

}  // namespace

std::unique_ptr<ModemSession> ModemSession::open(const std::string& path, int speed, ConnectInfo& info,
                                                 std::string& error, AtTimeouts timeouts,
                                                 const ConnectOptions& options) {
    info = {};
    std::unique_ptr<SerialPort> port = SerialPort::open(path, speed, error);
    if (!port)
        return nullptr;
    return connect(std::move(port), std::nullopt, info, error, timeouts, options);
}

std::unique_ptr<ModemSession> ModemSession::openProbed(std::unique_ptr<SerialPort> port, int rssi,
                                                       ConnectInfo& info, std::string& error,
                                                       AtTimeouts timeouts, const ConnectOptions& options) {
    info = {};
    return connect(std::move(port), rssi, info, error, timeouts, options);
}

std::unique_ptr<ModemSession> ModemSession::connect(std::unique_ptr<SerialPort> port,
                                                    std::optional<int> probedRssi, ConnectInfo& info,
                                                    std::string& error, AtTimeouts timeouts,
                                                    const ConnectOptions& options) {
    const std::string path = port->path();
    std::unique_ptr<ModemSession> session(new ModemSession(std::move(port), timeouts));
    AtChannel& at = session->channel_;
    const auto quick = timeouts.quick;

    if (!probedRssi && !at.resync(timeouts.resyncBudget)) {
        error = path + ": no modem answers";
        return nullptr;
    }
    info.sim.answered = true;
    // Whatever start it announced before, the sequence below sets it up.
    at.clearRestarted();
    auto step = [&](const char* command, bool mustSucceed, std::string_view prefix = {}) {
        AtResult r = at.command(command, quick, prefix);
        if (!r.ok() && mustSucceed)
            error = path + ": " + command + ": " + describe(r);
        return r;
    };
    if (!step("ATE0", true).ok())
        return nullptr;
    at.echoSwitchedOff();
    // Numeric +CME errors are a convenience; a modem that lacks them still works.
    if (const AtResult r = step("AT+CMEE=1", false); r.status == AtStatus::Timeout || !at.alive()) {
        error = path + ": AT+CMEE=1: " + describe(r.status);
        return nullptr;
    }
    std::optional<Clock::time_point> simBusyUntil;
    if (!readySim(at, path, options, info.sim, simBusyUntil, error))
        return nullptr;
    session->iccid_ = info.sim.iccid;
    if (info.sim.pinEntered)
        session->pin_ = options.pin;
    // A SIM just given its PIN may keep the modem busy a while.
    if (const AtResult r = askWhileBusy(at, "AT+CMGF=0", quick, simBusyUntil); !r.ok()) {
        error = path + ": AT+CMGF=0: " + describe(r);
        return nullptr;
    }

    // The message store and the indications are conveniences: a modem that
    // refuses them still sends, but one that falls silent is gone.
    auto optional = [&](const std::string& command) {
        const AtResult r = askWhileBusy(at, command, timeouts.store, simBusyUntil);
        if (r.status == AtStatus::Timeout || !at.alive()) {
            error = path + ": " + command + ": " + describe(r.status);
            return std::optional<bool>();
        }
        // Busy still when the SIM should long be ready: it is not.
        if (simBusyUntil && isSimBusy(r)) {
            info.sim.outcome = ConnectOutcome::SimFailed;
            error = path + ": SIM still busy " + spoken(timeouts.simReady) + " after " +
                    (info.sim.pinEntered ? "its PIN" : "its first answer") + " (" + command + ": " +
                    describe(r) + ")";
            return std::optional<bool>();
        }
        return std::optional<bool>(r.ok());
    };
    if (!optional("AT+CPMS=\"SM\",\"SM\",\"SM\""))
        return nullptr;
    struct CnmiForm {
        const char* command;
        int indications;
    };
    // <mode>,<mt>,<bm>,<ds>,<bfr> (27.005 3.4.1): mt 1 = +CMTI, ds 1 = +CDS, ds 2 = +CDSI.
    static constexpr CnmiForm kCnmiForms[] = {
        {"AT+CNMI=2,1,0,1,0", IndicatesNewMessages | IndicatesReports},
        {"AT+CNMI=2,1,0,2,0", IndicatesNewMessages | IndicatesStoredReports},
        {"AT+CNMI=1,1,0,1,0", IndicatesNewMessages | IndicatesReports},
        {"AT+CNMI=1,1,0,2,0", IndicatesNewMessages | IndicatesStoredReports},
        {"AT+CNMI=2,1", IndicatesNewMessages},
        {"AT+CNMI=1,1", IndicatesNewMessages},
    };
    int indications = 0;
    for (const CnmiForm& form : kCnmiForms) {
        const auto taken = optional(form.command);
        if (!taken)
            return nullptr;
        if (*taken) {
            indications = form.indications;
            session->cnmiCommand_ = form.command;
            break;
        }
    }

    // Whether the modem has +CEREG, for the network's questions later.
    const AtResult eps = step("AT+CEREG?", false, "+CEREG:");
    if (eps.status == AtStatus::Timeout || !at.alive()) {
        error = path + ": AT+CEREG?: " + describe(eps.status);
        return nullptr;
    }
    session->eps_ = eps.ok();

    const AtResult model = step("AT+CGMM", false);
    if (model.ok())
        info.chip = at::parseCgmmExec(model.lines);
    // A modem that let the deadline pass is not asked again.
    if (info.chip.empty() && at.alive() && model.status != AtStatus::Timeout) {
        if (const AtResult ident = step("ATI", false); ident.ok())
            info.chip = at::parseIdentification(ident.lines);
    }
    if (info.chip.empty())
        info.chip = "unknown";
    info.rssi = probedRssi ? *probedRssi : at.lastRssi();  // resync, or the probe, asked AT+CSQ
    info.indications = indications;
    session->indications_ = indications;
    if (!at.alive()) {
        error = path + ": line closed";
        return nullptr;
    }
    // A start-up line among the answers came from the start before them:
    // a modem that restarts in the middle lets the next step's bound pass.
    at.clearRestarted();
    info.sim.outcome = ConnectOutcome::Ok;
    return session;
}

bool ModemSession::setUpAgain() {
    const AtTimeouts& t = channel_.timeouts();
    Clock::time_point deadline = Clock::now() + t.setUpBudget;
    const std::string why = "the modem restarted and was not set up again: ";
    // One step within what is left of the budget; nothing (and the reason)
    // when the modem let it pass, went away, or refused a required one.
    auto step = [&](const std::string& command, std::chrono::milliseconds bound, bool required,
                    std::string_view prefix = {}) -> std::optional<AtResult> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        AtResult r =
            channel_.command(command, std::max(std::chrono::milliseconds(1), std::min(bound, left)), prefix);
        if (r.status == AtStatus::Timeout || !channel_.alive() || (required && !r.ok())) {
            lastError_ = why + command + ": " + describe(r);
            return std::nullopt;
        }
        return r;
    };
    channel_.clearRestarted();
    std::optional<AtResult> r = step("ATE0", t.quick, true);
    if (r) {
        channel_.echoSwitchedOff();
        r = step("AT+CMEE=1", t.quick, false);
    }
    if (r)
        r = step("AT+CPIN?", t.quick, true, "+CPIN:");
    if (r) {
        const auto code = at::lastCpinCode(r->lines);
        if (code == "SIM PIN" && !pin_.empty()) {
            // The PIN this SIM took at connect, once more: only to that SIM.
            bool gone = false;
            const auto iccid = readIccid(channel_, gone);
            if (gone) {
                lastError_ = why + "no answer to the ICCID";
                r.reset();
            } else if (!iccid_.empty() && iccid != iccid_) {
                lastError_ = why + "SIM not ready (SIM PIN), and not the SIM that took the PIN";
                r.reset();
            } else {
                deadline = std::max(deadline, Clock::now() + t.simReady);
                std::string pinWhy;
                const PinResult entered = enterPin(channel_, pin_, deadline, pinWhy);
                if (entered != PinResult::Ok) {
                    if (entered == PinResult::WrongPin || entered == PinResult::Silent) {
                        pin_.clear();
                        pinDropped_ = true;
                    }
                    lastError_ =
                        why + (entered == PinResult::WrongPin ? "the SIM refused the PIN (" + pinWhy + ")"
                                                              : pinWhy);
                    r.reset();
                }
            }
        } else if (code != "READY") {
            lastError_ = why + "SIM not ready (" + code.value_or("no +CPIN answer") + ")";
            r.reset();
        }
    }
    if (r)
        r = step("AT+CMGF=0", t.quick, true);
    if (r) {
        // A SIM that took its PIN again may be busy a while: its store is asked again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const AtResult store =
            askWhileBusy(channel_, "AT+CPMS=\"SM\",\"SM\",\"SM\"",
                         std::max(std::chrono::milliseconds(1), std::min(t.store, left)), deadline);
        if (store.status == AtStatus::Timeout || !channel_.alive()) {
            lastError_ = why + "AT+CPMS: " + describe(store);
            r.reset();
        } else {
            r = store;
        }
    }
    if (r && !cnmiCommand_.empty()) {
        r = step(cnmiCommand_, t.store, false);
        // Taken at connect and refused now: it indicates nothing.
        if (r && !r->ok())
            indications_ = 0;
    }
    drain();
    if (!r) {
        silent_ = true;
        return false;
    }
    // Start-up lines among these answers belong to the start just set up.
    channel_.clearRestarted();
    return true;
}

bool ModemSession::setUpIfRestarted() {
    channel_.settle();
    return !channel_.restarted() || setUpAgain();
}

// The modem went away or stopped answering in the middle of a send.
SendResult ModemSession::gone(bool pduWritten) {
    silent_ = true;
    return pduWritten ? SendResult::Unconfirmed : SendResult::NotConnected;
}

SendResult ModemSession::failed(SendResult result, std::string why) {
    lastError_ = std::move(why);
    return result;
}

SendResult ModemSession::refusedAt(const AtResult& r, std::size_t partNo, std::string why) {
    const ErrorFamily family = r.status == AtStatus::CmsError   ? ErrorFamily::Cms
                               : r.status == AtStatus::CmeError ? ErrorFamily::Cme
                                                                : ErrorFamily::Plain;
    ModemCause cause = causeOf(family, r.errorCode, r.errorWords);
    lastCause_.kind = cause.kind;
    lastCause_.code = cause.code;
    lastCause_.cme = cause.cme;
    lastCause_.partsAccepted = static_cast<int>(partNo - 1);  // each part before it was accepted
    lastCause_.text = std::move(cause.text);
    return failed(SendResult::Failed, std::move(why));
}

SendResult ModemSession::send(std::string_view number, std::string_view utf8Text,
                              const std::atomic<bool>* stop) {
    lastReferences_.clear();
    lastError_.clear();
    lastCause_ = {};
    const uint8_t reference = nextReference_;
    pdu::SubmitOptions options;
    options.statusReport = statusReports_;
    options.serviceCentre = serviceCentre_;
    const pdu::EncodedSubmit message = pdu::encodeSubmit(number, utf8Text, reference, options);
    if (message.error)
        return *message.error == pdu::EncodeError::BadNumber
                   ? failed(SendResult::BadNumber, "the number is not an optional '+' and 1 to 20 digits")
                   : failed(SendResult::TextTooLong, "the text needs more than 255 parts");
    if (message.parts.size() > 1)
        ++nextReference_;
    if (!alive())
        return failed(SendResult::NotConnected, "no modem is open");
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    if (stopped())
        return failed(SendResult::Stopped, "sending is stopped");
    if (channel_.needsResync() && !channel_.resync(channel_.timeouts().recoverBudget))
        return failed(gone(false), channel_.alive() ? "no answer while the modem was brought back in step"
                                                    : "line closed");

    bool accepted = false;   // an earlier part of this message reached the network
    bool unmatched = false;  // an accepted part came without a reference that can be read
    // A report on the message speaks for all its parts: with one part that no
    // report can be matched to, none of its parts' references are given.
    auto done = [&](SendResult r) {
        if (unmatched)
            lastReferences_.clear();
        return r;
    };
    const std::size_t total = message.parts.size();
    std::size_t partNo = 0;  // of the part in hand, from 1
    // A reason names the part only when there are several.
    auto atPart = [&](const std::string& why) {
        return total > 1 ? "part " + std::to_string(partNo) + " of " + std::to_string(total) + ": " + why
                         : why;
    };
    const AtTimeouts& t = channel_.timeouts();
    // Asked to stop: the part in flight has had its answer; no other is begun.
    auto stopNow = [&]() -> std::optional<SendResult> {
        if (!stopped())
            return std::nullopt;
        if (!accepted)
            return done(failed(SendResult::Stopped, "sending is stopped"));
        const std::string why =
            "sending stopped after part " + std::to_string(partNo - 1) + " of " + std::to_string(total);
        lastCause_ = {CauseKind::Message, -1, false, static_cast<int>(partNo - 1), why};
        return done(failed(SendResult::Failed, why));
    };
    for (const pdu::SubmitPart& part : message.parts) {
        ++partNo;
        if (const auto result = stopNow())
            return *result;
        // A modem that restarted since the last answer has forgotten its
        // settings (PDU mode above all): it is set up again first.
        if (!setUpIfRestarted())
            return done(failed(gone(accepted), atPart(lastError_)));
        if (const auto result = stopNow())
            return *result;
        const std::string cmgs = "AT+CMGS=" + std::to_string(part.tpduOctets);
        const bool echoWasOff = channel_.echoIsOff();
        const AtResult prompt = channel_.startSend(part.tpduOctets);
        if (prompt.status == AtStatus::Prompt && prompt.echoed && echoWasOff) {
            // Echo back on: it restarted without a word and may be in text
            // mode, where the PDU would go as text to the number <length>.
            channel_.cancelPrompt();
            return done(
                failed(gone(accepted), atPart("the modem restarted (its echo is back on): the prompt to " +
                                              cmgs + " was cancelled")));
        }
        if (prompt.status != AtStatus::Prompt) {
            if (refused(prompt.status))
                return done(refusedAt(prompt, partNo, atPart(describe(prompt) + " to " + cmgs)));
            return done(failed(gone(accepted), atPart(prompt.status == AtStatus::Timeout
                                                          ? "no prompt to " + cmgs + " " + within(t.prompt)
                                                          : describe(prompt) + " at " + cmgs)));
        }
        const std::uint64_t before = channel_.port().bytesWritten();
        handedOver_ = true;
        const AtResult answer = channel_.finishSend(part.hex);
        const bool pduWritten = channel_.port().bytesWritten() != before;
        handedOver_ = false;
        drain();
        if (answer.ok() && at::findLine(answer.lines, "+CMGS:")) {
            // "+CMGS:" and OK: the network took the part, whatever its <mr> reads.
            accepted = true;
            if (const auto mr = at::parseCmgsWrite(*at::findLine(answer.lines, "+CMGS:")))
                lastReferences_.push_back(*mr);
            else
                unmatched = true;
            continue;
        }
        if (refused(answer.status))
            return done(refusedAt(answer, partNo, atPart(describe(answer) + " to the PDU")));
        // A bare OK may be a late answer to something else: the part's own
        // answer may still be on its way, so the modem is out of step.
        const std::string why = answer.ok() ? "OK without \"+CMGS:\" to the PDU"
                                : answer.status == AtStatus::Timeout
                                    ? "no answer to the PDU " + within(t.network)
                                    : describe(answer) + " at the PDU";
        return done(failed(gone(accepted || pduWritten), atPart(why)));
    }
    return done(SendResult::Sent);
}

bool ModemSession::ready() {
    if (alive() && (!channel_.needsResync() || channel_.resync(channel_.timeouts().recoverBudget)))
        return setUpIfRestarted();  // setUpAgain gives the reason when it fails
    lastError_ = !channel_.alive() ? "line closed"
                 : silent_         ? "the modem stopped answering"
                                   : "no answer while the modem was brought back in step";
    silent_ = true;
    return false;
}

void ModemSession::drain() {
    for (at::UnsolicitedEvent& e : channel_.takeEvents(AtChannel::kMaxEvents)) {
        ModemEvent event;
        switch (e.kind) {
            case at::UnsolicitedKind::Report: {
                const auto pdu = at::parseCdsUnsolicited(e.line, e.pdu);
                const auto report = pdu ? pdu::decodeStatusReportHex(*pdu) : std::nullopt;
                if (!report)
                    continue;
                event.kind = ModemEvent::Kind::Report;
                event.report = *report;
                break;
            }
            case at::UnsolicitedKind::NewMessage:
            case at::UnsolicitedKind::StoredReport: {
                const bool message = e.kind == at::UnsolicitedKind::NewMessage;
                const auto where =
                    message ? at::parseCmtiUnsolicited(e.line) : at::parseCdsiUnsolicited(e.line);
                if (!where)
                    continue;
                event.kind = message ? ModemEvent::Kind::NewMessage : ModemEvent::Kind::StoredReport;
                event.storage = where->storage;
                event.index = where->index;
                break;
            }
            default:
                continue;
        }
        if (events_.size() >= AtChannel::kMaxEvents)
            events_.pop_front();
        events_.push_back(std::move(event));
    }
}

std::vector<ModemEvent> ModemSession::poll(std::size_t max) {
    if (alive())
        channel_.poll();
    drain();
    std::vector<ModemEvent> out;
    while (!events_.empty() && out.size() < max) {
        out.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return out;
}

std::vector<ModemEvent> ModemSession::takeQueued() {
    drain();
    std::vector<ModemEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

StoreResult ModemSession::list(std::vector<at::CmglEntry>& entries) {
    entries.clear();
    if (!ready())
        return StoreResult::Gone;
    const AtTimeouts& t = channel_.timeouts();
    const auto cap = t.listFirst + lineTime(kListBytes, channel_.port().speed());
    const AtResult r = channel_.longCommand("AT+CMGL=4", {t.listFirst, t.listIdle, cap, kListBytes});
    drain();
    const StoreResult result = storeAnswer("AT+CMGL=4", r);
    if (result == StoreResult::Ok)
        entries = at::parseCmglExec(r.lines);
    return result;
}

StoreResult ModemSession::remove(int index) {
    if (!ready())
        return StoreResult::Gone;
    const std::string command = "AT+CMGD=" + std::to_string(index);
    const AtResult r = channel_.command(command, channel_.timeouts().store);
    drain();
    return storeAnswer(command, r);
}

StoreResult ModemSession::network(NetworkReport& report) {
    report = {};
    if (!ready())
        return StoreResult::Gone;
    const AtTimeouts& t = channel_.timeouts();
    const Clock::time_point deadline = Clock::now() + t.networkBudget;
    auto bound = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(std::chrono::milliseconds(1), std::min(t.quick, left));
    };
    // A modem that lets a question's bound pass is gone.
    auto silent = [&](std::string_view command, const AtResult& r) {
        if (r.status != AtStatus::Timeout && channel_.alive())
            return false;
        silent_ = true;
        lastError_ = r.status == AtStatus::Timeout ? "no answer to " + std::string(command) + " in time"
                                                   : describe(r) + " at " + std::string(command);
        return true;
    };
    std::vector<std::string> lines;
    bool answered = false;  // a question was answered OK, whatever its lines read
    if (!oneByOne_) {
        const std::string joined = eps_ ? "AT+CREG?;+CEREG?;+CSQ;+COPS?" : "AT+CREG?;+CSQ;+COPS?";
        static const std::vector<std::string_view> kAnswers = {"+CREG:", "+CEREG:", "+CSQ:"};
        const AtResult r = channel_.command(joined, bound(), "+COPS:", kAnswers);
        drain();
        if (silent(joined, r))
            return StoreResult::Gone;
        answered = r.ok();
        if (r.ok())
            lines = r.lines;
        else
            oneByOne_ = true;  // a modem of one command a line
    }
    std::string refusals;
    if (oneByOne_) {
        struct Question {
            const char* command;
            const char* answer;
        };
        static constexpr Question kQuestions[] = {
            {"AT+CREG?", "+CREG:"}, {"AT+CEREG?", "+CEREG:"}, {"AT+CSQ", "+CSQ:"}, {"AT+COPS?", "+COPS:"}};
        for (const Question& q : kQuestions) {
            if (!eps_ && std::string_view(q.answer) == "+CEREG:")
                continue;
            const AtResult r = channel_.command(q.command, bound(), q.answer);
            drain();
            if (silent(q.command, r))
                return StoreResult::Gone;
            answered = answered || r.ok();
            if (r.ok())
                lines.insert(lines.end(), r.lines.begin(), r.lines.end());
            else if (refusals.empty())
                refusals = describe(r) + " to " + q.command;
        }
    }
    report = networkReportOf(lines);
    if (!answered) {
        lastError_ = refusals;
        return StoreResult::Refused;
    }
    lastError_.clear();
    return StoreResult::Ok;
}

// An answer on the message store: what it means, and its reason in lastError_.
StoreResult ModemSession::storeAnswer(std::string_view command, const AtResult& r) {
    const std::string what(command);
    if (r.ok()) {
        lastError_.clear();
        return StoreResult::Ok;
    }
    if (refused(r.status)) {
        lastError_ = describe(r) + " to " + what;
        return StoreResult::Refused;
    }
    silent_ = true;
    lastError_ =
        r.status == AtStatus::Timeout ? "no answer to " + what + " in time" : describe(r) + " at " + what;
    return StoreResult::Gone;
}

}  // namespace sms

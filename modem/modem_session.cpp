#include "modem/modem_session.h"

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

}  // namespace

std::unique_ptr<ModemSession> ModemSession::open(const std::string& path, int speed, ConnectInfo& info,
                                                 std::string& error, AtTimeouts timeouts) {
    std::unique_ptr<SerialPort> port = SerialPort::open(path, speed, error);
    if (!port)
        return nullptr;
    std::unique_ptr<ModemSession> session(new ModemSession(std::move(port), timeouts));
    AtChannel& at = session->channel_;
    const auto quick = timeouts.quick;

    if (!at.resync(timeouts.resyncBudget)) {
        error = path + ": no modem answers";
        return nullptr;
    }
    auto step = [&](const char* command, bool mustSucceed, std::string_view prefix = {}) {
        AtResult r = at.command(command, quick, prefix);
        if (!r.ok() && mustSucceed)
            error = path + ": " + command + ": " + describe(r.status);
        return r;
    };
    if (!step("ATE0", true).ok())
        return nullptr;
    // Numeric +CME errors are a convenience; a modem that lacks them still works.
    if (const AtResult r = step("AT+CMEE=1", false); r.status == AtStatus::Timeout || !at.alive()) {
        error = path + ": AT+CMEE=1: " + describe(r.status);
        return nullptr;
    }
    const AtResult pin = step("AT+CPIN?", true, "+CPIN:");
    if (!pin.ok())
        return nullptr;
    const auto pinLine = at::findLine(pin.lines, "+CPIN:");
    const auto code = pinLine ? at::parseCpinRead(*pinLine) : std::nullopt;
    if (!code || *code != "READY") {
        error = path + ": SIM not ready (" + (code ? *code : std::string("no +CPIN answer")) + ")";
        return nullptr;
    }
    if (!step("AT+CMGF=0", true).ok())
        return nullptr;

    info = {};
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
    info.rssi = at.lastRssi();  // resync asked AT+CSQ
    if (!at.alive()) {
        error = path + ": line closed";
        return nullptr;
    }
    return session;
}

// The modem went away or stopped answering in the middle of a send.
SendResult ModemSession::gone(bool pduWritten) {
    silent_ = true;
    return pduWritten ? SendResult::Unconfirmed : SendResult::NotConnected;
}

SendResult ModemSession::send(std::string_view number, std::string_view utf8Text) {
    const uint8_t reference = nextReference_;
    const pdu::EncodedSubmit message = pdu::encodeSubmit(number, utf8Text, reference);
    if (message.error)
        return *message.error == pdu::EncodeError::BadNumber ? SendResult::BadNumber
                                                             : SendResult::TextTooLong;
    if (message.parts.size() > 1)
        ++nextReference_;
    if (!alive())
        return SendResult::NotConnected;
    if (channel_.needsResync() && !channel_.resync(channel_.timeouts().recoverBudget))
        return gone(false);

    // The modem's own answers to a part: it is still there and said no.
    auto refused = [](AtStatus s) {
        return s == AtStatus::Error || s == AtStatus::CmeError || s == AtStatus::CmsError;
    };
    bool accepted = false;  // an earlier part of this message reached the network
    for (const pdu::SubmitPart& part : message.parts) {
        const AtResult prompt = channel_.startSend(part.tpduOctets);
        if (prompt.status != AtStatus::Prompt)
            return refused(prompt.status) ? SendResult::Failed : gone(accepted);
        const std::uint64_t before = channel_.port().bytesWritten();
        handedOver_ = true;
        const AtResult answer = channel_.finishSend(part.hex);
        const bool pduWritten = channel_.port().bytesWritten() != before;
        handedOver_ = false;
        if (answer.ok() && at::findLine(answer.lines, "+CMGS:")) {
            accepted = true;
            continue;
        }
        if (refused(answer.status))
            return SendResult::Failed;
        // A bare OK may be a late answer to something else: the part's own
        // answer may still be on its way, so the modem is out of step.
        return gone(accepted || pduWritten);
    }
    return SendResult::Sent;
}

}  // namespace sms

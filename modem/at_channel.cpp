#include "modem/at_channel.h"

#include <algorithm>

namespace sms {
namespace {

constexpr std::size_t kMaxBuffer = 64 * 1024;  // line noise beyond this is dropped from the front
constexpr char kCtrlZ = '\x1A';
constexpr char kEscape = '\x1B';

AtStatus statusOf(at::Final final) {
    switch (final) {
        case at::Final::Ok:
            return AtStatus::Ok;
        case at::Final::Prompt:
            return AtStatus::Prompt;
        case at::Final::Error:
            return AtStatus::Error;
        case at::Final::CmeError:
            return AtStatus::CmeError;
        case at::Final::CmsError:
            return AtStatus::CmsError;
        case at::Final::None:
            break;
    }
    return AtStatus::Error;
}

}  // namespace

AtChannel::AtChannel(std::unique_ptr<SerialPort> port, AtTimeouts timeouts)
    : port_(std::move(port)), timeouts_(timeouts) {}

void AtChannel::collect() {
    std::vector<at::UnsolicitedEvent> found;
    unsolicited_.take(buffer_, found);
    for (auto& event : found) {
        if (events_.size() >= kMaxEvents)
            events_.pop_front();
        events_.push_back(std::move(event));
    }
}

void AtChannel::takeLeftover() {
    // What came since the last reply was finished cannot belong to the next
    // one: late answers (they settle what is owed), unsolicited lines, noise.
    if (port_->read(buffer_, Clock::now()) == IoStatus::Hangup)
        hungUp_ = true;
    collect();
    strays_ -= std::min(strays_, at::countFinalLines(buffer_));
    if (at::hasStartUpLine(buffer_, afterPin_))
        restarted_ = true;
    // A line still coming in may be an unsolicited one (or the PDU after its
    // header): it is kept, and taken once its end arrives with the answer.
    const std::size_t lastEnd = buffer_.find_last_of("\r\n");
    std::string tail = lastEnd == std::string::npos ? buffer_ : buffer_.substr(lastEnd + 1);
    if (!unsolicited_.awaitingPdu() && (tail.empty() || tail.front() != '+'))
        tail.clear();
    if (tail.size() > at::UnsolicitedReader::kMaxPduHex)
        tail.clear();
    buffer_ = std::move(tail);
}

void AtChannel::poll() {
    if (hungUp_)
        return;
    const IoStatus status = port_->read(buffer_, Clock::now());
    if (status == IoStatus::Hangup)
        hungUp_ = true;
    collect();
    // Noted now: what is kept of an overlong buffer may no longer hold it.
    if (at::hasStartUpLine(buffer_, afterPin_))
        restarted_ = true;
    if (buffer_.size() > kMaxBuffer)
        buffer_.erase(0, buffer_.size() - kMaxBuffer / 16);
}

void AtChannel::settle() {
    if (!hungUp_)
        takeLeftover();
}

void AtChannel::cancelPrompt() {
    needResync_ = true;
    const std::string escape{kEscape};
    if (!hungUp_ && port_->write(escape, Clock::now() + writeAllowance(escape.size(), port_->speed())) ==
                        IoStatus::Hangup)
        hungUp_ = true;
}

std::vector<at::UnsolicitedEvent> AtChannel::takeEvents(std::size_t max) {
    std::vector<at::UnsolicitedEvent> taken;
    while (!events_.empty() && taken.size() < max) {
        taken.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return taken;
}

AtResult AtChannel::exchange(std::string_view bytes, const at::Expect& expect,
                             std::chrono::milliseconds timeout, const LongAnswer* stretch) {
    AtResult result;
    if (!hungUp_)
        takeLeftover();
    if (hungUp_) {
        result.status = AtStatus::Hangup;
        return result;
    }

    const IoStatus written = port_->write(bytes, Clock::now() + writeAllowance(bytes.size(), port_->speed()));
    if (written != IoStatus::Ok) {
        result.status = written == IoStatus::Hangup    ? AtStatus::Hangup
                        : written == IoStatus::Timeout ? AtStatus::Timeout
                                                       : AtStatus::IoError;
        hungUp_ = written == IoStatus::Hangup;
        needResync_ = true;
        return result;
    }

    at::Expect e = expect;
    e.strays = strays_;
    e.afterPin = afterPin_;
    // The driver still has the bytes to put on the line: the modem's time
    // starts once the last of them has reached it.
    const Clock::time_point start = Clock::now() + lineTime(bytes.size(), port_->speed());
    Clock::time_point deadline = start + timeout;
    const std::size_t maxBuffer = stretch ? stretch->maxBytes : kMaxBuffer;
    std::size_t answered = 0;  // the most bytes of answer seen (unsolicited lines and line ends left out)
    bool lastLook = false;     // the deadline has passed and what was waiting then is read
    for (;;) {
        collect();
        if (stretch) {
            // Only the answer's own bytes move a long answer's deadline on: a
            // modem that streams unsolicited lines is not answering.
            const auto textBytes = static_cast<std::size_t>(
                std::count_if(buffer_.begin(), buffer_.end(), [](char c) { return c != '\r' && c != '\n'; }));
            if (textBytes > answered) {
                answered = textBytes;
                deadline = std::min(start + stretch->cap, std::max(deadline, Clock::now() + stretch->idle));
            }
        }
        const at::Reply reply = at::recogniseReply(buffer_, e);
        if (reply.state != at::ReplyState::Incomplete) {
            strays_ -= std::min(strays_, reply.strayFinals);
            buffer_.erase(0, reply.consumed);
            result.status = statusOf(reply.final);
            result.errorCode = reply.errorCode;
            result.errorWords = reply.errorWords;
            result.lines = reply.lines;
            result.echoed = reply.echoed;
            noteRestartSigns(reply, bytes);
            return result;
        }
        if (stretch && buffer_.size() > maxBuffer) {
            // Longer than any answer we take: the rest is not waited for.
            buffer_.clear();
            needResync_ = true;
            ++strays_;
            result.status = AtStatus::Timeout;
            return result;
        }
        if (buffer_.size() > maxBuffer)
            buffer_.erase(0, buffer_.size() - maxBuffer / 16);
        // The deadline holds whatever arrives: bytes that keep coming without
        // the answer (unsolicited lines, noise) do not extend it. Once it has
        // passed, what the driver already holds gets one look.
        const bool late = Clock::now() >= deadline;
        const IoStatus status = late && lastLook ? IoStatus::Timeout : port_->read(buffer_, deadline);
        lastLook = late;
        if (status == IoStatus::Ok)
            continue;
        needResync_ = true;
        if (status == IoStatus::Timeout) {
            ++strays_;  // the modem may still answer this one
            result.status = AtStatus::Timeout;
        } else {
            hungUp_ = status == IoStatus::Hangup;
            result.status = hungUp_ ? AtStatus::Hangup : AtStatus::IoError;
        }
        return result;
    }
}

// A start-up line, or the echo of a command back on after it was seen off:
// the modem has lost what it was told (a PDU's echo says nothing of that).
void AtChannel::noteRestartSigns(const at::Reply& reply, std::string_view written) {
    if (reply.startUp)
        restarted_ = true;
    if (written.empty() || written.back() != '\r')
        return;
    if (reply.echoed && echo_ == Echo::Off) {
        restarted_ = true;
        echo_ = Echo::Unknown;
    } else if (!reply.echoed && echo_ == Echo::Going) {
        echo_ = Echo::Off;
    }
}

AtResult AtChannel::command(std::string_view command, std::chrono::milliseconds timeout,
                            std::string_view expectedPrefix) {
    return this->command(command, timeout, expectedPrefix, {});
}

AtResult AtChannel::command(std::string_view command, std::chrono::milliseconds timeout,
                            std::string_view expectedPrefix,
                            const std::vector<std::string_view>& alsoAnswers) {
    std::string line(command);
    line.push_back('\r');
    at::Expect expect;
    expect.echo = command;
    expect.prefix = expectedPrefix;
    expect.alsoAnswers = alsoAnswers;
    return exchange(line, expect, timeout);
}

AtResult AtChannel::longCommand(std::string_view command, const LongAnswer& bounds) {
    std::string line(command);
    line.push_back('\r');
    at::Expect expect;
    expect.echo = command;
    return exchange(line, expect, bounds.first, &bounds);
}

AtResult AtChannel::startSend(std::size_t tpduOctets) {
    const std::string command = "AT+CMGS=" + std::to_string(tpduOctets);
    at::Expect expect;
    expect.echo = command;
    expect.prompt = true;
    AtResult result = exchange(command + "\r", expect, timeouts_.prompt);
    // Anything but the prompt may leave the modem half way: check it next time.
    if (result.status != AtStatus::Prompt)
        needResync_ = true;
    return result;
}

AtResult AtChannel::finishSend(std::string_view pduHex) {
    std::string bytes(pduHex);
    bytes.push_back(kCtrlZ);
    at::Expect expect;
    expect.echo = pduHex;
    expect.prefix = "+CMGS:";
    AtResult result = exchange(bytes, expect, timeouts_.network);
    if (result.status == AtStatus::Timeout)
        needResync_ = true;
    return result;
}

bool AtChannel::resync(std::chrono::milliseconds budget) {
    if (hungUp_)
        return false;
    const Clock::time_point deadline = Clock::now() + budget;
    const std::string cancel{kEscape, '\r'};
    if (port_->write(cancel, deadline) == IoStatus::Hangup) {
        hungUp_ = true;
        return false;
    }
    bool answered = false;
    while (!answered && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const AtResult r =
            command("AT", std::max(std::chrono::milliseconds(1), std::min(timeouts_.probe, left)));
        if (r.status == AtStatus::Hangup || r.status == AtStatus::IoError)
            return false;
        answered = r.status != AtStatus::Timeout;
    }
    if (!answered)
        return false;

    // The probe's OK may have been an answer to ESC or to an earlier probe:
    // wait for the one reply nothing before it can look like.
    at::Expect expect;
    expect.echo = "AT+CSQ";
    expect.prefix = "+CSQ:";
    expect.syncing = true;
    // Each probe still unanswered queues an answer ahead of this one.
    const auto wait = timeouts_.quick * static_cast<int>(1 + std::min<std::size_t>(strays_, 3));
    const AtResult csq = exchange("AT+CSQ\r", expect, wait);
    if (csq.status == AtStatus::Timeout || !alive())
        return false;
    strays_ = 0;
    needResync_ = false;
    lastRssi_ = 99;
    if (const auto line = at::findLine(csq.lines, "+CSQ:"))
        if (const auto value = at::parseCsqExec(*line))
            lastRssi_ = value->rssi;
    return true;
}

}  // namespace sms

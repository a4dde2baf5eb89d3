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

// Time the line itself needs for `bytes` at `speed` (10 bits a byte).
std::chrono::milliseconds lineTime(std::size_t bytes, int speed) {
    return std::chrono::milliseconds(speed > 0 ? static_cast<long long>(bytes) * 10 * 1000 / speed : 0);
}

// For handing `bytes` to the driver: the line's own time, doubled, plus a second.
std::chrono::milliseconds writeAllowance(std::size_t bytes, int speed) {
    return 2 * lineTime(bytes, speed) + std::chrono::milliseconds(1000);
}

}  // namespace

AtChannel::AtChannel(std::unique_ptr<SerialPort> port, AtTimeouts timeouts)
    : port_(std::move(port)), timeouts_(timeouts) {}

void AtChannel::takeLeftover() {
    // What came since the last reply was finished cannot belong to the next
    // one: late answers (they settle what is owed), unsolicited lines, noise.
    if (port_->read(buffer_, Clock::now()) == IoStatus::Hangup)
        hungUp_ = true;
    strays_ -= std::min(strays_, at::countFinalLines(buffer_));
    buffer_.clear();
}

AtResult AtChannel::exchange(std::string_view bytes, const at::Expect& expect,
                             std::chrono::milliseconds timeout) {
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
    // The driver still has the bytes to put on the line: the modem's time
    // starts once the last of them has reached it.
    const Clock::time_point deadline = Clock::now() + lineTime(bytes.size(), port_->speed()) + timeout;
    for (;;) {
        const at::Reply reply = at::recogniseReply(buffer_, e);
        if (reply.state != at::ReplyState::Incomplete) {
            strays_ -= std::min(strays_, reply.strayFinals);
            buffer_.erase(0, reply.consumed);
            result.status = statusOf(reply.final);
            result.errorCode = reply.errorCode;
            result.lines = reply.lines;
            return result;
        }
        if (buffer_.size() > kMaxBuffer)
            buffer_.erase(0, buffer_.size() - kMaxBuffer / 16);
        const IoStatus status = port_->read(buffer_, deadline);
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

AtResult AtChannel::command(std::string_view command, std::chrono::milliseconds timeout,
                            std::string_view expectedPrefix) {
    std::string line(command);
    line.push_back('\r');
    at::Expect expect;
    expect.echo = command;
    expect.prefix = expectedPrefix;
    return exchange(line, expect, timeout);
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

#include "at_channel.h"

#include <algorithm>

namespace sms {
namespace {

constexpr std::size_t kMaxBuffer = 64 * 1024;  // line noise beyond this is dropped from the front
constexpr char kCtrlZ = '\x1A';
constexpr char kEscape = '\x1B';

AtStatus statusOf(at::Final final)
{
    switch (final) {
    case at::Final::Ok: return AtStatus::Ok;
    case at::Final::Prompt: return AtStatus::Prompt;
    case at::Final::Error: return AtStatus::Error;
    case at::Final::CmeError: return AtStatus::CmeError;
    case at::Final::CmsError: return AtStatus::CmsError;
    case at::Final::None: break;
    }
    return AtStatus::Error;
}

// Time the line itself needs for `bytes` at `speed`, doubled, plus a second.
std::chrono::milliseconds writeAllowance(std::size_t bytes, int speed)
{
    const auto lineMs = speed > 0 ? static_cast<long long>(bytes) * 10 * 1000 / speed : 0;
    return std::chrono::milliseconds(2 * lineMs + 1000);
}

}  // namespace

AtChannel::AtChannel(std::unique_ptr<SerialPort> port, AtTimeouts timeouts)
    : port_(std::move(port)), timeouts_(timeouts)
{
}

void AtChannel::takeLeftover()
{
    // Whatever came since the last reply was finished: late answers, unsolicited lines.
    (void)port_->read(buffer_, Clock::now());
    const at::Leftover left = at::scanLeftover(buffer_);
    strays_ -= std::min(strays_, left.finals);
    buffer_.erase(0, left.consumed);
}

AtResult AtChannel::exchange(std::string_view bytes, std::string_view echo, bool promptExpected,
                             std::string_view expectedPrefix, std::chrono::milliseconds timeout)
{
    AtResult result;
    if (hungUp_) {
        result.status = AtStatus::Hangup;
        return result;
    }
    takeLeftover();

    const IoStatus written = port_->write(bytes, Clock::now() + writeAllowance(bytes.size(), port_->speed()));
    if (written != IoStatus::Ok) {
        result.status = written == IoStatus::Hangup ? AtStatus::Hangup
                        : written == IoStatus::Timeout ? AtStatus::Timeout
                                                       : AtStatus::IoError;
        hungUp_ = written == IoStatus::Hangup;
        needResync_ = true;
        return result;
    }

    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const at::Reply reply = at::recogniseReply(buffer_, echo, promptExpected, expectedPrefix, strays_);
        if (reply.state != at::ReplyState::Incomplete) {
            strays_ -= std::min(strays_, reply.strayFinals);
            buffer_.erase(0, reply.consumed);
            result.status = statusOf(reply.final);
            result.errorCode = reply.errorCode;
            result.lines = reply.lines;
            return result;
        }
        if (buffer_.size() > kMaxBuffer) buffer_.erase(0, buffer_.size() - kMaxBuffer / 16);
        const IoStatus status = port_->read(buffer_, deadline);
        if (status == IoStatus::Ok) continue;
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
                            std::string_view expectedPrefix)
{
    std::string line(command);
    line.push_back('\r');
    return exchange(line, command, false, expectedPrefix, timeout);
}

AtResult AtChannel::startSend(std::size_t tpduOctets)
{
    const std::string command = "AT+CMGS=" + std::to_string(tpduOctets);
    AtResult result = exchange(command + "\r", command, true, {}, timeouts_.prompt);
    // Anything but the prompt may leave the modem half way: check it next time.
    if (result.status != AtStatus::Prompt) needResync_ = true;
    return result;
}

AtResult AtChannel::finishSend(std::string_view pduHex)
{
    std::string bytes(pduHex);
    bytes.push_back(kCtrlZ);
    AtResult result = exchange(bytes, pduHex, false, "+CMGS:", timeouts_.network);
    if (result.ok() && !at::findLine(result.lines, "+CMGS:")) result.status = AtStatus::Error;
    return result;
}

bool AtChannel::resync()
{
    if (hungUp_) return false;
    const Clock::time_point deadline = Clock::now() + timeouts_.resyncBudget;
    // ESC ends a PDU prompt left open; CR ends a command line left half typed.
    std::string bytes{kEscape, '\r'};
    if (port_->write(bytes, deadline) == IoStatus::Hangup) {
        hungUp_ = true;
        return false;
    }
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const AtResult r = command("AT", std::min(timeouts_.probe, left));
        if (r.status == AtStatus::Ok) {
            needResync_ = false;
            return true;
        }
        if (r.status == AtStatus::Hangup || r.status == AtStatus::IoError) return false;
        // An error here answers the line ESC and CR made; the probe's own OK is still owed.
        if (r.status != AtStatus::Timeout) ++strays_;
    }
    return false;
}

}  // namespace sms

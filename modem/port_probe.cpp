#include "modem/port_probe.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace sms {
namespace {

constexpr std::string_view kFirstProbe = "\x1B\rAT\r";  // ESC and CR before it, as resync sends them
constexpr std::string_view kProbe = "AT\r";
constexpr std::string_view kSync = "AT+CSQ\r";
constexpr std::size_t kMaxBuffer = 16 * 1024;  // noise beyond this is dropped from the front

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

struct PortProbe::Line {
    std::string path;
    std::unique_ptr<SerialPort> port;
    Step step = Step::Failed;
    std::string reason;
    std::string unwritten;        // of the step's command, when the driver would not take it all yet
    std::string buffer;           // read since the probes began, or since AT+CSQ
    int probes = 0;               // "AT" written
    Clock::time_point budgetEnd;  // of the probes
    Clock::time_point deadline;   // of the step in hand
    int rssi = 99;

    bool underWay() const { return step == Step::Probing || step == Step::Syncing; }
};

PortProbe::PortProbe(const std::vector<std::string>& paths, int speed, AtTimeouts timeouts)
    : timeouts_(timeouts) {
    lines_.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Line& line = lines_[i];
        line.path = paths[i];
        line.port = SerialPort::open(paths[i], speed, line.reason);
        if (!line.port)
            continue;
        line.step = Step::Probing;
        line.probes = 1;
        line.budgetEnd = Clock::now() + timeouts_.resyncBudget;
        write(line, kFirstProbe, std::min(timeouts_.probe, timeouts_.resyncBudget));
    }
}

PortProbe::~PortProbe() = default;

std::size_t PortProbe::size() const {
    return lines_.size();
}

void PortProbe::write(Line& line, std::string_view bytes, std::chrono::milliseconds timeout) {
    line.unwritten.assign(bytes);
    // Counted from the moment the last byte has crossed the line, as a command's bound is.
    line.deadline = Clock::now() + lineTime(bytes.size(), line.port->speed()) + timeout;
    flush(line);
}

void PortProbe::flush(Line& line) {
    if (line.unwritten.empty())
        return;
    std::string_view rest(line.unwritten);
    const IoStatus status = line.port->writeSome(rest);
    line.unwritten.erase(0, line.unwritten.size() - rest.size());
    if (status != IoStatus::Ok)
        fail(line);
}

void PortProbe::fail(Line& line) {
    line.step = Step::Failed;
    line.reason = line.path + ": no modem answers";
    line.port.reset();  // the line is let go at once
}

void PortProbe::look(Line& line, bool readable) {
    flush(line);
    if (!line.underWay())
        return;
    const Clock::time_point now = Clock::now();
    const bool late = now >= line.deadline;
    // Once the bound has passed, what the driver already holds gets one look.
    if (readable || late) {
        const IoStatus status = line.port->read(line.buffer, now);
        if (status == IoStatus::Hangup || status == IoStatus::Error) {
            fail(line);
            return;
        }
        if (line.buffer.size() > kMaxBuffer)
            line.buffer.erase(0, line.buffer.size() - kMaxBuffer / 16);
    }
    if (line.step == Step::Probing) {
        at::Expect probe;
        probe.echo = "AT";
        if (at::recogniseReply(line.buffer, probe).state != at::ReplyState::Incomplete) {
            // Any final result: the modem is there. Each probe before the one
            // answered may still have its answer on the way.
            const int strays = std::min(line.probes - 1, 3);
            line.step = Step::Syncing;
            line.buffer.clear();
            write(line, kSync, timeouts_.quick * (1 + strays));
            return;
        }
        if (!late)
            return;
        if (line.probes == 1 && timeouts_.probe < timeouts_.resyncBudget) {
            // The second probe gets what is left of the budget; one sent late,
            // after the caller was away, gets that window from now.
            const auto window =
                now < line.budgetEnd
                    ? std::min(timeouts_.probe,
                               std::chrono::duration_cast<std::chrono::milliseconds>(line.budgetEnd - now))
                    : timeouts_.resyncBudget - timeouts_.probe;
            ++line.probes;
            write(line, kProbe, std::max(std::chrono::milliseconds(1), window));
            return;
        }
        fail(line);
        return;
    }
    at::Expect sync;
    sync.echo = "AT+CSQ";
    sync.prefix = "+CSQ:";
    sync.syncing = true;
    const at::Reply reply = at::recogniseReply(line.buffer, sync);
    if (reply.state != at::ReplyState::Incomplete) {
        line.step = Step::InStep;
        line.rssi = 99;
        if (const auto csq = at::findLine(reply.lines, "+CSQ:"))
            if (const auto value = at::parseCsqExec(*csq))
                line.rssi = value->rssi;
        return;
    }
    if (late)
        fail(line);
}

bool PortProbe::settle(std::size_t i) {
    Line& target = lines_.at(i);
    // What came while the caller was away, and the bounds that passed meanwhile.
    for (Line& line : lines_)
        if (line.underWay())
            look(line, true);
    std::vector<pollfd> fds;
    std::vector<Line*> waiting;
    while (target.underWay()) {
        fds.clear();
        waiting.clear();
        Clock::time_point next = Clock::time_point::max();
        for (Line& line : lines_) {
            if (!line.underWay())
                continue;
            const short events = static_cast<short>(POLLIN | (line.unwritten.empty() ? 0 : POLLOUT));
            fds.push_back({line.port->descriptor(), events, 0});
            waiting.push_back(&line);
            next = std::min(next, line.deadline);
        }
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(next));
        if (ready < 0 && errno != EINTR) {
            for (Line* line : waiting)
                fail(*line);
            break;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k)
            if (waiting[k]->underWay())
                look(*waiting[k], ready > 0 && fds[k].revents != 0);
    }
    return target.step == Step::InStep;
}

std::unique_ptr<SerialPort> PortProbe::take(std::size_t i) {
    Line& line = lines_.at(i);
    if (line.step != Step::InStep)
        return nullptr;
    line.step = Step::Taken;
    return std::move(line.port);
}

int PortProbe::rssi(std::size_t i) const {
    return lines_.at(i).rssi;
}

const std::string& PortProbe::reason(std::size_t i) const {
    return lines_.at(i).reason;
}

}  // namespace sms

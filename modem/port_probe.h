// Several serial lines brought in step at once, each as AtChannel::resync
// brings one at connect: ESC and CR (a prompt left open, a half-typed line),
// "AT" until a final result comes (a probe of AtTimeouts::probe, a second one
// in what is left of resyncBudget), then AT+CSQ, whose "+CSQ:" line no
// earlier answer can carry. One poll() waits on every line and each gets
// only its own bytes, so lines where nothing answers cost the budget once
// in all, not once each.
//
// Lines the caller does not need yet go on being probed whenever it waits
// for another. While it is away (taking one line through the rest of its
// connect sequence) they keep what arrives; when it comes back, a step whose
// bound passed meanwhile is judged on what came, and a line whose first
// probe went unanswered gets its second probe then, with its own window.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "modem/at_channel.h"
#include "modem/serial_port.h"

namespace sms {

class PortProbe {
public:
    // Opens every path at `speed` (one that cannot be opened has failed at
    // once, with SerialPort::open's reason) and writes the first probe to
    // each. The paths should name different devices: a device opened twice
    // hears both lines' probes.
    PortProbe(const std::vector<std::string>& paths, int speed, AtTimeouts timeouts = {});
    ~PortProbe();
    PortProbe(const PortProbe&) = delete;
    PortProbe& operator=(const PortProbe&) = delete;

    std::size_t size() const;

    // Waits, probing every line still under way, until line `i` is in step
    // (true) or has failed (false: reason(i) says why). Returns at once for
    // a line already settled.
    bool settle(std::size_t i);

    // Line `i` after settle(i) said it is in step, for the rest of its
    // connect sequence (ModemSession::openProbed); null for any other. The
    // probe lets go of it.
    std::unique_ptr<SerialPort> take(std::size_t i);

    // What AT+CSQ said on line `i` (0..31, 99 = not known).
    int rssi(std::size_t i) const;

    // Why line `i` failed ("/dev/ttyS3: open: No such file or directory",
    // "/dev/ttyS0: no modem answers"); empty while it has not.
    const std::string& reason(std::size_t i) const;

private:
    enum class Step { Probing, Syncing, InStep, Failed, Taken };
    struct Line;
    void write(Line& line, std::string_view bytes, std::chrono::milliseconds timeout);
    void flush(Line& line);
    void look(Line& line, bool readable);  // reads what waits and takes the step's next turn
    void fail(Line& line);

    AtTimeouts timeouts_;
    std::vector<Line> lines_;
};

}  // namespace sms

#include "tools/modemsim/ModemSim.h"

#include "tools/modemsim/at_interpreter.h"
#include "tools/modemsim/line_noise.h"
#include "tools/modemsim/reassembly.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace modemsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// How often a line nobody holds open is looked at for a new client, when the
// sim could not hold the slave side itself.
constexpr auto kIdleCheck = std::chrono::milliseconds(2);
// Bytes the modem keeps for a client that does not read; beyond this they are lost.
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

timespec toTimespec(nanoseconds d) {
    if (d < nanoseconds::zero())
        d = nanoseconds::zero();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

// One byte's time on a line of `rate` bit/s with start and stop bits.
nanoseconds byteTime(int rate) {
    if (rate <= 0)
        return nanoseconds::zero();
    return nanoseconds(10'000'000'000LL / rate);
}

}  // namespace

struct ModemSim::Impl {
    // Shared with callers, under mu.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    Behaviour behaviour;
    std::vector<Received> messages;
    Reassembly reassembly;
    std::size_t sendCommands = 0;
    bool hungUp = false;

    // Fixed after construction.
    std::string path;
    int master = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Owned by the thread.
    struct InByte {
        char c;
        Clock::time_point at;  // when the byte has fully crossed the line
    };
    AtInterpreter interpreter;
    LineNoise noise;
    std::deque<InByte> input;
    Clock::time_point inputLineFree{};
    std::string output;
    std::size_t outputPos = 0;
    Clock::time_point outputNext{};      // when the byte at outputPos is due at the client
    Clock::time_point outputLineFree{};  // when the last byte written had crossed the line
    bool outputBlocked = false;          // the pty would not take more; wait for POLLOUT
    struct Held {
        Clock::time_point at;
        std::string bytes;
    };
    std::optional<Held> held;  // an answer waiting out the answer delay
    bool clientPresent = false;
    // The slave side, held by the sim between clients: without it the master
    // reports a hang-up all the time and could only be polled. Let go at the
    // first byte of the next client, so that its leaving shows as a hang-up.
    int placeholder = -1;

    void run();
    Behaviour snapshot() {
        std::lock_guard lock(mu);
        return behaviour;
    }
    void queueOutput(const std::string& bytes, Clock::time_point now, nanoseconds bt);
    void writeDue(Clock::time_point now, nanoseconds bt);
    void readInput(Clock::time_point now, nanoseconds bt);
    bool processDue(Clock::time_point now, const Behaviour& b, nanoseconds bt);
    std::string dress(const Answer& a, const Behaviour& b);
    void clientGone();
    void waitWake(nanoseconds d);  // sleeps at most d, less when woken
    void drainWake();
};

void ModemSim::Impl::queueOutput(const std::string& bytes, Clock::time_point now, nanoseconds bt) {
    if (bytes.empty())
        return;
    if (outputPos == output.size()) {
        output.clear();
        outputPos = 0;
        // The first byte starts when the line is free and arrives one byte time later.
        outputNext = std::max(now, outputLineFree) + bt;
    }
    std::size_t room = kMaxOutput - std::min(kMaxOutput, output.size() - outputPos);
    output.append(bytes, 0, std::min(room, bytes.size()));
}

void ModemSim::Impl::writeDue(Clock::time_point now, nanoseconds bt) {
    while (outputPos < output.size()) {
        std::size_t due = output.size() - outputPos;
        if (bt > nanoseconds::zero()) {
            if (now < outputNext)
                return;
            // Every byte whose deadline has passed goes now: lateness never adds up.
            due = std::min<std::size_t>(due, 1 + (now - outputNext) / bt);
        }
        ssize_t n = ::write(master, output.data() + outputPos, due);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                outputBlocked = true;
            return;  // EIO: the client went; the poll reports it
        }
        outputBlocked = static_cast<std::size_t>(n) < due;
        outputPos += static_cast<std::size_t>(n);
        if (bt > nanoseconds::zero()) {
            outputLineFree = outputNext + bt * (n - 1);
            outputNext += bt * n;
        }
        if (outputBlocked)
            return;
    }
}

void ModemSim::Impl::readInput(Clock::time_point now, nanoseconds bt) {
    char buf[512];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n && input.size() < kMaxInput; ++i) {
            // The client's write puts every byte into the pty at once; on a
            // real line each one starts when the line is free and takes a
            // byte time to cross it.
            Clock::time_point at = now;
            if (bt > nanoseconds::zero()) {
                inputLineFree = std::max(inputLineFree, now) + bt;
                at = inputLineFree;
            }
            input.push_back({buf[i], at});
        }
        if (static_cast<std::size_t>(n) < sizeof buf)
            return;
    }
}

std::string ModemSim::Impl::dress(const Answer& a, const Behaviour& b) {
    std::string s;
    if (b.garbage)
        s += noise.garbage();
    s += a.text;
    if (a.final) {
        if (b.unsolicited)
            s += noise.unsolicited();
        if (b.garbage)
            s += noise.garbage();
    }
    return s;
}

// Works off the input bytes that have arrived by now. False once the line is closed for good.
bool ModemSim::Impl::processDue(Clock::time_point now, const Behaviour& b, nanoseconds bt) {
    while (!held && !input.empty() && input.front().at <= now) {
        char c = input.front().c;
        input.pop_front();
        if (b.silent)
            continue;
        Step step;
        interpreter.feed(c, b, step);
        if (step.sendCommand || step.accepted) {
            std::lock_guard lock(mu);
            if (step.sendCommand)
                ++sendCommands;
            if (step.accepted) {
                if (auto whole = reassembly.add(*step.accepted))
                    messages.push_back(std::move(*whole));
            }
            changed.notify_all();
        }
        if (step.hangup) {
            {
                // Known before the client can see the line go.
                std::lock_guard lock(mu);
                hungUp = true;
                changed.notify_all();
            }
            closeFd(placeholder);
            closeFd(master);
            return false;
        }
        queueOutput(step.echo, now, bt);
        std::string answer;
        for (const Answer& a : step.answers)
            answer += dress(a, b);
        if (answer.empty())
            continue;
        if (b.answerDelayMs > 0) {
            held = Held{now + std::chrono::milliseconds(b.answerDelayMs), std::move(answer)};
        } else {
            queueOutput(answer, now, bt);
        }
    }
    return true;
}

// Nobody holds the slave side open any more. What was on its way is lost,
// and what the client never read is dropped from the pty, so the next client
// starts on a quiet line.
void ModemSim::Impl::clientGone() {
    clientPresent = false;
    input.clear();
    output.clear();
    outputPos = 0;
    outputBlocked = false;
    held.reset();
    inputLineFree = {};
    outputLineFree = {};
    interpreter.lineDropped();
    if (placeholder < 0)
        placeholder = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (placeholder >= 0) {
        ::tcflush(placeholder, TCIFLUSH);
        clientPresent = true;  // as far as the master can tell
    }
}

void ModemSim::Impl::drainWake() {
    char drain[64];
    while (::read(wakeRead, drain, sizeof drain) > 0) {
    }
}

void ModemSim::Impl::waitWake(nanoseconds d) {
    pollfd p{wakeRead, POLLIN, 0};
    timespec ts = toTimespec(d);
    if (::ppoll(&p, 1, &ts, nullptr) > 0)
        drainWake();
}

void ModemSim::Impl::run() {
    // Line-rate emulation wakes for byte deadlines about a millisecond apart:
    // the default 50 us of timer slack would be a visible part of that.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop.load()) {
        if (!clientPresent) {
            pollfd m{master, POLLIN, 0};
            ::poll(&m, 1, 0);
            if (m.revents & (POLLHUP | POLLERR)) {
                waitWake(kIdleCheck);
                continue;
            }
            clientPresent = true;
        }

        const Behaviour b = snapshot();
        const nanoseconds bt = byteTime(b.lineRate);
        Clock::time_point now = Clock::now();

        if (held && held->at <= now) {
            queueOutput(held->bytes, now, bt);
            held.reset();
        }
        if (!processDue(now, b, bt))
            return;
        writeDue(now, bt);

        // Sleep until the next thing falls due, or the line or the owner calls.
        std::optional<Clock::time_point> wake;
        auto consider = [&](Clock::time_point t) {
            if (!wake || t < *wake)
                wake = t;
        };
        if (outputPos < output.size() && !outputBlocked && bt > nanoseconds::zero())
            consider(outputNext);
        if (held)
            consider(held->at);
        else if (!input.empty())
            consider(input.front().at);

        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
        if (outputBlocked)
            fds[1].events |= POLLOUT;
        timespec ts;
        timespec* timeout = nullptr;
        if (wake) {
            ts = toTimespec(*wake - Clock::now());
            timeout = &ts;
        }
        // A behaviour change must not wait for a sleep without end: look again now and then.
        timespec cap = toTimespec(std::chrono::milliseconds(100));
        if (!timeout || ts.tv_sec > 0 || ts.tv_nsec > cap.tv_nsec)
            timeout = &cap;
        int r = ::ppoll(fds, 2, timeout, nullptr);
        if (r < 0 && errno != EINTR) {
            waitWake(kIdleCheck);
            continue;
        }
        if (fds[0].revents & POLLIN)
            drainWake();
        if (fds[1].revents & POLLOUT)
            outputBlocked = false;
        if (fds[1].revents & POLLIN) {
            readInput(Clock::now(), bt);
            closeFd(placeholder);  // a client is there: its close must be seen
        }
        if (fds[1].revents & (POLLHUP | POLLERR))
            clientGone();
    }
}

ModemSim::ModemSim(Behaviour behaviour) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.behaviour = std::move(behaviour);
    d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.master < 0)
        fail("posix_openpt");
    try {
        if (::grantpt(d.master) != 0 || ::unlockpt(d.master) != 0)
            fail("unlockpt");
        char name[128];
        if (::ptsname_r(d.master, name, sizeof name) != 0)
            fail("ptsname_r");
        d.path = name;
        // Raw from the start, so that nothing is echoed or translated before
        // (or if) the client sets the line up itself.
        termios t{};
        if (::tcgetattr(d.master, &t) != 0)
            fail("tcgetattr");
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(d.master, TCSANOW, &t) != 0)
            fail("tcsetattr");
        int flags = ::fcntl(d.master, F_GETFL);
        if (flags < 0 || ::fcntl(d.master, F_SETFL, flags | O_NONBLOCK) != 0)
            fail("fcntl");
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
            fail("pipe2");
        d.wakeRead = pipeFds[0];
        d.wakeWrite = pipeFds[1];
        d.thread = std::thread([&d] { d.run(); });
    } catch (...) {
        closeFd(d.master);
        closeFd(d.wakeRead);
        closeFd(d.wakeWrite);
        throw;
    }
}

ModemSim::~ModemSim() {
    Impl& d = *impl_;
    d.stop.store(true);
    char one = 1;
    (void)!::write(d.wakeWrite, &one, 1);
    if (d.thread.joinable())
        d.thread.join();
    closeFd(d.placeholder);
    closeFd(d.master);
    closeFd(d.wakeRead);
    closeFd(d.wakeWrite);
}

const std::string& ModemSim::devicePath() const {
    return impl_->path;
}

void ModemSim::setBehaviour(const Behaviour& behaviour) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->behaviour = behaviour;
    }
    char one = 1;
    (void)!::write(impl_->wakeWrite, &one, 1);
}

std::vector<Received> ModemSim::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

std::size_t ModemSim::sendCommands() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sendCommands;
}

void ModemSim::clearReceived() {
    std::lock_guard lock(impl_->mu);
    impl_->messages.clear();
    impl_->reassembly.clear();
}

std::vector<Received> ModemSim::takeReceived() {
    std::lock_guard lock(impl_->mu);
    std::vector<Received> taken;
    taken.swap(impl_->messages);
    return taken;
}

bool ModemSim::waitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->messages.size() >= n; });
}

bool ModemSim::hungUp() const {
    std::lock_guard lock(impl_->mu);
    return impl_->hungUp;
}

}  // namespace modemsim

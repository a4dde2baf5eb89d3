#include "tools/modemsim/ModemSim.h"

#include "tools/modemsim/at_interpreter.h"
#include "tools/modemsim/dialects.h"
#include "tools/modemsim/line_noise.h"
#include "tools/modemsim/network.h"
#include "tools/modemsim/reassembly.h"
#include "tools/modemsim/refusals.h"

#include "modem/pdu/deliver.h"
#include "modem/pdu/deliver_encode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
// Dialect::Banners: a line of its own this often.
constexpr auto kBannerEvery = std::chrono::milliseconds(450);
// Dialect::Banners: "SMS Ready" this long after the PIN is taken at the
// soonest (or when the SIM's store is no longer busy).
constexpr auto kSmsReadyAfterPin = std::chrono::milliseconds(300);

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
    std::vector<Received> unconfirmed;
    Reassembly reassembly;
    std::size_t sendCommands = 0;
    std::vector<RefusedSend> refusedSends;
    std::vector<PinEntry> pinEntries;
    RefusalBook refusals;  // thread-safe on its own
    bool hungUp = false;
    bool muted = false;            // silentAfterPdu struck; ends with the next setBehaviour or plug-in
    bool restartAsked = false;     // restart() was called; the thread carries it out
    std::size_t restartsDone = 0;  // restarts over, start-up lines given
    bool plugged = false;
    std::string ptyPath;  // also read by callers, so under mu; empty while unplugged
    // The incoming side: what the network still holds, and the records.
    struct Arrival {
        Clock::time_point at;
        std::string pdu;
        enum class Kind { Part, Report, Raw } kind = Kind::Part;
        Delivered part;
        Report report;
        int stat = 0;
    };
    std::deque<Arrival> arrivals;  // in the order they fall due
    std::vector<Delivered> deliveredParts;
    std::vector<Report> sentReports;
    std::vector<int> deletedIndexes;
    std::size_t storedNow = 0;
    int nextIncomingReference = 1;
    void schedule(Arrival a) {  // under mu
        auto it = arrivals.end();
        while (it != arrivals.begin() && std::prev(it)->at > a.at)
            --it;
        arrivals.insert(it, std::move(a));
    }

    // Fixed after construction.
    std::string linkPath;  // empty: no link
    int wakeRead = -1;
    int wakeWrite = -1;

    // One plug-in: set up by the owner while no thread runs, then the thread's.
    std::mutex plugMu;   // unplug and plugIn, one at a time
    std::string device;  // what devicePath() answers
    std::string path;    // the slave side of this plug-in
    int master = -1;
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
    std::uint64_t queuedTotal = 0;       // bytes ever queued for the line
    std::uint64_t writtenTotal = 0;      // bytes ever written to it
    // Messages some PDU of which arrived and not every answer is out yet.
    struct Flight {
        std::string destination;
        bool concatenated = false;
        uint16_t reference = 0;
        uint8_t total = 1;
        std::map<uint8_t, std::string> parts;  // sequence -> text, as they arrived
        std::set<uint8_t> confirmed;           // sequences whose +CMGS answer was written
    };
    std::map<std::uint64_t, Flight> flights;
    std::uint64_t nextFlight = 1;
    struct Confirmation {
        std::uint64_t flight;
        uint8_t sequence;
        std::uint64_t endsAt = 0;  // queuedTotal once its last byte is queued
    };
    std::deque<Confirmation> confirmations;  // queued answers, in line order
    struct Held {
        Clock::time_point at;
        std::string bytes;
        std::optional<Confirmation> confirms;
    };
    std::optional<Held> held;  // an answer waiting out the answer delay
    bool clientPresent = false;
    // The slave side, held by the sim between clients: without it the master
    // reports a hang-up all the time and could only be polled. Let go at the
    // first byte of the next client, so that its leaving shows as a hang-up.
    int placeholder = -1;
    // Dialect::Banners: how many lines were given, and when the next comes by itself.
    unsigned bannerCount = 0;
    std::optional<Clock::time_point> nextBanner;
    // Dialect::Reboot: a part was taken, and the modem restarts once the
    // line has been quiet since `lastActivity`.
    bool restartDue = false;
    Clock::time_point lastActivity{};
    std::optional<Clock::time_point> restartEndsAt;  // restarting: silent until then
    bool restartsDueWhenWritten = false;             // a restart is over once ...
    std::uint64_t startUpLinesEnd = 0;               // ... queuedTotal up to here is written
    // Once the PIN is taken: the SIM's store busy until then, and "SMS Ready" then (Banners).
    std::optional<Clock::time_point> simBusyUntil;
    std::optional<Clock::time_point> smsReadyAt;
    // The network as last said: a change is told unasked (+CREG:, +CEREG:).
    std::optional<Behaviour> networkSeen;

    void run();
    Behaviour snapshot(bool& mute, bool& restartNow) {
        std::lock_guard lock(mu);
        mute = muted;
        restartNow = std::exchange(restartAsked, false);
        return behaviour;
    }
    void beginRestart(Clock::time_point now, const Behaviour& b);
    void restartTimers(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt);
    void simTimers(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt);
    void networkChanges(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt);
    std::string withBanner(const std::string& text, bool simReady);
    // The SIM ready and its store free: its own banners may come.
    bool simReady(const Behaviour& b) const {
        return interpreter.simState(b) == SimCard::State::Ready && !interpreter.simBusy();
    }
    void queueOutput(const std::string& bytes, Clock::time_point now, nanoseconds bt);
    void dropOutput();   // what waits for the line is lost
    void restartOver();  // counts a restart whose start-up lines are written
    void queueAnswer(const std::string& bytes, std::optional<Confirmation> confirms, Clock::time_point now,
                     nanoseconds bt);
    void writeDue(Clock::time_point now, nanoseconds bt);
    void readInput(Clock::time_point now, nanoseconds bt);
    bool processDue(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt);
    Confirmation arrived(const sms::pdu::DecodedSubmit& part);
    void settleFlights();
    std::string dress(const Answer& a, const Behaviour& b);
    void clientGone();
    void waitWake(nanoseconds d);  // sleeps at most d, less when woken
    void drainWake();

    void scheduleReports(const sms::pdu::DecodedSubmit& part, int mr, Clock::time_point now,
                         const Behaviour& b);
    void arrive(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt);
    std::optional<Clock::time_point> nextArrival();
    void wake();

    void openLine();   // a new pty and a powered-on modem behind it, the link pointed at it
    void closeLine();  // the pty goes, and the link with it
    void startThread();
    void stopThread();
    void removeLink();
};

void ModemSim::Impl::dropOutput() {
    output.clear();
    outputPos = 0;
    outputBlocked = false;
    // What was not written never will be: it counts as gone by.
    writtenTotal = queuedTotal;
    restartOver();
}

void ModemSim::Impl::restartOver() {
    if (!restartsDueWhenWritten || writtenTotal < startUpLinesEnd)
        return;
    restartsDueWhenWritten = false;
    std::lock_guard lock(mu);
    ++restartsDone;
    changed.notify_all();
}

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
    const std::size_t taken = std::min(room, bytes.size());
    output.append(bytes, 0, taken);
    queuedTotal += taken;
}

// An answer for the line; `confirms` names the part it confirms, which
// counts as confirmed once the answer's last byte has been written.
void ModemSim::Impl::queueAnswer(const std::string& bytes, std::optional<Confirmation> confirms,
                                 Clock::time_point now, nanoseconds bt) {
    const std::uint64_t before = queuedTotal;
    queueOutput(bytes, now, bt);
    if (!confirms)
        return;
    // An answer cut short by a full buffer never reaches the client whole.
    if (queuedTotal - before < bytes.size())
        return;
    confirms->endsAt = queuedTotal;
    confirmations.push_back(*confirms);
}

ModemSim::Impl::Confirmation ModemSim::Impl::arrived(const sms::pdu::DecodedSubmit& part) {
    const bool concatenated = part.concat && part.concat->total > 1 && part.concat->sequence != 0 &&
                              part.concat->sequence <= part.concat->total;
    if (concatenated) {
        const auto& c = *part.concat;
        for (auto& [id, f] : flights) {
            if (f.concatenated && f.destination == part.destination && f.reference == c.reference &&
                f.total == c.total) {
                f.parts.emplace(c.sequence, part.text);
                return {id, c.sequence};
            }
        }
    }
    const std::uint64_t id = nextFlight++;
    Flight& f = flights[id];
    f.destination = part.destination;
    f.concatenated = concatenated;
    f.reference = concatenated ? part.concat->reference : 0;
    f.total = concatenated ? part.concat->total : 1;
    const uint8_t sequence = concatenated ? part.concat->sequence : 1;
    f.parts.emplace(sequence, part.text);
    return {id, sequence};
}

// The line went or the modem fell silent: every message still in flight is in doubt.
void ModemSim::Impl::settleFlights() {
    confirmations.clear();
    if (flights.empty())
        return;
    std::lock_guard lock(mu);
    for (auto& [id, f] : flights) {
        Received r{f.destination, {}, static_cast<int>(f.parts.size())};
        for (const auto& [sequence, text] : f.parts)
            r.text += text;
        unconfirmed.push_back(std::move(r));
    }
    flights.clear();
    changed.notify_all();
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
        writtenTotal += static_cast<std::uint64_t>(n);
        restartOver();
        while (!confirmations.empty() && confirmations.front().endsAt <= writtenTotal) {
            const Confirmation c = confirmations.front();
            confirmations.pop_front();
            const auto it = flights.find(c.flight);
            if (it == flights.end())
                continue;
            it->second.confirmed.insert(c.sequence);
            if (it->second.confirmed.size() >= it->second.total)
                flights.erase(it);
        }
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

// `text` with a start-up or status line at each of its line boundaries: in
// front, after each of its lines, after its final result.
std::string ModemSim::Impl::withBanner(const std::string& text, bool simReady) {
    std::string dressed;
    auto banner = [&] { dressed += "\r\n" + std::string(bannerLine(bannerCount++, simReady)) + "\r\n"; };
    banner();
    std::size_t from = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        if (at == 0 || text[at - 1] == '\n')
            continue;
        dressed.append(text, from, at + 2 - from);
        from = at + 2;
        banner();
    }
    dressed.append(text, from, std::string::npos);
    return dressed;
}

std::string ModemSim::Impl::dress(const Answer& a, const Behaviour& b) {
    std::string s;
    if (b.garbage)
        s += noise.garbage();
    s += b.speaks(Dialect::Banners) ? withBanner(a.text, simReady(b)) : a.text;
    if (a.final) {
        if (b.unsolicited)
            s += noise.unsolicited();
        if (b.garbage)
            s += noise.garbage();
    }
    return s;
}

// Works off the input bytes that have arrived by now. False once the line is closed for good.
bool ModemSim::Impl::processDue(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt) {
    while (!held && !input.empty() && input.front().at <= now) {
        char c = input.front().c;
        input.pop_front();
        lastActivity = now;
        if (b.silent || mute || restartEndsAt)
            continue;
        Step step;
        interpreter.feed(c, b, step);
        if (step.accepted && b.speaks(Dialect::Reboot))
            restartDue = true;
        std::optional<Confirmation> confirms;
        if (step.accepted || step.lost)
            confirms = arrived(step.accepted ? *step.accepted : *step.lost);
        if (step.sendRefused) {
            // The client is told no for the message it is sending: not in doubt.
            flights.clear();
            confirmations.clear();
        }
        if (step.simUnlocked) {
            // The SIM's store is busy a while, and with the banners the modem says when it is not.
            if (b.simBusyMs > 0) {
                interpreter.setSimBusy(true);
                simBusyUntil = now + std::chrono::milliseconds(b.simBusyMs);
            }
            smsReadyAt = now + std::max<Clock::duration>(kSmsReadyAfterPin,
                                                         std::chrono::milliseconds(std::max(0, b.simBusyMs)));
        }
        if (step.sendCommand || step.accepted || step.refused || !step.deleted.empty() ||
            !step.pinEntries.empty()) {
            std::lock_guard lock(mu);
            pinEntries.insert(pinEntries.end(), step.pinEntries.begin(), step.pinEntries.end());
            if (step.sendCommand)
                ++sendCommands;
            if (step.refused)
                refusedSends.push_back(std::move(*step.refused));
            if (step.accepted) {
                if (auto whole = reassembly.add(*step.accepted))
                    messages.push_back(std::move(*whole));
                if (step.accepted->statusReportRequest)
                    scheduleReports(*step.accepted, step.mr, now, b);
            }
            deletedIndexes.insert(deletedIndexes.end(), step.deleted.begin(), step.deleted.end());
            storedNow = interpreter.stored();
            changed.notify_all();
        }
        if (step.hangup) {
            settleFlights();
            {
                // Known before the client can see the line go.
                std::lock_guard lock(mu);
                hungUp = true;
                changed.notify_all();
            }
            removeLink();
            closeFd(placeholder);
            closeFd(master);
            return false;
        }
        if (step.mute) {
            settleFlights();
            std::lock_guard lock(mu);
            muted = mute = true;
        }
        queueOutput(step.echo, now, bt);
        std::string answer;
        for (const Answer& a : step.answers)
            answer += dress(a, b);
        // What many modems say once their SIM has taken the PIN, after the answer.
        if (step.simUnlocked && !answer.empty())
            answer += "\r\n+CPIN: READY\r\n";
        if (answer.empty())
            continue;
        if (!step.accepted)
            confirms.reset();
        // The network's answer to a PDU takes its own time on top.
        const bool networkAnswer = step.accepted || (step.sendRefused && !step.sendCommand);
        const int delayMs = b.answerDelayMs + (networkAnswer ? b.networkDelayMs : 0);
        if (delayMs > 0) {
            held = Held{now + std::chrono::milliseconds(delayMs), std::move(answer), confirms};
        } else {
            queueAnswer(answer, confirms, now, bt);
        }
    }
    return true;
}

// The modem restarts: what it had not said is lost, and it is silent for a while.
void ModemSim::Impl::beginRestart(Clock::time_point now, const Behaviour& b) {
    settleFlights();
    input.clear();
    dropOutput();
    held.reset();
    interpreter.powerOn();
    simBusyUntil.reset();
    smsReadyAt.reset();
    restartDue = false;
    restartEndsAt = now + std::chrono::milliseconds(std::max(0, b.restartSilenceMs));
    std::lock_guard lock(mu);
    muted = false;
}

// Restarts falling due and ending, and banners coming by themselves.
void ModemSim::Impl::restartTimers(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt) {
    const bool quiet = !held && input.empty() && outputPos == output.size();
    if (restartDue && quiet && now >= lastActivity + std::chrono::milliseconds(b.restartQuietMs))
        beginRestart(now, b);
    if (restartEndsAt && now >= *restartEndsAt) {
        restartEndsAt.reset();
        if (b.restartBanners && !b.silent && !mute)
            queueOutput(startUpLines(SimCard::code(interpreter.simState(b))), now, bt);
        // Over once its start-up lines are on the line (writeDue), for whoever waits on it.
        startUpLinesEnd = queuedTotal;
        restartsDueWhenWritten = true;
    }
    restartOver();
    if (!b.speaks(Dialect::Banners)) {
        nextBanner.reset();
        return;
    }
    if (nextBanner && now >= *nextBanner && !b.silent && !mute && !restartEndsAt)
        queueOutput("\r\n" + std::string(bannerLine(bannerCount++, simReady(b))) + "\r\n", now, bt);
    if (!nextBanner || now >= *nextBanner)
        nextBanner = now + kBannerEvery;
}

// The SIM's store free again after the PIN, and "SMS Ready" (Banners).
void ModemSim::Impl::simTimers(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt) {
    if (simBusyUntil && now >= *simBusyUntil) {
        simBusyUntil.reset();
        interpreter.setSimBusy(false);
    }
    if (smsReadyAt && now >= *smsReadyAt) {
        smsReadyAt.reset();
        if (b.speaks(Dialect::Banners) && !b.silent && !mute && !restartEndsAt)
            queueOutput("\r\nSMS Ready\r\n", now, bt);
    }
}

// A change of the network since the last look, said as the client asked.
void ModemSim::Impl::networkChanges(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt) {
    if (networkSeen && !b.silent && !mute && !restartEndsAt)
        queueOutput(interpreter.registrationChanged(*networkSeen, b), now, bt);
    networkSeen = b;
}

// Nobody holds the slave side open any more. What was on its way is lost,
// and what the client never read is dropped from the pty, so the next client
// starts on a quiet line.
void ModemSim::Impl::clientGone() {
    settleFlights();  // answers not yet out never will be
    clientPresent = false;
    input.clear();
    dropOutput();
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
        bool mute = false;
        bool restartNow = false;
        const Behaviour b = snapshot(mute, restartNow);
        if (restartNow)
            beginRestart(Clock::now(), b);
        if (!clientPresent) {
            pollfd m{master, POLLIN, 0};
            ::poll(&m, 1, 0);
            if (m.revents & (POLLHUP | POLLERR)) {
                // Nobody has the line: the store still fills; what the modem says is lost.
                restartTimers(Clock::now(), b, true, nanoseconds::zero());
                simTimers(Clock::now(), b, true, nanoseconds::zero());
                networkSeen = b;
                arrive(Clock::now(), b, true, nanoseconds::zero());
                waitWake(kIdleCheck);
                continue;
            }
            clientPresent = true;
        }

        const nanoseconds bt = byteTime(b.lineRate);
        Clock::time_point now = Clock::now();

        if (held && held->at <= now) {
            queueAnswer(held->bytes, held->confirms, now, bt);
            held.reset();
        }
        networkChanges(now, b, mute, bt);
        if (!processDue(now, b, mute, bt))
            return;
        restartTimers(now, b, mute, bt);
        simTimers(now, b, mute, bt);
        arrive(now, b, mute || restartEndsAt.has_value(), bt);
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
        if (const auto due = nextArrival())
            consider(std::max(*due, now));
        if (restartEndsAt)
            consider(*restartEndsAt);
        if (restartDue)
            consider(std::max(now, lastActivity + std::chrono::milliseconds(b.restartQuietMs)));
        if (nextBanner)
            consider(*nextBanner);
        if (simBusyUntil)
            consider(*simBusyUntil);
        if (smsReadyAt)
            consider(*smsReadyAt);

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

namespace {

// The wall clock as the network's time stamps show it, in UTC.
sms::pdu::Timestamp networkTime() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59), 0};
}

constexpr const char* kServiceCentre = "+8613800100500";

}  // namespace

void ModemSim::Impl::wake() {
    char one = 1;
    (void)!::write(wakeWrite, &one, 1);
}

// A part that asked for a report: one report per status of the behaviour, each after the delay.
void ModemSim::Impl::scheduleReports(const sms::pdu::DecodedSubmit& part, int mr, Clock::time_point now,
                                     const Behaviour& b) {
    const sms::pdu::Timestamp taken = networkTime();
    Clock::time_point at = now;
    for (int status : b.reportStatuses) {
        at += std::chrono::milliseconds(std::max(0, b.reportDelayMs));
        const auto pdu =
            sms::pdu::encodeStatusReport(kServiceCentre, static_cast<uint8_t>(mr), part.destination, taken,
                                         networkTime(), static_cast<uint8_t>(status & 0xFF));
        if (!pdu)
            continue;
        Arrival a;
        a.at = at;
        a.pdu = *pdu;
        a.kind = Arrival::Kind::Report;
        a.report.reference = mr;
        a.report.recipient = part.destination;
        a.report.status = status & 0xFF;
        schedule(std::move(a));
    }
}

std::optional<Clock::time_point> ModemSim::Impl::nextArrival() {
    std::lock_guard lock(mu);
    if (arrivals.empty())
        return std::nullopt;
    // What waits for room in the store is looked at again after a delete.
    return arrivals.front().at;
}

// What the network brings by now: parts and reports into the store (with
// their indications) or onto the line.
void ModemSim::Impl::arrive(Clock::time_point now, const Behaviour& b, bool mute, nanoseconds bt) {
    std::string lines;
    {
        std::lock_guard lock(mu);
        const int capacity = std::clamp(b.storeCapacity, 1, 255);
        bool changedAny = false;
        for (auto it = arrivals.begin(); it != arrivals.end() && it->at <= now;) {
            Arrival& a = *it;
            const int routing = interpreter.reportRouting();
            const bool toStore = a.kind != Arrival::Kind::Report || routing == 2;
            std::optional<int> index;
            if (toStore) {
                index = interpreter.store(a.pdu, a.kind == Arrival::Kind::Raw ? a.stat : 0, capacity);
                if (!index) {
                    // Full: the network tries again once there is room.
                    a.at = now + std::chrono::milliseconds(100);
                    ++it;
                    continue;
                }
            }
            const bool speaks = !b.silent && !mute;
            if (a.kind == Arrival::Kind::Part) {
                a.part.index = *index;
                a.part.indicated = speaks && interpreter.newMessageIndication() == 1;
                if (a.part.indicated)
                    lines += "\r\n+CMTI: \"SM\"," + std::to_string(*index) + "\r\n";
                deliveredParts.push_back(a.part);
            } else if (a.kind == Arrival::Kind::Report) {
                if (routing == 1) {
                    a.report.route = ReportRoute::Direct;
                    if (speaks) {
                        const int smsc = std::stoi(a.pdu.substr(0, 2), nullptr, 16);
                        const int length = static_cast<int>(a.pdu.size() / 2) - 1 - smsc;
                        lines += "\r\n+CDS: " + std::to_string(length) + "\r\n" + a.pdu + "\r\n";
                    }
                } else if (routing == 2) {
                    a.report.route = ReportRoute::Stored;
                    a.report.index = *index;
                    if (speaks)
                        lines += "\r\n+CDSI: \"SM\"," + std::to_string(*index) + "\r\n";
                } else {
                    a.report.route = ReportRoute::NotRouted;
                }
                sentReports.push_back(a.report);
            }
            changedAny = true;
            it = arrivals.erase(it);
        }
        // Later entries may have fallen due while an earlier one waited for room.
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
        if (changedAny) {
            storedNow = interpreter.stored();
            changed.notify_all();
        }
    }
    queueOutput(lines, now, bt);
}

void ModemSim::Impl::removeLink() {
    if (linkPath.empty())
        return;
    char target[4096];
    const ssize_t n = ::readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n < 0)
        return;
    target[n] = '\0';
    if (path == target)
        ::unlink(linkPath.c_str());
}

void ModemSim::Impl::openLine() {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("posix_openpt");
    try {
        if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0)
            fail("unlockpt");
        char name[128];
        if (::ptsname_r(fd, name, sizeof name) != 0)
            fail("ptsname_r");
        // Raw from the start, so that nothing is echoed or translated before
        // (or if) the client sets the line up itself.
        termios t{};
        if (::tcgetattr(fd, &t) != 0)
            fail("tcgetattr");
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(fd, TCSANOW, &t) != 0)
            fail("tcsetattr");
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            fail("fcntl");
        if (!linkPath.empty()) {
            // A new link beside the old one, renamed over it: the path never
            // points nowhere while plugged in. Never over anything but a link.
            struct stat st;
            if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                fail("the link's path is taken");
            }
            const std::string fresh = linkPath + ".new";
            ::unlink(fresh.c_str());
            if (::symlink(name, fresh.c_str()) != 0)
                fail("symlink");
            if (::rename(fresh.c_str(), linkPath.c_str()) != 0) {
                const int err = errno;
                ::unlink(fresh.c_str());
                errno = err;
                fail("rename");
            }
        }
        path = name;
    } catch (...) {
        ::close(fd);
        throw;
    }
    master = fd;
    // With a link the path callers hold never changes, not even its bytes.
    if (linkPath.empty() || device.empty())
        device = linkPath.empty() ? path : linkPath;

    // A modem just powered on, on a quiet line.
    interpreter.powerOn();
    input.clear();
    inputLineFree = {};
    dropOutput();
    outputNext = {};
    outputLineFree = {};
    held.reset();
    flights.clear();
    confirmations.clear();
    clientPresent = false;
    placeholder = -1;
    nextBanner.reset();
    restartDue = false;
    restartEndsAt.reset();
    simBusyUntil.reset();
    smsReadyAt.reset();

    std::lock_guard lock(mu);
    ptyPath = path;
    plugged = true;
    hungUp = false;
    muted = false;
}

void ModemSim::Impl::closeLine() {
    settleFlights();
    removeLink();
    closeFd(placeholder);
    closeFd(master);
    std::lock_guard lock(mu);
    ptyPath.clear();
    plugged = false;
    changed.notify_all();
}

void ModemSim::Impl::startThread() {
    stop.store(false);
    thread = std::thread([this] { run(); });
}

void ModemSim::Impl::stopThread() {
    stop.store(true);
    char one = 1;
    (void)!::write(wakeWrite, &one, 1);
    if (thread.joinable())
        thread.join();
    drainWake();
}

ModemSim::ModemSim(Behaviour behaviour) : ModemSim(std::move(behaviour), std::string()) {}

ModemSim::ModemSim(Behaviour behaviour, std::string linkPath) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.behaviour = std::move(behaviour);
    d.linkPath = std::move(linkPath);
    d.interpreter.setRefusals(&d.refusals);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("pipe2");
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];
    try {
        d.openLine();
        d.startThread();
    } catch (...) {
        d.closeLine();
        closeFd(d.wakeRead);
        closeFd(d.wakeWrite);
        throw;
    }
}

ModemSim::~ModemSim() {
    Impl& d = *impl_;
    std::lock_guard plug(d.plugMu);
    d.stopThread();
    d.closeLine();
    closeFd(d.wakeRead);
    closeFd(d.wakeWrite);
}

const std::string& ModemSim::devicePath() const {
    return impl_->device;
}

std::string ModemSim::ptyPath() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ptyPath;
}

void ModemSim::unplug() {
    Impl& d = *impl_;
    std::lock_guard plug(d.plugMu);
    d.stopThread();
    if (d.master >= 0 || d.plugged)
        d.closeLine();
}

void ModemSim::plugIn() {
    Impl& d = *impl_;
    std::lock_guard plug(d.plugMu);
    d.stopThread();
    d.closeLine();
    d.openLine();
    d.startThread();
}

bool ModemSim::pluggedIn() const {
    std::lock_guard lock(impl_->mu);
    return impl_->plugged;
}

void ModemSim::setBehaviour(const Behaviour& behaviour) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->behaviour = behaviour;
        impl_->muted = false;
    }
    char one = 1;
    (void)!::write(impl_->wakeWrite, &one, 1);
}

void ModemSim::refuse(const Refusal& refusal) {
    impl_->refusals.add(refusal);
    impl_->wake();
}

void ModemSim::clearRefusals() {
    impl_->refusals.clear();
}

std::vector<Refusal> ModemSim::refusals() const {
    return impl_->refusals.standing();
}

std::vector<RefusedSend> ModemSim::refused() const {
    std::lock_guard lock(impl_->mu);
    return impl_->refusedSends;
}

bool ModemSim::waitForRefused(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->refusedSends.size() >= n; });
}

std::vector<Received> ModemSim::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

std::size_t ModemSim::sendCommands() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sendCommands;
}

std::vector<Received> ModemSim::unconfirmed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->unconfirmed;
}

void ModemSim::clearReceived() {
    std::lock_guard lock(impl_->mu);
    impl_->messages.clear();
    impl_->reassembly.clear();
    impl_->unconfirmed.clear();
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

bool ModemSim::waitForUnconfirmed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->unconfirmed.size() >= n; });
}

int ModemSim::deliver(const std::string& sender, const std::string& text, const DeliverOptions& options) {
    sms::pdu::DeliverOptions o;
    switch (options.coding) {
        case Coding::Auto:
            break;
        case Coding::Gsm7:
            o.coding = sms::pdu::DeliverCoding::Gsm7;
            break;
        case Coding::Ucs2:
            o.coding = sms::pdu::DeliverCoding::Ucs2;
            break;
        case Coding::Eight:
            o.coding = sms::pdu::DeliverCoding::Eight;
            break;
    }
    o.smsc = kServiceCentre;
    o.scts = {options.year,   options.month,  options.day,        options.hour,
              options.minute, options.second, options.zoneMinutes};
    o.reference16 = options.reference16;
    Impl& d = *impl_;
    std::lock_guard lock(d.mu);
    if (options.reference >= 0) {
        o.reference = static_cast<uint16_t>(options.reference);
    } else {
        o.reference = static_cast<uint16_t>(d.nextIncomingReference);
        d.nextIncomingReference = d.nextIncomingReference % (options.reference16 ? 65535 : 255) + 1;
    }
    const auto parts = sms::pdu::encodeDeliver(sender, text, o);
    if (!parts)
        return 0;
    const int total = static_cast<int>(parts->size());
    std::vector<int> order = options.order;
    if (order.empty())
        for (int i = 1; i <= total; ++i)
            order.push_back(i);
    for (int sequence : order)
        if (sequence < 1 || sequence > total)
            return 0;
    Clock::time_point at = Clock::now() + std::chrono::milliseconds(std::max(0, options.delayMs));
    for (int sequence : order) {
        Impl::Arrival a;
        a.at = at;
        a.pdu = (*parts)[static_cast<std::size_t>(sequence - 1)];
        a.kind = Impl::Arrival::Kind::Part;
        a.part.sender = sender;
        if (const auto decoded = sms::pdu::decodeDeliverHex(a.pdu))
            a.part.text = decoded->text;
        a.part.sequence = sequence;
        a.part.total = total;
        d.schedule(std::move(a));
        at += std::chrono::milliseconds(std::max(0, options.gapMs));
    }
    d.wake();
    return static_cast<int>(order.size());
}

bool ModemSim::storeRaw(const std::string& pduHex, int stat) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    const std::size_t before = d.storedNow;
    if (before >= static_cast<std::size_t>(std::clamp(d.behaviour.storeCapacity, 1, 255)))
        return false;
    Impl::Arrival a;
    a.at = Clock::now();
    a.pdu = pduHex;
    a.kind = Impl::Arrival::Kind::Raw;
    a.stat = stat;
    d.schedule(std::move(a));
    d.wake();
    // Stored by the modem's thread; wait for it so the caller can list at once.
    return d.changed.wait_for(lock, std::chrono::seconds(5), [&] { return d.storedNow > before; });
}

std::vector<Delivered> ModemSim::delivered() const {
    std::lock_guard lock(impl_->mu);
    return impl_->deliveredParts;
}

std::vector<Report> ModemSim::reports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sentReports;
}

std::vector<int> ModemSim::deleted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->deletedIndexes;
}

std::size_t ModemSim::stored() const {
    std::lock_guard lock(impl_->mu);
    return impl_->storedNow;
}

std::size_t ModemSim::waiting() const {
    std::lock_guard lock(impl_->mu);
    return impl_->arrivals.size();
}

bool ModemSim::waitForDelivered(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->deliveredParts.size() >= n; });
}

bool ModemSim::waitForReports(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->sentReports.size() >= n; });
}

bool ModemSim::waitForStored(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->storedNow == n; });
}

void ModemSim::restart() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->restartAsked = true;
    }
    impl_->wake();
}

std::size_t ModemSim::restarts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->restartsDone;
}

bool ModemSim::waitForRestarts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->restartsDone >= n; });
}

Behaviour ModemSim::behaviour() const {
    std::lock_guard lock(impl_->mu);
    return impl_->behaviour;
}

void ModemSim::setNetwork(NetworkState state) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->behaviour.network = state;
    }
    impl_->wake();
}

void ModemSim::setSignal(int rssi) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->behaviour.signal = rssi;
    }
    impl_->wake();
}

void ModemSim::setOperatorName(const std::string& name) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->behaviour.operatorName = name;
    }
    impl_->wake();
}

std::vector<PinEntry> ModemSim::pinEntries() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pinEntries;
}

bool ModemSim::waitForPinEntries(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pinEntries.size() >= n; });
}

bool ModemSim::hungUp() const {
    std::lock_guard lock(impl_->mu);
    return impl_->hungUp;
}

}  // namespace modemsim

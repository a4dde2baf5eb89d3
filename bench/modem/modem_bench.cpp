// How long a send takes against a modem on a 9600 bit/s line, next to the
// time the line itself needs for the bytes both ways (10 bits a byte), how
// long connects to ports without a modem take (the console scans nine), and
// how long the library takes to tell that a modem went away or fell silent
// and to connect again once it is back.
// The sends go through the library's session object, whose serial line
// counts its bytes; Sms_Send is that object behind a mutex.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "modem/modem_session.h"
#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineRate = 9600;
// An odd count, so the median after sorting is one real run: index 7 / 2 = 3, with three runs on
// each side.
constexpr int kRuns = 7;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
    double seconds;
    std::uint64_t bytes;
    // Time taken over the time the bytes need on the line at 10 bits a byte; for example, 480
    // bytes need 480 x 10 / 9600 = 0.5 s, so a 0.55 s send gives 1.1.
    double ratio() const { return seconds / (static_cast<double>(bytes) * 10.0 / kLineRate); }
};

std::uint64_t lineBytes(const sms::ModemSession& session) {
    const sms::SerialPort& port = session.channel().port();
    // A running total for the session's whole life, so callers subtract a reading taken before the
    // send; the connect's bytes then drop out.
    return port.bytesWritten() + port.bytesRead();
}

// Runs seven sends of one text and prints the run with the median ratio and the worst one. It
// stops and returns false at the first send that does not answer Sent, printing that answer and no
// row. expectedParts is only printed, never checked against the line.
bool benchSend(sms::ModemSession& session, const char* label, const std::string& text, int expectedParts) {
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) {
        const std::uint64_t before = lineBytes(session);
        const Clock::time_point start = Clock::now();
        const sms::SendResult result = session.send("+8613800138000", text);
        const double seconds = secondsSince(start);
        if (result != sms::SendResult::Sent) {
            std::printf("%s: send %d answered %d\n", label, i + 1, static_cast<int>(result));
            return false;
        }
        // The unsigned subtraction holds because both counters only grow between the two readings.
        runs.push_back({seconds, lineBytes(session) - before});
    }
    // The runs are sorted by ratio, not by time, so "median" is the median ratio, and the printed
    // bytes and milliseconds belong to that same run.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ratio() < b.ratio(); });
    const Run& median = runs[runs.size() / 2];
    const Run& worst = runs.back();
    std::printf(
        "%-22s %d part(s)  %5llu bytes on the line  bound %7.1f ms  send %7.1f ms  ratio %.3f (worst %.3f)\n",
        label, expectedParts, static_cast<unsigned long long>(median.bytes),
        static_cast<double>(median.bytes) * 10.0 / kLineRate * 1000.0, median.seconds * 1000.0,
        median.ratio(), worst.ratio());
    return true;
}

// Maps each device in turn to ports 1, 2, … and tries a connect on it, then unmaps it; the time
// returned covers all of them. No device here holds a modem, so any nonzero answer is flagged.
double scan(const std::vector<std::string>& devices) {
    const Clock::time_point start = Clock::now();
    int port = 1;
    for (const std::string& device : devices) {
        Sms_SetPortDevice(port, device.c_str());
        char* chip = nullptr;
        int32_t extra = 0;
        if (Sms_Connection(SMS_VENDOR_TEXT, port, 9600, &chip, &extra) != 0)
            std::printf("  port %d connected?\n", port);
        // Unmapping leaves ports 1 to 9 free of these devices before the next scan and before
        // faults maps port 1 itself.
        Sms_SetPortDevice(port, nullptr);
        ++port;
    }
    return secondsSince(start);
}

// The faults of a modem that comes and goes, through the C functions on one
// port whose device is the simulator's link.
bool faults() {
    char dir[] = "/tmp/modem-bench-XXXXXX";
    // mkdtemp writes the created name into dir in place, which is why dir is a writable array and
    // not a literal.
    if (::mkdtemp(dir) == nullptr)
        return false;
    const std::string link = std::string(dir) + "/modem";
    bool ok = true;
    {
        modemsim::Behaviour behaviour;
        behaviour.lineRate = kLineRate;
        modemsim::ModemSim sim(behaviour, link);
        Sms_SetPortDevice(1, link.c_str());
        char* chip = nullptr;
        int32_t extra = 0;
        auto connect = [&] { return Sms_Connection(SMS_VENDOR_TEXT, 1, 9600, &chip, &extra); };
        // Generic, so it takes both the connect and the send lambdas. It prints the time and the
        // answer and returns whether the answer matched.
        auto timed = [](const char* label, auto call, int32_t expected) {
            const Clock::time_point start = Clock::now();
            const int32_t got = call();
            std::printf("  %-44s %8.1f ms  (answered %d)\n", label, secondsSince(start) * 1000.0, got);
            return got == expected;
        };
        auto send = [] { return Sms_Send("+8613800138000", "bench"); };
        // This connect and send are not timed; they only show that the modem works before the
        // faults begin.
        ok = connect() == 1 && send() == SMS_SENT;
        sim.unplug();
        // The call comes before "&& ok", so each step runs and prints even after an earlier one
        // failed.
        ok = timed("send after the modem was unplugged", send, SMS_NOT_CONNECTED) && ok;
        ok = timed("connect while it is unplugged", connect, 0) && ok;
        sim.plugIn();
        ok = timed("connect once it is plugged in again", connect, 1) && ok;
        ok = timed("the next send", send, SMS_SENT) && ok;
        modemsim::Behaviour silent = behaviour;
        silent.silent = true;
        sim.setBehaviour(silent);
        ok = timed("send to a modem fallen silent (prompt bound)", send, SMS_NOT_CONNECTED) && ok;
        sim.setBehaviour(behaviour);
        ok = timed("connect once it answers again", connect, 1) && ok;
        ok = timed("the next send", send, SMS_SENT) && ok;
        Sms_Disconnection();
        Sms_SetPortDevice(1, nullptr);
    }
    ::rmdir(dir);
    return ok;
}

}  // namespace

int main() {
    std::printf(
        "Sms_Send against the simulator at %d bit/s, median of %d sends; "
        "bound = bytes both ways x 10 / %d; target ratio <= 1.1\n",
        kLineRate, kRuns, kLineRate);
    modemsim::Behaviour behaviour;
    behaviour.lineRate = kLineRate;
    modemsim::ModemSim sim(behaviour);
    sms::ConnectInfo info;
    std::string error;
    const Clock::time_point connectStart = Clock::now();
    std::unique_ptr<sms::ModemSession> session = sms::ModemSession::open(sim.devicePath(), 9600, info, error);
    if (!session) {
        std::printf("no connection to the simulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("connect at %d bit/s: %.1f ms\n", kLineRate, secondsSince(connectStart) * 1000.0);
    // 150 seven-bit characters fit one part, and 400 need three at 153 per part. In UCS-2 the
    // short sentence fits one part, and 180 characters need three at 67 per part.
    bool ok = benchSend(*session, "1 part, 7-bit", std::string(150, 'a'), 1);
    ok = benchSend(*session, "3 parts, 7-bit", std::string(400, 'b'), 3) && ok;
    ok = benchSend(*session, "1 part, UCS-2", "短信网关测试：每一条消息都准时送达。", 1) && ok;
    ok = benchSend(
             *session, "3 parts, UCS-2",
             [] {
                 std::string s;
                 for (int i = 0; i < 180; ++i)
                     s += "测";
                 return s;
             }(),
             3) &&
         ok;
    // Destroys the session before the C functions are used; sim itself lives on until main
    // returns.
    session.reset();

    std::printf("\nNine failed connects (a scan of ports without a modem):\n");
    std::vector<std::string> missing;
    for (int i = 0; i < 9; ++i)
        missing.push_back("/dev/ttyNONE" + std::to_string(i));
    std::printf("  9 devices that do not exist:        %8.1f ms\n", scan(missing) * 1000.0);

    std::vector<int> fds;
    std::vector<std::string> silent;
    // Each pseudo-terminal's slave end is closed while its master stays open in fds. The name
    // therefore opens as a line on which nothing ever answers, until the masters are closed below.
    for (int i = 0; i < 9; ++i) {
        int master = -1, slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return 1;
        close(slave);
        fds.push_back(master);
        silent.push_back(name);
    }
    std::printf("  9 lines where nothing answers:      %8.1f ms\n", scan(silent) * 1000.0);
    // Eight missing devices first and the silent line last, so the one slow port comes at the end
    // of the scan.
    std::vector<std::string> mixed(missing.begin(), missing.begin() + 8);
    mixed.push_back(silent[0]);
    std::printf("  8 missing + 1 silent line:          %8.1f ms\n", scan(mixed) * 1000.0);
    for (int fd : fds)
        close(fd);

    std::printf("\nA modem that comes and goes, at %d bit/s:\n", kLineRate);
    ok = faults() && ok;
    // The exit code is 1 if any send bench, the silent-line setup or any fault step failed.
    return ok ? 0 : 1;
}

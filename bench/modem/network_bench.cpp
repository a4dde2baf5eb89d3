// What the network's questions cost at 9600 bit/s (AT+CREG?, AT+CEREG?,
// AT+CSQ and AT+COPS? on one line, and one by one on a modem that takes one
// command a line), and a connect that enters a SIM's PIN next to one whose
// SIM is ready, each next to the time the line needs for its bytes both
// ways (10 bits a byte). The calls go through the library's session object,
// whose serial line counts its bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "modem/modem_session.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineRate = 9600;
constexpr int kRuns = 9;

struct Run {
    double ms;
    std::uint64_t bytes;
    double boundMs() const { return static_cast<double>(bytes) * 10.0 * 1000.0 / kLineRate; }
};

std::uint64_t lineBytes(const sms::ModemSession& session) {
    const sms::SerialPort& port = session.channel().port();
    return port.bytesWritten() + port.bytesRead();
}

void print(const char* label, std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
    const Run& m = runs[runs.size() / 2];
    std::printf("  %-36s %5llu bytes  bound %7.1f ms  took %7.1f ms  ratio %.3f\n", label,
                static_cast<unsigned long long>(m.bytes), m.boundMs(), m.ms, m.ms / m.boundMs());
}

bool network(const char* label, bool compoundLines) {
    modemsim::Behaviour b;
    b.lineRate = kLineRate;
    b.compoundLines = compoundLines;
    modemsim::ModemSim sim(b);
    sms::ConnectInfo info;
    std::string error;
    auto session = sms::ModemSession::open(sim.devicePath(), kLineRate, info, error);
    if (!session) {
        std::printf("%s: %s\n", label, error.c_str());
        return false;
    }
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) {
        const std::uint64_t before = lineBytes(*session);
        const auto start = Clock::now();
        sms::NetworkReport report;
        if (session->network(report) != sms::StoreResult::Ok || !report.registered) {
            std::printf("%s: %s\n", label, session->lastError().c_str());
            return false;
        }
        runs.push_back({std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                        lineBytes(*session) - before});
    }
    print(label, runs);
    return true;
}

bool connect(const char* label, const std::string& simPin) {
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) {
        modemsim::Behaviour b;
        b.lineRate = kLineRate;
        b.simPin = simPin;
        modemsim::ModemSim sim(b);
        sms::ConnectInfo info;
        std::string error;
        const auto start = Clock::now();
        auto session = sms::ModemSession::open(sim.devicePath(), kLineRate, info, error, {},
                                               sms::ConnectOptions{simPin});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!session) {
            std::printf("%s: %s\n", label, error.c_str());
            return false;
        }
        runs.push_back({ms, lineBytes(*session)});
    }
    print(label, runs);
    return true;
}

}  // namespace

int main() {
    std::printf("The network's questions at %d bit/s, median of %d:\n", kLineRate, kRuns);
    bool ok = network("on one command line", true);
    ok = network("one by one (the line refused once)", false) && ok;
    std::printf("A connect at %d bit/s, median of %d (bound: its bytes, the probes' included):\n", kLineRate,
                kRuns);
    ok = connect("SIM ready", "") && ok;
    ok = connect("SIM asking for its PIN, entered", "1234") && ok;
    return ok ? 0 : 1;
}

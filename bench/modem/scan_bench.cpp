// The scan of the automatic connection: nine ports where nothing answers
// (silent simulators, and lines nobody reads), probed together by
// Sms_ConnectionScan against Sms_Connection on each in turn; and a connect
// to a ready modem on a 9600 bit/s line, alone and among eight silent
// ports, next to the time the line itself needs for the bytes of the
// connect sequence both ways (10 bits a byte). The byte counts come from the
// library's own serial line, through the scan below Sms_ConnectionScan.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "modem/modem_session.h"
#include "modem/port_scan.h"
#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineRate = 9600;
constexpr int kRuns = 5;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Maps ports 1.. to `paths`; returns their numbers.
std::vector<int32_t> mapPorts(const std::vector<std::string>& paths) {
    std::vector<int32_t> ports;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ports.push_back(static_cast<int32_t>(i + 1));
        Sms_SetPortDevice(ports.back(), paths[i].c_str());
    }
    return ports;
}

double scanOnce(const std::vector<int32_t>& ports, int32_t& connected) {
    char* chip = nullptr;
    int32_t extra = 0;
    const Clock::time_point start = Clock::now();
    Sms_ConnectionScan(SMS_VENDOR_TEXT, ports.data(), static_cast<int32_t>(ports.size()), kLineRate, &chip,
                       &extra, &connected);
    const double ms = msSince(start);
    Sms_Disconnection();
    return ms;
}

double oneByOne(const std::vector<int32_t>& ports, int32_t& connected) {
    connected = -1;
    const Clock::time_point start = Clock::now();
    for (int32_t port : ports) {
        char* chip = nullptr;
        int32_t extra = 0;
        if (Sms_Connection(SMS_VENDOR_TEXT, port, kLineRate, &chip, &extra) == 1) {
            connected = port;
            break;
        }
    }
    const double ms = msSince(start);
    Sms_Disconnection();
    return ms;
}

bool nineSilent(const char* label, const std::vector<std::string>& paths) {
    const std::vector<int32_t> ports = mapPorts(paths);
    std::vector<double> runs;
    int32_t connected = -1;
    bool ok = true;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(scanOnce(ports, connected));
        ok = ok && connected == -1;
    }
    const double worst = *std::max_element(runs.begin(), runs.end());
    const double single = oneByOne(ports, connected);
    std::printf("  %-30s scan %7.1f ms (worst %7.1f, target <= 1000)   one by one %7.1f ms\n", label,
                median(runs), worst, single);
    return ok && worst <= 1000.0;
}

// A connect to the ready modem among `paths` through the scan, with the
// bytes its line carried (the probes' included); `waitMs` is what silent
// ports ahead of it in the order cost (their probes), added to the bound.
bool connectBench(const char* label, const std::vector<std::string>& paths, double waitMs = 0) {
    std::vector<double> ms, bound, counts;
    for (int i = 0; i < kRuns; ++i) {
        const Clock::time_point start = Clock::now();
        sms::ScanResult r = sms::scanPorts(paths, kLineRate);
        const double took = msSince(start);
        if (!r.session) {
            std::printf("  %s: no connection\n", label);
            return false;
        }
        const sms::SerialPort& port = r.session->channel().port();
        const auto bytes = static_cast<double>(port.bytesWritten() + port.bytesRead());
        ms.push_back(took);
        counts.push_back(bytes);
        bound.push_back(waitMs + bytes * 10.0 * 1000.0 / kLineRate);
    }
    const double m = median(ms), b = median(bound);
    std::printf("  %-34s %5.0f bytes  bound %6.1f ms  connect %6.1f ms  ratio %.3f\n", label, median(counts),
                b, m, m / b);
    return true;
}

}  // namespace

int main() {
    std::printf(
        "Nine ports where nothing answers, median of %d scans (Sms_ConnectionScan), and one\n"
        "Sms_Connection on each in turn:\n",
        kRuns);
    bool ok = true;
    {
        modemsim::Behaviour silent;
        silent.silent = true;
        std::vector<std::unique_ptr<modemsim::ModemSim>> sims;
        std::vector<std::string> paths;
        for (int i = 0; i < 9; ++i) {
            sims.push_back(std::make_unique<modemsim::ModemSim>(silent));
            paths.push_back(sims.back()->devicePath());
        }
        ok = nineSilent("9 silent simulators", paths) && ok;
    }
    {
        std::vector<int> masters;
        std::vector<std::string> paths;
        for (int i = 0; i < 9; ++i) {
            int master = -1, slave = -1;
            char name[128];
            if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
                return 1;
            close(slave);
            masters.push_back(master);
            paths.push_back(name);
        }
        ok = nineSilent("9 lines nobody reads", paths) && ok;
        for (int fd : masters)
            close(fd);
    }
    for (int32_t port = 1; port <= 9; ++port)
        Sms_SetPortDevice(port, nullptr);

    std::printf(
        "\nA connect to a ready modem at %d bit/s, median of %d; bound = the bytes of the connect\n"
        "sequence both ways x 10 / %d (the probes' included):\n",
        kLineRate, kRuns, kLineRate);
    modemsim::Behaviour ready;
    ready.lineRate = kLineRate;
    modemsim::ModemSim modem(ready);
    modemsim::Behaviour silent;
    silent.silent = true;
    std::vector<std::unique_ptr<modemsim::ModemSim>> quiet;
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) {
        quiet.push_back(std::make_unique<modemsim::ModemSim>(silent));
        eight.push_back(quiet.back()->devicePath());
    }
    {
        // Sms_Connection's own sequence, for the bytes a connect needs without a scan.
        std::vector<double> ms;
        std::uint64_t bytes = 0;
        for (int i = 0; i < kRuns; ++i) {
            sms::ConnectInfo info;
            std::string error;
            const Clock::time_point start = Clock::now();
            auto session = sms::ModemSession::open(modem.devicePath(), kLineRate, info, error);
            ms.push_back(msSince(start));
            if (!session) {
                std::printf("  no connection: %s\n", error.c_str());
                return 1;
            }
            bytes = session->channel().port().bytesWritten() + session->channel().port().bytesRead();
        }
        const double b = static_cast<double>(bytes) * 10.0 * 1000.0 / kLineRate;
        std::printf("  %-34s %5llu bytes  bound %6.1f ms  connect %6.1f ms  ratio %.3f\n",
                    "Sms_Connection's own sequence", static_cast<unsigned long long>(bytes), b, median(ms),
                    median(ms) / b);
    }
    ok = connectBench("scan: the modem alone", {modem.devicePath()}) && ok;
    std::vector<std::string> modemFirst{modem.devicePath()};
    modemFirst.insert(modemFirst.end(), eight.begin(), eight.end());
    ok = connectBench("scan: modem, then 8 silent", modemFirst) && ok;
    std::vector<std::string> modemLast = eight;
    modemLast.push_back(modem.devicePath());
    // Silent ports ahead of it: the modem waits for their probes, 0.8 s once, not 0.8 s each.
    ok = connectBench("scan: 8 silent, then it (+0.8 s)", modemLast, 800.0) && ok;
    return ok ? 0 : 1;
}

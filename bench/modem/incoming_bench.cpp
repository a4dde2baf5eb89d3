// Status reports and incoming messages at 9600 bit/s, against the simulator:
//  1. Sms_Send with every part asking for a report against sends without,
//     a modem that takes 2 s for every answer and sends each report 0.5 s
//     after the part (so they arrive during the next send), a Sms_Poll after
//     each send as the gateway's tick does: the rate with reports must stay
//     within 2 % of the rate without.
//  2. 100 one-part incoming messages read with one AT+CMGL=4 and deleted one
//     by one with AT+CMGD, against the time the line needs for the bytes
//     both ways (10 bits a byte), through the session object whose serial
//     line counts its bytes (Sms_ListMessages and Sms_DeleteMessage are that
//     object behind a mutex).
// Run by hand: <build directory>/bench/modem/modem_incoming_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_session.h"
#include "modem/sms.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineRate = 9600;
constexpr int kSends = 12;
constexpr int kIncoming = 100;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for kSends one-part sends; the reports that came, through Sms_Poll.
bool sendRun(bool reports, double& seconds, int& reportsSeen) {
    modemsim::Behaviour b;
    b.lineRate = kLineRate;
    b.reportDelayMs = 500;
    modemsim::ModemSim sim(b);
    Sms_SetPortDevice(1, sim.devicePath().c_str());
    if (Sms_Connection(SMS_VENDOR_TEXT, 1, kLineRate, nullptr, nullptr) != 1) {
        std::printf("no connection to the simulator\n");
        return false;
    }
    // Slow answers only once connected: the probes of a connect are shorter.
    b.answerDelayMs = 2000;
    sim.setBehaviour(b);
    Sms_SetStatusReports(reports ? 1 : 0);
    reportsSeen = 0;
    SmsEvent events[16];
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kSends; ++i) {
        if (Sms_Send("+8613800138000", ("report bench message " + std::to_string(i)).c_str()) != SMS_SENT) {
            std::printf("send %d failed\n", i + 1);
            return false;
        }
        const int32_t n = Sms_Poll(events, 16);
        reportsSeen += n > 0 ? n : 0;
    }
    seconds = secondsSince(start);
    // The last report comes after the last send.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (reports && reportsSeen < kSends && Clock::now() < end) {
        const int32_t n = Sms_Poll(events, 16);
        reportsSeen += n > 0 ? n : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sms_Disconnection();
    Sms_SetStatusReports(0);
    Sms_SetPortDevice(1, nullptr);
    return true;
}

std::uint64_t lineBytes(const sms::ModemSession& session) {
    const sms::SerialPort& port = session.channel().port();
    return port.bytesWritten() + port.bytesRead();
}

bool incomingRun() {
    modemsim::Behaviour b;
    b.lineRate = kLineRate;
    b.storeCapacity = 255;
    modemsim::ModemSim sim(b);
    sms::ConnectInfo info;
    std::string error;
    auto session = sms::ModemSession::open(sim.devicePath(), kLineRate, info, error);
    if (!session) {
        std::printf("no connection to the simulator: %s\n", error.c_str());
        return false;
    }
    for (int i = 0; i < kIncoming; ++i)
        sim.deliver("+8613800138000", "incoming message number " + std::to_string(i) + ", one part");
    if (!sim.waitForStored(kIncoming, std::chrono::seconds(60)))
        return false;
    // The +CMTI lines are on the line until read: let them all come first.
    std::size_t indications = 0;
    const Clock::time_point settle = Clock::now() + std::chrono::seconds(10);
    while (indications < kIncoming && Clock::now() < settle) {
        indications += session->poll(1000).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::uint64_t before = lineBytes(*session);
    const Clock::time_point start = Clock::now();
    std::vector<sms::at::CmglEntry> entries;
    if (session->list(entries) != sms::StoreResult::Ok || entries.size() != kIncoming) {
        std::printf("listing gave %zu entries\n", entries.size());
        return false;
    }
    const double listed = secondsSince(start);
    const std::uint64_t listBytes = lineBytes(*session) - before;
    for (const auto& e : entries)
        if (session->remove(e.index) != sms::StoreResult::Ok)
            return false;
    const double seconds = secondsSince(start);
    const std::uint64_t bytes = lineBytes(*session) - before;
    const double bound = static_cast<double>(bytes) * 10.0 / kLineRate;
    std::printf("  %d +CMTI taken; store left with %zu entries\n", static_cast<int>(indications),
                sim.stored());
    std::printf("  AT+CMGL=4 of %d entries: %6llu bytes, bound %6.2f s, took %6.2f s, ratio %.3f\n",
                kIncoming, static_cast<unsigned long long>(listBytes),
                static_cast<double>(listBytes) * 10.0 / kLineRate, listed,
                listed / (static_cast<double>(listBytes) * 10.0 / kLineRate));
    std::printf("  list + %d AT+CMGD:     %6llu bytes, bound %6.2f s, took %6.2f s, ratio %.3f\n", kIncoming,
                static_cast<unsigned long long>(bytes), bound, seconds, seconds / bound);
    std::printf("  read and deleted: %.0f messages per minute (the line allows %.0f)\n",
                kIncoming / seconds * 60, kIncoming / bound * 60);
    return sim.stored() == 0;
}

}  // namespace

int main() {
    std::printf(
        "Sends at %d bit/s, every answer 2 s late, %d one-part messages, reports 0.5 s after each part:\n",
        kLineRate, kSends);
    double off = 0, on = 0;
    int seenOff = 0, seenOn = 0;
    bool ok = sendRun(false, off, seenOff) && sendRun(true, on, seenOn);
    if (ok) {
        std::printf("  reports off: %6.2f s  (%.2f messages per minute), %d reports\n", off,
                    kSends / off * 60, seenOff);
        std::printf("  reports on:  %6.2f s  (%.2f messages per minute), %d reports\n", on, kSends / on * 60,
                    seenOn);
        const double change = (on / off - 1.0) * 100.0;
        std::printf("  time with reports against without: %+.2f %% (target within 2 %%)\n", change);
        ok = seenOn == kSends && seenOff == 0;
    }
    std::printf("\n%d incoming one-part messages at %d bit/s, read and deleted:\n", kIncoming, kLineRate);
    ok = incomingRun() && ok;
    return ok ? 0 : 1;
}

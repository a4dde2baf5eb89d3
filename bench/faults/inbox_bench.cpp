// Delivery reports and incoming messages through the headless gateway at
// 9600 bit/s (10 bits a byte, both ways), against the simulator:
//  1. the send rate with reports=1 against reports=0: a network that takes
//     2 s to answer each PDU once connected and sends each report 0.5 s after
//     its part (so reports come during the next send); the rate between the
//     first and the last message the simulator received, run after run, must
//     stay within 2 %;
//  2. 100 one-part incoming messages delivered at once (the SIM holds 30,
//     the network keeps the rest until there is room) to an idle gateway:
//     the time until all are in InBox and the store is empty, against the
//     time their own bytes take on the line: the +CMTI line, the entry in a
//     listing (+CMGL header and PDU) and the AT+CMGD exchange of each
//     (the listings' own command and OK are left out of that bound).
//
//   fault_inbox_bench [messages to send]   (default 12)
#include "modem/pdu/deliver_encode.h"
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace smsdp::faults;

namespace {

constexpr int kLineRate = 9600;
constexpr int kNetworkDelayMs = 2000;  // the network's answer to each PDU
constexpr int kIntervalMs = 100;
constexpr int kIncoming = 100;

// Seconds from the first to the last message the simulator received; -1 on failure.
double sendRun(bool reports, int count, int& reported) {
    Scratch scratch;
    auto queue = Queue::sqlite(scratch.file(QStringLiteral("sms.db")));
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back({QStringLiteral("+8613800138%1").arg(i % 1000, 3, 10, QLatin1Char('0')),
                            QStringLiteral("Rate test %1: your order has been shipped and will arrive soon.")
                                .arg(i, 3, 10, QLatin1Char('0'))});
    queue->add(messages);
    scratch.writeSettings(queue->connectionString(), kIntervalMs, reports ? "reports=1\n" : "reports=0\n");
    modemsim::Behaviour line;
    line.lineRate = kLineRate;
    line.reportDelayMs = 500;
    modemsim::ModemSim sim(line, scratch.modemLink());
    GatewayProcess gw(scratch.settingsPath(), Surface::Headless, false);
    if (!gw.start() || gw.waitForLine(QRegularExpression(QStringLiteral("modem connected")), 20000) < 0) {
        std::printf("the gateway did not connect:\n%s", gw.transcript().toUtf8().constData());
        return -1;
    }
    modemsim::Behaviour slow = line;
    slow.networkDelayMs = kNetworkDelayMs;
    sim.setBehaviour(slow);
    std::vector<qint64> arrivals;
    const bool all = waitUntil(
        [&] {
            const size_t n = sim.received().size();
            while (arrivals.size() < n)
                arrivals.push_back(nowMs());
            return n >= static_cast<size_t>(count);
        },
        count * (4 * kNetworkDelayMs + 2000) + 30000, &gw);
    // The last reports come after the last send.
    waitUntil(
        [&] {
            QSqlQuery q = queue->db().run(QStringLiteral("select count(report) from OutBox"));
            reported = q.next() ? q.value(0).toInt() : 0;
            return !reports || reported >= count;
        },
        10000, &gw);
    gw.stop();
    if (!all) {
        std::printf("only %zu of %d messages arrived:\n%s", arrivals.size(), count,
                    gw.transcript().toUtf8().constData());
        return -1;
    }
    return (arrivals.back() - arrivals.front()) / 1000.0;
}

void keepReadingFor(GatewayProcess& gw) {
    waitUntil([] { return false; }, 1000, &gw);
}

long incomingBytes(int index, const std::string& sender, const std::string& text) {
    const auto pdus = sms::pdu::encodeDeliver(sender, text);
    if (!pdus || pdus->empty())
        return 0;
    const std::string& hex = pdus->front();
    const std::string i = std::to_string(index);
    long bytes = static_cast<long>(("\r\n+CMTI: \"SM\"," + i + "\r\n").size());
    bytes += static_cast<long>(("+CMGL: " + i + ",0,," + std::to_string(hex.size() / 2) + "\r\n").size());
    bytes += static_cast<long>(hex.size()) + 2;
    bytes += static_cast<long>(("AT+CMGD=" + i + "\r").size()) + 6;
    return bytes;
}

int incomingRun() {
    Scratch scratch;
    auto queue = Queue::sqlite(scratch.file(QStringLiteral("sms.db")));
    scratch.writeSettings(queue->connectionString(), kIntervalMs);
    modemsim::Behaviour line;
    line.lineRate = kLineRate;
    modemsim::ModemSim sim(line, scratch.modemLink());
    GatewayProcess gw(scratch.settingsPath(), Surface::Headless, false);
    if (!gw.start() || gw.waitForLine(QRegularExpression(QStringLiteral("modem connected")), 20000) < 0) {
        std::printf("the gateway did not connect:\n%s", gw.transcript().toUtf8().constData());
        return 1;
    }
    keepReadingFor(gw);
    long bytes = 0;
    const qint64 start = nowMs();
    for (int i = 0; i < kIncoming; ++i) {
        const std::string sender = "+86138001380" + std::to_string(10 + i % 90);
        const std::string text =
            "Incoming " + std::to_string(1000 + i) + ": please call back about your order.";
        sim.deliver(sender, text);
        bytes += incomingBytes(1 + i % 30, sender, text);
    }
    int rows = 0;
    const bool all = waitUntil(
        [&] {
            QSqlQuery q = queue->db().run(QStringLiteral("select count(*) from InBox"));
            rows = q.next() ? q.value(0).toInt() : 0;
            return rows >= kIncoming && sim.stored() == 0 && sim.waiting() == 0;
        },
        300000, &gw);
    const double seconds = (nowMs() - start) / 1000.0;
    gw.stop();
    if (!all) {
        std::printf("only %d of %d messages stored:\n%s", rows, kIncoming,
                    gw.transcript().toUtf8().constData());
        return 1;
    }
    const double bound = bytes * 10.0 / kLineRate;
    std::printf("%d one-part incoming messages at %d bit/s, poll %d ms, SIM store of 30\n", kIncoming,
                kLineRate, kIntervalMs);
    std::printf("  their bytes (+CMTI, listing entry, AT+CMGD and OK): %ld = %.2f s on the line\n", bytes,
                bound);
    std::printf(
        "  all %d in InBox, store empty: %.2f s measured: %.1f messages/min, the bytes' limit %.1f "
        "messages/min (ratio %.2f)\n",
        rows, seconds, kIncoming * 60.0 / seconds, kIncoming * 60.0 / bound, seconds / bound);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(3, std::atoi(argv[1])) : 12;
    int reportedOff = 0, reportedOn = 0;
    const double off = sendRun(false, count, reportedOff);
    const double on = sendRun(true, count, reportedOn);
    if (off < 0 || on < 0)
        return 1;
    std::printf(
        "%d one-part messages at %d bit/s, the network's answer %d ms, reports 0.5 s after each part\n",
        count, kLineRate, kNetworkDelayMs);
    std::printf("  reports=0: %.3f s first to last (%.2f messages/min)\n", off, (count - 1) * 60.0 / off);
    std::printf("  reports=1: %.3f s first to last (%.2f messages/min), %d of %d rows with a report\n", on,
                (count - 1) * 60.0 / on, reportedOn, count);
    std::printf("  reports on are %+.2f %% slower\n", 100.0 * (on - off) / off);
    return incomingRun();
}

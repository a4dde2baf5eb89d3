// The send rate of the headless gateway on a slow modem: a 9600 bit/s line
// (10 bits a byte, both ways) and a network that takes 2 s to answer each
// PDU once connected (the modem's own answers, the prompt "> " and the
// look for incoming messages among them, come at once). The gateway
// drains a queue at a 100 ms poll interval; the rate between the first and
// the last message the simulator received is set against the line's own
// limit for the same messages:
//   per part: (AT+CMGS=<n>\r, \r\n> , the PDU in hex and Ctrl-Z,
//              \r\n+CMGS: <mr>\r\n\r\nOK\r\n) x 10 / 9600 s + the network's 2 s
// A gateway at the line's limit spends nothing of its own between two sends.
// It also asks the modem about its network (registration, signal, operator:
// one short exchange) at the connect and then once a minute between two
// sends; those bytes are not in the limit: what they cost shows as the
// distance to it, and as the longest gaps. 80 messages take about three
// minutes, so that checks fall among the sends.
//
//   fault_rate_bench [messages]      (default 20)
#include "modem/pdu/submit.h"
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace smsdp::faults;

namespace {

constexpr int kLineRate = 9600;
constexpr int kNetworkDelayMs = 2000;  // the network's answer to each PDU
constexpr int kIntervalMs = 100;
constexpr int kCheckEveryS = 60;  // the gateway's network check while all is well

// Bytes both ways for one message, and its number of parts; `mr` is the
// message reference of its first part (the simulator counts from 1).
std::pair<long, int> lineBytes(const Message& m, int mr) {
    const sms::pdu::EncodedSubmit e =
        sms::pdu::encodeSubmit(m.number.toStdString(), m.text.toUtf8().toStdString(), 1);
    long bytes = 0;
    for (const sms::pdu::SubmitPart& p : e.parts) {
        bytes += static_cast<long>(("AT+CMGS=" + std::to_string(p.tpduOctets) + "\r").size());
        bytes += 4;                                    // \r\n>
        bytes += static_cast<long>(p.hex.size()) + 1;  // the PDU and Ctrl-Z
        bytes += static_cast<long>(("\r\n+CMGS: " + std::to_string(mr++ % 256) + "\r\n\r\nOK\r\n").size());
    }
    return {bytes, static_cast<int>(e.parts.size())};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;

    Scratch scratch;
    auto queue = Queue::sqlite(scratch.file(QStringLiteral("sms.db")));
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back({QStringLiteral("+8613800138%1").arg(i % 1000, 3, 10, QLatin1Char('0')),
                            QStringLiteral("Rate test %1: your order has been shipped and will arrive soon.")
                                .arg(i, 3, 10, QLatin1Char('0'))});
    queue->add(messages);
    scratch.writeSettings(queue->connectionString(), kIntervalMs);
    modemsim::Behaviour line;
    line.lineRate = kLineRate;
    modemsim::ModemSim sim(line, scratch.modemLink());

    GatewayProcess gw(scratch.settingsPath(), Surface::Headless, false);
    if (!gw.start() || gw.waitForLine(QRegularExpression(QStringLiteral("modem connected")), 20000) < 0) {
        std::printf("the gateway did not connect:\n%s", gw.transcript().toUtf8().constData());
        return 1;
    }
    // The network's time only once connected, so the connect is not timed.
    modemsim::Behaviour slow = line;
    slow.networkDelayMs = kNetworkDelayMs;
    sim.setBehaviour(slow);
    std::vector<qint64> arrivals;
    const int budgetMs = count * (4 * kNetworkDelayMs + 2000) + 30000;
    const bool all = waitUntil(
        [&] {
            const size_t n = sim.received().size();
            while (arrivals.size() < n)
                arrivals.push_back(nowMs());
            return n >= static_cast<size_t>(count);
        },
        budgetMs, &gw);
    gw.stop();
    if (!all) {
        std::printf("only %zu of %d messages arrived:\n%s", arrivals.size(), count,
                    gw.transcript().toUtf8().constData());
        return 1;
    }
    if (gw.countLines(QRegularExpression(QStringLiteral("not registered|denied"))) > 0) {
        std::printf("the gateway held for the network:\n%s", gw.transcript().toUtf8().constData());
        return 1;
    }

    // Between the first and the last arrival lie the sends of messages 2..N.
    long bytes = 0;
    int parts = 0;
    int mr = 1;
    for (int i = 0; i < count; ++i) {
        const auto [b, p] = lineBytes(messages[static_cast<size_t>(i)], mr);
        mr += p;
        if (i > 0) {
            bytes += b;
            parts += p;
        }
    }
    const double measured = (arrivals.back() - arrivals.front()) / 1000.0;
    const double lineSeconds = bytes * 10.0 / kLineRate;
    const double limit = lineSeconds + parts * kNetworkDelayMs / 1000.0;
    const double perMinute = (count - 1) * 60.0 / measured;
    const double limitPerMinute = (count - 1) * 60.0 / limit;
    std::printf("%d messages (%d parts after the first), %d bit/s, the network's answer %d ms, poll %d ms\n",
                count, parts, kLineRate, kNetworkDelayMs, kIntervalMs);
    std::printf("  bytes on the line (both ways): %ld = %.3f s; network: %d x %.1f s\n", bytes, lineSeconds,
                parts, kNetworkDelayMs / 1000.0);
    std::printf(
        "  first to last message: %.3f s measured, %.3f s the line's limit (%d network checks fell in "
        "it)\n",
        measured, limit, static_cast<int>(measured / kCheckEveryS));
    std::printf("  rate: %.2f messages/min, limit %.2f messages/min: %.1f %% of the limit (%.2f %% slower)\n",
                perMinute, limitPerMinute, 100.0 * perMinute / limitPerMinute,
                100.0 * (measured - limit) / limit);
    std::vector<qint64> gaps;
    for (size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(arrivals[i] - arrivals[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    std::printf(
        "  between two messages: median %lld ms (the line's limit %.0f ms a message), shortest %lld ms; the "
        "longest: ",
        static_cast<long long>(gaps[gaps.size() / 2]), 1000.0 * limit / (count - 1),
        static_cast<long long>(gaps.front()));
    for (size_t i = 0; i < std::min<size_t>(4, gaps.size()); ++i)
        std::printf("%lld ms ", static_cast<long long>(gaps[gaps.size() - 1 - i]));
    std::printf(
        "\n  (a gap longer than the rest is the modem asked something else between two sends: the\n"
        "   network check, the periodic look for incoming messages)\n");
    return 0;
}

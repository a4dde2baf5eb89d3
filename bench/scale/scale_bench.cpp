// How the drain of one PostgreSQL queue grows with the number of gateways,
// each with its own modem on a 9600 bit/s line (10 bits a byte, both ways)
// whose network takes 2 s to answer each PDU. One gateway,
// then four, each drain the same number of messages per gateway at a 10 ms
// poll interval; the rate counts from the first message any modem received
// to the last, leaving out each gateway's first. The line's limit for a
// gateway is the time its modem's line needs for the same messages:
//   per part: (AT+CMGS=<n>\r, \r\n> , the PDU in hex and Ctrl-Z,
//              \r\n+CMGS: <mr>\r\n\r\nOK\r\n) x 10 / 9600 s + the network's 2 s
//
//   scale_bench [messages per gateway]      (default 15; needs SMSDP_TEST_PG)
#include "modem/pdu/submit.h"
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace smsdp::faults;

namespace {

constexpr int kLineRate = 9600;
constexpr int kNetworkDelayMs = 2000;  // the network's answer to each PDU
constexpr int kIntervalMs = 10;

// The seconds the line needs for the k-th message (1-based) a modem takes,
// all messages being of one length; the simulator numbers references from 1.
double limitSeconds(const Message& m, int k) {
    const sms::pdu::EncodedSubmit e =
        sms::pdu::encodeSubmit(m.number.toStdString(), m.text.toUtf8().toStdString(), 1);
    double seconds = 0;
    for (const sms::pdu::SubmitPart& p : e.parts) {
        const size_t bytes = ("AT+CMGS=" + std::to_string(p.tpduOctets) + "\r").size() + 4 + p.hex.size() +
                             1 + ("\r\n+CMGS: " + std::to_string(k % 256) + "\r\n\r\nOK\r\n").size();
        seconds += static_cast<double>(bytes) * 10.0 / kLineRate + kNetworkDelayMs / 1000.0;
    }
    return seconds;
}

struct Drain {
    double perMinute = 0;  // measured
    double limitPerMinute = 0;
    int sent = 0;
};

Drain drain(int gateways, int perGateway) {
    auto queue = Queue::postgres(sharedPgUrl());
    std::vector<Message> messages;
    for (int i = 0; i < gateways * perGateway; ++i)
        messages.push_back({QStringLiteral("+8613900%1").arg(i, 5, 10, QLatin1Char('0')),
                            QStringLiteral("Scale test %1: your parcel is on its way and arrives tomorrow.")
                                .arg(i, 5, 10, QLatin1Char('0'))});

    struct Member {
        Scratch scratch;
        std::unique_ptr<modemsim::ModemSim> sim;
        std::unique_ptr<GatewayProcess> gw;
        std::vector<qint64> arrivals;
    };
    std::vector<std::unique_ptr<Member>> members;
    for (int g = 0; g < gateways; ++g) {
        auto m = std::make_unique<Member>();
        m->sim = std::make_unique<modemsim::ModemSim>(modemsim::Behaviour{}, m->scratch.modemLink());
        m->scratch.writeSettings(queue->connectionString(), kIntervalMs,
                                 "name=scale-" + QByteArray::number(g) + "\n");
        m->gw = std::make_unique<GatewayProcess>(m->scratch.settingsPath(), Surface::Headless, false);
        members.push_back(std::move(m));
    }
    // Every gateway connects to its quick modem first; then the modems' line
    // and network slow down and the queue fills.
    for (auto& m : members) {
        if (!m->gw->start() ||
            m->gw->waitForLine(QRegularExpression(QStringLiteral("modem connected")), 15000) < 0) {
            std::printf("a gateway did not connect:\n%s", m->gw->transcript().toUtf8().constData());
            std::exit(1);
        }
        modemsim::Behaviour slow;
        slow.lineRate = kLineRate;
        slow.networkDelayMs = kNetworkDelayMs;
        m->sim->setBehaviour(slow);
    }
    queue->add(messages);

    const size_t total = messages.size();
    const int budgetMs = perGateway * (4 * kNetworkDelayMs + 2000) + 60000;
    const bool all = waitUntil(
        [&] {
            size_t n = 0;
            for (auto& m : members) {
                m->gw->pump(0);  // every gateway's journal is read, so none blocks on a full pipe
                const size_t got = m->sim->received().size();
                while (m->arrivals.size() < got)
                    m->arrivals.push_back(nowMs());
                n += got;
            }
            return n >= total;
        },
        budgetMs, members[0]->gw.get());
    for (auto& m : members)
        m->gw->stop();
    if (!all) {
        std::printf("not every message arrived in time\n");
        std::exit(1);
    }

    Drain d;
    qint64 first = INT64_MAX, last = 0;
    int counted = 0;
    double limitPerMinute = 0;
    for (auto& m : members) {
        first = std::min(first, m->arrivals.front());
        last = std::max(last, m->arrivals.back());
        const int n = static_cast<int>(m->arrivals.size());
        counted += n - 1;
        double seconds = 0;
        for (int k = 2; k <= n; ++k)
            seconds += limitSeconds(messages.front(), k);
        limitPerMinute += n > 1 ? (n - 1) * 60.0 / seconds : 0;
        d.sent += n;
    }
    d.perMinute = counted * 60.0 / ((last - first) / 1000.0);
    d.limitPerMinute = limitPerMinute;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sharedPgUrl().isEmpty()) {
        std::printf("SMSDP_TEST_PG is not set\n");
        return 1;
    }
    const int perGateway = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::printf("%d messages per gateway, %d bit/s, the network's answer %d ms, poll %d ms\n", perGateway,
                kLineRate, kNetworkDelayMs, kIntervalMs);
    const Drain one = drain(1, perGateway);
    std::printf("1 gateway:  %.2f messages/min, line's limit %.2f: %.1f %% of it\n", one.perMinute,
                one.limitPerMinute, 100.0 * one.perMinute / one.limitPerMinute);
    const Drain four = drain(4, perGateway);
    std::printf("4 gateways: %.2f messages/min, line's limit %.2f: %.1f %% of it\n", four.perMinute,
                four.limitPerMinute, 100.0 * four.perMinute / four.limitPerMinute);
    std::printf("speed-up: %.2fx (4 gateways against 1)\n", four.perMinute / one.perMinute);
    return 0;
}

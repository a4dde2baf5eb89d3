// How soon the headless gateway sends again once a pulled modem is back: the
// modem (simulated, on a link that stays on one path) is unplugged for 2.5 to
// 3.5 s in the middle of a drain and plugged in again, several times (so the
// plug-in falls anywhere between two reconnect tries); each round gives
// the time from the plug-in to the gateway's "modem back" line and to the next
// message the simulator received. Poll interval 1000 ms, SQLite queue.
//
//   fault_recovery_bench [rounds]      (default 7)
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace smsdp::faults;

namespace {

constexpr int kIntervalMs = 1000;

void keepReading(GatewayProcess& gw, int ms) {
    waitUntil([] { return false; }, ms, &gw);
}

struct Figures {
    std::vector<qint64> values;
    void add(qint64 v) { values.push_back(v); }
    qint64 median() const {
        std::vector<qint64> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    }
    qint64 max() const { return values.empty() ? -1 : *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    Scratch scratch;
    auto queue = Queue::sqlite(scratch.file(QStringLiteral("sms.db")));
    queue->add(makeMessages(QStringLiteral("recovery"), 40 + rounds * 8));
    scratch.writeSettings(queue->connectionString(), kIntervalMs);
    modemsim::ModemSim sim({}, scratch.modemLink());

    GatewayProcess gw(scratch.settingsPath(), Surface::Headless, false);
    if (!gw.start() || !waitUntil([&] { return sim.received().size() >= 2; }, 30000, &gw)) {
        std::printf("the gateway did not start sending:\n%s", gw.transcript().toUtf8().constData());
        return 1;
    }
    std::printf("modem pulled for 2500..3500 ms, poll interval %d ms, %d rounds (headless, SQLite)\n",
                kIntervalMs, rounds);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, kIntervalMs);
    std::uniform_int_distribution<int> away(2500, 3500);
    Figures back, next;
    for (int r = 1; r <= rounds; ++r) {
        keepReading(gw, phase(random));  // the pull lands anywhere between two ticks
        const int from = static_cast<int>(gw.lines().size());
        sim.unplug();
        if (gw.waitForLine(QRegularExpression(QStringLiteral("modem lost on port")), 10000, from) < 0) {
            std::printf("round %d: the gateway did not notice the pull\n", r);
            return 1;
        }
        keepReading(gw, away(random));
        const size_t before = sim.received().size();
        sim.plugIn();
        const qint64 pluggedAt = nowMs();
        if (!waitUntil([&] { return sim.received().size() > before; }, 20000, &gw)) {
            std::printf("round %d: nothing sent within 20 s of the plug-in\n%s", r,
                        gw.transcript().toUtf8().constData());
            return 1;
        }
        const qint64 sentAfter = nowMs() - pluggedAt;
        const int backLine =
            gw.waitForLine(QRegularExpression(QStringLiteral("modem back on port")), 2000, from);
        if (backLine < 0) {
            std::printf("round %d: sent again without a \"modem back\" line\n", r);
            return 1;
        }
        const qint64 backAfter = gw.lines()[static_cast<size_t>(backLine)].at - pluggedAt;
        back.add(backAfter);
        next.add(sentAfter);
        std::printf("  round %d: modem back after %5lld ms, next message after %5lld ms\n", r,
                    static_cast<long long>(backAfter), static_cast<long long>(sentAfter));
    }
    gw.stop();
    std::printf("plug-in -> \"modem back\":   median %5lld ms, max %5lld ms\n",
                static_cast<long long>(back.median()), static_cast<long long>(back.max()));
    std::printf("plug-in -> next message:   median %5lld ms, max %5lld ms  (promise: within 5000 ms)\n",
                static_cast<long long>(next.median()), static_cast<long long>(next.max()));
    return 0;
}

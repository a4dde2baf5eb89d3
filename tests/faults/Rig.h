// One fault test's setting: a scratch directory with sys.ini, a queue full of
// messages with texts of their own, the simulated modem on a link that stays
// on one path, and the gateway program to start on them.
#pragma once

#include "tests/faults/FaultHarness.h"

#include <gtest/gtest.h>
#include <memory>

namespace smsdp::faults {

struct Rig {
    Scratch scratch;
    std::unique_ptr<Queue> queue;
    std::unique_ptr<modemsim::ModemSim> sim;
    std::vector<Message> messages;

    // An SQLite queue in the scratch directory.
    explicit Rig(const modemsim::Behaviour& behaviour = {})
        : queue(Queue::sqlite(scratch.file(QStringLiteral("sms.db")))),
          sim(std::make_unique<modemsim::ModemSim>(behaviour, scratch.modemLink())) {}
    // A queue on the PostgreSQL server of `serverUrl`.
    Rig(const modemsim::Behaviour& behaviour, const QString& serverUrl)
        : queue(Queue::postgres(serverUrl)),
          sim(std::make_unique<modemsim::ModemSim>(behaviour, scratch.modemLink())) {}

    void fill(const QString& tag, int count) {
        auto more = makeMessages(tag, count);
        queue->add(more);
        messages.insert(messages.end(), more.begin(), more.end());
    }
    void settings(int intervalMs, const QByteArray& extra = {}) {
        scratch.writeSettings(queue->connectionString(), intervalMs, extra);
    }
    std::unique_ptr<GatewayProcess> gateway(Surface surface) {
        return std::make_unique<GatewayProcess>(scratch.settingsPath(), surface);
    }

    size_t received() const { return sim->received().size(); }
    // Waits until every row has an outcome (none waiting or claimed).
    bool drained(int timeoutMs, GatewayProcess* gateway) {
        return waitUntil(
            [&] {
                try {
                    return queue->unfinished() == 0;
                } catch (const std::exception&) {
                    return false;
                }
            },
            timeoutMs, gateway);
    }
    Verdict verdict(const Expectations& expect = {}) {
        return check(queue->snapshot(), messages, sim->received(), sim->unconfirmed(), expect);
    }
};

// The time from `since` until the simulator has more than `before` messages,
// or -1 when none came within `timeoutMs`.
inline qint64 timeToNextMessage(Rig& rig, size_t before, qint64 since, int timeoutMs,
                                GatewayProcess* gateway) {
    if (!waitUntil([&] { return rig.received() > before; }, timeoutMs, gateway))
        return -1;
    return nowMs() - since;
}

// Reads the gateway's output for `ms`.
inline void keepReading(GatewayProcess* gateway, int ms) {
    waitUntil([] { return false; }, ms, gateway);
}

inline QRegularExpression re(const char* pattern) {
    return QRegularExpression(QString::fromUtf8(pattern));
}

}  // namespace smsdp::faults

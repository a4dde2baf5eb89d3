// One fault test's setting: a scratch directory with sys.ini, a queue full of
// messages with texts of their own, the simulated modem on a link that stays
// on one path, and the gateway program to start on them.
#pragma once

#include "tests/faults/FaultHarness.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace smsdp::test {
inline void PrintTo(Engine e, std::ostream* os) {
    *os << engineName(e);
}
}  // namespace smsdp::test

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

// A rig on `engine`'s queue: an SQLite file in the scratch directory, or a
// schema of its own on the server of SMSDP_TEST_PG (see test::unavailable).
inline std::unique_ptr<Rig> rigOn(test::Engine engine, const modemsim::Behaviour& behaviour = {}) {
    if (engine == test::Engine::Postgres)
        return std::make_unique<Rig>(behaviour, sharedPgUrl());
    return std::make_unique<Rig>(behaviour);
}

// What the simulated modem answers instead of taking a message: +CMS ERROR
// `code` (+CME ERROR when `cme`), to AT+CMGS itself when `atCommand` (no
// prompt, no PDU), else to the PDU; `count` times, or every time until
// clearRefusals() with kEveryTime; to `number` alone when one is given.
constexpr int kEveryTime = -1;
inline modemsim::Refusal refusal(int code, bool cme, bool atCommand, int count,
                                 const std::string& number = {}) {
    modemsim::Refusal r;
    r.code = code;
    r.cme = cme;
    r.atCommand = atCommand;
    r.count = count;
    r.number = number;
    return r;
}

// The row of `rows` that holds `text` (null when none does).
inline const RowState* rowWithText(const Snapshot& rows, const QString& text) {
    for (const RowState& r : rows.outbox)
        if (r.msg == text)
            return &r;
    return nullptr;
}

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

// No line the gateway wrote holds `secret` (the database password).
inline void expectNoSecret(const GatewayProcess& gw, const QString& secret) {
    if (secret.isEmpty())
        return;
    for (const GatewayProcess::Line& l : gw.lines())
        EXPECT_FALSE(l.text.contains(secret)) << "the password is in: " << l.text.toStdString();
}

// The outcome the database refused was kept and stored before anything new
// was sent: in the journal, "outcome of row N ... stored" comes before the
// first attempt at another number after "did not take the outcome of row N".
inline void expectKeptOutcomeStoredFirst(GatewayProcess& gw) {
    static const QRegularExpression kept(QStringLiteral("did not take the outcome of row (\\d+) to (\\S+):"));
    int keptAt = -1;
    QString id, number;
    for (size_t i = 0; i < gw.lines().size() && keptAt < 0; ++i)
        if (const auto m = kept.match(gw.lines()[i].text); m.hasMatch()) {
            keptAt = static_cast<int>(i);
            id = m.captured(1);
            number = m.captured(2);
        }
    ASSERT_GE(keptAt, 0) << "no outcome was kept\n" << gw.transcript().toStdString();
    const int storedAt = gw.waitForLine(
        QRegularExpression(QStringLiteral("outcome of row %1 .*stored").arg(id)), 2000, keptAt + 1);
    ASSERT_GE(storedAt, 0) << "the kept outcome of row " << id.toStdString() << " was never stored\n"
                           << gw.transcript().toStdString();
    static const QRegularExpression attempt(QStringLiteral("^smsdp: send \\S+: \\S+ to (\\S+) "));
    for (size_t i = static_cast<size_t>(keptAt) + 1; i < gw.lines().size(); ++i)
        if (const auto m = attempt.match(gw.lines()[i].text); m.hasMatch() && m.captured(1) != number) {
            EXPECT_LT(storedAt, static_cast<int>(i))
                << "a new message went out before the kept outcome was stored\n"
                << gw.transcript().toStdString();
            break;
        }
}

}  // namespace smsdp::faults

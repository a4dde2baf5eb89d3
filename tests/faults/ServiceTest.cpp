// The real gateway under a service manager that the test plays: READY=1 once
// it has started (the database opened, the modem's connection tried), a
// STATUS= line at each change of its state, WATCHDOG=1 from its event loop at
// half of the watchdog's time, only when the watchdog is asked for this
// process, and STOPPING=1 at the stop; and under the journal, every line
// sent to the journal's socket with its priority and, for an attempt, its
// row, none on standard error.
#include "tests/faults/Rig.h"
#include "tests/faults/ServiceHarness.h"

#include "dispatch/Gateway.h"
#include "dispatch/ModemApi.h"
#include "dispatch/SystemdNotify.h"
#include "modem/modem_session.h"

#include <QFile>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

using namespace std::chrono_literals;

// The unit's WatchdogSec in seconds, -1 when it has none.
int unitWatchdogS() {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/../packaging/smsdp.service.in"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const auto m = re("(?m)^WatchdogSec=(\\d+)$").match(QString::fromUtf8(f.readAll()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The unit's watchdog outlasts every bounded call that holds the event loop,
// with the time between two keep-alives on top: a gateway that is only slow
// is never taken for hung.
TEST(WatchdogBound, TheUnitOutlastsTheLongestCallThatHoldsTheLoop) {
    const int watchdogS = unitWatchdogS();
    ASSERT_GT(watchdogS, 0);
    const sms::AtTimeouts t;
    // Before a part or a listing: the modem brought back in step (probes,
    // then AT+CSQ within up to four quick bounds) and set up again.
    const std::chrono::milliseconds ready = t.recoverBudget + 4 * t.quick + t.setUpBudget;
    const std::chrono::milliseconds listing =
        t.listFirst + sms::lineTime(sms::ModemSession::kListBytes, kModemSpeed);
    const std::chrono::milliseconds part = sms::ModemSession::longestPart(t, kModemSpeed);
    const std::chrono::milliseconds statement = Gateway::kStatementTimeout +
                                                std::chrono::milliseconds(Database::kNoAnswerMarginMs) +
                                                std::chrono::seconds(Database::kConnectTimeoutS);
    // The longest message: each part may follow a restart, and so be set up again first.
    const std::chrono::milliseconds send = ready + kMostParts * (t.setUpBudget + part);
    const std::chrono::milliseconds longest = std::max({ready + listing, send, statement});
    std::printf(
        "longest call: %lld ms (listing %lld ms, a send of %d parts %lld ms, a statement %lld ms); "
        "WatchdogSec=%d\n",
        static_cast<long long>(longest.count()), static_cast<long long>(listing.count()), kMostParts,
        static_cast<long long>(send.count()), static_cast<long long>(statement.count()), watchdogS);
    EXPECT_LE(longest + SystemdNotify::kWatchdogPingMaxMs + 15s, std::chrono::seconds(watchdogS));
}

struct WatchdogCase {
    const char* name;
    std::optional<int> watchdogMs;
    bool forAnother;
    int fewestPings, mostPings;  // in kWindowMs
};

constexpr int kWindowMs = 4000;

// At half of 1 s: 8 in the window.
const WatchdogCase kWatchdogCases[] = {
    {"HalfOfTheWatchdogTime", 1000, false, 4, 16},
    {"NoWatchdogAskedFor", std::nullopt, false, 0, 0},
    {"TheWatchdogOfAnotherProcess", 1000, true, 0, 0},
};

class Service : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Service, SaysItIsReadyItsStateAndKeepsTheWatchdogFed) {
    const WatchdogCase& c = GetParam();
    Rig rig;
    rig.fill(QStringLiteral("service"), 3);
    rig.settings(200);
    ServiceRun run(rig.scratch.settingsPath(), {c.watchdogMs, c.forAnother, false});
    ASSERT_TRUE(run.start());

    ASSERT_TRUE(run.waitUntil([&] { return run.countNotifications("READY=1") > 0; }, 15000))
        << run.transcript().toStdString();
    // Ready once the automatic connection was tried: the first status says how it went.
    const auto ready =
        std::find_if(run.notifications().begin(), run.notifications().end(),
                     [](const ServiceRun::Datagram& d) { return d.bytes.startsWith("READY=1\n"); });
    ASSERT_NE(ready, run.notifications().end()) << run.transcript().toStdString();
    EXPECT_TRUE(ready->bytes.contains("\nSTATUS=connected")) << ready->bytes.constData();
    EXPECT_GE(run.countLines(re("^smsdp: modem connected on port 1")), 1);

    const qint64 from = nowMs();
    run.waitUntil([] { return false; }, kWindowMs);
    const int pings = run.countNotifications("WATCHDOG=1", from, nowMs());
    EXPECT_GE(pings, c.fewestPings) << run.transcript().toStdString();
    EXPECT_LE(pings, c.mostPings) << run.transcript().toStdString();

    // The queue in the status: all three sent, none left.
    const QRegularExpression drained(
        QStringLiteral("^connected, 0 waiting$|^connected on port 1, .*0 waiting$"));
    EXPECT_TRUE(run.waitUntil(
        [&] {
            const auto s = run.statuses();
            return !s.empty() && drained.match(s.back()).hasMatch();
        },
        20000))
        << run.transcript().toStdString();
    const std::vector<QString> statuses = run.statuses();
    for (size_t i = 1; i < statuses.size(); ++i)
        EXPECT_NE(statuses[i], statuses[i - 1]) << "a status is sent when it changes";

    EXPECT_EQ(run.stop(), 0) << run.transcript().toStdString();
    EXPECT_EQ(run.countNotifications("STOPPING=1"), 1) << run.transcript().toStdString();
    EXPECT_EQ(run.countNotifications("READY=1"), 1);
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 3);
}

INSTANTIATE_TEST_SUITE_P(Watchdog, Service, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceJournal, EachLineGoesToTheJournalWithItsPriorityAndRow) {
    if (const QString why = ServiceRun::journalUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    Rig rig;
    rig.fill(QStringLiteral("journal"), 1);
    rig.settings(200);
    ServiceRun run(rig.scratch.settingsPath(), {std::nullopt, false, true});
    ASSERT_TRUE(run.start());

    auto entries = [&] {
        std::vector<std::map<QByteArray, QByteArray>> out;
        for (const ServiceRun::Datagram& d : run.journal())
            out.push_back(journalFields(d.bytes));
        return out;
    };
    auto has = [&](const char* pattern) {
        const QRegularExpression re(QString::fromUtf8(pattern));
        for (const auto& e : entries())
            if (re.match(QString::fromUtf8(e.count("MESSAGE") ? e.at("MESSAGE") : QByteArray())).hasMatch())
                return true;
        return false;
    };
    ASSERT_TRUE(run.waitUntil([&] { return has("^send \\d+: "); }, 20000)) << run.transcript().toStdString();
    rig.sim->unplug();
    EXPECT_TRUE(run.waitUntil([&] { return has("^modem lost on port 1"); }, 20000))
        << run.transcript().toStdString();
    EXPECT_EQ(run.stop(), 0) << run.transcript().toStdString();

    const Snapshot rows = rig.queue->snapshot();
    ASSERT_EQ(rows.outbox.size(), 1u);
    const QByteArray row = QByteArray::number(rows.outbox[0].id);
    const struct {
        const char* message;
        const char* priority;
        QByteArray row;
    } expected[] = {
        {"^starting with ", "5", {}},
        {"^modem connected on port 1: ", "5", {}},
        {"^send \\d+: 已发 to \\S+ \\(row \\d+, ", "6", row},
        {"^modem lost on port 1", "4", {}},
        {"^stopped$", "5", {}},
    };
    const auto all = entries();
    for (const auto& x : expected) {
        const QRegularExpression re(QString::fromUtf8(x.message));
        const auto e = std::find_if(all.begin(), all.end(), [&](const auto& f) {
            return f.count("MESSAGE") && re.match(QString::fromUtf8(f.at("MESSAGE"))).hasMatch();
        });
        ASSERT_NE(e, all.end()) << x.message << "\n" << run.transcript().toStdString();
        EXPECT_EQ(e->count("PRIORITY") ? e->at("PRIORITY") : QByteArray(), x.priority) << x.message;
        EXPECT_EQ(e->count("SMSDP_ROW") ? e->at("SMSDP_ROW") : QByteArray(), x.row) << x.message;
    }
    for (const auto& e : all) {
        EXPECT_EQ(e.count("SYSLOG_IDENTIFIER") ? e.at("SYSLOG_IDENTIFIER") : QByteArray(), "smsdp");
        EXPECT_EQ(e.count("PRIORITY"), 1u);
    }
    EXPECT_TRUE(run.lines().empty()) << "written to standard error as well:\n"
                                     << run.transcript().toStdString();
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 1);
}

}  // namespace
}  // namespace smsdp::faults

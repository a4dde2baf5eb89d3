// SIGTERM to the headless gateway while the network holds the answer to a
// part of a long message, as `systemctl stop` sends it: the gateway ends
// within its unit's TimeoutStopSec (read from packaging/smsdp.service.in)
// with exit status 0, and every row reads what became of it: the part in
// flight is answered or in doubt, no later part is offered (a message cut
// short is 失败, never 已发), the messages behind it still wait and go once
// the gateway is back. Also: the unit's TimeoutStopSec is the code's, and the
// longest stop the library's and the database's bounds allow fits in it.
#include "tests/faults/Rig.h"

#include "dispatch/Gateway.h"
#include "dispatch/Headless.h"
#include "dispatch/ModemApi.h"
#include "modem/modem_session.h"

#include <QFile>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>

namespace smsdp::faults {
namespace {

using namespace std::chrono_literals;

QString unitText() {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/../packaging/smsdp.service.in"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The unit's TimeoutStopSec in seconds, -1 when it has none.
int unitStopTimeoutS() {
    const auto m = re("(?m)^TimeoutStopSec=(\\d+)$").match(unitText());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(StopBound, TheUnitAndTheCodeAgree) {
    ASSERT_FALSE(unitText().isEmpty());
    EXPECT_EQ(unitStopTimeoutS(), kStopTimeoutS);
    EXPECT_TRUE(unitText().contains(re("(?m)^LimitCORE=0$")));

    // What a stop waits for at most: the part in flight, then two statements
    // on a database that does not answer (the outcome, and once more at the end).
    const std::chrono::milliseconds part = sms::ModemSession::longestPart(sms::AtTimeouts{}, kModemSpeed);
    const std::chrono::milliseconds statement = Gateway::kStatementTimeout +
                                                std::chrono::milliseconds(Database::kNoAnswerMarginMs) +
                                                std::chrono::seconds(Database::kConnectTimeoutS);
    const std::chrono::milliseconds longest = part + 2 * statement;
    std::printf("longest stop: %lld ms (the part in flight %lld ms); TimeoutStopSec=%d\n",
                static_cast<long long>(longest.count()), static_cast<long long>(part.count()), kStopTimeoutS);
    EXPECT_LE(longest + 15s, std::chrono::seconds(kStopTimeoutS)) << "no room left in TimeoutStopSec";
}

struct StopCase {
    const char* name;
    int parts;           // of the message in hand when SIGTERM comes
    bool silent;         // the modem never answers that part's PDU
    const char* status;  // what its row reads afterwards
    bool inDoubt;
    int received;  // messages the network has whole afterwards
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StoppedMidSend : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedMidSend, EndsWithinTheUnitsBoundWithEveryRowRight) {
    const StopCase& c = GetParam();
    modemsim::Behaviour b;
    b.networkDelayMs = 8000;  // the network holds each part's answer
    b.silentAfterPdu = c.silent ? 1 : 0;
    Rig rig(b);
    // 150 UCS-2 characters are three parts (67 to a part); 40 are one.
    const QString first = QStringLiteral("停止测试 %1 ").arg(QString::fromUtf8(c.name)) +
                          QString(c.parts == 3 ? 140 : 30, QChar(0x6D4B));
    rig.messages = {{QStringLiteral("+8613900000001"), first},
                    {QStringLiteral("+8613900000002"), QStringLiteral("waits behind it, one")},
                    {QStringLiteral("+8613900000003"), QStringLiteral("waits behind it, two")}};
    rig.queue->add(rig.messages);
    rig.settings(200);

    const int timeoutS = unitStopTimeoutS();
    ASSERT_GT(timeoutS, 0);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(waitUntil([&] { return rig.sim->sendCommands() >= 1; }, 30000, gw.get()))
        << gw->transcript().toStdString();
    keepReading(gw.get(), 1000);  // the first part's PDU is in, its answer held back
    const qint64 signalled = nowMs();
    EXPECT_TRUE(gw->stop(timeoutS * 1000)) << "not ended within TimeoutStopSec=" << timeoutS << "\n"
                                           << gw->transcript().toStdString();
    std::printf("%s: ended %lld ms after SIGTERM\n", c.name, static_cast<long long>(nowMs() - signalled));
    EXPECT_GE(gw->countLines(re("stop signal")), 1) << gw->transcript().toStdString();

    EXPECT_EQ(rig.sim->sendCommands(), 1u) << "a part after the stop was offered";
    EXPECT_EQ(rig.received(), static_cast<size_t>(c.received));
    const Verdict v = rig.verdict({.stopped = true, .drained = false, .refusals = true});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    const Snapshot s = rig.queue->snapshot();
    ASSERT_EQ(s.outbox.size(), 3u);
    EXPECT_EQ(s.outbox[0].v1.toString().toStdString(), c.status);
    EXPECT_EQ(!s.outbox[0].inDoubt.isNull(), c.inDoubt);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(s.outbox[i].v1.isNull()) << "row " << s.outbox[i].id << " should still wait";
        EXPECT_TRUE(s.outbox[i].v2.isNull()) << "row " << s.outbox[i].id << " is still claimed";
    }

    // Started again, the gateway sends what waited, and nothing of the first again.
    rig.sim->setBehaviour({});
    auto again = rig.gateway(Surface::Headless);
    ASSERT_TRUE(again->start());
    ASSERT_TRUE(rig.drained(60000, again.get())) << again->transcript().toStdString();
    EXPECT_TRUE(again->stop());
    EXPECT_EQ(rig.received(), static_cast<size_t>(c.received) + 2);
    const Verdict end = rig.verdict({.refusals = true});
    EXPECT_TRUE(end.ok()) << end.text().toStdString();
    EXPECT_EQ(rig.queue->snapshot().outbox[0].v1.toString().toStdString(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedMidSend,
    ::testing::Values(
        // Its first part is answered; the other two are not offered: the message is cut short.
        StopCase{"ThreePartsTheFirstAnswered", 3, false, "失败", false, 0},
        // One part: its answer comes, the message is sent once.
        StopCase{"OnePartAnswered", 1, false, "已发", false, 1},
        // The first part's answer never comes: the network's 60 s bound, then in doubt.
        StopCase{"ThreePartsTheFirstNeverAnswered", 3, true, "失败", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace smsdp::faults

// The headless gateway on the dialects of real modems: a queue of short,
// Chinese and two-part messages drained with their delivery reports, and a
// message that came in stored in InBox and deleted from the SIM. A modem
// that restarts after each message, one that speaks every dialect at once,
// and a SIM without a service centre, whose sends are the line's fault and
// burn nothing. Every row is checked against what the simulator received.
#include "tests/faults/Rig.h"

#include <QSqlQuery>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

using modemsim::Dialect;

int rowsWhere(Database& db, const QString& sql) {
    QSqlQuery q = db.run(sql);
    return q.next() ? q.value(0).toInt() : -1;
}

struct GatewayDialect {
    const char* name;
    std::vector<Dialect> dialects;
};

void PrintTo(const GatewayDialect& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GatewayDialect> gatewayCases() {
    std::vector<Dialect> all;
    for (const Dialect d : modemsim::everyDialect())
        if (d != Dialect::EmptyCsca)
            all.push_back(d);
    return {{"reboot", {Dialect::Reboot}}, {"banners", {Dialect::Banners}}, {"all_but_empty_csca", all}};
}

class GatewayOnDialect : public ::testing::TestWithParam<GatewayDialect> {};

TEST_P(GatewayOnDialect, SendsEveryRowOnceWithItsReportAndStoresWhatCameIn) {
    modemsim::Behaviour b;
    b.dialects = GetParam().dialects;
    // A restart over between two of the gateway's ticks: the next send finds it.
    b.restartQuietMs = 20;
    b.restartSilenceMs = 30;
    Rig rig(b);
    rig.fill(QStringLiteral("dialect"), 8);
    rig.settings(300, "reports=1\n");
    ASSERT_EQ(rig.sim->deliver("+8613900000009", "incoming 来信"), 1);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(rig.drained(90000, gw.get())) << gw->transcript().toStdString();
    Database& db = rig.queue->db();
    const bool reported = waitUntil(
        [&] {
            return rowsWhere(db, QStringLiteral("select count(*) from OutBox where report = 0")) == 8 &&
                   rowsWhere(db, QStringLiteral("select count(*) from InBox")) == 1 && rig.sim->stored() == 0;
        },
        30000, gw.get());
    EXPECT_TRUE(reported) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    // The model, not a line the modem said in the middle of its answer.
    EXPECT_GE(gw->countLines(re("^smsdp: modem connected on port 1: MODEMSIM GSM 1\\.0")), 1)
        << gw->transcript().toStdString();
    const Verdict v = rig.verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 8);
    EXPECT_EQ(rowsWhere(db, QStringLiteral("select count(*) from InBox where Msg = 'incoming 来信' and "
                                           "Sender = '+8613900000009'")),
              1);
    if (b.speaks(Dialect::Reboot))
        EXPECT_GE(rig.sim->restarts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GatewayOnDialect, ::testing::ValuesIn(gatewayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// No service centre on the SIM: the modem refuses every send with 330, the
// line's fault, so each row waits again and nothing burns; what comes in is
// stored all the same.
TEST(GatewayOnDialect, EmptyServiceCentreBurnsNothing) {
    modemsim::Behaviour b;
    b.dialects = {Dialect::EmptyCsca};
    Rig rig(b);
    rig.fill(QStringLiteral("nosmsc"), 3);
    rig.settings(100);
    ASSERT_EQ(rig.sim->deliver("+8613900000009", "incoming"), 1);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    EXPECT_GE(gw->waitForLine(re("SMSC address unknown"), 20000), 0) << gw->transcript().toStdString();
    EXPECT_TRUE(waitUntil([&] { return rig.sim->stored() == 0; }, 20000, gw.get()))
        << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict({.stopped = true, .drained = false, .refusals = true});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.waiting, 3);
    EXPECT_EQ(v.tally.failed, 0);
    EXPECT_TRUE(rig.sim->received().empty());
    EXPECT_EQ(rowsWhere(rig.queue->db(), QStringLiteral("select count(*) from InBox")), 1);
}

}  // namespace
}  // namespace smsdp::faults

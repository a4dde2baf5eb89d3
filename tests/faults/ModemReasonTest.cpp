// The journal of the headless gateway says why the modem failed, in the
// library's own words after the line's usual start: a SIM that asks for its
// PIN at the automatic connection (with none set: the gateway ends), a send
// the modem refused, a line that went at a message's PDU. Every row is
// checked against what the simulator got.
#include "tests/faults/Rig.h"

#include "dispatch/Headless.h"

#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

struct ReasonCase {
    const char* name;
    modemsim::Behaviour (*behaviour)();
    const char* line;  // the journal line, as a pattern
    int inDoubt;       // rows in doubt once the gateway is stopped
    int exitCode = 0;  // not 0: the gateway ends by itself with this status
};

const ReasonCase kReasonCases[] = {
    {"SimAsksForItsPin",
     [] {
         modemsim::Behaviour b;
         b.requirePin = true;
         return b;
     },
     "^smsdp: error: the modem on port 1 did not connect: PIN needed \\(no pin= is set in "
     "\\[connection\\]\\): trying again: \\S+/modem: SIM wants its PIN and none is set$",
     0, kExitSimNeedsPerson},
    {"ModemRefusesASend",
     [] {
         modemsim::Behaviour b;
         b.failSend = 2;
         b.cmsError = 500;
         return b;
     },
     "^smsdp: send 1: 失败 to \\S+ \\(row \\d+, \\d+ characters\\): \\+CMS ERROR: 500 unknown error$", 0},
    {"LineGoesAtThePdu",
     [] {
         modemsim::Behaviour b;
         b.hangupOnSend = 2;
         return b;
     },
     "^smsdp: modem lost on port 1 while it had a message: marked 失败\\(不明\\), fate unknown: line closed "
     "at the PDU$",
     1},
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class JournalReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(JournalReason, NamesTheLibrarysReason) {
    const ReasonCase& c = GetParam();
    Rig rig(c.behaviour());
    rig.fill(QStringLiteral("reason"), 3);
    rig.settings(200);
    auto gw = rig.gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    EXPECT_GE(gw->waitForLine(re(c.line), 20000), 0) << gw->transcript().toStdString();
    if (c.exitCode != 0)
        EXPECT_EQ(gw->exitCode(20000), c.exitCode) << gw->transcript().toStdString();
    else
        EXPECT_TRUE(gw->stop());
    const Verdict v = rig.verdict({.stopped = true, .drained = false, .refusals = true});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.inDoubt, c.inDoubt);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalReason, ::testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace smsdp::faults

// The line goes bad under the real gateway while it drains a queue: the
// network is lost (every PDU answered +CMS ERROR: 331), the service centre's
// address is unknown (330), the SIM is taken out (310, or +CME ERROR: 10,
// answered to AT+CMGS itself). No message is to blame, so none may fail: the
// row that met the refusal waits again with the cause in Reason and no
// attempt counted, claiming pauses with the cause in the journal, one row
// (the same one) is tried now and then, and once the line is back every
// message goes out once.
#include "tests/faults/Rig.h"

#include <QSqlQuery>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>

namespace smsdp::faults {
namespace {

struct LineCase {
    const char* name;
    int code;
    bool cme;
    bool atCommand;     // refused before the prompt, else at the PDU
    int lostMs;         // how long the line stays bad
    const char* cause;  // how the journal and Reason name it (a pattern)
};

// The network's loss runs 30 s, so that the pause is seen over many of the
// gateway's retries; the others are the same path with another cause.
const LineCase kLineCases[] = {
    {"NetworkLost", 331, false, false, 30000, "\\+CMS ERROR: 331"},
    {"SmscAddressUnknown", 330, false, false, 8000, "\\+CMS ERROR: 330"},
    {"SimRemoved", 310, false, true, 8000, "\\+CMS ERROR: 310"},
    {"SimRemovedMeError", 10, true, true, 8000, "\\+CME ERROR: 10"},
};

struct LineParam {
    test::Engine engine;
    LineCase line;
};

std::vector<LineParam> lineParams() {
    std::vector<LineParam> out;
    for (const test::Engine e : {test::Engine::Sqlite, test::Engine::Postgres})
        for (const LineCase& c : kLineCases)
            out.push_back({e, c});
    return out;
}

void PrintTo(const LineParam& p, std::ostream* os) {
    *os << test::engineName(p.engine) << " " << p.line.name;
}

class LineGoesBad : public ::testing::TestWithParam<LineParam> {};

TEST_P(LineGoesBad, NothingFailsOneRowIsTriedAndAllGoOnceItIsBack) {
    const LineParam p = GetParam();
    if (const QString why = test::unavailable(p.engine); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QRegularExpression cause(QString::fromUtf8(p.line.cause));
    auto rig = rigOn(p.engine);
    rig->fill(QStringLiteral("line"), 20);
    rig->settings(100);
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    ASSERT_TRUE(waitUntil([&] { return rig->received() >= 3; }, 30000, gw.get()))
        << gw->transcript().toStdString();

    rig->sim->refuse(refusal(p.line.code, p.line.cme, p.line.atCommand, kEveryTime));
    const size_t atLoss = rig->received();
    const int from = static_cast<int>(gw->lines().size());
    keepReading(gw.get(), p.line.lostMs);

    // While the line was bad: the message in hand may have gone, nothing
    // else; what was tried was one row, again and again. A refusal of the
    // PDU names the row's number; one of AT+CMGS names none, so the rows
    // tried are also told by the cause the gateway left in their Reason.
    const auto refused = rig->sim->refused();
    std::set<std::string> numbers;
    for (const auto& r : refused)
        if (!r.atCommand)
            numbers.insert(r.number);
    const Snapshot rows = rig->queue->snapshot();
    std::vector<const RowState*> tried;
    for (const RowState& r : rows.outbox)
        if (cause.match(r.reason.toString()).hasMatch())
            tried.push_back(&r);
    std::printf("%s: %zu tries in %d ms of a bad line, %zu rows tried, %d journal lines\n", p.line.name,
                refused.size(), p.line.lostMs, tried.size(), static_cast<int>(gw->lines().size()) - from);
    EXPECT_LE(rig->received(), atLoss + 1) << "messages went out while the line was bad";
    EXPECT_GE(refused.size(), 1u) << "nothing was tried while the line was bad\n"
                                  << gw->transcript().toStdString();
    EXPECT_EQ(tried.size(), 1u) << "not one row with the cause in its Reason while the line was bad";
    EXPECT_LE(numbers.size(), 1u) << "the modem had PDUs to more than one number while the line was bad";
    if (tried.size() == 1 && !numbers.empty())
        EXPECT_EQ(*numbers.begin(), tried[0]->mbno.toStdString()) << "the PDUs were not the row's";
    EXPECT_LE(static_cast<int>(refused.size()), p.line.lostMs / 500)
        << "the gateway kept trying at its interval instead of pausing";
    EXPECT_GE(gw->countLines(cause, from), 1) << "no journal line names the cause\n"
                                              << gw->transcript().toStdString();
    EXPECT_LT(static_cast<int>(gw->lines().size()) - from, 60) << "the journal floods while the line is bad";
    {
        const Verdict v = check(rows, rig->messages, rig->sim->received(), rig->sim->unconfirmed(),
                                {.stopped = false, .drained = false});
        EXPECT_TRUE(v.ok()) << v.text().toStdString();
        EXPECT_EQ(v.tally.failed + v.tally.inDoubt, 0)
            << "a row burned on a bad line: " << v.text().toStdString();
        EXPECT_LE(v.tally.claimed, 1);
        for (const RowState* r : tried) {
            EXPECT_TRUE(r->v1.isNull())
                << "row " << r->id << ", tried on the bad line, reads " << r->v1.toString().toStdString();
            EXPECT_TRUE(r->attempts.isNull() || r->attempts.toInt() == 0)
                << "a try on a bad line was counted: Attempts " << r->attempts.toInt();
        }
    }

    rig->sim->clearRefusals();
    const qint64 backAt = nowMs();
    const qint64 next = timeToNextMessage(*rig, rig->received(), backAt, 30000, gw.get());
    std::printf("%s: next message %lld ms after the line was good again\n", p.line.name,
                static_cast<long long>(next));
    ASSERT_GE(next, 0) << "nothing went out once the line was good\n" << gw->transcript().toStdString();
    ASSERT_TRUE(rig->drained(60000, gw.get())) << gw->transcript().toStdString();
    EXPECT_TRUE(gw->stop());
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 20);
}

INSTANTIATE_TEST_SUITE_P(Causes, LineGoesBad, ::testing::ValuesIn(lineParams()), [](const auto& info) {
    return std::string(test::engineName(info.param.engine)) + "_" + info.param.line.name;
});

}  // namespace
}  // namespace smsdp::faults

// A message the network refuses, under the real gateway: a refusal that is
// temporary for the message (congestion, +CMS ERROR: 42) is tried again as
// retries= allows, the row waiting meanwhile (V2, V1 and the claim NULL,
// Attempts counted, the failure in Reason, NotBefore set) and the tries
// spaced by retryDelay, doubled after each; a refusal of the message itself
// (unassigned number, 1) is 失败 at once. The rest of the queue goes on
// meanwhile, and every row is checked against what the simulator received.
#include "tests/faults/Rig.h"

#include "core/MessageStore.h"

#include <QDateTime>
#include <QSqlQuery>
#include <cstdio>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

struct RetryCase {
    const char* name;
    const char* settings;
    int code;
    int refusals;               // how many times the number is refused (kEveryTime: always)
    const char* outcome;        // its row's V1 at the end
    int tries;                  // its tries the modem saw: those refused, then the accepted one
    std::vector<int> gapsMs;    // the least time between one try and the next
    const char* reason;         // its row's Reason at the end (a pattern; empty: not looked at)
    bool atSecondPart = false;  // refused at a two-part message's second part, the first accepted
};

const RetryCase kRetryCases[] = {
    {"CongestionTwiceThenAccepted", "retries=3\nretryDelay=1\n", 42, 2, "已发", 3, {1000, 2000}, ""},
    {"CongestionEveryTimeFailsAfterTheRetries",
     "retries=3\nretryDelay=1\n",
     42,
     kEveryTime,
     "失败",
     4,
     {1000, 2000, 4000},
     "^\\+CMS ERROR: 42\\b"},
    {"UnassignedNumberFailsAtOnce",
     "retries=3\nretryDelay=1\n",
     1,
     kEveryTime,
     "失败",
     1,
     {},
     "^\\+CMS ERROR: 1\\b"},
    {"CongestionWithoutRetriesFailsAtOnce",
     "retries=0\n",
     42,
     kEveryTime,
     "失败",
     1,
     {},
     "^\\+CMS ERROR: 42\\b"},
    {"CongestionAfterAPartWasAcceptedFailsAtOnce",
     "retries=3\nretryDelay=1\n",
     42,
     1,
     "失败",
     1,
     {},
     "^\\+CMS ERROR: 42\\b",
     true},
};

struct RetryParam {
    test::Engine engine;
    RetryCase retry;
};

std::vector<RetryParam> retryParams() {
    std::vector<RetryParam> out;
    for (const test::Engine e : {test::Engine::Sqlite, test::Engine::Postgres})
        for (const RetryCase& c : kRetryCases)
            out.push_back({e, c});
    return out;
}

// The row's columns of a retry, read by the test's own connection.
struct RetryColumns {
    QVariant v1, v2, claimedBy, claimTime, notBefore, attempts, reason;
};

RetryColumns retryColumns(Queue& q, qint64 id) {
    QSqlQuery r = q.db().run(
        QStringLiteral(
            "select V1, V2, ClaimedBy, ClaimTime, NotBefore, Attempts, Reason from OutBox where ID = ?"),
        {id});
    RetryColumns c;
    if (r.next())
        c = {r.value(0), r.value(1), r.value(2), r.value(3), r.value(4), r.value(5), r.value(6)};
    return c;
}

void PrintTo(const RetryParam& p, std::ostream* os) {
    *os << test::engineName(p.engine) << " " << p.retry.name;
}

class Refused : public ::testing::TestWithParam<RetryParam> {};

TEST_P(Refused, TemporaryIsTriedAgainAsRetriesAllowsMessageFailsAtOnce) {
    const RetryParam p = GetParam();
    const RetryCase& c = p.retry;
    if (const QString why = test::unavailable(p.engine); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // makeMessages: the 5th message is two parts long; before its parts
    // come the four AT+CMGS of the rows before it.
    modemsim::Behaviour b;
    if (c.atSecondPart) {
        b.failSend = 6;
        b.cmsError = c.code;
    }
    auto rig = rigOn(p.engine, b);
    rig->fill(QStringLiteral("retry"), 6);
    const Message refusedOne = rig->messages[c.atSecondPart ? 4 : 2];
    const std::string number = refusedOne.number.toStdString();
    if (!c.atSecondPart)
        rig->sim->refuse(refusal(c.code, false, false, c.refusals, number));
    rig->settings(100, c.settings);
    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());

    // Each try of the refused number, as the simulator saw it: refused ones,
    // then the accepted one.
    std::vector<qint64> tries;
    QDateTime firstTry;  // local time, to set beside the NotBefore it earned
    bool sawWaiting = false;
    qint64 rowId = 0;
    const auto acceptedNow = [&] {
        for (const auto& m : rig->sim->received())
            if (m.number == number)
                return true;
        return false;
    };
    const bool finished = waitUntil(
        [&] {
            size_t refusedNow = 0;
            for (const auto& r : rig->sim->refused())
                refusedNow += r.number == number ? 1 : 0;
            while (tries.size() < refusedNow) {
                if (tries.empty())
                    firstTry = QDateTime::currentDateTime();
                tries.push_back(nowMs());
            }
            if (acceptedNow() && tries.size() == refusedNow)
                tries.push_back(nowMs());
            // Between tries the row waits again, its try counted and its
            // next one scheduled.
            if (!sawWaiting && !tries.empty()) {
                if (rowId == 0) {
                    const Snapshot rows = rig->queue->snapshot();
                    if (const RowState* r = rowWithText(rows, refusedOne.text))
                        rowId = r->id;
                }
                const RetryColumns col = retryColumns(*rig->queue, rowId);
                if (col.v1.isNull() && col.v2.isNull() && !col.attempts.isNull()) {
                    sawWaiting = true;
                    std::printf("the first try at %s; the row waits with NotBefore %s\n",
                                firstTry.toString(QStringLiteral("HH:mm:ss.zzz")).toUtf8().constData(),
                                col.notBefore.toString().toUtf8().constData());
                    EXPECT_TRUE(col.claimedBy.isNull() && col.claimTime.isNull())
                        << "the row waits again with its claim: " << col.claimedBy.toString().toStdString();
                    EXPECT_FALSE(col.notBefore.isNull()) << "the row waits again without NotBefore";
                    EXPECT_EQ(col.attempts.toInt(), 1);
                    EXPECT_TRUE(
                        col.reason.toString().startsWith(QStringLiteral("+CMS ERROR: %1").arg(c.code)))
                        << "Reason of the waiting row: " << col.reason.toString().toStdString();
                }
            }
            return rig->queue->unfinished() == 0;
        },
        40000, gw.get());
    ASSERT_TRUE(finished) << gw->transcript().toStdString();
    keepReading(gw.get(), 300);
    EXPECT_TRUE(gw->stop());

    std::printf("%s: tries at", c.name);
    for (const qint64 t : tries)
        std::printf(" +%lld ms", static_cast<long long>(t - tries.front()));
    std::printf("\n");
    EXPECT_EQ(static_cast<int>(tries.size()), c.tries);
    for (size_t i = 0; i < c.gapsMs.size() && i + 1 < tries.size(); ++i)
        EXPECT_GE(tries[i + 1] - tries[i], c.gapsMs[i] - 50)  // the simulator is watched every 10 ms or so
            << "try " << i + 2 << " came too soon after try " << i + 1;
    EXPECT_EQ(sawWaiting, c.tries > 1) << "a retried row must wait between its tries, a failed one never";

    const Snapshot rows = rig->queue->snapshot();
    const Verdict v = check(rows, rig->messages, rig->sim->received(), rig->sim->unconfirmed(),
                            {.refusals = std::string(c.outcome) == "失败"});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, std::string(c.outcome) == "已发" ? 6 : 5);
    const RowState* r = rowWithText(rows, refusedOne.text);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->v1.toString().toStdString(), c.outcome);
    EXPECT_EQ(r->attempts.toInt(), c.tries) << "Attempts";
    EXPECT_TRUE(r->inDoubt.isNull());
    if (*c.reason) {
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.reason)).match(r->reason.toString()).hasMatch())
            << "Reason \"" << r->reason.toString().toStdString() << "\"";
    }
    // No other row met a refusal.
    for (const RowState& o : rows.outbox) {
        if (o.id != r->id) {
            EXPECT_TRUE(o.reason.isNull())
                << "row " << o.id << " has Reason " << o.reason.toString().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, Refused, ::testing::ValuesIn(retryParams()), [](const auto& info) {
    return std::string(test::engineName(info.param.engine)) + "_" + info.param.retry.name;
});

}  // namespace
}  // namespace smsdp::faults

// Rows a submitter scheduled, under the real gateway: one not to be sent
// before a time 5 s ahead, one that expired before the gateway started, one
// that expires while it waits for its time, and one of higher priority queued
// after the others. The expired rows never reach the modem (失败, Reason
// "expired", a copy in Badoutbox), the scheduled one goes after its time, the
// urgent one first, the rest oldest first; every row is checked against what
// the simulator received.
#include "tests/faults/Rig.h"

#include "core/MessageStore.h"

#include <QDateTime>
#include <cstdio>
#include <gtest/gtest.h>

namespace smsdp::faults {
namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Queues one message with the scheduling columns given (a null QDateTime:
// NULL), as a submitter would: local time in the form of SendTime.
void addScheduled(Queue& q, const Message& m, const QDateTime& notBefore, const QDateTime& expires,
                  int priority) {
    const auto at = [](const QDateTime& t) {
        return t.isNull() ? QVariant() : QVariant(t.toString(kTimeFormat));
    };
    const QString time = q.isPostgres() ? QStringLiteral("cast(? as timestamp)") : QStringLiteral("?");
    q.db().run(QStringLiteral(
                   "insert into OutBox (Mbno, Msg, NotBefore, Expires, Priority) values (?, ?, %1, %1, ?)")
                   .arg(time),
               {m.number, m.text, at(notBefore), at(expires), priority});
}

class Scheduled : public ::testing::TestWithParam<test::Engine> {};

TEST_P(Scheduled, NotBeforeExpiresAndPriorityDecideWhatGoesWhen) {
    if (const QString why = test::unavailable(GetParam()); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    auto rig = rigOn(GetParam());
    Queue& q = *rig->queue;
    const std::vector<Message> m = makeMessages(QStringLiteral("schedule"), 8);
    const QDateTime now = QDateTime::currentDateTime();
    // Its time, as stored (whole seconds): nothing of it may reach the modem before.
    const QDateTime due = QDateTime::fromString(now.addSecs(5).toString(kTimeFormat), kTimeFormat);
    enum { kFirst, kScheduled, kSecond, kExpired, kThird, kExpiresWhileScheduled, kFourth, kUrgent };
    addScheduled(q, m[kFirst], {}, {}, 0);
    addScheduled(q, m[kScheduled], due, {}, 0);
    addScheduled(q, m[kSecond], {}, {}, 0);
    addScheduled(q, m[kExpired], {}, now.addSecs(-60), 0);
    addScheduled(q, m[kThird], {}, {}, 0);
    addScheduled(q, m[kExpiresWhileScheduled], now.addSecs(10), now.addSecs(3), 0);
    addScheduled(q, m[kFourth], {}, {}, 0);
    addScheduled(q, m[kUrgent], {}, {}, 5);
    rig->messages = m;
    rig->settings(100);

    auto gw = rig->gateway(Surface::Headless);
    ASSERT_TRUE(gw->start());
    QDateTime scheduledArrived;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (scheduledArrived.isNull())
                for (const auto& r : rig->sim->received())
                    if (QString::fromStdString(r.text) == m[kScheduled].text)
                        scheduledArrived = QDateTime::currentDateTime();
            return q.unfinished() == 0;
        },
        30000, gw.get()))
        << gw->transcript().toStdString();
    keepReading(gw.get(), 300);
    EXPECT_TRUE(gw->stop());

    const Snapshot rows = q.snapshot();
    const Verdict v = rig->verdict({.refusals = true});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 6) << v.text().toStdString();
    EXPECT_EQ(v.tally.failed, 2) << v.text().toStdString();

    // What the modem received, as indexes of m.
    std::vector<int> order;
    for (const auto& r : rig->sim->received())
        for (int i = 0; i < static_cast<int>(m.size()); ++i)
            if (QString::fromStdString(r.text) == m[static_cast<size_t>(i)].text)
                order.push_back(i);
    std::printf("sent in the order:");
    for (const int i : order)
        std::printf(" %d", i);
    std::printf("; the scheduled one %lld ms after its time\n",
                static_cast<long long>(due.msecsTo(scheduledArrived)));

    // The urgent row first, then the others due oldest first; the
    // scheduled one after its time.
    const std::vector<int> dueOrder = {kUrgent, kFirst, kSecond, kThird, kFourth};
    std::vector<int> unscheduled;
    for (const int i : order)
        if (i != kScheduled)
            unscheduled.push_back(i);
    EXPECT_EQ(unscheduled, dueOrder) << "the rows due did not go by priority, then oldest first";
    ASSERT_FALSE(scheduledArrived.isNull()) << "the scheduled row never went out";
    EXPECT_GE(due.msecsTo(scheduledArrived), 0) << "the scheduled row went before its time";

    for (const int expired : {kExpired, kExpiresWhileScheduled}) {
        const RowState* r = rowWithText(rows, m[expired].text);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->v1.toString().toStdString(), kFailedWord.toStdString()) << "row " << r->id;
        EXPECT_EQ(r->reason.toString().toStdString(), "expired") << "row " << r->id;
        EXPECT_TRUE(r->attempts.isNull() || r->attempts.toInt() == 0)
            << "row " << r->id << " reached the modem";
        EXPECT_TRUE(r->inDoubt.isNull()) << "row " << r->id;
    }
    size_t parts = 0;
    for (const auto& r : rig->sim->received())
        parts += static_cast<size_t>(r.parts);
    EXPECT_EQ(rig->sim->sendCommands(), parts) << "the modem was asked to send an expired row";
}

INSTANTIATE_TEST_SUITE_P(Engines, Scheduled, ::testing::Values(test::Engine::Sqlite, test::Engine::Postgres),
                         [](const auto& info) { return std::string(test::engineName(info.param)); });

}  // namespace
}  // namespace smsdp::faults

// What the modem brings, with the real gateway program: a gateway killed
// (SIGKILL) after a received message's row is committed and before the
// modem has answered its delete loses no message (it may store one twice)
// and the store is empty once a gateway has run to the end; two gateways on
// one PostgreSQL queue, whose modems count the same message references,
// each get the reports of their own rows only; messages of one sender and one
// concatenation reference stay apart, and a U+0000 does not cut a text.
#include "tests/faults/Rig.h"

#include <QSqlQuery>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>

namespace smsdp::faults {
namespace {

// InBox texts and how often each was stored.
std::map<QString, int> inboxTexts(Database& db) {
    std::map<QString, int> texts;
    QSqlQuery q = db.run(QStringLiteral("select Msg from InBox"));
    while (q.next())
        ++texts[q.value(0).toString()];
    return texts;
}

int inboxRows(Database& db) {
    QSqlQuery q = db.run(QStringLiteral("select count(*) from InBox"));
    return q.next() ? q.value(0).toInt() : -1;
}

TEST(InboxKill, KillBetweenStoreAndDeleteLosesNoMessage) {
    Rig rig;
    rig.settings(100, "partsTimeout=600\n");
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i)
        texts.push_back("incoming " + std::to_string(i) + (i % 2 ? " \u77ED\u4FE1" : " text"));
    std::string longText;
    for (int i = 0; i < 40; ++i)
        longText += "piece " + std::to_string(i) + " ";
    texts.push_back(longText);  // three parts
    size_t parts = 0;
    for (const std::string& t : texts)
        parts += static_cast<size_t>(rig.sim->deliver("+8613800000001", t));
    ASSERT_TRUE(rig.sim->waitForStored(parts, std::chrono::seconds(10)));

    // Every answer slow (AT+CMGD's too): a kill right after a row is committed
    // lands before the modem has confirmed the delete.
    modemsim::Behaviour slow;
    slow.answerDelayMs = 700;
    int kills = 0, rounds = 0;
    while (rounds < 5) {
        ++rounds;
        rig.sim->setBehaviour({});
        GatewayProcess gw(rig.scratch.settingsPath(), Surface::Headless, false);
        ASSERT_TRUE(gw.start());
        ASSERT_GE(gw.waitForLine(re("modem connected"), 15000), 0) << gw.transcript().toStdString();
        rig.sim->setBehaviour(slow);
        const int before = inboxRows(rig.queue->db());
        // The first reading after the connection stores what the store holds.
        if (waitUntil([&] { return inboxRows(rig.queue->db()) > before; }, 20000, &gw)) {
            gw.kill();
            ++kills;
        } else {
            gw.kill();
        }
        // A message whose entries all left the SIM has its row.
        const std::map<QString, int> stored = inboxTexts(rig.queue->db());
        const std::vector<int> deleted = rig.sim->deleted();
        std::map<std::string, bool> onSim;
        for (const modemsim::Delivered& d : rig.sim->delivered()) {
            const std::string& text = d.total > 1 ? longText : d.text;
            onSim[text] = onSim[text] || std::find(deleted.begin(), deleted.end(), d.index) == deleted.end();
        }
        for (const std::string& t : texts)
            EXPECT_TRUE(onSim[t] || stored.count(QString::fromStdString(t)))
                << "round " << rounds << ": left the SIM without its row: " << t;
    }
    EXPECT_GE(kills, 4) << "the kills never landed after a commit";

    // A last run without delays ends with everything stored and the store empty.
    rig.sim->setBehaviour({});
    GatewayProcess gw(rig.scratch.settingsPath(), Surface::Headless, false);
    ASSERT_TRUE(gw.start());
    ASSERT_TRUE(waitUntil([&] { return rig.sim->stored() == 0; }, 30000, &gw))
        << gw.transcript().toStdString();
    EXPECT_TRUE(gw.stop());
    const std::map<QString, int> stored = inboxTexts(rig.queue->db());
    int twice = 0;
    for (const std::string& t : texts) {
        const auto it = stored.find(QString::fromStdString(t));
        ASSERT_NE(it, stored.end()) << "lost: " << t;
        twice += it->second > 1 ? 1 : 0;
    }
    EXPECT_EQ(stored.size(), texts.size()) << "a row that no message had";
    std::printf("%d kills in %d rounds; %d of %zu messages stored twice\n", kills, rounds, twice,
                texts.size());
}

// InBox rows as sender, text, parts and Complete.
using InboxRow = std::tuple<std::string, std::string, int, bool>;

std::multiset<InboxRow> inboxContents(Database& db) {
    std::multiset<InboxRow> rows;
    QSqlQuery q = db.run(QStringLiteral("select Sender, Msg, Parts, Complete from InBox"));
    while (q.next())
        rows.insert({q.value(0).toString().toStdString(), q.value(1).toString().toStdString(),
                     q.value(2).toInt(), q.value(3).toInt() != 0});
    return rows;
}

std::string tagged(char c) {
    std::string t;
    for (int i = 0; i < 17; ++i)
        t += std::string(9, c) + std::to_string(i % 10);  // 170 characters: two parts
    return t;
}

// What one sender's fixed concatenation reference and a text with U+0000 do
// to the real gateway, on each engine: two whole messages of one reference on
// the SIM at once are two rows; a message whose second part never comes,
// followed by another whole one of the same reference, is one incomplete row
// and one whole one; the U+0000 is stored as U+FFFD with the text after it.
// Every part ends in a row and the SIM ends empty.
class InboxSameReference : public ::testing::TestWithParam<const char*> {};

TEST_P(InboxSameReference, EveryPartIsStoredAndNoTwoMessagesAreJoined) {
    const bool postgres = std::string(GetParam()) == "postgresql";
    if (postgres && sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    std::unique_ptr<Rig> rig =
        postgres ? std::make_unique<Rig>(modemsim::Behaviour{}, sharedPgUrl()) : std::make_unique<Rig>();
    rig->settings(100, "partsTimeout=5\n");  // D comes well before C is given up
    const std::string one = "+8613911112222", other = "+8613911113333";
    const std::string a = tagged('A'), b = tagged('B'), c = tagged('C'), d = tagged('D');
    const std::string nul("before\0after", 12);
    modemsim::DeliverOptions ref9;
    ref9.reference = 9;
    modemsim::DeliverOptions ref10Part1 = ref9;
    ref10Part1.reference = 10;
    ref10Part1.order = {1};
    modemsim::DeliverOptions ucs2;
    ucs2.coding = modemsim::Coding::Ucs2;
    ASSERT_EQ(rig->sim->deliver(one, a, ref9), 2);
    ASSERT_EQ(rig->sim->deliver(one, b, ref9), 2);
    ASSERT_EQ(rig->sim->deliver(other, c, ref10Part1), 1);
    ASSERT_EQ(rig->sim->deliver(one, nul, ucs2), 1);
    ASSERT_TRUE(rig->sim->waitForStored(6, std::chrono::seconds(10)));

    GatewayProcess gw(rig->scratch.settingsPath(), Surface::Headless, false);
    ASSERT_TRUE(gw.start());
    ASSERT_GE(gw.waitForLine(re("modem connected"), 15000), 0) << gw.transcript().toStdString();
    ASSERT_TRUE(waitUntil([&] { return inboxRows(rig->queue->db()) == 3; }, 15000, &gw))
        << gw.transcript().toStdString();
    modemsim::DeliverOptions ref10 = ref9;
    ref10.reference = 10;
    ASSERT_EQ(rig->sim->deliver(other, d, ref10), 2);
    ASSERT_TRUE(waitUntil([&] { return rig->sim->stored() == 0 && rig->sim->waiting() == 0; }, 20000, &gw))
        << gw.transcript().toStdString();
    EXPECT_TRUE(gw.stop());

    const std::multiset<InboxRow> want = {
        {one, a, 2, true},
        {one, b, 2, true},
        {one, "before\uFFFDafter", 1, true},
        {other, d, 2, true},
        {other, c.substr(0, 153), 1, false},
    };
    EXPECT_EQ(inboxContents(rig->queue->db()), want) << gw.transcript().toStdString();
    EXPECT_EQ(rig->sim->deleted().size(), rig->sim->delivered().size());
    EXPECT_EQ(gw.countLines(re("kept apart")), 2) << gw.transcript().toStdString();
    EXPECT_EQ(gw.countLines(re("U\\+0000")), 1) << gw.transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, InboxSameReference, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST(InboxPostgres, TwoGatewaysOnOneQueueEachGetTheirOwnReports) {
    if (sharedPgUrl().isEmpty())
        GTEST_SKIP() << "SMSDP_TEST_PG is not set";
    // Gateway A's network delivers everything, B's fails everything for good.
    modemsim::Behaviour delivers;
    delivers.reportStatuses = {0x00};
    delivers.reportDelayMs = 300;
    modemsim::Behaviour fails = delivers;
    fails.reportStatuses = {0x41};
    Rig a(delivers, sharedPgUrl());
    Scratch scratchB;
    modemsim::ModemSim simB(fails, scratchB.modemLink());
    a.fill(QStringLiteral("reports"), 30);
    a.settings(50, "reports=1\nname=gw-a\n");
    scratchB.writeSettings(a.queue->connectionString(), 50, "reports=1\nname=gw-b\n");

    GatewayProcess gwA(a.scratch.settingsPath(), Surface::Headless, false);
    GatewayProcess gwB(scratchB.settingsPath(), Surface::Headless, false);
    ASSERT_TRUE(gwA.start());
    ASSERT_TRUE(gwB.start());
    ASSERT_TRUE(a.drained(120000, &gwA)) << gwA.transcript().toStdString();
    auto reported = [&] {
        QSqlQuery q = a.queue->db().run(
            QStringLiteral("select count(*) from OutBox where V1 is not null and report is null"));
        return q.next() && q.value(0).toInt() == 0;
    };
    bool all = false;
    for (int i = 0; i < 300 && !all; ++i) {
        gwB.pump(10);
        all = waitUntil(reported, 100, &gwA);
    }
    ASSERT_TRUE(all) << gwA.transcript().toStdString() << gwB.transcript().toStdString();

    std::map<QString, int> perGateway;
    QSqlQuery q =
        a.queue->db().run(QStringLiteral("select ID, ClaimedBy, report, Refs from OutBox order by ID"));
    std::set<int> refsA, refsB;
    while (q.next()) {
        const QString by = q.value(1).toString();
        ++perGateway[by];
        const int expected = by == QStringLiteral("gw-a") ? 0 : 0x41;
        EXPECT_EQ(q.value(2).toInt(), expected)
            << "row " << q.value(0).toLongLong() << " of " << by.toStdString();
        for (const QString& token : q.value(3).toString().split(u' '))
            (by == QStringLiteral("gw-a") ? refsA : refsB).insert(token.section(u':', 0, 0).toInt());
    }
    EXPECT_GT(perGateway[QStringLiteral("gw-a")], 0);
    EXPECT_GT(perGateway[QStringLiteral("gw-b")], 0);
    std::vector<int> shared;
    std::set_intersection(refsA.begin(), refsA.end(), refsB.begin(), refsB.end(), std::back_inserter(shared));
    EXPECT_FALSE(shared.empty()) << "the two modems gave no common reference: the test shows nothing";
    EXPECT_EQ(gwA.countLines(re("matches no row")) + gwB.countLines(re("matches no row")), 0);
    const Verdict v = check(a.queue->snapshot(), a.messages,
                            [&] {
                                auto all = a.sim->received();
                                auto more = simB.received();
                                all.insert(all.end(), more.begin(), more.end());
                                return all;
                            }(),
                            {}, {.stopped = false});
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_TRUE(gwA.stop());
    EXPECT_TRUE(gwB.stop());
}

}  // namespace
}  // namespace smsdp::faults

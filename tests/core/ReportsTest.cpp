// Delivery reports and InBox on real engines: the Refs record and the
// report value it makes, a report matched to the newest row of its own
// gateway (two gateways with the same references on one queue), a table
// without Refs, and InBox stored and read newest first with the search.
#include "tests/support/TestDb.h"

#include "core/InBoxStore.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/ReportStore.h"
#include "core/SqlRows.h"

#include <QSqlRecord>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// Each case parses the same three parts, feeds its reports in arrival order through takeReport,
// then checks the overall report and the Refs text. As the cases show, the first part in part
// order with a status of 0x40 or more decides the report. Without one, the first 0x20 to 0x3F
// status decides it. Values below 0x20 count as delivered and give 0 only once every part has one.
// Otherwise there is no report.
TEST(ReportValues, PartsMakeTheRowsReport) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> reports;  // (reference, TP-ST) in arrival order
        // Expected overallReport: nullopt while no part has decided it, as in "some delivered"
        // where part 8 still lacks a status.
        std::optional<int> report;
        // Expected Refs text: each reference in part order, with ":" and the decimal status of its
        // kept report. For example, 0x21 is written "8:33".
        const char* refs;
    };
    // Parts 7, 8 and 9.
    const Case cases[] = {
        {"none yet", {}, std::nullopt, "7 8 9"},
        {"some delivered", {{7, 0}, {9, 0}}, std::nullopt, "7:0 8 9:0"},
        {"all delivered", {{7, 0}, {8, 2}, {9, 1}}, 0, "7:0 8:2 9:1"},
        {"temporary", {{8, 0x21}}, 0x21, "7 8:33 9"},
        {"temporary, then delivered", {{7, 0}, {8, 0x21}, {8, 0}, {9, 0}}, 0, "7:0 8:0 9:0"},
        {"the first failure in part order", {{9, 0x41}, {8, 0x62}}, 0x62, "7 8:98 9:65"},
        {"failure beats temporary", {{7, 0x20}, {8, 0x45}}, 0x45, "7:32 8:69 9"},
        {"final is never replaced", {{7, 0x41}, {7, 0x21}, {7, 0}}, 0x41, "7:65 8 9"},
        {"reserved values are final", {{7, 0x80}, {7, 0}}, 0x80, "7:128 8 9"},
        {"unknown reference", {{200, 0}}, std::nullopt, "7 8 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case so no case sees another's reports.
        std::vector<PartReport> parts = parseRefs(QStringLiteral("7 8 9"));
        for (const auto& [ref, st] : c.reports)
            takeReport(parts, ref, st);
        EXPECT_EQ(overallReport(parts), c.report);
        EXPECT_EQ(formatRefs(parts), QString::fromLatin1(c.refs));
        // formatRefs and parseRefs must round-trip every state the cases reach.
        EXPECT_EQ(parseRefs(formatRefs(parts)), parts);
    }
    // The same report twice changes nothing the second time.
    std::vector<PartReport> parts = parseRefs(QStringLiteral("5"));
    // takeReport returns whether the record changed. Repeating 0x21 changes nothing, 0 then
    // replaces the temporary 0x21, and repeating 0 again changes nothing.
    EXPECT_TRUE(takeReport(parts, 5, 0x21));
    EXPECT_FALSE(takeReport(parts, 5, 0x21));
    EXPECT_TRUE(takeReport(parts, 5, 0));
    EXPECT_FALSE(takeReport(parts, 5, 0));
    // Two parts with one reference (the count went round): one each.
    parts = parseRefs(QStringLiteral("3 3"));
    // Each report for the repeated reference 3 fills the next part still without one, so 0 goes to
    // the first part and 0x41 (65) to the second.
    EXPECT_TRUE(takeReport(parts, 3, 0));
    EXPECT_TRUE(takeReport(parts, 3, 0x41));
    EXPECT_EQ(formatRefs(parts), QStringLiteral("3:0 3:65"));
    // Bad tokens are skipped.
    EXPECT_EQ(formatRefs(parseRefs(QStringLiteral(" 1:0  x 300 2:999 4:5:6 9 "))), QStringLiteral("1:0 9"));
    // 0x3F is the last Trying value and 0x40 the first Failed one. A null report has state
    // Unknown.
    EXPECT_EQ(reportState(QVariant()), ReportState::Unknown);
    EXPECT_EQ(reportState(0), ReportState::Delivered);
    EXPECT_EQ(reportState(0x3F), ReportState::Trying);
    EXPECT_EQ(reportState(0x40), ReportState::Failed);
    // The text shows the status in hex, and a null report gives an empty string.
    EXPECT_EQ(reportText(0x41), QStringLiteral("failed (TP-ST 0x41)"));
    EXPECT_EQ(reportText(QVariant()), QString());
}

// Runs once per engine. SetUp skips with the reason unavailable() gives, and t is created only
// after that check, so a test body only runs with a database.
class Reports : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
    }
    // Inserts a row that already looks sent and claimed by `gateway`, with the given send time and
    // Refs, and returns its ID.
    qint64 sentRow(const QString& gateway, const QString& mbno, const QString& sendTime,
                   const QString& refs) {
        t->admin(QStringLiteral("insert into OutBox (Mbno, Msg, V1, V2, SendTime, ClaimedBy, Refs) values "
                                "('%1', 'text', '已发', '发送中', '%2', '%3', '%4')")
                     .arg(mbno, sendTime, gateway, refs));
        // Rows are added only here, one at a time, so max(ID) is the row just inserted.
        QSqlQuery q = t->db().run(QStringLiteral("select max(ID) from OutBox"));
        EXPECT_TRUE(q.next());
        return q.value(0).toLongLong();
    }
    // First column of the first row. A missing row gives the text "<no row>", so it differs from a
    // stored null.
    QVariant cell(const QString& sql, const QVariantList& args = {}) {
        QSqlQuery q = t->db().run(sql, args);
        if (!q.next())
            return QVariant(QStringLiteral("<no row>"));
        return q.value(0);
    }
    // A null report column becomes nullopt, so EXPECT_FALSE(report(id)) means no report is stored.
    std::optional<int> report(qint64 id) {
        const QVariant v = cell(QStringLiteral("select report from OutBox where ID = ?"), {id});
        return v.isNull() ? std::nullopt : std::optional<int>(v.toInt());
    }
    QString refs(qint64 id) {
        return cell(QStringLiteral("select Refs from OutBox where ID = ?"), {id}).toString();
    }
    std::unique_ptr<TestDb> t;
};

// oldA and newA share reference 17 on gw-a, newB has 17 on gw-b and was sent later, and stale lies
// a month before `now`.
TEST_P(Reports, MatchedToTheNewestRowOfItsOwnGateway) {
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-06-01 12:00:00"), kSendTimeFormat);
    // Both gateways' modems counted to the same references.
    const qint64 oldA = sentRow("gw-a", "13800000001", "2026-05-31 08:00:00", "17");
    const qint64 newA = sentRow("gw-a", "13800000002", "2026-06-01 11:00:00", "16 17");
    const qint64 newB = sentRow("gw-b", "13800000002", "2026-06-01 11:30:00", "17");
    const qint64 stale = sentRow("gw-a", "13800000003", "2026-05-01 11:00:00", "40");
    ReportStore store(t->db());
    ASSERT_TRUE(store.canKeepReferences());

    // gw-a's reference 17 matches newA, not newB, though newB is newer: only gw-a's rows are
    // candidates. Part 17 takes 0x41 (65) and, being the first failure, also sets the row's report
    // even though part 16 has none.
    auto m = store.apply("gw-a", 17, 0x41, "+8613800000002", now);
    EXPECT_EQ(m.kind, ReportStore::Match::Kind::Changed);
    EXPECT_EQ(m.id, newA);
    EXPECT_EQ(m.report, 0x41);
    EXPECT_EQ(report(newA), 0x41);
    EXPECT_EQ(refs(newA), QStringLiteral("16 17:65"));
    EXPECT_FALSE(report(newB));  // the other gateway's row, sent later, is not touched
    EXPECT_FALSE(report(oldA));

    // Here the number comes without "+", and it still matches the row stored as 13800000002.
    m = store.apply("gw-b", 17, 0, "8613800000002", now);
    EXPECT_EQ(m.id, newB);
    EXPECT_EQ(report(newB), 0);
    EXPECT_EQ(report(newA), 0x41);

    // Twice: nothing changes.
    m = store.apply("gw-b", 17, 0, "8613800000002", now);
    // A repeated report still returns the row's current report with Kind Unchanged.
    EXPECT_EQ(m.kind, ReportStore::Match::Kind::Unchanged);
    EXPECT_EQ(m.report, 0);

    // The number decides between rows with one reference: the older row's.
    m = store.apply("gw-a", 17, 0, "13800000001", now);
    EXPECT_EQ(m.id, oldA);
    EXPECT_EQ(report(oldA), 0);
    EXPECT_EQ(report(newA), 0x41);

    // Outside the window, of no gateway, of no row: nothing.
    EXPECT_EQ(store.apply("gw-a", 40, 0, {}, now).kind, ReportStore::Match::Kind::NoRow);
    EXPECT_FALSE(report(stale));
    EXPECT_EQ(store.apply("gw-c", 17, 0, {}, now).kind, ReportStore::Match::Kind::NoRow);
    EXPECT_EQ(store.apply("gw-a", 99, 0, {}, now).kind, ReportStore::Match::Kind::NoRow);

    // keepReferences starts a row's record afresh.
    store.keepReferences(newA, {200, 201});
    EXPECT_EQ(refs(newA), QStringLiteral("200 201"));
    EXPECT_FALSE(report(newA));
}

// OutBox is recreated with every column the other tests use except Refs.
TEST_P(Reports, TableWithoutRefsIsWarnedAboutOnce) {
    t->admin(QStringLiteral("drop table OutBox"));
    t->admin(
        QStringLiteral("create table OutBox (ID integer primary key, Mbno varchar(50), Msg varchar(200), "
                       "SendTime timestamp, report integer, V1 varchar(250), V2 varchar(250), "
                       "ClaimedBy varchar(100))"));
    t->db().forgetColumns(QStringLiteral("OutBox"));
    ReportStore store(t->db());
    // Without Refs, keepReferences and apply do nothing and raise no error.
    EXPECT_FALSE(store.canKeepReferences());
    store.keepReferences(1, {5});  // nothing, no error
    EXPECT_EQ(store.apply("gw", 5, 0, {}).kind, ReportStore::Match::Kind::NoRow);
    const QStringList warnings = t->db().takeWarnings();
    // The constructor, keepReferences and apply together leave exactly one warning, and a later
    // apply adds none.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("no column Refs")));
    store.apply("gw", 5, 0, {});
    EXPECT_TRUE(t->db().takeWarnings().isEmpty());
}

// Of 25 messages, i = 0, 5, 10, 15, 20 carry "50%_off" and the CJK text, and the other 20 carry
// "hello i". Message 7 alone is incomplete, and each message has 1 + i % 3 parts.
TEST_P(Reports, InBoxStoredAndReadNewestFirstWithTheSearch) {
    InBoxStore inbox(t->db());
    const QDateTime when = QDateTime::fromString(QStringLiteral("2026-06-01 12:34:56"), kSendTimeFormat);
    std::vector<InBoxMessage> messages;
    for (int i = 0; i < 25; ++i)
        messages.push_back({QStringLiteral("+86138%1").arg(i, 8, 10, QLatin1Char('0')),
                            i % 5 == 0 ? QStringLiteral("50%_off \u4F60\u597D %1").arg(i)
                                       : QStringLiteral("hello %1").arg(i),
                            QStringLiteral("2026-06-01 12:00:00+08:00"), 1 + i % 3, i != 7, 3,
                            QStringLiteral("gw-a")});
    // One ID per message, in the order given.
    const std::vector<qint64> ids = inbox.store(messages, when);
    ASSERT_EQ(ids.size(), 25u);
    const std::vector<InBoxRow> all = inbox.all();
    ASSERT_EQ(all.size(), 25u);
    // all() is newest first: its front is message 24 and its back message 0. So all[25 - 1 - i] is
    // message i, and message 8 has 1 + 8 % 3 = 3 parts.
    EXPECT_EQ(all.front().id, ids.back());
    EXPECT_EQ(all.front().msg, QStringLiteral("hello 24"));
    EXPECT_EQ(all.back().receivedTime.toDateTime(), when);
    EXPECT_EQ(all.back().scTime, QStringLiteral("2026-06-01 12:00:00+08:00"));
    EXPECT_EQ(all.back().comPort, QVariant(3));
    EXPECT_EQ(all.back().gateway, QStringLiteral("gw-a"));
    EXPECT_EQ(all[25 - 1 - 7].complete, false);
    EXPECT_EQ(all[25 - 1 - 8].parts, 3);

    // The search takes its text literally, case-blind, in Sender or Msg.
    auto count = [&](QSqlQuery q) {
        int n = 0;
        while (q.next())
            ++n;
        return n;
    };
    // The five i % 5 == 0 texts, the 20 "hello" texts matched regardless of case, and the one
    // sender +8613800000012.
    EXPECT_EQ(count(inbox.open(QStringLiteral("50%_"))), 5);
    EXPECT_EQ(count(inbox.open(QStringLiteral("HELLO"))), 20);
    EXPECT_EQ(count(inbox.open(QStringLiteral("\u4F60\u597D"))), 5);
    EXPECT_EQ(count(inbox.open(QStringLiteral("13800000012"))), 1);

    // Pages of 10 below the last key shown cover every row once.
    std::vector<qint64> seen;
    // A `before` of 0 gives the first page. After that, each page starts below the last ID seen.
    qint64 before = 0;
    // 25 rows give pages of 10, 10 and 5, and the short third page ends the loop.
    for (int page = 0; page < 5; ++page) {
        QSqlQuery q = inbox.openPage({}, before, 10);
        int n = 0;
        while (q.next()) {
            before = q.value(0).toLongLong();
            seen.push_back(before);
            ++n;
        }
        if (n < 10)
            break;
    }
    ASSERT_EQ(seen.size(), 25u);
    // Read backwards the IDs ascend, so the pages came newest first.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
}

// The status check counts sent rows that asked for a report and are not
// delivered an hour after the send, in the last week.
TEST_P(Reports, StatusCountsRowsSentButNotDelivered) {
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-06-01 12:00:00"), kSendTimeFormat);
    // Adds a sent row and, when `report` is given, stores that report.
    auto row = [&](const char* sendTime, const char* refs, const char* report) {
        const qint64 id = sentRow("gw", "1380000", sendTime, refs);
        if (report)
            t->admin(QStringLiteral("update OutBox set report = %1 where ID = %2").arg(report).arg(id));
    };
    // Without any row that asked for a report, nothing is said.
    row("2026-06-01 09:00:00", "", nullptr);
    // With Refs null on the only row, no row asked for a report.
    t->admin(QStringLiteral("update OutBox set Refs = null"));
    QueueStatus s = readQueueStatus(t->db(), now);
    EXPECT_FALSE(s.undeliveredFailed);
    EXPECT_FALSE(formatQueueStatus(s, {}).contains(QStringLiteral("undelivered")));

    row("2026-06-01 09:00:00", "1:0", "0");    // delivered
    row("2026-06-01 09:00:00", "2", nullptr);  // no report yet
    row("2026-06-01 09:00:00", "3:33", "33");  // still trying
    row("2026-06-01 09:00:00", "4:65", "65");  // failed for good
    row("2026-06-01 11:30:00", "5", nullptr);  // too recent to count
    row("2026-05-20 09:00:00", "6", nullptr);  // older than the week
    // Row 4 (65) is failed, and rows 2 (none) and 3 (33) are pending. Row 1 is delivered, the
    // 11:30 row is under the default hour old, the 05-20 row is over a week old, and the first row
    // asked for no report.
    s = readQueueStatus(t->db(), now);
    EXPECT_EQ(s.undeliveredFailed, 1);
    EXPECT_EQ(s.undeliveredPending, 2);
    EXPECT_TRUE(formatQueueStatus(s, {}).contains(
        QStringLiteral("undelivered after 3600 s: 3 (1 failed for good, 2 without a final report;")))
        << formatQueueStatus(s, {}).toStdString();
    // With a 600 s threshold the 11:30 row, 1800 s old at `now`, counts too.
    s = readQueueStatus(t->db(), now, 600);
    EXPECT_EQ(s.undeliveredPending, 3);
}

// The test names come from engineName, one instance per engine.
INSTANTIATE_TEST_SUITE_P(Engines, Reports, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

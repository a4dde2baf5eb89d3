// The history's rows on real engines: what OutBox keeps of a row's tries
// (Reason, Attempts, NotBefore) comes with the row in the one query of the
// search, and a table without those columns, or one that loses them behind
// the session's back, is read without them.
#include "tests/support/TestDb.h"

#include "core/HistorySource.h"
#include "core/HistoryStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace smsdp;
using namespace smsdp::test;

namespace {

class HistoryRows : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
    }

    // Every row of the search, read as the history window reads it: in pages
    // of one snapshot on PostgreSQL, else from one cursor.
    std::vector<HistoryRow> rows(HistoryFilter filter = HistoryFilter::All) {
        std::unique_ptr<HistorySource> source;
        if (GetParam() == Engine::Postgres)
            source = std::make_unique<PagedSource>(t->db(), filter, QString());
        else
            source = std::make_unique<CursorSource>(t->db(), HistoryStore(t->db()).open(filter, QString()));
        std::vector<HistoryRow> out;
        while (source->read(2, out)) {
        }
        return out;
    }
    void insert(const QString& values) {
        t->admin(
            QStringLiteral("insert into OutBox (Mbno, Msg, V1, V2, Reason, Attempts, NotBefore) values (%1)")
                .arg(values));
    }

    std::unique_ptr<TestDb> t;
};

TEST_P(HistoryRows, ComeWithWhyTheyFailedOrWaitAndTheirTries) {
    insert(QStringLiteral("'10086', 'sent', '已发', '发送中', null, null, null"));
    insert(QStringLiteral(
        "'10086', 'failed', '失败', '发送中', '+CMS ERROR: 38 network out of order', 3, null"));
    insert(QStringLiteral(
        "'10086', 'waits', null, null, '+CMS ERROR: 42 congestion', 1, '2030-01-02 03:04:05'"));
    insert(QStringLiteral("'10086', 'empty reason', '失败', '发送中', '', 0, null"));
    // In pages of two on PostgreSQL: the rows of a later page come the same way.
    std::vector<HistoryRow> got = rows();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].reason.isEmpty());
    EXPECT_TRUE(got[0].attempts.isNull());
    EXPECT_TRUE(got[0].notBefore.isNull());
    EXPECT_EQ(got[1].reason, QStringLiteral("+CMS ERROR: 38 network out of order"));
    EXPECT_EQ(got[1].attempts, QVariant(3));
    EXPECT_TRUE(got[1].notBefore.isNull());
    EXPECT_EQ(got[2].reason, QStringLiteral("+CMS ERROR: 42 congestion"));
    EXPECT_EQ(got[2].attempts, QVariant(1));
    EXPECT_TRUE(got[2].v2.isNull());
    EXPECT_EQ(got[2].notBefore.toDateTime(), QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)));
    EXPECT_EQ(got[3].reason, QString());
    EXPECT_EQ(got[3].attempts, QVariant(0));
    EXPECT_EQ(got[1].v2.toString(), QStringLiteral("发送中"));

    // The columns go behind the session's back: the next search reads the
    // rows without them, no error.
    t->admin(QStringLiteral("drop index OutBox_pick"));
    t->admin(QStringLiteral("drop index OutBox_scheduled"));
    for (const char* column : {"Reason", "Attempts", "NotBefore"})
        t->admin(QStringLiteral("alter table OutBox drop column %1").arg(QString::fromLatin1(column)));
    got = rows(HistoryFilter::Failed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, QStringLiteral("failed"));
    EXPECT_TRUE(got[0].reason.isEmpty());
    EXPECT_TRUE(got[0].attempts.isNull());
    got = rows();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[2].notBefore.isNull());
}

INSTANTIATE_TEST_SUITE_P(Core, HistoryRows, ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

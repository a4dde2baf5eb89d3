// The message tables on real engines: which rows are claimed, what the
// outcome and the archive copy hold, what the history finds, what a missing
// column says, and two gateways on one queue.
#include "tests/support/TestDb.h"

#include "core/HistoryStore.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QSqlRecord>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace smsdp;
using namespace smsdp::test;

namespace {

class Store : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
        store = std::make_unique<MessageStore>(t->db());
        history = std::make_unique<HistoryStore>(t->db());
    }
    void TearDown() override {
        history.reset();
        store.reset();
        t.reset();
    }

    // Inserts a row with the given columns (names and literal SQL values).
    qint64 insert(const QString& columns, const QString& values) {
        t->admin(QStringLiteral("insert into OutBox (%1) values (%2)").arg(columns, values));
        QSqlQuery q = t->db().run(QStringLiteral("select max(ID) from OutBox"));
        EXPECT_TRUE(q.next());
        return q.value(0).toLongLong();
    }
    QVariant cell(const QString& sql, const QVariantList& args = {}) {
        QSqlQuery q = t->db().run(sql, args);
        if (!q.next())
            return QVariant(QStringLiteral("<no row>"));
        return q.value(0);
    }
    int count(const QString& sql, const QVariantList& args = {}) { return cell(sql, args).toInt(); }
    std::vector<qint64> ids(QSqlQuery q) {
        std::vector<qint64> out;
        const int at = q.record().indexOf(QStringLiteral("ID"));
        while (q.next())
            out.push_back(q.value(at).toLongLong());
        return out;
    }
    // Replaces a table by one with the given column list.
    void recreate(const QString& table, const QString& columns) {
        t->admin(QStringLiteral("drop table %1").arg(table));
        t->admin(QStringLiteral("create table %1 (%2)").arg(table, columns));
    }

    // Moves the claim of row `id` `seconds` into the past.
    void ageClaim(qint64 id, int seconds) {
        const QString then = GetParam() == Engine::Postgres
                                 ? QStringLiteral("localtimestamp(0) - interval '%1 seconds'").arg(seconds)
                                 : QStringLiteral("datetime('now', 'localtime', '-%1 seconds')").arg(seconds);
        t->admin(QStringLiteral("update OutBox set ClaimTime = %1 where ID = %2").arg(then).arg(id));
    }
    // The row's status columns, NULL as "<null>": V1 V2 SendTime? ClaimedBy InDoubt.
    QString state(qint64 id) {
        QSqlQuery q = t->db().run(
            QStringLiteral("select V1, V2, SendTime, ClaimedBy, InDoubt from OutBox where ID = ?"), {id});
        if (!q.next())
            return QStringLiteral("<no row>");
        QStringList out;
        for (int i = 0; i < 5; ++i) {
            const QVariant v = q.value(i);
            out << (v.isNull() ? QStringLiteral("<null>") : i == 2 ? QStringLiteral("<time>") : v.toString());
        }
        return out.join(u' ');
    }
    int copies(const QString& table, qint64 mbnoOf) {
        return count(
            QStringLiteral("select count(*) from %1 where Mbno = (select Mbno from OutBox where ID = ?)")
                .arg(table),
            {mbnoOf});
    }

    std::unique_ptr<TestDb> t;
    std::unique_ptr<MessageStore> store;
    std::unique_ptr<HistoryStore> history;
};

TEST_P(Store, ClaimsOnlyWaitingRowsOldestFirst) {
    const qint64 taken = insert("Mbno, Msg, V2", "'100', 'taken', 'someone else'");
    const qint64 resent = insert("Mbno, Msg, V1", "'101', 'again', '已发'");
    const qint64 fresh = insert("Mbno, Msg, username, V3", "'102', 'fresh', 'crm', 'ticket 7'");
    const qint64 emptyMark = insert("Mbno, Msg, V2", "'103', 'empty mark', ''");

    auto first = store->claimNext();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, resent);  // V2 NULL but V1 already "已发": waiting again
    // The claim clears the earlier status, so that V1 NULL under "发送中" means unfinished.
    EXPECT_FALSE(first->v1.isValid());
    EXPECT_EQ(first->v2.toString(), kClaimedWord);

    auto second = store->claimNext();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, fresh);
    EXPECT_EQ(second->mbno.toString(), "102");
    EXPECT_EQ(second->msg.toString(), "fresh");
    EXPECT_EQ(second->username.toString(), "crm");
    EXPECT_EQ(second->v3.toString(), "ticket 7");
    EXPECT_FALSE(second->v1.isValid());  // NULL stays a null QVariant
    EXPECT_FALSE(second->sendTime.isValid());

    EXPECT_FALSE(store->claimNext());  // rows with any V2, even empty text, are never picked

    EXPECT_EQ(cell("select V2 from OutBox where ID = ?", {taken}).toString(), "someone else");
    EXPECT_EQ(cell("select V2 from OutBox where ID = ?", {emptyMark}).toString(), "");
    // The claim is stored: another connection sees it.
    Database other(QStringLiteral("other"));
    other.setConnectionString(t->connectionString());
    QSqlQuery q = other.run(QStringLiteral("select count(*) from OutBox where V2 = ?"), {kClaimedWord});
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
}

TEST_P(Store, OutcomeAndArchiveCopy) {
    const struct {
        bool sent;
        const char* word;
        const char* archive;
        const char* otherArchive;
    } cases[] = {
        {true, "已发", "SendedOutBox", "Badoutbox"},
        {false, "失败", "Badoutbox", "SendedOutBox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        t->admin("delete from OutBox; delete from SendedOutBox; delete from Badoutbox");
        insert("Mbno, Msg, username, V3, V4", "'13800138000', '你好, world', 'crm', 'ref-1', 'not copied'");
        auto claimed = store->claimNext();
        ASSERT_TRUE(claimed);

        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        const OutBoxRow stored = store->finish(*claimed, c.sent ? Outcome::Sent : Outcome::Failed);
        const QDateTime after = QDateTime::currentDateTime();
        EXPECT_EQ(stored.id, claimed->id);
        EXPECT_EQ(stored.v1.toString(), QString::fromUtf8(c.word));
        EXPECT_EQ(stored.v2.toString(), kClaimedWord);
        ASSERT_EQ(stored.sendTime.typeId(), QMetaType::QDateTime);
        const QDateTime when = stored.sendTime.toDateTime();
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
        EXPECT_EQ(when.time().msec(), 0);
        if (GetParam() == Engine::Sqlite) {  // the text form an SQL user reads
            EXPECT_EQ(cell("select SendTime from OutBox").toString(), when.toString(kSendTimeFormat));
        }
        if (GetParam() == Engine::Postgres) {  // local time, not UTC
            EXPECT_EQ(cell("select to_char(SendTime, 'YYYY-MM-DD HH24:MI:SS') from OutBox").toString(),
                      when.toString(kSendTimeFormat));
        }

        const QString table = QString::fromLatin1(c.archive);
        QSqlQuery q = t->db().run(
            QStringLiteral("select Mbno, username, Msg, SendTime, V1, V2, V3, V4 from %1").arg(table));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), "13800138000");
        EXPECT_EQ(q.value(1).toString(), "crm");
        EXPECT_EQ(q.value(2).toString(), "你好, world");
        EXPECT_EQ(q.value(4).toString(), QString::fromUtf8(c.word));
        EXPECT_EQ(q.value(5).toString(), kClaimedWord);
        EXPECT_EQ(q.value(6).toString(), "ref-1");
        EXPECT_TRUE(q.value(7).isNull());  // only the seven columns are copied
        EXPECT_FALSE(q.next());
        q = QSqlQuery();
        EXPECT_EQ(count(QStringLiteral("select count(*) from %1 a, OutBox o where a.SendTime = o.SendTime")
                            .arg(table)),
                  1);
        EXPECT_EQ(count(QStringLiteral("select count(*) from %1").arg(QString::fromLatin1(c.otherArchive))),
                  0);
        // The row stays in OutBox, and is not picked again.
        EXPECT_FALSE(store->claimNext());
    }
}

TEST_P(Store, NullColumnsArchiveAsNull) {
    insert("Mbno, Msg", "'1', 'm'");
    auto claimed = store->claimNext();
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(claimed->username.isValid());
    EXPECT_FALSE(claimed->v3.isValid());
    store->finish(*claimed, Outcome::Failed);
    EXPECT_EQ(count("select count(*) from Badoutbox where username is null and V3 is null and Mbno = '1'"),
              1);
}

TEST_P(Store, OutcomeOfADeletedRowIsAnError) {
    insert("Mbno, Msg", "'1', 'm'");
    auto claimed = store->claimNext();
    ASSERT_TRUE(claimed);
    history->deleteRow(claimed->id);
    EXPECT_THROW(store->finish(*claimed, Outcome::Sent), RowGone);
}

TEST_P(Store, InsertQueuesAWaitingRowAndDeleteRemovesIt) {
    const qint64 a = submitMessage(t->db(), QStringLiteral("13912345678"), QStringLiteral("第一条"));
    const qint64 b = submitMessage(t->db(), QString(), QString());  // both fields left empty
    EXPECT_EQ(count("select count(*) from OutBox where Mbno = '' and Msg = '' and V1 is null and V2 is null"),
              1);
    if (GetParam() != Engine::Odbc || a >= 0) {
        EXPECT_EQ(cell("select Msg from OutBox where ID = ?", {a}).toString(), "第一条");
        EXPECT_EQ(cell("select Mbno from OutBox where ID = ?", {b}).toString(), "");
    }
    auto claimed = store->claimNext();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->msg.toString(), "第一条");
    history->deleteRow(claimed->id);
    EXPECT_EQ(count("select count(*) from OutBox"), 1);
    history->deleteRow(claimed->id);  // already gone: nothing happens
    EXPECT_EQ(count("select count(*) from OutBox"), 1);
}

TEST_P(Store, HistoryFiltersAndSearchesLiterally) {
    // id: what the row is
    const qint64 sent = insert("Mbno, Msg, V1, V2", "'13800001111', 'meeting at 10', '已发', '发送中'");
    const qint64 failed = insert("Mbno, Msg, V1, V2", "'+8613911112222', '100% sure', '失败', '发送中'");
    const qint64 claimed = insert("Mbno, Msg, V2", "'555', 'under_score', '发送中'");
    const qint64 waiting = insert("Mbno, Msg", "'666', 'it''s a quote'");
    const qint64 spaced = insert("Mbno, Msg", "'777', 'two words'");
    const qint64 tricky = insert("Mbno, Msg", "'888', 'drop table OutBox; -- or 1=1 [x] back\\slash'");

    using F = HistoryFilter;
    const struct {
        const char* name;
        F filter;
        const char* search;
        std::vector<qint64> expected;
    } cases[] = {
        {"all", F::All, "", {sent, failed, claimed, waiting, spaced, tricky}},
        {"sent", F::Sent, "", {sent}},
        {"failed", F::Failed, "", {failed}},
        {"unsent includes claimed", F::Unsent, "", {claimed, waiting, spaced, tricky}},
        {"number or text contains 13", F::All, "13", {sent, failed}},
        {"text contains 10", F::All, "10", {sent, failed}},
        {"sent and 13", F::Sent, "13", {sent}},
        {"unsent and 13", F::Unsent, "13", {}},
        {"a space", F::All, " ", {sent, failed, waiting, spaced, tricky}},
        {"percent is a character", F::All, "%", {failed}},
        {"underscore is a character", F::All, "_", {claimed}},
        {"single quote", F::All, "'", {waiting}},
        {"quote trying to break out", F::All, "' or '1'='1", {}},
        {"SQL keywords are data", F::All, "drop table", {tricky}},
        {"comment and semicolon", F::All, "; --", {tricky}},
        {"brackets are characters", F::All, "[x]", {tricky}},
        {"backslash", F::All, "back\\slash", {tricky}},
        {"lone backslash", F::All, "\\", {tricky}},
        {"no match", F::All, "zzz", {}},
        {"case does not matter", F::All, "MEETING", {sent}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(history->open(c.filter, QString::fromUtf8(c.search))), c.expected);
    }
    // The table is still all there.
    EXPECT_EQ(count("select count(*) from OutBox"), 6);

    // The history row carries every column, found without regard to case.
    QSqlQuery q = history->open(F::Sent, QString());
    const QSqlRecord rec = q.record();
    for (const char* column :
         {"ID", "username", "Mbno", "Msg", "SendTime", "ComPort", "report", "V1", "V2", "V3", "V4", "V5"})
        EXPECT_GE(rec.indexOf(QString::fromLatin1(column)), 0) << column;
}

TEST(ContainsPattern, EscapesTheWildcardsAndItsEscape) {
    EXPECT_EQ(containsPattern(QString()), "%%");
    EXPECT_EQ(containsPattern(QStringLiteral("a%b_c\\d[e]'")), "%a\\%b\\_c\\\\d\\[e]'%");
}

// A read that fails on the way (SQLite's integer overflow at the second row)
// is a DbError through Database::fail: the session refused the statement and
// stays open, the query is finished, and the rows read before are not taken
// for the whole result.
TEST(SqlRows, AReadThatFailsOnTheWayIsTheSessionsRefusal) {
    TestDb t(Engine::Sqlite);
    Database& db = t.db();
    const QString overflowAtRow2 =
        QStringLiteral("select abs(column1) from (values (1), (-9223372036854775807 - 1))");
    QSqlQuery q = db.run(overflowAtRow2);
    EXPECT_THROW(readIds(db, q), DbError);
    EXPECT_TRUE(db.lastFailureWasRefusal());
    EXPECT_FALSE(q.isActive());
    EXPECT_TRUE(db.isOpen());

    QSqlQuery again = db.run(overflowAtRow2);
    ASSERT_TRUE(nextRow(db, again));
    EXPECT_EQ(again.value(0).toInt(), 1);
    EXPECT_THROW(nextRow(db, again), DbError);
}

const char* const kAllColumns[] = {"ID",     "username", "Mbno", "Msg", "SendTime", "ComPort",
                                   "report", "V1",       "V2",   "V3",  "V4",       "V5"};
const char* const kColumnTypes[] = {"integer primary key", "varchar(50)",  "varchar(50)",  "varchar(200)",
                                    "timestamp",           "integer",      "integer",      "varchar(250)",
                                    "varchar(250)",        "varchar(250)", "varchar(250)", "varchar(250)"};

// The full column list of a message table but `missing`; PostgreSQL's ID
// needs to say that it counts by itself.
QString columnsWithout(const QString& missing, Engine e) {
    QStringList cols;
    for (int i = 0; i < 12; ++i) {
        if (missing == QString::fromLatin1(kAllColumns[i]))
            continue;
        QString type = QString::fromLatin1(kColumnTypes[i]);
        if (i == 0 && e == Engine::Postgres)
            type = QStringLiteral("integer generated by default as identity primary key");
        cols << QString::fromLatin1(kAllColumns[i]) + u' ' + type;
    }
    return cols.join(QStringLiteral(", "));
}

TEST_P(Store, HistoryNamesAMissingColumn) {
    for (const char* column : kAllColumns) {
        SCOPED_TRACE(column);
        const QString name = QString::fromLatin1(column);
        recreate(QStringLiteral("OutBox"), columnsWithout(name, GetParam()));
        try {
            history->open(HistoryFilter::All, QString());
            ADD_FAILURE() << "opened";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.text().contains(name)) << e.text().toStdString();
        }
    }
}

// The send cycle keeps its statements prepared; a table rebuilt behind its
// back (here with its columns in another order) is still found, and a table
// that lost a column is reported, then used again once it is repaired.
TEST_P(Store, CachedStatementsFollowARebuiltTable) {
    insert("Mbno, Msg", "'1', 'first'");
    ASSERT_TRUE(store->claimNext());
    recreate(QStringLiteral("OutBox"),
             QStringLiteral("V5 varchar(250), V4 varchar(250), V3 varchar(250), "
                            "V2 varchar(250), V1 varchar(250), report integer, "
                            "ComPort integer, SendTime timestamp, Msg varchar(200), "
                            "Mbno varchar(50), username varchar(50), ID integer primary key"));
    t->admin("insert into OutBox (ID, Mbno, Msg) values (7, '2', 'second')");
    auto row = store->claimNext();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, 7);
    EXPECT_EQ(row->msg.toString(), "second");
    EXPECT_EQ(store->finish(*row, Outcome::Sent).v1.toString(), kSentWord);

    t->admin("insert into OutBox (ID, Mbno, Msg) values (8, '3', 'third')");
    row = store->claimNext();
    ASSERT_TRUE(row);
    recreate(QStringLiteral("SendedOutBox"), columnsWithout(QStringLiteral("V2"), GetParam()));
    const Finished alone = store->finish(*row, Outcome::Sent, FinishNote{});
    EXPECT_TRUE(alone.archiveRefused.contains(QStringLiteral("V2"))) << alone.archiveRefused.toStdString();
    EXPECT_EQ(alone.row.v1.toString(), kSentWord);
    recreate(QStringLiteral("SendedOutBox"), columnsWithout(QString(), GetParam()));
    t->admin("insert into OutBox (ID, Mbno, Msg) values (9, '4', 'fourth')");
    row = store->claimNext();
    ASSERT_TRUE(row);
    EXPECT_TRUE(store->finish(*row, Outcome::Sent, FinishNote{}).archiveRefused.isEmpty());
    EXPECT_EQ(count("select count(*) from SendedOutBox where V2 = ?", {kClaimedWord}), 1);
}

TEST_P(Store, SendCycleNeedsOnlyItsOwnColumns) {
    // No report, ComPort, V4 or V5: the history fails, the send cycle works.
    recreate(QStringLiteral("OutBox"),
             QStringLiteral("ID integer primary key, username varchar(50), Mbno varchar(50), "
                            "Msg varchar(200), SendTime timestamp, V1 varchar(250), "
                            "V2 varchar(250), V3 varchar(250)"));
    t->admin("insert into OutBox (ID, Mbno, Msg) values (1, '1', 'm')");
    EXPECT_THROW(history->open(HistoryFilter::All, QString()), DbError);
    auto claimed = store->claimNext();
    ASSERT_TRUE(claimed);
    store->finish(*claimed, Outcome::Sent);
    EXPECT_EQ(count("select count(*) from SendedOutBox"), 1);
}

TEST_P(Store, SendCycleNamesAMissingColumn) {
    const struct {
        const char* table;
        const char* missing;
        bool sent;
    } cases[] = {
        {"Badoutbox", "V3", false}, {"SendedOutBox", "SendTime", true}, {"SendedOutBox", "username", true},
        {"OutBox", "V3", false},    {"OutBox", "Mbno", false},          {"OutBox", "V2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " without " + c.missing);
        TearDown();
        SetUp();
        const QString name = QString::fromLatin1(c.missing);
        const QString table = QString::fromLatin1(c.table);
        std::optional<OutBoxRow> claimed;
        if (table != QStringLiteral("OutBox")) {
            insert("Mbno, Msg", "'1', 'm'");
            claimed = store->claimNext();
            ASSERT_TRUE(claimed);
        }
        recreate(table, columnsWithout(name, GetParam()));
        if (table != QStringLiteral("OutBox")) {
            // The archive's refusal is for good: the outcome is stored alone, and the refusal named.
            const Finished done =
                store->finish(*claimed, c.sent ? Outcome::Sent : Outcome::Failed, FinishNote{});
            EXPECT_TRUE(done.archiveRefused.contains(name)) << done.archiveRefused.toStdString();
            EXPECT_TRUE(done.archiveRefused.contains(table)) << done.archiveRefused.toStdString();
            continue;
        }
        try {
            store->claimNext();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.text().contains(name)) << e.text().toStdString();
            EXPECT_TRUE(e.permanent());
        }
    }
}

// Two gateways on one queue, in parallel, each with its own connection made
// in its own thread: every row is taken exactly once.
TEST_P(Store, TwoClaimersTakeEveryRowExactlyOnce) {
    constexpr int kRows = 1000;
    t->fill(0, kRows);
    const QString cs = t->connectionString();
    const Engine engine = GetParam();
    struct Result {
        std::vector<qint64> ids;
        std::string error;
    };
    auto claimer = [cs, engine](Result& r) {
        try {
            Database db(QStringLiteral("claimer"));
            db.setConnectionString(cs);
            MessageStore s(db);
            for (;;) {
                auto row = s.claimNext();
                if (row) {
                    r.ids.push_back(row->id);
                    continue;
                }
                // ODBC: an empty answer may only mean the other gateway won.
                if (engine != Engine::Odbc)
                    break;
                QSqlQuery q = db.run(QStringLiteral("select count(*) from OutBox where V2 is null"));
                if (!q.next() || q.value(0).toInt() == 0)
                    break;
            }
        } catch (const std::exception& e) {
            r.error = e.what();
        }
    };
    Result a, b;
    std::thread ta(claimer, std::ref(a)), tb(claimer, std::ref(b));
    ta.join();
    tb.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");

    std::multiset<qint64> all(a.ids.begin(), a.ids.end());
    all.insert(b.ids.begin(), b.ids.end());
    EXPECT_EQ(all.size(), size_t(kRows));
    EXPECT_EQ(std::set<qint64>(all.begin(), all.end()).size(), size_t(kRows)) << "a row was taken twice";
    EXPECT_TRUE(std::is_sorted(a.ids.begin(), a.ids.end()));  // each takes the oldest
    EXPECT_TRUE(std::is_sorted(b.ids.begin(), b.ids.end()));
    EXPECT_EQ(count("select count(*) from OutBox where V2 is null"), 0);
    EXPECT_EQ(count("select count(*) from OutBox where V2 = ?", {kClaimedWord}), kRows);
    // Both really worked (not one after the other finished).
    std::cout << "[          ] claims: " << a.ids.size() << " + " << b.ids.size() << std::endl;
}

// A submitter in the middle of a write transaction: the claim waits for it
// (busy timeout) instead of failing, and then takes the row it committed.
TEST(SqliteStore, ClaimWaitsForASubmittersTransaction) {
    TestDb t(Engine::Sqlite);
    const QString cs = t.connectionString();
    std::promise<void> locked;
    std::string error;
    std::thread submitter([&] {
        try {
            Database db(QStringLiteral("submitter"));
            db.setConnectionString(cs);
            db.runScript(QStringLiteral("begin immediate"));
            db.run(QStringLiteral("insert into OutBox (Mbno, Msg) values ('1', 'late')"));
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            db.runScript(QStringLiteral("commit"));
        } catch (const std::exception& e) {
            error = e.what();
            locked.set_value();
        }
    });
    locked.get_future().wait();
    MessageStore store(t.db());
    std::optional<OutBoxRow> row;
    EXPECT_NO_THROW(row = store.claimNext());
    submitter.join();
    ASSERT_EQ(error, "");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->msg.toString(), "late");
}

// The claim's own statement records when and by whom; the table here has
// every bookkeeping column, so nothing is warned about.
TEST_P(Store, ClaimRecordsItsTimeAndGateway) {
    const qint64 a = insert("Mbno, Msg, InDoubt", "'1', 'a', 1");
    const qint64 b = insert("Mbno, Msg", "'2', 'b'");
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    auto first = store->claimNext(QStringLiteral("gw-a"));
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, a);
    EXPECT_EQ(first->claimedBy.toString(), "gw-a");
    ASSERT_EQ(first->claimTime.typeId(), QMetaType::QDateTime);
    EXPECT_GE(first->claimTime.toDateTime(), before);
    EXPECT_LE(first->claimTime.toDateTime(), after);
    EXPECT_FALSE(first->inDoubt.isValid());  // a new attempt: the earlier doubt is cleared
    EXPECT_EQ(state(a), "<null> 发送中 <null> gw-a <null>");
    if (GetParam() == Engine::Sqlite) {  // the text form of SendTime
        EXPECT_EQ(cell("select ClaimTime from OutBox where ID = ?", {a}).toString(),
                  first->claimTime.toDateTime().toString(kSendTimeFormat));
    }
    if (GetParam() == Engine::Postgres) {  // local time, not UTC
        EXPECT_EQ(cell("select to_char(ClaimTime, 'YYYY-MM-DD HH24:MI:SS') from OutBox where ID = ?", {a})
                      .toString(),
                  first->claimTime.toDateTime().toString(kSendTimeFormat));
    }
    auto second = store->claimNext();  // no gateway named
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, b);
    EXPECT_FALSE(second->claimedBy.isValid());
    EXPECT_EQ(state(b), "<null> 发送中 <null> <null> <null>");
    EXPECT_EQ(store->takeWarnings(), QStringList());
}

// An OutBox without the bookkeeping columns still claims, releases,
// finishes and sweeps; each missing column is warned about once.
TEST_P(Store, WithoutBookkeepingColumnsTheCycleWorksAndWarnsOnce) {
    recreate(QStringLiteral("OutBox"), columnsWithout(QString(), GetParam()));
    t->admin("insert into OutBox (ID, Mbno, Msg) values (1, '1', 'a')");
    t->admin("insert into OutBox (ID, Mbno, Msg) values (2, '2', 'b')");
    t->admin("insert into OutBox (ID, Mbno, Msg) values (3, '3', 'c')");
    auto a = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->claimTime.isValid());
    const QStringList warnings = store->takeWarnings();
    ASSERT_EQ(warnings.size(), 5) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith("OutBox has no column ClaimTime: ")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[1].startsWith("OutBox has no column ClaimedBy: ")) << warnings[1].toStdString();
    EXPECT_TRUE(warnings[2].startsWith("OutBox has no column ClaimRun: ")) << warnings[2].toStdString();
    EXPECT_TRUE(warnings[3].startsWith("OutBox has no column InDoubt: ")) << warnings[3].toStdString();
    EXPECT_TRUE(
        warnings[4].startsWith("OutBox has no column Reason, Attempts, NotBefore, Expires, Priority: "));

    store->releaseClaim(*a);
    a = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 1);
    const OutBoxRow done = store->finish(*a, Outcome::InDoubt);
    EXPECT_EQ(done.v1.toString(), kFailedWord);
    EXPECT_EQ(count("select count(*) from Badoutbox where Mbno = '1'"), 1);
    auto b = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(b);
    EXPECT_EQ(store->finish(*b, Outcome::Sent).v1.toString(), kSentWord);
    ASSERT_TRUE(store->claimNext(QStringLiteral("gw")));  // row 3, left claimed
    // Without ClaimedBy every unfinished claim counts as the gateway's own.
    const auto swept = store->sweepAbandonedClaims(QStringLiteral("gw"), std::chrono::hours(1));
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].id, 3);
    EXPECT_EQ(count("select count(*) from OutBox where V1 is null"), 0);
    EXPECT_EQ(store->takeWarnings(), QStringList());  // once per store

    // The columns come back (the table rebuilt behind the store's back): the
    // next session finds them.
    recreate(QStringLiteral("OutBox"), columnsWithout(QString(), GetParam()) +
                                           QStringLiteral(", ClaimTime timestamp, ClaimedBy varchar(100), "
                                                          "ClaimRun varchar(100), InDoubt integer"));
    t->admin("insert into OutBox (ID, Mbno, Msg) values (4, '4', 'd')");
    t->db().close();
    auto d = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->claimedBy.toString(), "gw");
    EXPECT_EQ(store->finish(*d, Outcome::InDoubt).inDoubt.toInt(), kInDoubtUnconfirmed);
}

TEST_P(Store, ReleasedClaimIsTakenAgain) {
    const qint64 a = insert("Mbno, Msg", "'1', 'a'");
    const qint64 b = insert("Mbno, Msg", "'2', 'b'");
    auto first = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(first);
    store->releaseClaim(*first);
    EXPECT_EQ(state(a), "<null> <null> <null> <null> <null>");
    EXPECT_TRUE(cell("select ClaimTime from OutBox where ID = ?", {a}).isNull());
    auto again = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, a);  // still the oldest
    // A finished row is not released.
    store->finish(*again, Outcome::Sent);
    store->releaseClaim(*again);
    EXPECT_EQ(state(a), "已发 发送中 <time> gw <null>");
    auto next = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, b);
    // Finished as not sent, a claim is released the same way.
    EXPECT_FALSE(store->finish(*next, Outcome::NotSent).v2.isValid());
    EXPECT_EQ(state(b), "<null> <null> <null> <null> <null>");
    EXPECT_EQ(count("select count(*) from Badoutbox"), 0);
    EXPECT_EQ(copies(QStringLiteral("SendedOutBox"), b), 0);
}

// A claim whose answer never reached the running gateway: its message was
// never sent, so it waits again; other gateways' claims and finished rows stay.
TEST_P(Store, LostClaimsOfARunningGatewayWaitAgain) {
    const qint64 lost = insert("Mbno, Msg", "'1', 'lost'");
    const qint64 others = insert("Mbno, Msg", "'2', 'others'");
    const qint64 done = insert("Mbno, Msg", "'3', 'done'");
    MessageStore other(t->db());
    ASSERT_EQ(other.claimNext(QStringLiteral("gw-a"))->id, lost);  // its answer "lost"
    ASSERT_EQ(other.claimNext(QStringLiteral("gw-b"))->id, others);
    auto d = store->claimNext(QStringLiteral("gw-a"));
    ASSERT_EQ(d->id, done);
    store->finish(*d, Outcome::Sent);

    const auto released = store->releaseLostClaims(QStringLiteral("gw-a"));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].id, lost);
    EXPECT_FALSE(released[0].v2.isValid());
    EXPECT_EQ(state(lost), "<null> <null> <null> <null> <null>");
    EXPECT_EQ(state(others), "<null> 发送中 <null> gw-b <null>");
    EXPECT_EQ(state(done), "已发 发送中 <time> gw-a <null>");
    EXPECT_EQ(count("select count(*) from Badoutbox"), 0);
    EXPECT_TRUE(store->releaseLostClaims(QString()).empty());
    auto again = store->claimNext(QStringLiteral("gw-a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, lost);

    // Without ClaimedBy no claim can be told to be the gateway's own.
    recreate(QStringLiteral("OutBox"), columnsWithout(QString(), GetParam()));
    t->admin("insert into OutBox (ID, Mbno, Msg, V2) values (1, '1', 'm', '发送中')");
    t->db().close();
    EXPECT_TRUE(store->releaseLostClaims(QStringLiteral("gw-a")).empty());
    EXPECT_EQ(count("select count(*) from OutBox where V2 = '发送中'"), 1);
}

// A claim names the run (the one process) that made it, besides the
// gateway's name: a running gateway releases only its own run's lost claims;
// another run's claim under the same name (a second process of that name,
// perhaps sending right now) is swept only by age, or by a later run at its
// start (which holds the name's lock, so that run is gone).
TEST_P(Store, AnotherRunsClaimUnderTheSameNameIsNeverReleasedAndSweptOnlyByAge) {
    const QString gw = QStringLiteral("gw");
    const qint64 live = insert("Mbno, Msg", "'1', 'live'");  // run-1's, in its modem now
    const qint64 lost = insert("Mbno, Msg", "'2', 'lost'");  // run-2's, the claim's answer lost
    MessageStore other(t->db());
    ASSERT_EQ(other.claimNext(gw, QStringLiteral("run-1"))->id, live);
    const auto mine = store->claimNext(gw, QStringLiteral("run-2"));
    ASSERT_EQ(mine->id, lost);
    EXPECT_EQ(mine->claimRun.toString(), "run-2");
    EXPECT_EQ(cell("select ClaimRun from OutBox where ID = ?", {live}).toString(), "run-1");

    const auto released = store->releaseLostClaims(gw, QStringLiteral("run-2"));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].id, lost);
    EXPECT_EQ(state(lost), "<null> <null> <null> <null> <null>");
    EXPECT_TRUE(cell("select ClaimRun from OutBox where ID = ?", {lost}).isNull());
    EXPECT_EQ(state(live), "<null> 发送中 <null> gw <null>");
    EXPECT_TRUE(store->releaseLostClaims(gw, QStringLiteral("run-2")).empty());

    // run-2's sweeps while it runs: the young claim stays, the aged one goes.
    EXPECT_TRUE(
        store->sweepAbandonedClaims(QString(), std::chrono::seconds(300), QStringLiteral("run-2")).empty());
    EXPECT_EQ(state(live), "<null> 发送中 <null> gw <null>");
    ageClaim(live, 330);
    const auto aged =
        store->sweepAbandonedClaims(QString(), std::chrono::seconds(300), QStringLiteral("run-2"));
    ASSERT_EQ(aged.size(), 1u);
    EXPECT_EQ(aged[0].id, live);
    EXPECT_EQ(state(live), "失败 发送中 <time> gw 2");

    // A run's start: the claims of earlier runs of its name, of any age, never its own.
    const qint64 earlier = insert("Mbno, Msg", "'3', 'earlier run'");
    const qint64 own = insert("Mbno, Msg", "'4', 'own run'");
    ASSERT_EQ(other.claimNext(gw, QStringLiteral("run-3"))->id, lost);
    ASSERT_EQ(other.claimNext(gw, QStringLiteral("run-3"))->id, earlier);
    ASSERT_EQ(store->claimNext(gw, QStringLiteral("run-4"))->id, own);
    std::vector<qint64> swept;
    for (const OutBoxRow& r :
         store->sweepAbandonedClaims(gw, std::chrono::seconds(300), QStringLiteral("run-4")))
        swept.push_back(r.id);
    EXPECT_EQ(swept, (std::vector<qint64>{lost, earlier}));
    EXPECT_EQ(state(own), "<null> 发送中 <null> gw <null>");
    EXPECT_EQ(count("select count(*) from Badoutbox"), 3);
}

// A send that a sweep took for abandoned while the modem was at it (a
// second gateway's start under the same name, or one that outlived the claim
// timeout): the sender stores what the modem said, and the row ends with one
// archive copy, the one its V1 says; a twin row swept with it keeps its own.
TEST_P(Store, OutcomeOfASendSweptMeanwhileIsWhatTheModemSaid) {
    const struct {
        Outcome outcome;
        const char* word;
        const char* inDoubt;
        int sentCopies, badCopies;  // of the row itself
    } cases[] = {
        {Outcome::Sent, "已发", "<null>", 1, 0},
        {Outcome::Failed, "失败", "<null>", 0, 1},
        {Outcome::InDoubt, "失败", "1", 0, 1},
    };
    for (bool withRun : {true, false}) {
        if (!withRun)  // told apart by ClaimedBy and ClaimTime
            recreate(QStringLiteral("OutBox"),
                     columnsWithout(QString(), GetParam()) +
                         QStringLiteral(", ClaimTime timestamp, ClaimedBy varchar(100), InDoubt integer"));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.word) + " " + c.inDoubt +
                         (withRun ? " with ClaimRun" : " without ClaimRun"));
            t->admin("delete from OutBox; delete from SendedOutBox; delete from Badoutbox");
            t->db().close();  // the table may be new
            const qint64 id = insert("Mbno, Msg, username, V3", "'13800138000', 'same', 'crm', 'ref-1'");
            const qint64 twin = insert("Mbno, Msg, username, V3", "'13800138000', 'same', 'crm', 'ref-1'");
            const auto claimed = store->claimNext(QStringLiteral("gw"), QStringLiteral("run-1"));
            ASSERT_EQ(claimed->id, id);
            MessageStore other(t->db());
            ASSERT_EQ(other.claimNext(QStringLiteral("gw"), QStringLiteral("run-0"))->id, twin);
            ASSERT_EQ(other
                          .sweepAbandonedClaims(QStringLiteral("gw"), std::chrono::hours(1),
                                                QStringLiteral("run-2"))
                          .size(),
                      2u);
            EXPECT_EQ(state(id), "失败 发送中 <time> gw 2");
            ASSERT_EQ(count("select count(*) from Badoutbox"), 2);

            bool overSweep = false;
            // A minute on, so that the row's copy is told from the twin's by its time.
            const QDateTime answered = QDateTime::currentDateTime().addSecs(60);
            const OutBoxRow stored = store->finish(*claimed, c.outcome, answered, &overSweep);
            EXPECT_TRUE(overSweep);
            EXPECT_EQ(stored.v1.toString(), QString::fromUtf8(c.word));
            EXPECT_EQ(state(id), QStringLiteral("%1 发送中 <time> gw %2").arg(c.word, c.inDoubt));
            EXPECT_EQ(state(twin), "失败 发送中 <time> gw 2");
            EXPECT_EQ(count("select count(*) from SendedOutBox"), c.sentCopies);
            EXPECT_EQ(count("select count(*) from Badoutbox"), c.badCopies + 1) << "the twin's copy stays";
            const QString table = c.sentCopies ? QStringLiteral("SendedOutBox") : QStringLiteral("Badoutbox");
            EXPECT_EQ(
                count(QStringLiteral("select count(*) from %1 a, OutBox o where o.ID = ? and a.SendTime = "
                                     "o.SendTime and a.V1 = o.V1 and a.V3 = 'ref-1' and a.username = 'crm'")
                          .arg(table),
                      {id}),
                c.sentCopies + c.badCopies)
                << "the copy is the row as the modem's outcome left it";

            // Stored once: a second call (its answer lost) changes nothing.
            const OutBoxRow again = store->finish(*claimed, c.outcome, answered, &overSweep);
            EXPECT_FALSE(overSweep);
            EXPECT_EQ(again.v1, stored.v1);
            EXPECT_EQ(count("select count(*) from SendedOutBox") + count("select count(*) from Badoutbox"),
                      c.sentCopies + c.badCopies + 1);
        }
    }

    // The sweep's mark on a claim that another claim replaced stays.
    t->admin("delete from OutBox; delete from SendedOutBox; delete from Badoutbox");
    insert("Mbno, Msg", "'1', 'm'");
    auto claimed = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(claimed);
    ASSERT_EQ(store->sweepAbandonedClaims(QStringLiteral("gw"), std::chrono::hours(1)).size(), 1u);
    claimed->claimTime = claimed->claimTime.toDateTime().addSecs(-60);
    bool overSweep = true;
    EXPECT_EQ(store->finish(*claimed, Outcome::Sent, {}, &overSweep).v1.toString(), kFailedWord);
    EXPECT_FALSE(overSweep);
    EXPECT_EQ(count("select count(*) from Badoutbox"), 1);
    EXPECT_EQ(count("select count(*) from SendedOutBox"), 0);
}

// The outcome, its send time and the archive copy in one transaction.
TEST_P(Store, FinishStoresOutcomeAndCopyTogether) {
    const struct {
        Outcome outcome;
        const char* word;
        const char* archive;
        const char* inDoubt;
    } cases[] = {
        {Outcome::Sent, "已发", "SendedOutBox", "<null>"},
        {Outcome::Failed, "失败", "Badoutbox", "<null>"},
        {Outcome::InDoubt, "失败", "Badoutbox", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive + std::string(" ") + c.inDoubt);
        t->admin("delete from OutBox; delete from SendedOutBox; delete from Badoutbox");
        const qint64 id = insert("Mbno, Msg, username, V3", "'13800138000', '你好', 'crm', 'ref-1'");
        auto claimed = store->claimNext(QStringLiteral("gw"));
        ASSERT_TRUE(claimed);
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        const OutBoxRow stored = store->finish(*claimed, c.outcome);
        EXPECT_EQ(stored.v1.toString(), QString::fromUtf8(c.word));
        EXPECT_EQ(stored.v2.toString(), kClaimedWord);
        EXPECT_GE(stored.sendTime.toDateTime(), before);
        EXPECT_EQ(stored.sendTime.toDateTime().time().msec(), 0);
        EXPECT_EQ(state(id), QStringLiteral("%1 发送中 <time> gw %2").arg(c.word, c.inDoubt));
        const QString table = QString::fromLatin1(c.archive);
        QSqlQuery q =
            t->db().run(QStringLiteral("select Mbno, username, Msg, V1, V2, V3 from %1").arg(table));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), "13800138000");
        EXPECT_EQ(q.value(1).toString(), "crm");
        EXPECT_EQ(q.value(2).toString(), "你好");
        EXPECT_EQ(q.value(3).toString(), QString::fromUtf8(c.word));
        EXPECT_EQ(q.value(4).toString(), kClaimedWord);
        EXPECT_EQ(q.value(5).toString(), "ref-1");
        EXPECT_FALSE(q.next());
        q = QSqlQuery();
        EXPECT_EQ(count(QStringLiteral("select count(*) from %1 a, OutBox o where a.SendTime = o.SendTime")
                            .arg(table)),
                  1);
        EXPECT_EQ(count("select count(*) from SendedOutBox") + count("select count(*) from Badoutbox"), 1);
    }
}

// An archive that refuses the copy: nothing is stored, the error names the
// column, and the same call goes through once the archive is repaired.
// An archive that lacks a column will never take the copy: the outcome is
// stored in OutBox alone, its Reason naming the refusal, and a later finish
// of the same claim changes nothing.
TEST_P(Store, FinishWhoseArchiveRefusesForGoodStoresTheOutcomeAlone) {
    const struct {
        const char* table;
        const char* missing;
        Outcome outcome;
        const char* state;
    } cases[] = {
        {"Badoutbox", "V3", Outcome::Failed, "失败 发送中 <time> gw <null>"},
        {"Badoutbox", "Msg", Outcome::InDoubt, "失败 发送中 <time> gw 1"},
        {"SendedOutBox", "SendTime", Outcome::Sent, "已发 发送中 <time> gw <null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " without " + c.missing);
        TearDown();
        SetUp();
        const qint64 id = insert("Mbno, Msg", "'1', 'm'");
        auto claimed = store->claimNext(QStringLiteral("gw"));
        ASSERT_TRUE(claimed);
        const QString table = QString::fromLatin1(c.table);
        recreate(table, columnsWithout(QString::fromLatin1(c.missing), GetParam()));
        const Finished done = store->finish(*claimed, c.outcome, FinishNote{});
        EXPECT_TRUE(done.archiveRefused.contains(QString::fromLatin1(c.missing)))
            << done.archiveRefused.toStdString();
        EXPECT_TRUE(done.row.reason.toString().startsWith(QStringLiteral("archive refused: ")))
            << done.row.reason.toString().toStdString();
        EXPECT_EQ(state(id), QString::fromUtf8(c.state));
        EXPECT_EQ(count(QStringLiteral("select count(*) from %1").arg(table)), 0);
        ASSERT_EQ(store->takeRefusals().size(), 1u);

        recreate(table, columnsWithout(QString(), GetParam()));
        const OutBoxRow again = store->finish(*claimed, c.outcome);
        EXPECT_EQ(again.id, id);
        EXPECT_EQ(count(QStringLiteral("select count(*) from %1").arg(table)), 0) << "finished once";
    }
}

// A finish whose commit went through but whose answer was lost is made again:
// no second copy, and the row comes back as stored the first time.
TEST_P(Store, FinishTwiceMakesOneCopy) {
    const qint64 id = insert("Mbno, Msg", "'1', 'm'");
    auto claimed = store->claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(claimed);
    const OutBoxRow first = store->finish(*claimed, Outcome::Sent);
    const OutBoxRow again = store->finish(*claimed, Outcome::Failed, first.sendTime.toDateTime().addSecs(60));
    EXPECT_EQ(again.v1.toString(), kSentWord);
    EXPECT_EQ(again.sendTime, first.sendTime);
    EXPECT_EQ(count("select count(*) from SendedOutBox"), 1);
    EXPECT_EQ(count("select count(*) from Badoutbox"), 0);
    EXPECT_EQ(state(id), "已发 发送中 <time> gw <null>");

    history->deleteRow(id);
    EXPECT_THROW(store->finish(*claimed, Outcome::Sent), RowGone);
}

// The sweep: the gateway's own claims at its start, another gateway's only
// once the longest send has passed, never a finished or a waiting row.
TEST_P(Store, SweepTakesAbandonedClaimsOnly) {
    const qint64 own = insert("Mbno, Msg", "'1', 'own'");
    const qint64 othersYoung = insert("Mbno, Msg", "'2', 'young'");
    const qint64 othersOld = insert("Mbno, Msg", "'3', 'old'");
    const qint64 finished = insert("Mbno, Msg", "'4', 'finished'");
    const qint64 waiting = insert("Mbno, Msg", "'5', 'waiting'");
    const qint64 legacy = insert("Mbno, Msg, V2", "'6', 'no claim time', '发送中'");
    const qint64 foreign = insert("Mbno, Msg, V2", "'7', 'other mark', 'manual'");
    ASSERT_EQ(store->claimNext(QStringLiteral("gw-a"))->id, own);
    MessageStore other(t->db());
    ASSERT_EQ(other.claimNext(QStringLiteral("gw-b"))->id, othersYoung);
    ASSERT_EQ(other.claimNext(QStringLiteral("gw-b"))->id, othersOld);
    auto f = other.claimNext(QStringLiteral("gw-b"));
    ASSERT_EQ(f->id, finished);
    other.finish(*f, Outcome::Sent);
    ageClaim(own, 5);
    ageClaim(othersOld, 600);
    ageClaim(finished, 600);

    const auto swept = store->sweepAbandonedClaims(QStringLiteral("gw-a"), std::chrono::seconds(300));
    std::vector<qint64> ids;
    for (const OutBoxRow& r : swept) {
        ids.push_back(r.id);
        EXPECT_EQ(r.v1.toString(), kFailedWord);
        EXPECT_EQ(r.inDoubt.toInt(), kInDoubtStopped);
        EXPECT_TRUE(r.sendTime.isValid());
    }
    EXPECT_EQ(ids, (std::vector<qint64>{own, othersOld, legacy}));
    EXPECT_EQ(state(own), "失败 发送中 <time> gw-a 2");
    EXPECT_EQ(state(othersOld), "失败 发送中 <time> gw-b 2");
    EXPECT_EQ(state(legacy), "失败 发送中 <time> <null> 2");
    EXPECT_EQ(state(othersYoung), "<null> 发送中 <null> gw-b <null>");  // its gateway may be sending
    EXPECT_EQ(state(finished), "已发 发送中 <time> gw-b <null>");
    EXPECT_EQ(state(waiting), "<null> <null> <null> <null> <null>");
    EXPECT_EQ(state(foreign), "<null> manual <null> <null> <null>");
    EXPECT_EQ(count("select count(*) from Badoutbox"), 3);
    EXPECT_EQ(count("select count(*) from SendedOutBox"), 1);
    EXPECT_EQ(copies(QStringLiteral("Badoutbox"), own), 1);

    // Once the longest send has passed, the young claim goes too; a second sweep finds nothing more.
    ageClaim(othersYoung, 330);
    EXPECT_EQ(store->sweepAbandonedClaims(QString(), std::chrono::seconds(300)).size(), 1u);
    EXPECT_EQ(store->sweepAbandonedClaims(QStringLiteral("gw-a"), std::chrono::seconds(300)).size(), 0u);
    EXPECT_EQ(count("select count(*) from Badoutbox"), 4);
    EXPECT_EQ(count("select count(*) from OutBox where V2 = '发送中' and V1 is null"), 0);
}

// On SQLite an outside writer can leave a ClaimTime that is not a time
// (compared as text, it is never older than anything): it is of unknown age,
// so the sweep takes it like a claim without a time, never leaving it claimed.
TEST_P(Store, AClaimWhoseClaimTimeIsNotATimeIsOfUnknownAge) {
    if (GetParam() != Engine::Sqlite)
        GTEST_SKIP() << "only SQLite keeps a ClaimTime that is not a time";
    const qint64 unreadable =
        insert("Mbno, Msg, V2, ClaimTime, ClaimedBy", "'1', 'x', '发送中', 'yesterday', 'gw-b'");
    const qint64 young = insert("Mbno, Msg", "'2', 'young'");
    ASSERT_EQ(store->claimNext(QStringLiteral("gw-c"))->id, young);
    const auto swept = store->sweepAbandonedClaims(QString(), std::chrono::seconds(300));
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].id, unreadable);
    EXPECT_EQ(state(unreadable), "失败 发送中 <time> gw-b 2");
    EXPECT_EQ(state(young), "<null> 发送中 <null> gw-c <null>");
}

// Two gateways sweeping one queue at once, each on its own connection in its
// own thread: every abandoned row is archived exactly once.
TEST_P(Store, TwoSweepersArchiveEachRowOnce) {
    constexpr int kRows = 300;
    t->fill(0, kRows);
    const QString aged = GetParam() == Engine::Postgres
                             ? QStringLiteral("localtimestamp(0) - interval '1 hour'")
                             : QStringLiteral("datetime('now', 'localtime', '-1 hours')");
    t->admin(QStringLiteral("update OutBox set V2 = '发送中', ClaimedBy = 'dead', ClaimTime = %1").arg(aged));
    const QString cs = t->connectionString();
    struct Result {
        std::vector<qint64> ids;
        std::string error;
    };
    auto sweeper = [cs](Result& r, const char* name) {
        try {
            Database db(QStringLiteral("sweeper"));
            db.setConnectionString(cs);
            MessageStore s(db);
            for (const OutBoxRow& row :
                 s.sweepAbandonedClaims(QString::fromLatin1(name), std::chrono::minutes(5)))
                r.ids.push_back(row.id);
        } catch (const std::exception& e) {
            r.error = e.what();
        }
    };
    Result a, b;
    std::thread ta(sweeper, std::ref(a), "gw-a"), tb(sweeper, std::ref(b), "gw-b");
    ta.join();
    tb.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    std::multiset<qint64> all(a.ids.begin(), a.ids.end());
    all.insert(b.ids.begin(), b.ids.end());
    EXPECT_EQ(all.size(), size_t(kRows));
    EXPECT_EQ(std::set<qint64>(all.begin(), all.end()).size(), size_t(kRows)) << "a row was swept twice";
    EXPECT_EQ(count("select count(*) from Badoutbox"), kRows);
    EXPECT_EQ(count("select count(*) from OutBox where InDoubt = 2 and V1 = '失败'"), kRows);
    std::cout << "[          ] swept: " << a.ids.size() << " + " << b.ids.size() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Core, Store, ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace

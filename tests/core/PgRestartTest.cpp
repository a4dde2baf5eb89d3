// The PostgreSQL server goes away and comes back: statements fail while it is
// down (in bounded time, without the password in the text) and work again as
// soon as it is back, without a new Database. Stops the shared test server,
// so this runs alone.
#include "tests/support/TestDb.h"

#include "core/MessageStore.h"
#include "core/QueueStatus.h"

#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

bool pgctl(const char* action) {
    QProcess p;
    p.start(qEnvironmentVariable("SMSDP_TEST_PGCTL"), {QString::fromLatin1(action)});
    return p.waitForFinished(90000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(PostgresRestart, ServerThatComesBackIsUsedAgain) {
    if (qEnvironmentVariableIsEmpty("SMSDP_TEST_PG") || qEnvironmentVariableIsEmpty("SMSDP_TEST_PGCTL"))
        GTEST_SKIP() << "SMSDP_TEST_PG or SMSDP_TEST_PGCTL is not set";
    TestDb t(Engine::Postgres);
    MessageStore store(t.db());
    submitMessage(t.db(), QStringLiteral("1"), QStringLiteral("before"));
    const QString password = QUrl(qEnvironmentVariable("SMSDP_TEST_PG")).password();

    ASSERT_TRUE(pgctl("stop"));
    for (int i = 0; i < 2; ++i) {  // the lost session, then a refused new one
        try {
            store.claimNext();
            ADD_FAILURE() << "claimed while the server is down";
        } catch (const DbError& e) {
            EXPECT_FALSE(e.text().contains(password)) << e.text().toStdString();
            EXPECT_FALSE(e.permanent()) << "a server that is down comes back";
        }
    }
    ASSERT_TRUE(pgctl("start"));

    auto row = store.claimNext();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->msg.toString(), "before");
}

TEST(PostgresRestart, IdleSessionLostInARestartIsReplacedSilently) {
    if (qEnvironmentVariableIsEmpty("SMSDP_TEST_PG") || qEnvironmentVariableIsEmpty("SMSDP_TEST_PGCTL"))
        GTEST_SKIP() << "SMSDP_TEST_PG or SMSDP_TEST_PGCTL is not set";
    if (!Database::noticesEndedSessions())
        GTEST_SKIP() << "built without libpq";
    TestDb t(Engine::Postgres);
    MessageStore store(t.db());
    submitMessage(t.db(), QStringLiteral("1"), QStringLiteral("m"));
    ASSERT_TRUE(pgctl("restart"));
    // The server said goodbye on the old socket; the next statement notices
    // and opens a new session first.
    std::optional<OutBoxRow> row;
    ASSERT_NO_THROW(row = store.claimNext());
    ASSERT_TRUE(row);
}

}  // namespace

// A database that refuses the gateway at start (a wrong PostgreSQL password,
// a missing SQLite file, a file without the tables) is told apart from one
// that is away: one error line that names the cause and the settings file,
// no "database back" before the database worked, nothing made where the file
// was expected, and the service's status says it. Once the cause is mended
// (the password, the file) the gateway finds it by itself: one "database
// back", and every row is sent once.
#include "tests/faults/Rig.h"
#include "tests/faults/ServiceHarness.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QUrl>
#include <gtest/gtest.h>
#include <unistd.h>

namespace smsdp::faults {
namespace {

enum class Cause { PostgresWrongPassword, SqliteMissing, SqliteWithoutTables };

const char* causeName(Cause c) {
    switch (c) {
        case Cause::PostgresWrongPassword:
            return "PostgresWrongPassword";
        case Cause::SqliteMissing:
            return "SqliteMissing";
        case Cause::SqliteWithoutTables:
            return "SqliteWithoutTables";
    }
    return "?";
}

class RefusedAtStart : public ::testing::TestWithParam<Cause> {};

TEST_P(RefusedAtStart, SaysTheCauseOnceAndNeverABackBeforeItIs) {
    const Cause cause = GetParam();
    const bool pg = cause == Cause::PostgresWrongPassword;
    if (pg)
        if (const QString why = test::unavailable(test::Engine::Postgres); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    const QString role = QStringLiteral("smsdp_refused_%1").arg(::getpid());
    const QString password = QStringLiteral("right-%1").arg(::getpid());
    // After the rig: its schema and the grants in it go first.
    const auto dropRole = qScopeGuard([&] {
        if (!pg)
            return;
        Database admin(QStringLiteral("refused-admin"));
        admin.setConnectionString(sharedPgUrl());
        try {
            admin.runScript(QStringLiteral("drop role if exists %1").arg(role));
        } catch (const DbError& e) {
            ADD_FAILURE() << e.text().toStdString();
        }
    });
    std::unique_ptr<Rig> rig = rigOn(pg ? test::Engine::Postgres : test::Engine::Sqlite);
    if (cause != Cause::SqliteWithoutTables)
        rig->fill(QStringLiteral("refused"), 4);

    // What is wrong, what the line says, and how it is mended.
    QString con = rig->queue->connectionString();
    const QString file = rig->scratch.file(QStringLiteral("sms.db"));
    const QString aside = rig->scratch.file(QStringLiteral("aside.db"));
    const char* line = nullptr;
    const char* status = nullptr;
    std::function<void()> mend;
    rig->queue->db().close();
    switch (cause) {
        case Cause::PostgresWrongPassword: {
            // A role of the test's own, so that mending it touches nobody else.
            for (const QString& sql :
                 {QStringLiteral("create role %1 login password '%2'").arg(role, password),
                  QStringLiteral("grant usage on schema %2 to %1").arg(role, rig->queue->schemaName()),
                  QStringLiteral("grant all on all tables in schema %2 to %1")
                      .arg(role, rig->queue->schemaName()),
                  QStringLiteral("grant all on all sequences in schema %2 to %1")
                      .arg(role, rig->queue->schemaName())})
                rig->queue->exec(sql);
            QUrl url(con);
            url.setUserName(role);
            url.setPassword(QStringLiteral("wrong-") + password);
            con = url.toString();
            line =
                "^smsdp: error: 数据库连接失败: the database refused the connection: password authentication "
                "failed for user \"smsdp_refused_\\d+\" — check con= in ";
            status = "^database refused: password authentication failed for user \"smsdp_refused_\\d+\"; ";
            mend = [&] {
                rig->queue->exec(QStringLiteral("alter role %1 password 'wrong-%2'").arg(role, password));
            };
            break;
        }
        case Cause::SqliteMissing:
            ASSERT_TRUE(QFile::rename(file, aside));
            line =
                "^smsdp: error: 数据库连接失败: the database refused the connection: the SQLite database "
                "file "
                "\\S+/sms\\.db does not exist — check con= in ";
            status = "^database refused: the SQLite database file \\S+/sms\\.db does not exist; ";
            mend = [&] { ASSERT_TRUE(QFile::rename(aside, file)); };
            break;
        case Cause::SqliteWithoutTables: {
            ASSERT_TRUE(QFile::remove(file));
            QFile empty(file);
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));  // an SQLite database without tables
            line =
                "^smsdp: error: the database has no tables OutBox, SendedOutBox, Badoutbox \\(.*OutBox.*\\) "
                "— "
                "check con= in ";
            status = "^database refused: the database has no tables OutBox, SendedOutBox, Badoutbox ";
            // As an administrator would: the schema into the file the gateway has open.
            mend = [&] {
                test::loadSchema(con, QStringLiteral("sqlite.sql"));
                rig->fill(QStringLiteral("refused"), 4);
            };
            break;
        }
    }
    rig->scratch.writeSettings(con, 200);
    const QStringList filesBefore = QDir(rig->scratch.path()).entryList(QDir::Files);

    ServiceRun run(rig->scratch.settingsPath(), {});
    ASSERT_TRUE(run.start());
    const int said = run.waitForLine(re(line), 15000);
    ASSERT_GE(said, 0) << run.transcript().toStdString();
    EXPECT_TRUE(run.lines()[size_t(said)].text.contains(QStringLiteral("check con= in ") +
                                                        rig->scratch.settingsPath()))
        << run.lines()[size_t(said)].text.toStdString();
    ASSERT_GE(run.waitForLine(re("^smsdp: modem connected on port 1"), 15000), 0)
        << run.transcript().toStdString();
    // Ticks every 200 ms meanwhile, each trying the database again.
    run.waitUntil([] { return false; }, 3000);
    EXPECT_EQ(run.countLines(re("^smsdp: (error: )?(数据库连接失败: )?the database (refused|has no)")), 1)
        << "said once\n"
        << run.transcript().toStdString();
    EXPECT_EQ(run.countLines(re("database back|database lost")), 0) << run.transcript().toStdString();
    if (cause != Cause::SqliteWithoutTables)
        EXPECT_EQ(run.countLines(re("^smsdp: (\\(again \\d+ times\\) )?error: ")), 1)
            << "no error line at every tick\n"
            << run.transcript().toStdString();
    EXPECT_EQ(rig->received(), 0u);
    const std::vector<QString> statuses = run.statuses();
    ASSERT_FALSE(statuses.empty()) << run.transcript().toStdString();
    EXPECT_TRUE(re(status).match(statuses.back()).hasMatch()) << statuses.back().toStdString();
    if (cause == Cause::SqliteMissing)
        EXPECT_EQ(QDir(rig->scratch.path()).entryList(QDir::Files), filesBefore)
            << "nothing is made where the database file is expected";

    mend();
    const int back = run.waitForLine(re("^smsdp: database back$"), 20000, said);
    ASSERT_GE(back, 0) << run.transcript().toStdString();
    ASSERT_TRUE(run.waitUntil(
        [&] {
            try {
                return rig->queue->unfinished() == 0;
            } catch (const std::exception&) {
                return false;
            }
        },
        30000))
        << run.transcript().toStdString();
    run.waitUntil([] { return false; }, 1000);
    EXPECT_EQ(run.countLines(re("database back")), 1) << run.transcript().toStdString();
    EXPECT_TRUE(run.waitUntil(
        [&] {
            const auto s = run.statuses();
            return !s.empty() && s.back().startsWith(QLatin1String("connected"));
        },
        10000))
        << run.transcript().toStdString();
    EXPECT_EQ(run.stop(), 0) << run.transcript().toStdString();
    const Verdict v = rig->verdict();
    EXPECT_TRUE(v.ok()) << v.text().toStdString();
    EXPECT_EQ(v.tally.sent, 4);
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusedAtStart,
                         ::testing::Values(Cause::PostgresWrongPassword, Cause::SqliteMissing,
                                           Cause::SqliteWithoutTables),
                         [](const auto& info) { return std::string(causeName(info.param)); });

}  // namespace
}  // namespace smsdp::faults

// The ODBC form "DSN=NAME;UID=...;PWD=..." of con, through a data source of
// an odbc.ini of the test's own (ODBCSYSINI, ODBCINI) with the PostgreSQL
// ODBC driver, against the PostgreSQL server of SMSDP_TEST_PG: smsdp-send
// queues through it and reads the queue's health, and a wrong password is
// refused without showing it.
#include "tests/send/ToolRun.h"
#include "tests/support/Schema.h"

#include "core/Database.h"
#include "core/GatewayStore.h"

#include <QFile>
#include <QSqlQuery>
#include <QUrl>
#include <gtest/gtest.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// The environment variable `name` set to `value` while this lives.
class ScopedEnv {
public:
    // Records whether the variable was set, and its value, before overwriting it, so the
    // destructor can tell "unset" from "set to empty".
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    // Restores the old value, or removes the variable if it had none.
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Keeps the pointer, not a copy; the tests pass string literals, which outlive the object.
    const char* name_;
    bool had_;
    QByteArray old_;
};

// True only if the file opened and every byte was written; an existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

class OdbcDsn : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        if (!QFile::exists(QStringLiteral(SMSDP_PSQLODBC_DRIVER)))
            GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed (Debian's odbc-postgresql)";
        // A new PostgreSQL database named from "dsn_t" for each test. rows() and the gateway row
        // go to it directly, not through ODBC.
        database =
            std::make_unique<PgDatabase>(qEnvironmentVariable("SMSDP_TEST_PG"), QStringLiteral("dsn_t"));
        server = QUrl(qEnvironmentVariable("SMSDP_TEST_PG"));
        // The data source names the server and the database; the login and
        // (in one case) the port come with the connection string.
        ASSERT_TRUE(writeFile(dir.filePath("odbcinst.ini"), {}));
        // smsdp_test has no port, so a case must give Port in the connection string.
        // smsdp_test_port carries the URL's port, or 5432 when the URL has none. The second .arg
        // fills %4, the lowest placeholder left.
        ASSERT_TRUE(writeFile(dir.filePath("odbc.ini"),
                              QStringLiteral("[smsdp_test]\n"
                                             "Driver = %1\n"
                                             "Servername = %2\n"
                                             "Database = %3\n"
                                             "[smsdp_test_port]\n"
                                             "Driver = %1\n"
                                             "Servername = %2\n"
                                             "Port = %4\n"
                                             "Database = %3\n")
                                  .arg(QStringLiteral(SMSDP_PSQLODBC_DRIVER), server.host(), database->name())
                                  .arg(server.port(5432))
                                  .toUtf8()));
        // Set only after both files exist. Members are destroyed in reverse order, so the
        // variables are restored before dir is removed.
        sysIni = std::make_unique<ScopedEnv>("ODBCSYSINI", QFile::encodeName(dir.path()));
        userIni = std::make_unique<ScopedEnv>("ODBCINI", QFile::encodeName(dir.filePath("odbc.ini")));
    }

    // Returns -1 if the count query yields no row.
    qint64 rows(const QString& where) {
        Database db(QStringLiteral("check"));
        db.setConnectionString(database->connectionString());
        db.open();
        QSqlQuery q = db.run(QStringLiteral("select count(*) from OutBox where ") + where);
        return q.next() ? q.value(0).toLongLong() : -1;
    }

    QTemporaryDir dir;
    std::unique_ptr<PgDatabase> database;
    QUrl server;
    std::unique_ptr<ScopedEnv> sysIni, userIni;
};

TEST_F(OdbcDsn, QueuesAndReadsTheQueueThroughADataSourceOfOdbcIni) {
    // Built from the user and password in SMSDP_TEST_PG's URL.
    const QString login = QStringLiteral("UID=%1;PWD=%2").arg(server.userName(), server.password());
    const struct {
        const char* what;
        QString con;
    } cases[] = {
        {"the data source with its login", QStringLiteral("DSN=smsdp_test_port;") + login},
        {"an attribute beside the login",
         QStringLiteral("DSN=smsdp_test;%1;Port=%2").arg(login).arg(server.port(5432))},
    };
    // Both cases queue into the same database, so the waiting count the status should show grows
    // with it: 1, then 2.
    int queued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString cfg = writeSettings(dir, c.con);
        const QString text = QStringLiteral("through odbc.ini %1").arg(++queued);
        const ToolRun sent = runSendTool({"--config", cfg, "+8613800138000", text});
        EXPECT_EQ(sent.code, 0) << sent.err.toStdString();
        EXPECT_EQ(rows(QStringLiteral("Msg = '%1' and Mbno = '+8613800138000' and V2 is null").arg(text)), 1);
        // A gateway at work, so that the due row raises no alarm.
        GatewayRow atWork;
        atWork.name = QStringLiteral("at work");
        atWork.state = kGatewayConnected;
        // Seen now, so the gateway is alive and the waiting rows are not reported as a problem.
        atWork.lastSeen = atWork.stateSince = QDateTime::currentDateTime();
        {
            Database db(QStringLiteral("gateway"));
            db.setConnectionString(database->connectionString());
            GatewayStore(db).write(atWork);
        }
        // Raises the age limit from the default 600 s to an hour.
        const ToolRun status = runSendTool({"--config", cfg, "--status", "--max-age", "3600"});
        EXPECT_EQ(status.code, 0) << status.out.toStdString() << status.err.toStdString();
        EXPECT_TRUE(status.out.contains(QStringLiteral("waiting: %1").arg(queued)))
            << status.out.toStdString();
    }
}

TEST_F(OdbcDsn, AWrongPasswordIsRefusedWithoutShowingIt) {
    const QString wrong = QStringLiteral("Wr0ng-pw");
    const QString cfg =
        writeSettings(dir, QStringLiteral("DSN=smsdp_test_port;UID=%1;PWD=%2").arg(server.userName(), wrong));
    const ToolRun r = runSendTool({"--config", cfg, "+8613800138000", "not queued"});
    // Status 4 with the server's own refusal text, while the wrong password appears nowhere in the
    // output.
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("password authentication failed"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(wrong)) << r.err.toStdString();
    // A condition true for every row: the fresh database must still have an empty OutBox.
    EXPECT_EQ(rows(QStringLiteral("1 = 1")), 0);
}

}  // namespace

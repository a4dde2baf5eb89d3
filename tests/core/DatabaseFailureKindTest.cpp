// Each database failure is transient (the database or its link: tried again
// later) or permanent (the statement or its values: the same every time),
// with the driver's code: real failures on SQLite files, through the SQLite
// ODBC driver and on the PostgreSQL server, and the codes no server here
// gives on request.
#include "tests/support/TestDb.h"

#include "core/Database.h"
#include "core/SqlRows.h"

#include <QScopeGuard>
#include <QUrl>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace smsdp;
using namespace smsdp::test;

namespace {

constexpr auto Transient = DbError::Kind::Transient;
constexpr auto Permanent = DbError::Kind::Permanent;

const char* kindName(DbError::Kind k) {
    return k == Permanent ? "permanent" : "transient";
}

// The failure of `sql` on `db` (run as a script: PostgreSQL prepares no SET).
DbError failureOf(Database& db, const QString& sql) {
    try {
        db.runScript(sql);
    } catch (const DbError& e) {
        return e;
    }
    ADD_FAILURE() << "no failure: " << sql.toStdString();
    return DbError(QString());
}

// Runs each statement whole (a trigger's body holds ";", which scripts split at).
void runWhole(Database& db, const QStringList& statements) {
    for (const QString& sql : statements) {
        QSqlQuery q(db.handle());
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }
}

TEST(DbFailureKind, ErrorsOfTheSystemItself) {
    EXPECT_FALSE(DbError(QStringLiteral("x")).permanent());
    EXPECT_TRUE(DbError(QStringLiteral("x")).code().isEmpty());
    const RowGone gone(QStringLiteral("OutBox row 7 no longer exists"));
    EXPECT_TRUE(gone.permanent());
    EXPECT_EQ(gone.text(), "OutBox row 7 no longer exists");
    const DbError refused(QStringLiteral("y"), Permanent, QStringLiteral("23514"));
    EXPECT_TRUE(refused.permanent());
    EXPECT_EQ(refused.code(), "23514");
}

// The classification of codes a real server does not give on request (and
// the edges of those it does).
TEST(DbFailureKind, CodesAreClassifiedByDialect) {
    const struct {
        Dialect dialect;
        const char* native;     // QSqlError::nativeErrorCode()
        const char* text;       // QSqlError::databaseText()
        const char* odbcState;  // the ODBC diagnostic's SQLSTATE
        bool lost;
        DbError::Kind kind;
        const char* code;
    } cases[] = {
        {Dialect::Postgres, "08006", "", "", false, Transient, "08006"},  // connection failure
        {Dialect::Postgres, "08001", "", "", false, Transient, "08001"},
        {Dialect::Postgres, "40P01", "", "", false, Transient, "40P01"},  // deadlock detected
        {Dialect::Postgres, "40001", "", "", false, Transient, "40001"},  // serialization failure
        {Dialect::Postgres, "53300", "", "", false, Transient, "53300"},  // too many connections
        {Dialect::Postgres, "53100", "", "", false, Transient, "53100"},  // disk full
        {Dialect::Postgres, "57P01", "", "", false, Transient, "57P01"},  // admin shutdown
        {Dialect::Postgres, "57014", "", "", false, Transient, "57014"},  // statement timeout
        {Dialect::Postgres, "55P03", "", "", false, Transient, "55P03"},  // lock not available
        {Dialect::Postgres, "55006", "", "", false, Transient, "55006"},  // object in use: unknown
        {Dialect::Postgres, "XX000", "", "", false, Transient, "XX000"},  // internal error: unknown
        {Dialect::Postgres, "25P02", "", "", false, Transient, "25P02"},  // aborted transaction
        {Dialect::Postgres, "", "server closed the connection", "", false, Transient, ""},
        {Dialect::Postgres, "42501", "", "", false, Permanent, "42501"},
        {Dialect::Postgres, "42601", "", "", false, Permanent, "42601"},  // syntax error
        {Dialect::Postgres, "23505", "", "", false, Permanent, "23505"},  // unique violation
        {Dialect::Postgres, "22P02", "", "", false, Permanent, "22P02"},  // invalid text representation
        {Dialect::Postgres, "P0001", "", "", false, Permanent, "P0001"},
        {Dialect::Postgres, "P0004", "", "", false, Transient, "P0004"},  // assert failure: not listed
        {Dialect::Postgres, "42501", "", "", true, Transient, "42501"},   // whatever the code, lost
        {Dialect::Sqlite, "5", "database is locked", "", false, Transient, "5"},
        {Dialect::Sqlite, "517", "", "", false, Transient, "517"},  // BUSY_SNAPSHOT
        {Dialect::Sqlite, "6", "", "", false, Transient, "6"},      // LOCKED
        {Dialect::Sqlite, "262", "", "", false, Transient, "262"},  // LOCKED_SHAREDCACHE
        {Dialect::Sqlite, "778", "", "", false, Transient, "778"},  // IOERR_WRITE
        {Dialect::Sqlite, "13", "", "", false, Transient, "13"},    // FULL
        {Dialect::Sqlite, "14", "", "", false, Transient, "14"},    // CANTOPEN
        {Dialect::Sqlite, "7", "", "", false, Transient, "7"},      // NOMEM
        {Dialect::Sqlite, "15", "", "", false, Transient, "15"},    // PROTOCOL
        {Dialect::Sqlite, "8", "", "", false, Transient, "8"},      // READONLY
        {Dialect::Sqlite, "11", "", "", false, Transient, "11"},    // CORRUPT
        {Dialect::Sqlite, "26", "", "", false, Transient, "26"},    // NOTADB
        {Dialect::Sqlite, "", "Parameter count mismatch", "", false, Transient, ""},
        {Dialect::Sqlite, "1", "no such column: x", "", false, Permanent, "1"},
        {Dialect::Sqlite, "2067", "", "", false, Permanent, "2067"},  // CONSTRAINT_UNIQUE
        {Dialect::Sqlite, "20", "", "", false, Permanent, "20"},      // MISMATCH
        {Dialect::Sqlite, "18", "", "", false, Permanent, "18"},      // TOOBIG
        {Dialect::Sqlite, "25", "", "", false, Permanent, "25"},      // RANGE
        {Dialect::Sqlite, "23", "", "", false, Permanent, "23"},      // AUTH
        {Dialect::Sqlite, "1299", "", "", true, Transient, "1299"},
        {Dialect::Odbc, "0", "[Driver]Query timeout expired", "HYT00", false, Transient, "HYT00"},
        {Dialect::Odbc, "0", "Login timeout expired", "HYT01", false, Transient, "HYT01"},
        {Dialect::Odbc, "10054", "Communication link failure", "08S01", false, Transient, "08S01"},
        {Dialect::Odbc, "1205", "deadlock victim", "40001", false, Transient, "40001"},
        {Dialect::Odbc, "7", "ERROR: too many connections", "53300", false, Transient, "53300"},
        {Dialect::Odbc, "1", "ERROR: canceling statement due to user request", "57014", false, Transient,
         "57014"},
        {Dialect::Odbc, "208", "Invalid object name", "42S02", false, Permanent, "42S02"},
        {Dialect::Odbc, "2627", "Violation of PRIMARY KEY constraint", "23000", false, Permanent, "23000"},
        {Dialect::Odbc, "8152", "String or binary data would be truncated", "22001", false, Permanent,
         "22001"},
        {Dialect::Odbc, "0", "Column not found", "S0022", false, Permanent, "S0022"},
        {Dialect::Odbc, "0", "Syntax error", "37000", false, Permanent, "37000"},
        {Dialect::Odbc, "19", "[SomeDriver]general error", "HY000", false, Transient, "HY000"},
        {Dialect::Odbc, "19", "[SomeDriver]no diagnostic", "", false, Transient, "19"},
        // The SQLite ODBC driver: a general SQLSTATE, SQLite's result code.
        {Dialect::Odbc, "19", "[SQLite]NOT NULL constraint failed: t.a (19)", "S1000", false, Permanent,
         "S1000"},
        {Dialect::Odbc, "1", "[SQLite]no such table: nope (1)", "", false, Permanent, "1"},
        {Dialect::Odbc, "5", "[SQLite]database is locked (5)", "S1000", false, Transient, "S1000"},
        {Dialect::Odbc, "23000", "", "42S02", true, Transient, "42S02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.dialect) << " " << c.native << " " << c.odbcState << (c.lost ? " lost" : ""));
        const QSqlError e(QStringLiteral("driver"), QString::fromUtf8(c.text), QSqlError::StatementError,
                          QString::fromLatin1(c.native));
        const DbFailure f = classifyDbFailure(c.dialect, e, c.lost, QString::fromLatin1(c.odbcState));
        EXPECT_EQ(kindName(f.kind), std::string(kindName(c.kind)));
        EXPECT_EQ(f.code, QString::fromLatin1(c.code));
    }
}

// The error that names the missing column keeps the kind and code of the
// failure it names.
TEST(DbFailureKind, NamingTheMissingColumnKeepsTheKind) {
    TestDb t(Engine::Sqlite);
    const DbError refused = failureOf(t.db(), QStringLiteral("select Mbno, NoSuchColumn from OutBox"));
    ASSERT_TRUE(refused.permanent());
    try {
        rethrowNamingColumns(
            t.db(), {{QStringLiteral("OutBox"), {QStringLiteral("Mbno"), QStringLiteral("NoSuchColumn")}}},
            refused);
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("OutBox has no column NoSuchColumn (")))
            << e.text().toStdString();
        EXPECT_TRUE(e.permanent());
        EXPECT_EQ(e.code(), refused.code());
    }
}

// Real failures on an SQLite file, directly and through the SQLite ODBC
// driver: of the statement (a missing column, a trigger's refusal, a NOT NULL
// column) and of the database (locked by another connection's write).
class SqliteFailures : public ::testing::TestWithParam<Engine> {};

TEST_P(SqliteFailures, AreOfTheStatementOrOfTheDatabase) {
    TestDb t(GetParam());
    runWhole(t.db(), {QStringLiteral("create table Probe (a integer not null, b text)"),
                      QStringLiteral("create table Refusing (a integer)"),
                      QStringLiteral("create trigger RefusingAbort before insert on Refusing when new.a = 1 "
                                     "begin select raise(abort, 'refused by the trigger'); end"),
                      QStringLiteral("create trigger RefusingFail before insert on Refusing when new.a = 2 "
                                     "begin select raise(fail, 'refused by the trigger'); end")});
    Database holder(QStringLiteral("holder"));
    holder.setConnectionString(QStringLiteral("sqlite:") + t.sqlitePath());
    // A short wait for the lock: SQLite's through the pragma of the case, the
    // ODBC driver's (which sets its own before each statement) through its
    // connection string.
    Database db(QStringLiteral("probe"));
    db.setConnectionString(
        QString(t.connectionString()).replace(QStringLiteral("Timeout=5000"), QStringLiteral("Timeout=100")));
    const struct {
        const char* name;
        const char* sql;
        int primary;  // SQLite's primary result code
        DbError::Kind kind;
        bool locked;  // another connection holds a write transaction meanwhile
    } cases[] = {
        {"no such column", "insert into Probe (a, NoSuchColumn) values (1, 1)", 1, Permanent, false},
        {"no such table", "insert into NoSuchTable values (1)", 1, Permanent, false},
        {"not null", "insert into Probe (a) values (null)", 19, Permanent, false},
        {"raise(abort)", "insert into Refusing values (1)", 19, Permanent, false},
        {"raise(fail)", "insert into Refusing values (2)", 19, Permanent, false},
        {"locked", "pragma busy_timeout = 100; insert into Probe (a) values (1)", 5, Transient, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transaction> hold;
        if (c.locked) {
            hold = std::make_unique<Transaction>(holder);
            holder.run(QStringLiteral("insert into Probe (a) values (0)"));
        }
        const DbError e = failureOf(db, QString::fromLatin1(c.sql));
        hold.reset();
        EXPECT_EQ(kindName(e.permanent() ? Permanent : Transient), std::string(kindName(c.kind)))
            << e.text().toStdString();
        if (GetParam() == Engine::Sqlite)
            EXPECT_EQ(e.code().toInt() & 0xff, c.primary) << e.code().toStdString();
        else
            EXPECT_EQ(e.code().size(), 5) << "the SQLSTATE: " << e.code().toStdString();
    }
    // The failures leave the connection usable.
    EXPECT_NO_THROW(db.run(QStringLiteral("insert into Probe (a) values (3)")));
}

INSTANTIATE_TEST_SUITE_P(Core, SqliteFailures, ::testing::Values(Engine::Sqlite, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

// A port on the loopback where nothing listens (bound, never listening, so
// that nothing else takes it meanwhile).
class DeadPort {
public:
    DeadPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~DeadPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Real failures on the PostgreSQL server, each on a session of its own.
TEST(PostgresFailures, AreOfTheStatementOrOfTheDatabase) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TestDb t(Engine::Postgres);
    QSqlQuery q = t.db().run(QStringLiteral("select current_schema()"));
    ASSERT_TRUE(q.next());
    const QString schema = q.value(0).toString();
    q = QSqlQuery();
    const QString role = QStringLiteral("smsdp_probe_%1").arg(::getpid());
    runWhole(t.db(), {QStringLiteral("create table Probe (a integer check (a > 0), b varchar(3))"),
                      QStringLiteral("create table Locked (a integer)"),
                      QStringLiteral("create function refuse() returns trigger language plpgsql as "
                                     "$$ begin raise exception 'refused by the trigger'; end $$"),
                      QStringLiteral("create table Refusing (a integer)"),
                      QStringLiteral("create trigger Refusing before insert on Refusing "
                                     "for each row execute function refuse()"),
                      QStringLiteral("create role %1 nologin").arg(role),
                      QStringLiteral("grant usage on schema %2 to %1").arg(role, schema),
                      QStringLiteral("grant all on Probe to %1").arg(role),
                      QStringLiteral("revoke insert on Probe from %1").arg(role)});
    const auto dropRole =
        qScopeGuard([&] { t.admin(QStringLiteral("drop owned by %1; drop role %1").arg(role)); });

    // Another session holds the table that the lock timeout gives up on.
    Database holder(QStringLiteral("holder"));
    holder.setConnectionString(t.connectionString());
    Transaction hold(holder);
    holder.runScript(QStringLiteral("lock table Locked in access exclusive mode"));

    DeadPort dead;
    ASSERT_GT(dead.port(), 0);
    QUrl deadUrl(t.connectionString());
    deadUrl.setHost(QStringLiteral("127.0.0.1"));
    deadUrl.setPort(dead.port());

    const struct {
        const char* name;
        QString connectionString;
        QString sql;
        const char* code;
        DbError::Kind kind;
    } cases[] = {
        {"insufficient privilege", t.connectionString(),
         QStringLiteral("set role %1; insert into Probe (a) values (1)").arg(role), "42501", Permanent},
        {"undefined column", t.connectionString(),
         QStringLiteral("insert into Probe (NoSuchColumn) values (1)"), "42703", Permanent},
        {"undefined table", t.connectionString(), QStringLiteral("insert into NoSuchTable values (1)"),
         "42P01", Permanent},
        {"check constraint", t.connectionString(), QStringLiteral("insert into Probe (a) values (-1)"),
         "23514", Permanent},
        {"value too long", t.connectionString(),
         QStringLiteral("insert into Probe (a, b) values (1, 'abcd')"), "22001", Permanent},
        {"trigger's raise exception", t.connectionString(), QStringLiteral("insert into Refusing values (1)"),
         "P0001", Permanent},
        {"lock timeout", t.connectionString(),
         QStringLiteral("set lock_timeout = '200ms'; insert into Locked values (1)"), "55P03", Transient},
        {"statement timeout", t.connectionString(),
         QStringLiteral("set statement_timeout = '200ms'; select pg_sleep(10)"), "57014", Transient},
        {"nothing listens", deadUrl.toString(), QStringLiteral("select 1"), "", Transient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(QStringLiteral("probe"));
        db.setConnectionString(c.connectionString);
        const DbError e = failureOf(db, c.sql);
        EXPECT_EQ(kindName(e.permanent() ? Permanent : Transient), std::string(kindName(c.kind)))
            << e.text().toStdString();
        EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << e.text().toStdString();
    }
}

}  // namespace

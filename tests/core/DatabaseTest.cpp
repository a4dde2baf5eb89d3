// The connection: its three string forms, its failures, secrets kept out of
// error texts, SQLite's durability settings, and opening again after a loss.
#include "tests/support/TestDb.h"

#include "core/Database.h"
#include "core/HistoryStore.h"
#include "core/MessageStore.h"
#include "core/QueueStatus.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

using namespace smsdp;
using namespace smsdp::test;

namespace {

TEST(ConnectionString, PicksTheEngineByItsForm) {
    const struct {
        const char* cs;
        Dialect expected;
    } cases[] = {
        {"", Dialect::None},
        {"   ", Dialect::None},
        {"sqlite:/var/lib/smsdp/sms.db", Dialect::Sqlite},
        {"SQLITE:/x.db", Dialect::Sqlite},
        {"postgresql://u:p@h:5432/db", Dialect::Postgres},
        {"postgres://h/db", Dialect::Postgres},
        {"DSN=sms;UID=a;PWD=b", Dialect::Odbc},
        {"Driver=SQLite3;Database=/x.db", Dialect::Odbc},
        {"Provider=SQLOLEDB.1;Password=x", Dialect::Odbc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cs);
        EXPECT_EQ(dialectOf(QString::fromUtf8(c.cs)), c.expected);
    }
}

TEST(ConnectionString, SecretsAreFoundInEveryForm) {
    const struct {
        const char* cs;
        QStringList secrets;
    } cases[] = {
        {"postgresql://gw:s3cret@db.example:5432/sms", {"s3cret"}},
        {"postgres://gw:p%40ss%3Aw0rd@db/sms", {"p%40ss%3Aw0rd", "p@ss:w0rd"}},
        {"postgresql://gw@db/sms?password=qwerty99&sslmode=disable", {"qwerty99"}},
        {"postgresql://gw@db/sms?sslpassword=keypass", {"keypass"}},
        {"DSN=sms;UID=gw;PWD=hunter22", {"hunter22"}},
        {"Driver=X;Server=s;pwd = {a;b}}c} ;UID=u", {"{a;b}}c}", "a;b}}c", "a;b}c"}},
        {"Driver=X;Password=longsecret", {"longsecret"}},
        {"sqlite:/var/lib/smsdp/sms.db", {}},
        {"postgresql://gw@db/sms", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cs);
        QStringList found = secretsOf(QString::fromUtf8(c.cs));
        QStringList expected = c.secrets;
        found.sort();
        expected.sort();
        EXPECT_EQ(found, expected);
    }
}

// The scrubber masks a secret where drivers and Qt write one, and leaves every
// other text as it was: a short password does not mark its characters all
// over a journal line.
TEST(ConnectionString, ScrubMasksSecretsWhereTheyStandAndNothingElse) {
    const struct {
        const char* name;
        const char* cs;
        const char* text;
        const char* expected;  // nullptr: the text unchanged
    } cases[] = {
        {"a phone number keeps its digits", "postgresql://gw:8@db/sms",
         "sent to +8613800138000 (1 part): 8 o'clock", nullptr},
        {"the server's refusal names no password", "postgresql://gw:e@db/sms",
         "connection to server at \"db\" (10.0.0.8), port 5432 failed: FATAL:  password authentication "
         "failed for user \"gw\"",
         nullptr},
        {"the address quoted whole", "postgresql://gw:8@db:5438/sms",
         "Invalid PostgreSQL address: source was \"postgresql://gw:8@db:5438/sms\"",
         "Invalid PostgreSQL address: source was \"postgresql://gw:***@db:5438/sms\""},
        {"QUrl's account of the user part", "postgresql://gw:8@db:x/sms",
         "Invalid port; scheme = \"postgresql\", userinfo = \"gw:8\", host = \"db\"",
         "Invalid port; scheme = \"postgresql\", userinfo = \"gw:***\", host = \"db\""},
        {"any URL's password", "postgresql://gw:8@db/sms",
         "tried postgres://other:x8y@backup:5432/sms and postgresql://gw:8@db/sms",
         "tried postgres://other:***@backup:5432/sms and postgresql://gw:***@db/sms"},
        {"the URL as QUrl prints it, encoded", "postgres://gw:p%40ss%3Aw0rd@db/sms",
         "at postgres://gw:p%40ss%3Aw0rd@db/sms or decoded postgres://gw:p@ss:w0rd@db/sms",
         "at postgres://gw:***@db/sms or decoded postgres://gw:***@db/sms"},
        {"a password with blanks before its @", "postgresql://gw:a b@db/sms",
         "URL postgresql://gw:a b@db/sms", "URL postgresql://gw:***@db/sms"},
        {"libpq's conninfo form", "postgresql://gw@db/sms?password=qwerty99&sslmode=disable",
         "host=db password=qwerty99 sslmode=disable; also password='it\\'s' and sslpassword = k8",
         "host=db password=*** sslmode=disable; also password=*** and sslpassword = ***"},
        {"the query item in the quoted address", "postgresql://gw@db/sms?password=8&sslmode=disable",
         "\"postgresql://gw@db/sms?password=8&sslmode=disable\" at +8613800138000",
         "\"postgresql://gw@db/sms?password=***&sslmode=disable\" at +8613800138000"},
        {"an ODBC string quoted by its driver", "DSN=sms;UID=gw;PWD=8",
         "[unixODBC][Driver Manager]Data source name not found (DSN=sms;UID=gw;PWD=8) for 8613800138000",
         "[unixODBC][Driver Manager]Data source name not found (DSN=sms;UID=gw;PWD=***) for 8613800138000"},
        {"ODBC braces, blanks and escaped braces", "Driver=X;Server=s;pwd = {a;b}}c} ;UID=u",
         "Driver=X;Server=s;pwd = {a;b}}c} ;UID=u / Password={a;b}}c}",
         "Driver=X;Server=s;pwd = *** ;UID=u / Password=***"},
        {"an ODBC password with blanks, where it stands whole", "DSN=sms;PWD=my pass word;UID=gw",
         "DSN=sms;PWD=my pass word;UID=gw then PWD=my pass word", "DSN=sms;PWD=***;UID=gw then PWD=***"},
        {"a password that is a word of the text", "postgresql://sms:sms@db/sms",
         "sms gateway: database postgresql://sms:sms@db/sms lost",
         "sms gateway: database postgresql://sms:***@db/sms lost"},
        {"no connection string: forms still masked", "", "PWD=x;UID=y postgresql://u:p@h/d 8",
         "PWD=***;UID=y postgresql://u:***@h/d 8"},
        {"sqlite: nothing to hide", "sqlite:/var/lib/smsdp/sms.db", "database /var/lib/smsdp/sms.db locked",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db(QStringLiteral("scrub"));
        db.setConnectionString(QString::fromUtf8(c.cs));
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(db.scrub(text).toStdString(), c.expected ? c.expected : c.text);
    }
}

// What the drivers really say when a connection fails holds no password: a
// one-letter password that occurs everywhere in the text leaves it exactly as
// with a long one, and neither shows.
TEST(DatabaseOpen, DriverTextsAreKeptWholeWhateverThePassword) {
    QStringList forms = {
        QStringLiteral("Driver=NoSuchDriver;Database=x;PWD=%1"),
        QStringLiteral("DSN=nosuchdsn;UID=u;PWD={%1}"),
        QStringLiteral("postgresql://gw:%1@127.0.0.1:1/sms"),
    };
    if (!qEnvironmentVariableIsEmpty("SMSDP_TEST_PG")) {
        // The real server refuses the password.
        QUrl url(qEnvironmentVariable("SMSDP_TEST_PG"));
        url.setPassword(QStringLiteral("PASSWORD"));
        forms << url.toString().replace(QStringLiteral("PASSWORD"), QStringLiteral("%1"));
    }
    const auto failure = [](const QString& cs) {
        Database db(QStringLiteral("driver-text"));
        db.setConnectionString(cs);
        try {
            db.open();
        } catch (const DbError& e) {
            return e.text();
        }
        return QStringLiteral("opened");
    };
    for (const QString& form : forms) {
        SCOPED_TRACE(form.toStdString());
        const QString withShort = failure(form.arg(QStringLiteral("e")));
        const QString withLong = failure(form.arg(QStringLiteral("Hunter2x")));
        EXPECT_EQ(withShort, withLong);
        EXPECT_FALSE(withShort.contains(QStringLiteral("***"))) << withShort.toStdString();
        EXPECT_FALSE(withLong.contains(QStringLiteral("Hunter2x"))) << withLong.toStdString();
    }
}

// Every way a connection string can be wrong fails to open with a DbError,
// and the password never shows.
TEST(DatabaseOpen, WrongStringsFailWithoutShowingThePassword) {
    QTemporaryDir dir;
    const QString binary = dir.filePath(QStringLiteral("not-a-db"));
    {
        QFile f(binary);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, '\x5A'));
    }
    QStringList cases = {
        QString(),
        QStringLiteral("sqlite:"),
        QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("missing.db")),
        QStringLiteral("sqlite:") + binary,
        QStringLiteral("just some words PWD=Hunter2x"),
        QStringLiteral("Driver=NoSuchDriver;Database=x;PWD=Hunter2x"),
        QStringLiteral("DSN=nosuchdsn;UID=u;PWD={Hunter2x}"),
        QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:1/sms"),
        QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:1/sms?bad key=1"),
        QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:notaport/sms"),
        QStringLiteral("postgres://gw:Hunter2x@[bad host/sms"),
        QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:1/sms?options=a;b"),
    };
    if (!qEnvironmentVariableIsEmpty("SMSDP_TEST_PG")) {
        // The real server, the wrong password.
        QUrl url(qEnvironmentVariable("SMSDP_TEST_PG"));
        url.setPassword(QStringLiteral("Hunter2x"));
        cases << url.toString();
    }
    for (const QString& cs : cases) {
        SCOPED_TRACE(cs.toStdString());
        Database db(QStringLiteral("wrong"));
        db.setConnectionString(cs);
        try {
            db.open();
            ADD_FAILURE() << "opened";
        } catch (const DbError& e) {
            EXPECT_FALSE(e.text().isEmpty());
            EXPECT_FALSE(e.text().contains(QStringLiteral("Hunter2x"))) << e.text().toStdString();
            EXPECT_FALSE(QString::fromStdString(e.what()).contains(QStringLiteral("Hunter2x")));
        }
        EXPECT_FALSE(db.isOpen());
        // A statement tries to open again, and fails the same way.
        EXPECT_THROW(db.run(QStringLiteral("select 1")), DbError);
    }
}

// A loopback port where the kernel completes every handshake and nobody
// ever reads or answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            return;
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() {
        takeConnections();
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }
    // How many connections came since the last call (each taken and closed).
    int takeConnections() {
        int n = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return n;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return n;
            ::close(c);
            ++n;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that takes the connection but never answers: the open gives up
// after the connect timeout (2 s unless the connection string gives one)
// instead of hanging the gateway, trying the server once.
TEST(DatabaseOpen, SilentServerFailsInsteadOfHanging) {
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    const struct {
        const char* query;
        int timeoutS;
    } cases[] = {{"", Database::kConnectTimeoutS}, {"?connect_timeout=3", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Database db(QStringLiteral("silent"));
        db.setConnectionString(
            QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:%1/sms").arg(server.port()) +
            QString::fromLatin1(c.query));
        QElapsedTimer clock;
        clock.start();
        EXPECT_THROW(db.open(), DbError);
        EXPECT_LT(clock.elapsed(), (c.timeoutS + 3) * 1000) << "bounded by the connect timeout";
        EXPECT_EQ(server.takeConnections(), 1);
    }
}

// Each statement of the send cycle and the history against that server opens
// the connection once: no second try (for a look at the columns, say) doubles
// the time a tick is held.
TEST(DatabaseOpen, SilentServerCostsOneConnectPerStatement) {
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    Database db(QStringLiteral("silent"));
    db.setConnectionString(QStringLiteral("postgresql://gw:Hunter2x@127.0.0.1:%1/sms").arg(server.port()));
    MessageStore store(db);
    OutBoxRow claimed;
    claimed.id = 1;
    claimed.v2 = kClaimedWord;
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"claimNext", [&] { store.claimNext(QStringLiteral("gw")); }},
        {"finish", [&] { store.finish(claimed, Outcome::Sent); }},
        {"releaseClaim", [&] { store.releaseClaim(claimed); }},
        {"sweepAbandonedClaims",
         [&] { store.sweepAbandonedClaims(QStringLiteral("gw"), std::chrono::minutes(5)); }},
        {"history", [&] { HistoryStore(db).open(HistoryFilter::All, QString()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_FALSE(e.text().contains(QStringLiteral("Hunter2x"))) << e.text().toStdString();
        }
        EXPECT_LT(clock.elapsed(), (Database::kConnectTimeoutS + 3) * 1000) << "bounded by one connect";
        EXPECT_EQ(server.takeConnections(), 1);
    }
}

TEST(DatabaseOpen, MissingSqliteFileIsNotCreated) {
    QTemporaryDir dir;
    const QString p = dir.filePath(QStringLiteral("sms.db"));
    Database db;
    db.setConnectionString(QStringLiteral("sqlite:") + p);
    EXPECT_THROW(db.open(), DbError);
    EXPECT_FALSE(QFile::exists(p));
}

TEST(DatabaseOpen, SqliteIsDurableAndWaitsForWriters) {
    TestDb t(Engine::Sqlite);
    auto one = [&](const char* pragma) {
        QSqlQuery q = t.db().run(QString::fromLatin1(pragma));
        EXPECT_TRUE(q.next());
        return q.value(0).toString().toLower();
    };
    EXPECT_EQ(one("pragma journal_mode"), "wal");
    EXPECT_EQ(one("pragma synchronous"), "2");  // FULL
    EXPECT_EQ(one("pragma busy_timeout"), "5000");
}

class DatabaseEngines : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (QString why = unavailable(GetParam()); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        t = std::make_unique<TestDb>(GetParam());
    }
    std::unique_ptr<TestDb> t;
};

TEST_P(DatabaseEngines, ErrorsCarryTheDriversText) {
    try {
        t->db().run(QStringLiteral("select * from NoSuchTable42"));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("nosuchtable42"), Qt::CaseInsensitive))
            << e.text().toStdString();
    }
    // The connection is still usable afterwards.
    QSqlQuery q = t->db().run(QStringLiteral("select count(*) from OutBox"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST_P(DatabaseEngines, ClosedConnectionOpensAgainForTheNextStatement) {
    t->db().close();
    EXPECT_FALSE(t->db().isOpen());
    QSqlQuery q = t->db().run(QStringLiteral("select count(*) from OutBox"));
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(t->db().isOpen());
}

TEST_P(DatabaseEngines, SeveralConnectionsLiveSideBySide) {
    Database a, b;  // the same name stem
    EXPECT_NE(a.connectionName(), b.connectionName());
    a.setConnectionString(t->connectionString());
    b.setConnectionString(t->connectionString());
    a.run(QStringLiteral("insert into OutBox (Mbno, Msg) values (?, ?)"),
          {QStringLiteral("1"), QStringLiteral("m")});
    QSqlQuery q = b.run(QStringLiteral("select Msg from OutBox"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "m");
    a.close();
    q = b.run(QStringLiteral("select count(*) from OutBox"));  // b does not depend on a
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Core, DatabaseEngines,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres, Engine::Odbc),
                         [](const auto& info) { return std::string(engineName(info.param)); });

TEST(PostgresUrl, EveryFormReachesTheServer) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString base = qEnvironmentVariable("SMSDP_TEST_PG");
    QUrl encoded(base);
    encoded.setUserName(QStringLiteral("postgres"));
    const QString pw = encoded.password();
    const QStringList forms = {
        base,
        QString(base).replace(QStringLiteral("postgresql://"), QStringLiteral("postgres://")),
        pgUrlWith(QStringLiteral("connect_timeout=2&application_name=smsdp%20gateway")),
        // the password percent-encoded where it need not be
        QString(base).replace(
            u':' + pw + u'@',
            QStringLiteral(":") + QString::fromLatin1(QUrl::toPercentEncoding(pw, {}, "-")) + u'@'),
    };
    for (const QString& cs : forms) {
        SCOPED_TRACE(QUrl(cs).toDisplayString(QUrl::RemovePassword).toStdString());
        Database db(QStringLiteral("forms"));
        db.setConnectionString(cs);
        QSqlQuery q =
            db.run(QStringLiteral("select current_database(), current_setting('application_name')"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QUrl(base).path().mid(1));
        if (cs.contains(QStringLiteral("application_name"))) {
            EXPECT_EQ(q.value(1).toString(), "smsdp gateway");
        }
    }
}

// The TCP socket of this process whose local port is `port`, or -1.
int socketOnLocalPort(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// Ends `victim`'s PostgreSQL session from the server side, as an
// administrator or a failover would, and waits (bounded) until the server's
// last words and the end of the stream have reached the victim's socket, so
// its next statement finds the session ended. Call it with
// ASSERT_NO_FATAL_FAILURE.
void endSessionOf(Database& victim, const QString& connectionString) {
    QSqlQuery q = victim.run(QStringLiteral("select pg_backend_pid(), inet_client_port()"));
    ASSERT_TRUE(q.next());
    const int backend = q.value(0).toInt();
    const int fd = socketOnLocalPort(q.value(1).toInt());
    q = QSqlQuery();
    ASSERT_GE(fd, 0);
    Database killer(QStringLiteral("killer"));
    killer.setConnectionString(connectionString);
    QSqlQuery k = killer.run(QStringLiteral("select pg_terminate_backend(?)"), {backend});
    ASSERT_TRUE(k.next());
    ASSERT_TRUE(k.value(0).toBool());
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the end of the session never reached its socket";
}

// The server ends the gateway's session (as an administrator or a failover
// would): the next statement runs on a new session, without an error.
TEST(PostgresReopen, SessionEndedByTheServerIsOpenedAgain) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!Database::noticesEndedSessions())
        GTEST_SKIP() << "built without libpq";
    TestDb t(Engine::Postgres);
    auto backend = [&] {
        QSqlQuery q = t.db().run(QStringLiteral("select pg_backend_pid()"));
        EXPECT_TRUE(q.next());
        return q.value(0).toInt();
    };
    const int before = backend();
    ASSERT_NO_FATAL_FAILURE(endSessionOf(t.db(), t.connectionString()));

    int after = 0;
    ASSERT_NO_THROW(after = backend());
    EXPECT_NE(after, before);
    QSqlQuery q = t.db().run(QStringLiteral("select count(*) from OutBox"));
    EXPECT_TRUE(q.next());
}

// The send cycle's statements, prepared and cached on the old session, are
// prepared again on the new one.
TEST(PostgresReopen, CachedStatementsSurviveANewSession) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TestDb t(Engine::Postgres);
    MessageStore store(t.db());
    submitMessage(t.db(), QStringLiteral("1"), QStringLiteral("a"));
    submitMessage(t.db(), QStringLiteral("2"), QStringLiteral("b"));
    auto first = store.claimNext();
    ASSERT_TRUE(first);
    store.finish(*first, Outcome::Sent);

    ASSERT_NO_FATAL_FAILURE(endSessionOf(t.db(), t.connectionString()));

    std::optional<OutBoxRow> second;
    ASSERT_NO_THROW(second = store.claimNext());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->msg.toString(), "b");
    EXPECT_NO_THROW(store.finish(*second, Outcome::Failed));
}

// Every PostgreSQL session bounds its waits: statement and lock timeouts,
// keepalives and a TCP user timeout on its socket; what the connection
// string gives wins.
TEST(PostgresSession, WaitsAreBoundedUnlessTheConnectionStringSaysOtherwise) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const struct {
        const char* query;
        const char* statementTimeout;
        const char* lockTimeout;
        int idle, interval, count;
    } cases[] = {
        {"", "15s", "5s", 5, 2, 3},
        {"options=-c%20statement_timeout%3D0%20-c%20lock_timeout%3D250&keepalives_idle=30&keepalives_count=9",
         "0", "250ms", 30, 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Database db(QStringLiteral("bounds"));
        db.setConnectionString(*c.query ? pgUrlWith(QString::fromLatin1(c.query))
                                        : qEnvironmentVariable("SMSDP_TEST_PG"));
        QSqlQuery q =
            db.run(QStringLiteral("select current_setting('statement_timeout'), "
                                  "current_setting('lock_timeout'), inet_client_port()"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), c.statementTimeout);
        EXPECT_EQ(q.value(1).toString(), c.lockTimeout);
        const int fd = socketOnLocalPort(q.value(2).toInt());
        ASSERT_GE(fd, 0);
        int on = 0, idle = 0, interval = 0, count = 0;
        unsigned userTimeout = 0;
        socklen_t len = sizeof(int);
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len), 0);
        len = sizeof userTimeout;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(idle, c.idle);
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(count, c.count);
        if (Database::noticesEndedSessions()) {  // built with libpq, which tells its version
            EXPECT_EQ(userTimeout, unsigned(Database::kTcpUserTimeoutMs));
        }
    }
}

// A row that another transaction holds: the outcome gives up after the lock
// timeout instead of waiting for good, stores nothing, and goes through once
// the row is free.
TEST(PostgresSession, FinishBehindALockGivesUpAndStoresNothing) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TestDb t(Engine::Postgres);
    MessageStore store(t.db());
    submitMessage(t.db(), QStringLiteral("1"), QStringLiteral("m"));
    auto claimed = store.claimNext(QStringLiteral("gw"));
    ASSERT_TRUE(claimed);
    Database holder(QStringLiteral("holder"));
    holder.setConnectionString(t.connectionString());
    {
        Transaction hold(holder);
        holder.run(QStringLiteral("select ID from OutBox for update")).finish();
        QElapsedTimer clock;
        clock.start();
        EXPECT_THROW(store.finish(*claimed, Outcome::Sent), DbError);
        EXPECT_LT(clock.elapsed(), Database::kLockTimeoutMs + 5000) << "bounded by the lock timeout";
    }
    QSqlQuery q = t.db().run(QStringLiteral("select count(*) from OutBox where V1 is null"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    q = t.db().run(QStringLiteral("select count(*) from SendedOutBox"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    q = QSqlQuery();
    EXPECT_EQ(store.finish(*claimed, Outcome::Sent).v1.toString(), kSentWord);
}

// The server ends the session in the middle of a transaction: the statements
// after it fail instead of running on a new session outside the
// transaction, and nothing of it is stored; the next statement outside it
// opens a new session.
TEST(PostgresReopen, SessionEndedInsideATransactionIsNotOpenedAgain) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    TestDb t(Engine::Postgres);
    t.admin(QStringLiteral("insert into OutBox (Mbno, Msg) values ('1', 'm')"));
    {
        Transaction tx(t.db());
        t.db().run(QStringLiteral("update OutBox set V1 = 'x'"));
        ASSERT_NO_FATAL_FAILURE(endSessionOf(t.db(), t.connectionString()));
        EXPECT_THROW(t.db().run(QStringLiteral("insert into Badoutbox (Mbno) values ('1')")), DbError);
        EXPECT_THROW(tx.commit(), DbError);
    }
    QSqlQuery q;
    ASSERT_NO_THROW(q = t.db().run(QStringLiteral("select count(*) from OutBox where V1 is null")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    q = t.db().run(QStringLiteral("select count(*) from Badoutbox"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

// A loopback relay to the PostgreSQL server that can stop passing anything
// on, like a server whose process stopped: connections stay up, and no
// answer comes.
class FreezingRelay {
public:
    FreezingRelay(const QString& host, int port) : target_(host), targetPort_(port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 16) != 0)
            return;
        socklen_t len = sizeof addr;
        if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FreezingRelay() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const auto& [a, b] : pairs_) {
            ::close(a);
            ::close(b);
        }
        if (listen_ >= 0)
            ::close(listen_);
    }
    int port() const { return port_; }
    void freeze(bool on) { frozen_ = on; }

private:
    void run() {
        char buffer[16384];
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            if (!frozen_)
                for (const auto& [a, b] : pairs_) {
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listen_, nullptr, nullptr);
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(quint16(targetPort_));
                ::inet_pton(AF_INET, target_.toLatin1().constData(), &to.sin_addr);
                if (client >= 0 && server >= 0 &&
                    ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    pairs_.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const auto& pair = pairs_[(i - 1) / 2];
                const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n > 0)
                    (void)::write(to, buffer, size_t(n));
                else
                    ::shutdown(to, SHUT_WR);
            }
        }
    }

    QString target_;
    int targetPort_;
    int listen_ = -1;
    int port_ = 0;
    std::vector<std::pair<int, int>> pairs_;  // client, server (the relay's thread only, until it ends)
    std::atomic<bool> frozen_{false}, stop_{false};
    std::thread thread_;
};

// A server that keeps the connection and stops answering: the statement is
// ended by the gateway once the statement timeout and a margin have passed
// (here the connection string's 1 s), and the next statement, when the server
// answers again, runs on a new session.
TEST(PostgresSession, StatementWithoutAnswerIsEndedAfterTheTimeout) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!Database::noticesEndedSessions())
        GTEST_SKIP() << "built without libpq";
    QUrl url(qEnvironmentVariable("SMSDP_TEST_PG"));
    FreezingRelay relay(url.host(), url.port(5432));
    ASSERT_GT(relay.port(), 0);
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(relay.port());
    const struct {
        const char* name;
        const char* query;  // the connection string's, or
        int setMs;          // Database::setStatementTimeout
    } cases[] = {{"connection string", "options=-c%20statement_timeout%3D1000", 0},
                 {"setStatementTimeout", "", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        url.setQuery(QString::fromLatin1(c.query));
        Database db(QStringLiteral("frozen"));
        db.setConnectionString(url.toString());
        if (c.setMs > 0)
            db.setStatementTimeout(std::chrono::milliseconds(c.setMs));
        QSqlQuery q = db.run(QStringLiteral("select pg_backend_pid(), current_setting('statement_timeout')"));
        ASSERT_TRUE(q.next());
        const int before = q.value(0).toInt();
        EXPECT_EQ(q.value(1).toString(), "1s");
        q = QSqlQuery();

        relay.freeze(true);
        QElapsedTimer clock;
        clock.start();
        try {
            db.run(QStringLiteral("select 1"));
            ADD_FAILURE() << "answered";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("No answer from the database server")))
                << e.text().toStdString();
            EXPECT_FALSE(e.permanent()) << "the next session may get its answer";
        }
        EXPECT_GE(clock.elapsed(), 1000 + Database::kNoAnswerMarginMs - 200);
        EXPECT_LT(clock.elapsed(), 1000 + Database::kNoAnswerMarginMs + 5000) << "bounded";
        EXPECT_FALSE(db.isOpen());

        relay.freeze(false);
        ASSERT_NO_THROW(q = db.run(QStringLiteral("select pg_backend_pid()")));
        ASSERT_TRUE(q.next());
        EXPECT_NE(q.value(0).toInt(), before);
    }
}

// ODBC cannot tell a lost link from a refused statement: after any failure
// the next statement gets a fresh connection, and works.
TEST(OdbcReopen, StatementAfterAFailureWorks) {
    TestDb t(Engine::Odbc);
    EXPECT_THROW(t.db().run(QStringLiteral("select * from NoSuchTable")), DbError);
    EXPECT_NO_THROW(t.db().run(QStringLiteral("select count(*) from OutBox")));
}

}  // namespace

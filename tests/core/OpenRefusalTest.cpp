// A database that refuses to be opened (a wrong password, a database or a
// file that is not there, a file that is not a database) is told apart from
// one that cannot be reached now (nothing listens, a server that takes the
// connection and says nothing): real opens on the PostgreSQL server and on
// SQLite files. Every failed open stays transient, so it is tried again.
#include "tests/support/TestDb.h"

#include "core/Database.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace smsdp;
using namespace smsdp::test;

namespace {

// A loopback port bound by the test: `listening` takes connections into its
// backlog and never answers them (a server that says nothing), else nothing
// listens (connections are refused).
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            (!listening || ::listen(fd_, 8) == 0))
            port_ = ntohs(a.sin_port);
    }
    ~LoopbackPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The text of the failed open of `cs` (empty, with a failure, when it opened).
DbError openFailure(const QString& cs) {
    Database db(QStringLiteral("refusal"));
    db.setConnectionString(cs);
    try {
        db.open();
    } catch (const DbError& e) {
        return e;
    }
    ADD_FAILURE() << "it opened: " << cs.toStdString();
    return DbError(QString());
}

struct Case {
    const char* name;
    QString connectionString;
    std::optional<QString> refusal;  // a pattern of openRefusal(); none: transient
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const DbError e = openFailure(c.connectionString);
    EXPECT_FALSE(e.permanent()) << "a failed open is tried again: " << e.text().toStdString();
    const QString refusal = openRefusal(c.connectionString, e.text());
    if (!c.refusal) {
        EXPECT_TRUE(refusal.isEmpty())
            << "taken for a refusal: " << refusal.toStdString() << "\n  from " << e.text().toStdString();
        return;
    }
    EXPECT_TRUE(QRegularExpression(*c.refusal).match(refusal).hasMatch())
        << "refusal: " << refusal.toStdString() << "\n  from " << e.text().toStdString();
    EXPECT_FALSE(refusal.contains(QLatin1String("QPSQL")) || refusal.contains(QLatin1String("Cannot open")))
        << "the driver's words are left out: " << refusal.toStdString();
}

TEST(OpenRefusal, PostgresRefusalsAreToldFromServersThatDoNotAnswer) {
    if (QString why = unavailable(Engine::Postgres); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QUrl good(qEnvironmentVariable("SMSDP_TEST_PG"));
    QUrl wrongPassword = good;
    wrongPassword.setPassword(QStringLiteral("not-the-password"));
    QUrl noDatabase = good;
    noDatabase.setPath(QStringLiteral("/smsdp_no_such_database"));
    LoopbackPort refused(false), silent(true);
    ASSERT_GT(refused.port(), 0);
    ASSERT_GT(silent.port(), 0);
    QUrl nothingListens = good;
    nothingListens.setHost(QStringLiteral("127.0.0.1"));
    nothingListens.setPort(refused.port());
    QUrl saysNothing = nothingListens;
    saysNothing.setPort(silent.port());

    const Case cases[] = {
        {"wrong password", wrongPassword.toString(),
         QStringLiteral("^password authentication failed for user \"%1\"$").arg(good.userName())},
        {"no such database", noDatabase.toString(),
         QStringLiteral("^database \"smsdp_no_such_database\" does not exist$")},
        {"nothing listens", nothingListens.toString(), std::nullopt},
        {"a server that says nothing", saysNothing.toString(), std::nullopt},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(OpenRefusal, SqliteFileMissingOrNotADatabase) {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.db"));
    const QString junk = dir.filePath(QStringLiteral("junk.db"));
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("this is not a database, it is ") + QByteArray(8192, '\x5a'));
    }
    const Case cases[] = {
        {"missing file", QStringLiteral("sqlite:") + missing,
         QStringLiteral("^the SQLite database file .*/missing\\.db does not exist$")},
        {"not a database", QStringLiteral("sqlite:") + junk,
         QStringLiteral("^the SQLite database file .*/junk\\.db is not a database$")},
    };
    for (const Case& c : cases)
        check(c);
    EXPECT_FALSE(QFile::exists(missing)) << "the open made the file it was to find";
}

}  // namespace

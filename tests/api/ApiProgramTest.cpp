// The smsdp-api program: its options, its exit statuses at start, its
// --check-config, its stop on SIGTERM, and journal lines that never show a
// secret.
#include "core/ApiTokenStore.h"
#include "core/Database.h"
#include "tests/api/ApiProcess.h"
#include "tests/api/RawClient.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace smsdp::test {
namespace {

using namespace std::chrono_literals;

// Runs the built smsdp-api, whose path is compiled in as SMSDP_API_PROGRAM, to its end through
// runProgram: at most 30 s, and code -1 when it did not end in time or crashed.
ProgramRun runApi(const QStringList& args) {
    return runProgram(QStringLiteral(SMSDP_API_PROGRAM), args);
}

// Each test gets a fresh scratch directory holding a SQLite queue database; con_ is the connection
// string createSqliteQueue returns, which the tests write under [connection].
class ApiProgram : public ::testing::Test {
protected:
    void SetUp() override { con_ = createSqliteQueue(dir_.file(QStringLiteral("queue.db"))); }
    TempDir dir_;
    QString con_;
};

// --help and --version end with 0 and print on stdout. An unknown option, a stray argument, and
// --config without its path each end with 2 and an "error:" line on stderr.
TEST_F(ApiProgram, HelpVersionAndWrongOptions) {
    const ProgramRun help = runApi({QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: smsdp-api")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("Exit status:")));
    const ProgramRun version = runApi({QStringLiteral("--version")});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, QStringLiteral("smsdp-api " SMSDP_VERSION "\n"));
    for (const QStringList& args :
         {QStringList{"--no-such-option"}, QStringList{"extra"}, QStringList{"--config"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const ProgramRun r = runApi(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains(QStringLiteral("smsdp-api: error:"))) << r.err.toStdString();
    }
}

// What keeps it from starting, and the status it ends with.
TEST_F(ApiProgram, AStartThatCannotServeEndsWithItsStatus) {
    // Holding a loopback port open makes the "address in use" case fail to bind for real; port 0
    // lets the system pick a free one, so the case never clashes with another program.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QByteArray takenPort = QByteArray::number(taken.serverPort());
    // A path under directories that do not exist, so the database cannot be opened. That case must
    // end with 4 (the database), not 3 (the settings).
    const QString missingDir = dir_.file(QStringLiteral("no/such/dir/queue.db"));
    writeFile(dir_.file(QStringLiteral("garbage.pem")), "not a certificate\n");
    struct Case {
        const char* name;
        QByteArray settings;  // the whole file; empty: no file at all
        int code;
        const char* says;
    };
    // The [connection] part shared by most cases, so each case fails only on its own [api] line.
    // Going by the cases, 3 is a settings fault, 4 the database, and 5 a failure to listen or to
    // load the certificate.
    const QByteArray con = "[connection]\ncon=" + con_.toUtf8() + "\n";
    const Case cases[] = {
        {"no settings file", {}, 3, "does not exist"},
        {"no con", "[api]\nlisten=127.0.0.1:0\n", 3, "no connection string"},
        {"a listen that is no address", con + "[api]\nlisten=8080\n", 3, "listen=8080"},
        {"cert without key", con + "[api]\nlisten=127.0.0.1:0\ncert=/etc/ssl/x.pem\n", 3, "together"},
        {"a database that cannot be opened", "[connection]\ncon=sqlite:" + missingDir.toUtf8() + "\n", 4,
         "database"},
        {"an address in use", con + "[api]\nlisten=127.0.0.1:" + takenPort + "\n", 5, "cannot listen"},
        {"an address not of this machine", con + "[api]\nlisten=192.0.2.1:8080\n", 5, "cannot listen"},
        {"a certificate that is none",
         con + "[api]\nlisten=127.0.0.1:0\ncert=" + dir_.file(QStringLiteral("garbage.pem")).toUtf8() +
             "\nkey=" + dir_.file(QStringLiteral("garbage.pem")).toUtf8() + "\n",
         5, "cert="},
        {"a certificate file that is missing",
         con + "[api]\nlisten=127.0.0.1:0\ncert=/no/such/cert.pem\nkey=/no/such/key.pem\n", 5, "cert="},
    };
    // Every case reuses case.ini. Removing it first makes the case with empty settings see no file
    // at all, not the file of the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir_.file(QStringLiteral("case.ini"));
        QFile::remove(path);
        if (!c.settings.isEmpty())
            writeFile(path, c.settings);
        const ProgramRun r = runApi({QStringLiteral("--config"), path});
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.says))) << r.err.toStdString();
    }
}

// A good file passes --check-config with 0 and its summary. The file written next, with an unknown
// key, an out-of-range maxBody and a missing cert, must give 1 with each problem named by section
// and key.
TEST_F(ApiProgram, CheckConfigReportsWithoutServing) {
    const QString good = writeApiSettings(dir_.path(), con_, "maxBody=2048\n");
    const ProgramRun ok = runApi({QStringLiteral("--check-config"), QStringLiteral("--config"), good});
    EXPECT_EQ(ok.code, 0) << ok.out.toStdString();
    EXPECT_TRUE(ok.out.contains(QStringLiteral("0 errors"))) << ok.out.toStdString();
    EXPECT_TRUE(ok.out.contains(QStringLiteral("smsdp-api can start on these settings")));

    // A mistyped key may hold a secret: it is named, its value never shown.
    writeFile(good,
              "[connection]\ncon=" + con_.toUtf8() +
                  "\n[api]\nlisten=127.0.0.1:0\ntokn=s3cr3t-value\nmaxBody=12\ncert=/no/such.pem\nkey=/no/"
                  "such.key\n");
    const ProgramRun bad = runApi({QStringLiteral("--check-config"), QStringLiteral("--config"), good});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.out.contains(QStringLiteral("[api] tokn: no such key"))) << bad.out.toStdString();
    EXPECT_TRUE(bad.out.contains(QStringLiteral("[api] maxBody=12: out of range"))) << bad.out.toStdString();
    EXPECT_TRUE(
        bad.out.contains(QStringLiteral("error: ") + good + QStringLiteral(": [api] cert=/no/such.pem")))
        << bad.out.toStdString();
    // The mistyped key's value appears nowhere in the report, not even beside the "no such key"
    // line.
    EXPECT_FALSE(bad.out.contains(QStringLiteral("s3cr3t-value")));
}

// SIGTERM ends it with status 0 even with connections open, idle or in the
// middle of a request, and well within its bound.
TEST_F(ApiProgram, SigtermStopsItWithConnectionsOpen) {
    // With 60 s timeouts the server does not close the idle and half-sent connections by itself
    // within the test, so only the stop can close them.
    ApiProcess api(writeApiSettings(dir_.path(), con_, "headerTimeout=60\nidleTimeout=60\n"));
    ASSERT_TRUE(api.start()) << api.log().toStdString();
    // idle is connected and sends nothing; halfway sends headers without the closing blank line;
    // kept sends a whole request, reads its answer and keeps the connection open.
    RawClient idle, halfway, kept;
    ASSERT_TRUE(idle.connect(api.port()));
    ASSERT_TRUE(halfway.connect(api.port()));
    ASSERT_TRUE(halfway.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(kept.connect(api.port()));
    ASSERT_TRUE(kept.send(getRequest("/healthz")));
    ASSERT_TRUE(kept.read());
    QElapsedTimer clock;
    clock.start();
    // stop gives 0 only when the process ended by itself with status 0 after SIGTERM. The clock
    // checks that this happens well within the 15 s bound, in under 10 s.
    EXPECT_EQ(api.stop(15s), 0) << api.log().toStdString();
    EXPECT_LT(clock.elapsed(), 10000);
    // Each client must see its connection closed by the server within 1 s after the process ended.
    for (RawClient* c : {&idle, &halfway, &kept})
        EXPECT_TRUE(c->closedWithin(1s));
    EXPECT_TRUE(api.log().contains(QStringLiteral("stop signal"))) << api.log().toStdString();
}

// A request in the handler when SIGTERM comes (its insert waits on a lock
// the test holds) still gets its answer, and its row stands; then the
// process ends.
TEST_F(ApiProgram, SigtermAnswersTheRequestInHand) {
    // The test opens its own connection to the same queue, to make a token with the send right and
    // later to hold the write lock.
    Database db(QStringLiteral("sigterm-test"));
    db.setConnectionString(con_);
    const QString token = ApiTokenStore(db).add(QStringLiteral("stopper"), {QStringLiteral("send")});
    ApiProcess api(writeApiSettings(dir_.path(), con_));
    ASSERT_TRUE(api.start()) << api.log().toStdString();

    // "begin immediate" takes the write lock at once, so the API's insert for the POST below
    // blocks until the commit.
    db.run(QStringLiteral("begin immediate"));  // every writer waits for it now
    const QByteArray body = R"({"to":"+8613800138000","text":"in hand"})";
    RawClient c;
    ASSERT_TRUE(c.connect(api.port()));
    ASSERT_TRUE(c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n\r\n" + body));
    // The order matters: the request gets 500 ms to reach its insert, SIGTERM arrives while the
    // insert waits, and only 500 ms later is the lock let go. The answer must still be 202, and
    // the process must exit with 0 after giving it.
    QThread::msleep(500);  // in the handler, waiting for the lock
    ::kill(pid_t(api.pid()), SIGTERM);
    QThread::msleep(500);
    db.run(QStringLiteral("commit"));
    const auto r = c.read(10s);
    ASSERT_TRUE(r) << api.log().toStdString();
    EXPECT_EQ(r->status, 202) << r->body.constData();
    EXPECT_EQ(api.waitForExit(), 0) << api.log().toStdString();
    EXPECT_TRUE(c.closedWithin(1s));
    // The row is found by the body's text. A count of exactly 1 shows the insert was committed
    // once, neither lost at the stop nor done twice.
    QSqlQuery rows = db.run(QStringLiteral("select count(*) from OutBox where Msg = 'in hand'"));
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.value(0).toInt(), 1);
}

// The service manager's socket (NOTIFY_SOCKET): what smsdp-api tells it.
class NotifySocket {
public:
    // Binds a datagram Unix socket at `path`. The path is cut to leave room for a terminating
    // zero, which the zeroed sockaddr_un supplies. bound_ stays false when either socket or bind
    // fails.
    explicit NotifySocket(const QString& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(a.sun_path, p.constData(), size_t(std::min<qsizetype>(p.size(), sizeof a.sun_path - 1)));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Every message that came within `bound`, until one holds `until`.
    QByteArrayList until(const QByteArray& until, std::chrono::milliseconds bound) {
        // Polls in 100 ms steps, so the bound is checked at least that often; a poll with no data,
        // or a recv that fails or is empty, just loops again. Each datagram is kept whole, in the
        // order it came.
        QByteArrayList got;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < bound.count()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            got << QByteArray(buf, n);
            // A datagram may hold several newline-separated lines, and `until` must equal one
            // whole line. With "never" nothing matches, so the loop collects everything for the
            // full bound.
            if (got.back().split('\n').contains(until))
                break;
        }
        return got;
    }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Under a unit of Type=notify: READY=1 once it listens, the watchdog fed from
// its loop as the unit asks, STOPPING=1 at SIGTERM.
TEST_F(ApiProgram, TellsTheServiceManagerWhenReadyAliveAndStopping) {
    // The test plays the service manager. The socket is bound before the start, so the first
    // message cannot be sent before anyone listens.
    NotifySocket manager(dir_.file(QStringLiteral("notify")));
    ASSERT_TRUE(manager.bound());
    ApiProcess api(writeApiSettings(dir_.path(), con_));
    // WATCHDOG_USEC=400000 is 0.4 s, so the keep-alives come about every 0.2 s.
    api.setEnvironment({QStringLiteral("NOTIFY_SOCKET=") + dir_.file(QStringLiteral("notify")),
                        QStringLiteral("WATCHDOG_USEC=400000")});
    ASSERT_TRUE(api.start()) << api.log().toStdString();
    // until returns every message up to and including the one holding READY=1. An empty list means
    // nothing came within 10 s.
    const QByteArrayList ready = manager.until("READY=1", 10s);
    ASSERT_FALSE(ready.isEmpty());
    EXPECT_TRUE(ready.back().split('\n').contains("READY=1"));
    // Twice the watchdog's time, and more: the keep-alives come every half of it.
    EXPECT_GE(manager.until("never", 2s).count("WATCHDOG=1"), 2);
    ::kill(pid_t(api.pid()), SIGTERM);
    // After SIGTERM the process must announce STOPPING=1 and then exit with 0.
    const QByteArrayList stopping = manager.until("STOPPING=1", 10s);
    ASSERT_FALSE(stopping.isEmpty());
    EXPECT_TRUE(stopping.back().split('\n').contains("STOPPING=1"));
    EXPECT_EQ(api.waitForExit(), 0) << api.log().toStdString();
}

// Requests carry tokens, passwords, numbers and texts in their headers,
// targets and bodies: none of it reaches a journal line.
TEST_F(ApiProgram, NoSecretOfARequestReachesTheJournal) {
    // maxBody=2048 puts the last request's Content-Length of 99999 over the limit, so that body is
    // refused.
    ApiProcess api(writeApiSettings(dir_.path(), con_, "maxBody=2048\n"));
    ASSERT_TRUE(api.start()) << api.log().toStdString();
    // The journal is searched for each of these texts exactly as written here. In the sendsms
    // target the number is sent percent-encoded as %2B8613800138000.
    const QByteArray secrets[] = {"tok-SECRET-1", "PASSWORD-SECRET-2", "+8613800138000", "TEXT-SECRET-3"};
    const QByteArray requests[] = {
        getRequest("/v1/messages/1", "Authorization: Bearer tok-SECRET-1\r\n"),
        getRequest(
            "/cgi-bin/sendsms?username=a&password=PASSWORD-SECRET-2&to=%2B8613800138000&text=TEXT-SECRET-3"),
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-SECRET-1\r\nContent-Type: "
        "application/json\r\nContent-Length: "
        "52\r\n\r\n{\"to\":\"+8613800138000\",\"text\":\"TEXT-SECRET-3\",\"x\":1}",
        "GET /tok-SECRET-1 HTTP/9.9\r\nHost: x\r\n\r\n",  // refused by the server itself
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Pw: PASSWORD-SECRET-2\r\nContent-Length: 99999\r\n\r\n",
    };
    // Each request, the refused ones included, must get an answer.
    for (const QByteArray& r : requests)
        EXPECT_TRUE(exchange(api.port(), r));
    // Stopping the process first makes its journal complete before it is read.
    EXPECT_EQ(api.stop(), 0);
    const QString log = api.log();
    for (const QByteArray& s : secrets)
        EXPECT_FALSE(log.contains(QString::fromLatin1(s))) << s.constData() << " in:\n" << log.toStdString();
}

}  // namespace
}  // namespace smsdp::test

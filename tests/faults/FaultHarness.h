// What the fault tests and benchmarks share: the real smsdp executable as a
// child process with its sys.ini in a scratch directory, a queue on a real
// SQLite file or a real PostgreSQL database, a PostgreSQL cluster of the
// test's own that it may stop and start, and one check of every row against
// what the modem simulator received.
//
// Nothing here waits without a bound: every wait takes a timeout and says
// whether what it waited for came.
#pragma once

#include "core/Database.h"
#include "tests/support/Schema.h"
#include "tests/support/ScratchFiles.h"
#include "tools/modemsim/ModemSim.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace smsdp::faults {

// Milliseconds on one steady clock shared by everything in the process.
qint64 nowMs();

// A scratch directory for one run: sys.ini, the SQLite file, the modem's link.
class Scratch : public test::TempDir {
public:
    // Where the simulated modem's stable device link lives.
    std::string modemLink() const { return file(QStringLiteral("modem")).toStdString(); }
    QString settingsPath() const { return file(QStringLiteral("sys.ini")); }

    // sys.ini: [connection] con, interval, sendcom=1 and `extra` lines; [ports]
    // 1 is the modem's link, every other port a device that does not exist (so
    // the scan never touches a real serial port and fails at once).
    void writeSettings(const QString& con, int intervalMs, const QByteArray& extra = {}) const;
};

// One message of a test, with a text no other message of the run has.
struct Message {
    QString number;
    QString text;
};

// `count` messages tagged `tag`: short GSM texts, Chinese (UCS-2) texts, and
// now and then one long enough for two parts.
std::vector<Message> makeMessages(const QString& tag, int count);

// A row of OutBox as the checks see it.
struct RowState {
    qint64 id = 0;
    QString mbno, msg;
    QVariant v1, v2, inDoubt, sendTime;
    QVariant reason, attempts;  // why it failed or waits again; tries that reached the modem
    // The gateway stored the outcome in OutBox alone: the archive refused its copy for good.
    bool archiveRefused() const;
};

struct Snapshot {
    std::vector<RowState> outbox;       // by ID
    std::map<QString, int> sentCopies;  // SendedOutBox copies by Msg
    std::map<QString, int> badCopies;   // Badoutbox copies by Msg
};

// The queue the gateway runs on, and a connection of the test's own to it.
class Queue {
public:
    // A new SQLite file at `path`, made from schema/sqlite.sql.
    static std::unique_ptr<Queue> sqlite(const QString& path);
    // A fresh schema on the PostgreSQL server of `serverUrl` (a postgresql://
    // URL), made from schema/postgresql.sql; the gateway finds its tables
    // through search_path. Dropped with the object (test::PgSchema).
    static std::unique_ptr<Queue> postgres(const QString& serverUrl);
    ~Queue();

    // The connection string for sys.ini.
    const QString& connectionString() const { return con_; }
    bool isPostgres() const { return schema_ != nullptr; }
    // The schema's name on PostgreSQL (empty on SQLite).
    QString schemaName() const;

    // Runs one statement of any kind (DDL too: a trigger's body may hold
    // ";") on the test's own connection; throws DbError.
    void exec(const QString& sql);

    // Queues the messages in order (one transaction); throws DbError.
    void add(const std::vector<Message>& messages);
    // Every row of the three tables; throws DbError while the database is away.
    Snapshot snapshot();
    // Rows still waiting or claimed (V1 NULL); throws DbError.
    int unfinished();

    Database& db() { return *db_; }

private:
    Queue() = default;
    QString con_;
    std::unique_ptr<test::PgSchema> schema_;
    std::unique_ptr<Database> db_;
};

// What a snapshot says about the rows, counted.
struct Tally {
    int sent = 0, failed = 0, inDoubt = 0, waiting = 0, claimed = 0;
    QString text() const;
};

struct Expectations {
    bool stopped = true;    // no gateway runs: no row may be claimed
    bool drained = true;    // every row has an outcome: none waiting
    bool refusals = false;  // the modem refused some: plain 失败 rows allowed
};

struct Verdict {
    Tally tally;
    QStringList violations;
    bool ok() const { return violations.isEmpty(); }
    QString text() const;  // the tally and every violation, one per line
};

// Every row against what the modem had: each queued text received at most
// once; a sent row received exactly once with exactly one copy in
// SendedOutBox; a failed row not received, one copy in Badoutbox; an in-doubt
// row received at most once, one copy in Badoutbox (no copy at all for a row
// whose Reason says the archive refused it); a waiting row never
// received and never copied; nothing received that nobody queued; no copy
// without its row. Plus what `expect` says about claimed and waiting rows.
Verdict check(const Snapshot& rows, const std::vector<Message>& queued,
              const std::vector<modemsim::Received>& received,
              const std::vector<modemsim::Received>& unconfirmed, const Expectations& expect);

// The gateway as an operator runs it: headless (journal on standard error) or
// the console window off-screen.
enum class Surface { Headless, Console };
const char* surfaceName(Surface s);

class GatewayProcess {
public:
    struct Line {
        qint64 at = 0;  // nowMs() when it was read
        QString text;
    };

    GatewayProcess(QString settingsPath, Surface surface, bool echo = true);
    ~GatewayProcess();  // SIGKILL if still running
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    bool start();  // false when the program did not start within 10 s
    // Waits up to `timeoutMs` for the program to end by itself, reading its
    // output; its exit code when it did (with a normal exit), else nothing.
    std::optional<int> exitCode(int timeoutMs);
    // SIGTERM, then up to `timeoutMs` for it to end; true when it ended by
    // itself with status 0 (the console: ended at all). Killed otherwise.
    bool stop(int timeoutMs = 20000);
    void kill();  // SIGKILL, and reaped
    bool running() const;
    qint64 pid() const;
    qint64 startedAt() const { return startedAt_; }

    // Reads what the program wrote, waiting up to `ms` for something.
    void pump(int ms = 10);
    // Waits until a line from index `from` on matches; its index, or -1.
    int waitForLine(const QRegularExpression& re, int timeoutMs, int from = 0);
    // Lines matching `re` so far.
    int countLines(const QRegularExpression& re, int from = 0) const;
    const std::vector<Line>& lines() const { return lines_; }
    QString transcript() const;

private:
    void take();
    QString settingsPath_;
    Surface surface_;
    bool echo_;
    QProcess process_;
    QByteArray partial_;
    std::vector<Line> lines_;
    qint64 startedAt_ = 0;
};

// Waits up to `timeoutMs` for `done`, reading the gateway's output meanwhile
// (`gateway` may be null). True when `done` came.
bool waitUntil(const std::function<bool()>& done, int timeoutMs, GatewayProcess* gateway = nullptr);

// A PostgreSQL cluster of the test's own on a free loopback port, made with
// initdb in a temporary directory (as the postgres user when run as root),
// so that a test may stop and start it without touching anyone's server.
class PgCluster {
public:
    // Why no cluster can be made here (no PostgreSQL binaries, no postgres
    // user when run as root); empty when it can.
    static QString unavailable();

    PgCluster();  // initdb and start; throws std::runtime_error
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // postgresql://postgres:PASSWORD@127.0.0.1:PORT/postgres
    QString url() const;
    const QString& password() const { return password_; }
    int port() const { return port_; }
    // pg_ctl stop -m immediate (the server dies as in a crash) or -m fast.
    bool stop(bool immediate = true);
    bool start();  // returns once the server accepts connections
    bool isUp() const { return up_; }

private:
    bool pgCtl(const QStringList& args);
    bool runAsPostgres(const QString& program, const QStringList& args, int timeoutMs,
                       QString* output = nullptr);
    QTemporaryDir dir_;
    QString bin_;
    QString password_;
    int port_ = 0;
    bool up_ = false;
};

// The resident memory of process `pid` in KiB (-1 when it cannot be read).
long residentKiB(qint64 pid);

// The URL of SMSDP_TEST_PG, or empty.
QString sharedPgUrl();

// A free TCP port on 127.0.0.1 (free when asked).
int freeLoopbackPort();

// Holds SQLite's write lock on a database file from a connection of its own
// (BEGIN EXCLUSIVE): every writer elsewhere waits for its busy timeout and is
// refused ("database is locked"), as when another program holds a long write
// transaction on the queue.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const QString& path);
    ~SqliteWriteLock();
    bool lock();
    void unlock();

private:
    QString name_;
    bool held_ = false;
};

// A loopback TCP proxy in front of a server, on a thread of its own, that can
// make the server behave as one that hangs: for the benchmark of a database
// that does not answer.
//  - Forward: bytes go both ways.
//  - Silent: sessions in progress are cut; new connections are accepted and
//    never answered (a host that takes the TCP handshake and says nothing).
//  - Stall: sessions in progress stay open but nothing more crosses them
//    (a server that stopped in the middle); new connections as in Silent.
//  - Strand: sessions in progress are cut on the client's side only: the
//    server's side stays open and nothing more crosses it (a network cut
//    that the client noticed and the server did not: the server keeps the
//    session until its own keepalive); new connections are forwarded.
// Back to Forward, stalled sessions go on where they stopped and the
// unanswered connections are closed; stranded ones stay as they are.
class StallingProxy {
public:
    enum class Mode { Forward, Silent, Stall, Strand };
    explicit StallingProxy(int targetPort);  // throws std::runtime_error
    ~StallingProxy();
    int port() const { return port_; }
    void setMode(Mode mode);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace smsdp::faults

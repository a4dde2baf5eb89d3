// The gateway's database connection, named by one connection string:
//   sqlite:PATH                          SQLite file (WAL, busy timeout, synchronous=FULL)
//   postgresql://user:pw@host:port/db?.. PostgreSQL (also postgres://)
//   anything else                        an ODBC connection string, handed unchanged to unixODBC
// Every statement goes through prepare()/exec(), which open the connection
// again when it was closed or the server dropped it. Errors throw DbError with
// the driver's text; the password never appears in it.
//
// Details of the forms:
//  - sqlite:PATH opens an existing file only (a missing file is an error, so
//    a mistyped path is reported instead of creating an empty database).
//  - postgresql:// and postgres:// URLs are split into host, port (default
//    5432), database, user and password (percent-encoding decoded); each query
//    item k=v becomes the libpq connect option k=v (a value with blanks or
//    quotes is quoted for libpq; ";" is refused).
//  - An ODBC string gets a 2 s login timeout.
//
// Bounded waits on PostgreSQL, each unless the connection string gives it
// (a query item of the same name; for the two session settings, their name
// in the item "options", or in PGOPTIONS when there is no such item):
//  - connect_timeout=2: one open against a dead or silent server gives up
//    after about 2 s; a failing statement opens the connection again at most
//    once, so a statement against a dead server fails in about 2 s.
//  - keepalives=1, keepalives_idle=5, keepalives_interval=2,
//    keepalives_count=3 and (libpq 12 on) tcp_user_timeout=5000 ms: a
//    server cut off from the network is noticed within seconds, not after
//    TCP's own ~15 minutes.
//  - statement_timeout=15s (or what setStatementTimeout() gives) and
//    lock_timeout=5s, set at the start of each session: a statement stuck
//    behind a lock or a slow plan ends with an error.
// A server that keeps the connection but stops working (a stopped process,
// a paused machine) is noticed by none of these, as its kernel still
// acknowledges, and it cannot end a statement itself: when built with libpq,
// a statement that has had no answer for the statement timeout and 3 s more
// is ended by the gateway, which then opens a new session for the next one
// (none when the connection string sets statement_timeout to 0).
//
// Every DbError is transient or permanent (DbError::permanent()), and carries
// the driver's code (DbError::code()); classifyDbFailure() decides:
//  - Transient, tried again later: the database or its link failed. A lost
//    connection, an open that failed, a statement the gateway ended for want
//    of an answer; PostgreSQL's classes 08 (connection), 40 (deadlock,
//    serialization), 53 (resources), 57 (statement timeout, shutdown) and
//    55P03 (lock not available); SQLite's BUSY, LOCKED, IOERR, FULL,
//    CANTOPEN, NOMEM, READONLY, CORRUPT and every other fault of the whole
//    database; ODBC's 08, 40, 53, 57, HYT00 and HYT01.
//  - Permanent, the same however often it is tried: the statement or its
//    values are refused. PostgreSQL's classes 42 (syntax, undefined column or
//    table, insufficient privilege), 23 (constraints), 22 (data, e.g. a value
//    too long) and P0001 (a trigger's raise exception); SQLite's CONSTRAINT
//    (also a trigger's RAISE(ABORT) or RAISE(FAIL)), MISMATCH, TOOBIG, RANGE,
//    AUTH and ERROR (no such column or table, syntax); ODBC's 42, 23, 22.
//  - Anything else is transient: a failure that cannot be told is tried
//    again, never given up on.
// The codes: QPSQL gives the SQLSTATE; QSQLITE SQLite's extended result code
// (1299, NOT NULL constraint), whose low byte is the primary one; QODBC the
// driver's native code only, so the SQLSTATE is read from the ODBC diagnostic
// itself (the code is the native one when none could be read). The SQLite
// ODBC driver answers the general S1000 to everything, and its native code
// is SQLite's result code: that is classified instead.
//
// Qt SQL connections belong to one thread: create, open and use a Database in
// the same thread. Each Database has its own Qt connection name, so several
// can live in one process.
#pragma once

#include "core/ConnectionString.h"
#include "core/Error.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <map>

namespace smsdp {

// What a failure is, and the code it is known by (DbError::code()).
struct DbFailure {
    DbError::Kind kind;
    QString code;
};

// The kind and code of the failure `e` on a `dialect` connection. `lost`:
// the connection was lost or could not be opened (always transient).
// `odbcState`: the SQLSTATE of the ODBC diagnostic, which QODBC does not
// pass on (empty: none was read).
DbFailure classifyDbFailure(Dialect dialect, const QSqlError& e, bool lost, const QString& odbcState = {});

// Why the database named by `connectionString` refuses to be opened, as a
// person reads it ("password authentication failed for user \"smsdp\"", "the
// SQLite database file /var/lib/smsdp/sms.db does not exist"): the same at
// every try until the settings or the database change. `error` is the text
// of a failed open (a DbError's). Empty when the failure may pass by itself
// (a server that does not answer, is starting or shutting down, has no
// connection free; a file that is locked), and for one that cannot be told:
// those are transient, and tried again as before. A failed open is always
// transient to classifyDbFailure(); this tells the refusals among them apart.
QString openRefusal(const QString& connectionString, const QString& error);

class Database {
public:
    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr int kConnectTimeoutS = 2;
    static constexpr int kStatementTimeoutMs = 15000;
    static constexpr int kLockTimeoutMs = 5000;
    static constexpr int kKeepaliveIdleS = 5;
    static constexpr int kKeepaliveIntervalS = 2;
    static constexpr int kKeepaliveCount = 3;
    static constexpr int kTcpUserTimeoutMs = 5000;
    // How long after the statement timeout a statement that got no answer at
    // all is given up on by the client (PostgreSQL, built with libpq).
    static constexpr int kNoAnswerMarginMs = 3000;

    // `name` is the stem of the Qt connection name; a unique suffix keeps
    // several Database objects apart, even with the same stem.
    explicit Database(QString name = QStringLiteral("smsdp"));
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void setConnectionString(const QString& cs);
    const QString& connectionString() const { return connectionString_; }
    Dialect dialect() const;
    const QString& connectionName() const { return name_; }

    // The statement timeout of the PostgreSQL sessions from the next one on
    // (closes the current one), unless the connection string gives one; a
    // statement without any answer is ended after it and 3 s more. For a
    // connection that runs only short statements, a short bound keeps a
    // stalled server from holding the caller long. 0: no timeout.
    void setStatementTimeout(std::chrono::milliseconds timeout);

    void open();   // throws DbError
    void close();  // harmless when not open
    bool isOpen() const;

    // A query prepared on the connection, opened again first if needed.
    // The query is forward-only. PostgreSQL prepares on the server, which
    // takes select, insert, update and delete only: give DDL to runScript().
    QSqlQuery prepare(const QString& sql);
    // Executes a prepared query with its bound values; throws DbError.
    void exec(QSqlQuery& q);
    // Prepare, bind positionally, exec.
    QSqlQuery run(const QString& sql, const QVariantList& values = {});

    // Like run(), on a query prepared once per session and cached: for the
    // statements the send cycle runs again and again. Read the result, then
    // finish() it. A failed statement is prepared afresh next time.
    QSqlQuery& runCached(const QString& sql, const QVariantList& values = {});

    // Runs a script of statements separated by ";" (quotes and "--" comments
    // are respected), as the schema files are written.
    void runScript(const QString& script);

    QSqlDatabase& handle();  // the open connection (opened again if needed)

    // A DbError of `context` and the driver's error, with every secret of the
    // connection string replaced by "***", of the kind classifyDbFailure()
    // gives (transient while the connection is being opened or was lost).
    DbError error(const QString& context, const QSqlError& e) const;
    QString scrub(QString text) const;

    // Whether a PostgreSQL session that the server ended is noticed before
    // the next statement (built with libpq); otherwise that statement fails
    // and the one after it opens a new session.
    static bool noticesEndedSessions();

    // The end of every failed statement: decides whether the connection is
    // lost (so that the next statement opens it again), then throws error()
    // of `e`. Take `e` from the query before anything else runs on the
    // connection.
    [[noreturn]] void fail(const QSqlError& e, const QString& context = {});
    // The first half of fail(), for a caller that goes on without throwing.
    void noteFailure();

    // Whether the last failure was a statement that a working session
    // refused (a missing column, a constraint), rather than an open that
    // failed or a connection that was lost. Only then is it worth asking the
    // server why: asking after a failed open would open it a second time.
    // ODBC cannot tell a lost link from a refusal and always answers true.
    bool lastFailureWasRefusal() const { return lastFailure_ == Failure::Refused; }

    // Counts the sessions opened so far: a caller that learnt something of
    // the tables on one session can tell when it has to look again.
    quint64 session() const { return session_; }

    // Counts the statements that succeeded so far: a caller that saw the
    // database fail can tell whether anything worked since.
    quint64 statementsDone() const { return statementsDone_; }

    // Whether a Transaction is open on this connection.
    bool inTransaction() const { return inTransaction_; }

    // The columns of `table` (the record of an empty result), looked up once
    // per session; throws DbError. After forgetColumns() the next call looks
    // again (the table may have been rebuilt behind the connection's back).
    QSqlRecord columnsOf(const QString& table);
    void forgetColumns(const QString& table);

    // Warnings about the tables, for whoever runs the connection (an optional
    // column missing, and what is lost without it): each `key` is warned about
    // once per Database. takeWarnings() hands over those gathered since its
    // last call.
    void warnOnce(const QString& key, const QString& text);
    QStringList takeWarnings();

private:
    friend class Transaction;
    enum class Failure { None, Open, Lost, Refused };
    class Deadline;  // a statement's watch (Database.cpp)

    void ensureOpen();
    bool connectionLost();
    // fail() and error() with the SQLSTATE of an ODBC diagnostic.
    [[noreturn]] void fail(const QSqlError& e, const QString& context, const QString& odbcState);
    DbError error(const QString& context, const QSqlError& e, const QString& odbcState) const;
    // The SQLSTATE of the ODBC diagnostic of `q`'s statement, or of the
    // connection when `q` is null; empty on other drivers. Read it before
    // anything else runs on the statement or the connection.
    QString odbcState(const QSqlQuery* q) const;
    // The open of each dialect: where the driver connects to, then what
    // each new session is set up with.
    void addressSqlite();
    void addressPostgres();
    void addressOdbc();
    void startSqliteSession();
    void startPostgresSession();
    void applySessionSettings();
    QString name_;
    QString connectionString_;
    QSqlDatabase db_;
    std::map<QString, QSqlQuery> cached_;  // runCached(): prepared on the current session
    bool broken_ = false;                  // last statement lost the connection
    bool inTransaction_ = false;
    Failure lastFailure_ = Failure::None;
    quint64 session_ = 0;
    quint64 statementsDone_ = 0;
    qint64 statementTimeoutMs_ = kStatementTimeoutMs;
    qint64 watchdogMs_ = 0;                  // a statement without an answer for this long is ended; 0: never
    std::map<QString, QSqlRecord> columns_;  // columnsOf(), on the current session
    QStringList warnings_;
    QStringList warnedKeys_;
};

// A transaction on a Database: begun by the constructor, rolled back by the
// destructor unless commit() ran. Within it a lost connection is an error,
// never opened again silently (the statements after it would run outside
// the transaction). Not nested.
class Transaction {
public:
    explicit Transaction(Database& db);  // throws DbError
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Throws DbError; the transaction is then rolled back (or, when the
    // connection was lost on the way, its fate is the server's: a commit
    // that failed in flight may still have happened).
    void commit();

private:
    void rollback() noexcept;
    Database& db_;
    bool open_ = false;
};

}  // namespace smsdp

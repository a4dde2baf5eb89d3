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
//    quotes is quoted for libpq; ";" is refused). connect_timeout=5 is added
//    unless given, so an unreachable server fails in bounded time.
//  - An ODBC string gets a 5 s login timeout.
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
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>

namespace smsdp {

class Database {
public:
    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr int kConnectTimeoutS = 5;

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
    // connection string replaced by "***".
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

private:
    void ensureOpen();
    bool connectionLost();
    QString name_;
    QString connectionString_;
    QSqlDatabase db_;
    std::map<QString, QSqlQuery> cached_;  // runCached(): prepared on the current session
    bool broken_ = false;                  // last statement lost the connection
};

}  // namespace smsdp

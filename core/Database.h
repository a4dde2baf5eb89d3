// The gateway's database connection, named by one connection string:
//   sqlite:PATH                          SQLite file (WAL, busy timeout, synchronous=FULL)
//   postgresql://user:pw@host:port/db?.. PostgreSQL (also postgres://)
//   anything else                        an ODBC connection string, handed unchanged to unixODBC
// Every statement goes through prepare()/exec(), which open the connection
// again when it was closed or the server dropped it. Errors throw DbError with
// the driver's text; the password never appears in it.
#pragma once

#include "Error.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace smsdp {

enum class Dialect { None, Sqlite, Postgres, Odbc };

// Which engine a connection string names (None for an empty string).
Dialect dialectOf(const QString& connectionString);

class Database {
public:
    // `name` is the Qt connection name; several Database objects may exist
    // side by side (one per gateway in tests) with different names.
    explicit Database(QString name = QStringLiteral("smsdp"));
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void setConnectionString(const QString& cs);
    const QString& connectionString() const { return connectionString_; }
    Dialect dialect() const;

    void open();   // throws DbError
    void close();  // harmless when not open
    bool isOpen() const;

    // A query prepared on the connection, opened again first if needed.
    QSqlQuery prepare(const QString& sql);
    // Executes a prepared query with its bound values; throws DbError.
    void exec(QSqlQuery& q);
    // Prepare, bind positionally, exec.
    QSqlQuery run(const QString& sql, const QVariantList& values = {});

    QSqlDatabase& handle();  // the open connection (opened again if needed)

private:
    void ensureOpen();
    QString name_;
    QString connectionString_;
    bool broken_ = false;  // last statement lost the connection
};

}  // namespace smsdp

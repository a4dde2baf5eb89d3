// The connection string that names the gateway's database, read without
// opening anything:
//   sqlite:PATH                          SQLite file
//   postgresql://user:pw@host:port/db?.. PostgreSQL (also postgres://)
//   anything else                        an ODBC connection string
// Also its secrets, so that no error text shows the password.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace smsdp {

enum class Dialect { None, Sqlite, Postgres, Odbc };

// Which engine a connection string names (None for an empty string).
Dialect dialectOf(const QString& connectionString);

// The secrets of a connection string: the URL password (as written and
// decoded) or the values of ODBC PWD=/PASSWORD= attributes. Longest first.
QStringList secretsOf(const QString& connectionString);

// `text` with every secret of `connectionString` replaced by "***".
QString scrubSecrets(QString text, const QString& connectionString);

// The file of "sqlite:PATH" (empty when no path follows).
QString sqlitePathOf(const QString& connectionString);

// A postgresql:// or postgres:// URL taken apart: port 5432 unless given,
// percent-encoding decoded, each query item k=v a libpq connect option.
struct PostgresAddress {
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString database;
    QList<QPair<QString, QString>> options;  // in the order written

    bool hasOption(const QString& key) const;
};

// Throws DbError, without the password, for an address QUrl cannot read, an
// option key that is not a libpq keyword's form, or a value with ";".
PostgresAddress parsePostgresUrl(const QString& connectionString);

// The options as Qt's PostgreSQL driver takes them, "k=v;k=v", each value
// quoted for libpq when it holds blanks, quotes or backslashes.
QString libpqConnectOptions(const QList<QPair<QString, QString>>& options);

}  // namespace smsdp

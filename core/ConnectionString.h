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

// Where a connection string holds a secret: [begin, end) of the URL's
// password as written and of the values of query items or ODBC attributes
// whose key names a password (PWD, Password, password, sslpassword, ...).
struct SecretSpan {
    qsizetype begin = 0;
    qsizetype end = 0;
};
QList<SecretSpan> secretSpansOf(const QString& connectionString);

// The secrets of a connection string: the texts of its spans, and for a URL
// also as QUrl reads them, percent-decoded and encoded; for ODBC also a
// braced value without its braces. Longest first.
QStringList secretsOf(const QString& connectionString);

// `text` with "***" where a secret stands, in the forms in which drivers and
// Qt quote one: the connection string itself wherever it is quoted whole,
// the value after a key naming a password ("PWD=...", "password='...'",
// "Password = {...}"), the password of any URL ("scheme://user:...@host")
// and QUrl's "userinfo = "user:..."". A value is masked as far as the text
// writes it (in braces or quotes, else up to ";", "&", a quote, ")" or a
// blank), and further when a secret of `connectionString` stands there
// whole. Any other text is left as it is, so a password such as "8" does
// not turn every 8 of a phone number into stars.
QString scrubSecrets(QString text, const QString& connectionString);

// What Qt's ODBC driver is given for an ODBC connection string, so that the
// driver manager receives the string as written. QODBC does not pass its
// database name on unchanged: one that names no driver or server (no
// "DRIVER=" or "SERVER=" in it) gets "DSN=" put in front, one holding ".dsn"
// "FILEDSN=", and the user name and password follow as ";UID=" and ";PWD=".
// "DSN=sms;UID=u;PWD=p" given whole would reach unixODBC as
// "DSN=DSN=sms;...", a data source that does not exist. So UID and PWD are
// given apart, and the attribute whose key QODBC puts in front (DSN or
// FILEDSN) comes first without its key, the other attributes after it as
// written. A string QODBC passes on unchanged, or one without that
// attribute (a bare data source name), is given as it is.
struct OdbcLogin {
    QString databaseName;
    QString userName;
    QString password;
};
OdbcLogin odbcLoginOf(const QString& connectionString);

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

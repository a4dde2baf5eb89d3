// The message tables of schema/ in a fresh database, for every test that
// needs them: a new SQLite file, or a schema of its own on a PostgreSQL
// server (the throwaway server of SMSDP_TEST_PG, or a test's own cluster),
// so tests running side by side never see each other's rows.
#pragma once

#include <QString>

namespace smsdp::test {

enum class Engine { Sqlite, Postgres, Odbc };

// "Sqlite", "Postgres", "Odbc": also the suffix of the tests run on each.
const char* engineName(Engine e);

// Why `e` cannot run here (empty when it can): PostgreSQL needs SMSDP_TEST_PG.
QString unavailable(Engine e);

// `url` with the query item(s) `query` added ("connect_timeout=2").
QString withQuery(const QString& url, const QString& query);

// The SMSDP_TEST_PG URL with `query` added.
QString pgUrlWith(const QString& query);

// The text of schema/`fileName`; throws Error when it cannot be read.
QString readSchema(const QString& fileName);

// Creates (or empties) the SQLite file `path` and makes the tables of
// schema/sqlite.sql in it. Returns its connection string, "sqlite:<path>".
// Throws Error.
QString createSqliteQueue(const QString& path);

// Makes the tables of schema/`fileName` on the database of `connectionString`.
// Throws DbError.
void loadSchema(const QString& connectionString, const QString& fileName);

// A schema named `<prefix>_<pid>_<n>` on the PostgreSQL server of
// `serverUrl` (a postgresql:// URL, with or without a query), with the tables
// of schema/postgresql.sql in it. Whoever uses connectionString() finds them
// through search_path. Dropped with the object; a server that is gone by then
// takes it with it.
class PgSchema {
public:
    PgSchema(const QString& serverUrl, const QString& prefix);  // throws Error
    ~PgSchema();
    PgSchema(const PgSchema&) = delete;
    PgSchema& operator=(const PgSchema&) = delete;

    const QString& name() const { return name_; }
    // `serverUrl` with search_path set to this schema (and notices quieted).
    const QString& connectionString() const { return connectionString_; }

private:
    QString serverUrl_;
    QString name_;
    QString connectionString_;
};

// A database named `<prefix>_<pid>_<n>` on the PostgreSQL server of
// `serverUrl`, with the tables of schema/postgresql.sql, for a test that
// looks at the server's sessions of its database (pg_stat_activity) and must
// see no other test's. Dropped with the object, sessions and all.
class PgDatabase {
public:
    PgDatabase(const QString& serverUrl, const QString& prefix);  // throws Error
    ~PgDatabase();
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    const QString& name() const { return name_; }
    // `serverUrl` with this database in its path.
    const QString& connectionString() const { return connectionString_; }

private:
    QString serverUrl_;
    QString name_;
    QString connectionString_;
};

}  // namespace smsdp::test

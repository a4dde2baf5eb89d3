/*
 * Builds fresh message tables for tests. readSchema reads a file from SMSDP_SCHEMA_DIR and
 * loadSchema runs it over a Database connection; createSqliteQueue truncates the file first, so
 * SQLite starts from an empty database. PgSchema and PgDatabase each take a unique name from
 * scratchName, create the schema or database over a setup connection with notices quieted, then
 * load postgresql.sql through their own connection string. Their destructors drop what they made
 * through onServer, which swallows any failure so a destructor never throws. In each constructor
 * the setup Database goes out of scope before loadSchema runs.
 */
#include "tests/support/Schema.h"

#include "core/Database.h"
#include "core/Error.h"

#include <QFile>
#include <QUrl>
#include <atomic>
#include <unistd.h>

namespace smsdp::test {

namespace {

// Atomic so that objects made at the same time in different threads of one process still get
// distinct serials; the pid keeps processes apart.
std::atomic<int> schemaSerial{0};

// URL-encoded libpq options item "-c client_min_messages=warning", which keeps notices such as
// those from "drop ... if exists" out of the test output.
const QString kQuiet = QStringLiteral("options=-c%20client_min_messages%3Dwarning");

// Empty when the variable is unset, which unavailable() takes to mean PostgreSQL tests are
// skipped.
QString pgBase() {
    return qEnvironmentVariable("SMSDP_TEST_PG");
}

}  // namespace

const char* engineName(Engine e) {
    switch (e) {
        case Engine::Sqlite:
            return "Sqlite";
        case Engine::Postgres:
            return "Postgres";
        case Engine::Odbc:
            return "Odbc";
    }
    // Reached only for a value outside the enum's three members.
    return "?";
}

QString unavailable(Engine e) {
    if (e == Engine::Postgres && pgBase().isEmpty())
        return QStringLiteral("SMSDP_TEST_PG is not set");
    return {};
}

QString withQuery(const QString& url, const QString& query) {
    return url + (url.contains(u'?') ? u'&' : u'?') + query;
}

QString pgUrlWith(const QString& query) {
    return withQuery(pgBase(), query);
}

QString readSchema(const QString& fileName) {
    // SMSDP_SCHEMA_DIR is a string macro pasted in front of the slash at compile time.
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/") + fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read the schema file ") + f.fileName());
    return QString::fromUtf8(f.readAll());
}

QString createSqliteQueue(const QString& path) {
    {
        QFile f(path);
        // Truncate empties a file left by an earlier run, so no tables or rows survive; the inner
        // block closes the QFile before SQLite opens the path.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))  // an empty file is an empty database
            throw Error(QStringLiteral("cannot create %1: %2").arg(path, f.errorString()));
    }
    const QString connectionString = QStringLiteral("sqlite:") + path;
    loadSchema(connectionString, QStringLiteral("sqlite.sql"));
    return connectionString;
}

void loadSchema(const QString& connectionString, const QString& fileName) {
    Database tables(QStringLiteral("schema-tables"));
    tables.setConnectionString(connectionString);
    tables.runScript(readSchema(fileName));
}

namespace {

QString scratchName(const QString& prefix) {
    // Prefix "core_t" in process 4242 gives "core_t_4242_0", then "core_t_4242_1"; the
    // post-increment yields the old value.
    return QStringLiteral("%1_%2_%3").arg(prefix).arg(::getpid()).arg(schemaSerial++);
}

// Runs `sql` on the server's own database of `serverUrl`; false when it failed.
bool onServer(const QString& serverUrl, const QString& sql) {
    try {
        Database setup(QStringLiteral("schema-setup"));
        setup.setConnectionString(withQuery(serverUrl, kQuiet));
        setup.runScript(sql);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

PgSchema::PgSchema(const QString& serverUrl, const QString& prefix)
    : serverUrl_(serverUrl), name_(scratchName(prefix)) {
    {
        Database setup(QStringLiteral("schema-setup"));
        setup.setConnectionString(withQuery(serverUrl_, kQuiet));
        // Drops any leftover schema with the same name, such as one from an earlier process that
        // had the same pid, before creating it.
        setup.runScript(QStringLiteral("drop schema if exists %1 cascade").arg(name_));
        setup.runScript(QStringLiteral("create schema %1").arg(name_));
    }
    // Appends " -c search_path=<name>" inside the same options item as kQuiet, so every session
    // opened with connectionString_ resolves unqualified table names to this schema.
    connectionString_ = withQuery(serverUrl_, kQuiet + QStringLiteral("%20-c%20search_path%3D") + name_);
    loadSchema(connectionString_, QStringLiteral("postgresql.sql"));
}

PgSchema::~PgSchema() {
    // A server that is gone takes the schema with it.
    onServer(serverUrl_, QStringLiteral("drop schema if exists %1 cascade").arg(name_));
}

PgDatabase::PgDatabase(const QString& serverUrl, const QString& prefix)
    : serverUrl_(serverUrl), name_(scratchName(prefix)) {
    {
        Database setup(QStringLiteral("schema-setup"));
        setup.setConnectionString(withQuery(serverUrl_, kQuiet));
        setup.runScript(QStringLiteral("create database %1").arg(name_));
    }
    QUrl url(serverUrl_);
    // Replaces only the URL's path, the database name, keeping host, credentials and query.
    url.setPath(QStringLiteral("/") + name_);
    connectionString_ = url.toString();
    loadSchema(connectionString_, QStringLiteral("postgresql.sql"));
}

PgDatabase::~PgDatabase() {
    // "with (force)" ends sessions still on the database, so the drop does not fail because of
    // them.
    onServer(serverUrl_, QStringLiteral("drop database if exists %1 with (force)").arg(name_));
}

}  // namespace smsdp::test

#include "tests/core/TestDb.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QSqlDriver>

#include <atomic>
#include <unistd.h>

namespace smsdp::test {
namespace {

std::atomic<int> schemaSerial{0};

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
    return "?";
}

QString unavailable(Engine e) {
    if (e == Engine::Postgres && pgBase().isEmpty())
        return QStringLiteral("SMSDP_TEST_PG is not set");
    return {};
}

QString pgUrlWith(const QString& query) {
    const QString base = pgBase();
    return base + (base.contains(u'?') ? u'&' : u'?') + query;
}

QString readSchema(const QString& fileName) {
    QFile f(QStringLiteral(SMSDP_SCHEMA_DIR "/") + fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read schema ") + fileName);
    return QString::fromUtf8(f.readAll());
}

TestDb::TestDb(Engine e) : engine_(e) {
    switch (e) {
        case Engine::Sqlite:
        case Engine::Odbc: {
            dir_ = std::make_unique<QTemporaryDir>();
            QFile(sqlitePath()).open(QIODevice::WriteOnly);  // an empty file is an empty database
            adminCs_ = QStringLiteral("sqlite:") + sqlitePath();
            adminDb_ = std::make_unique<Database>(QStringLiteral("admin"));
            adminDb_->setConnectionString(adminCs_);
            adminDb_->runScript(readSchema(QStringLiteral("sqlite.sql")));
            cs_ = e == Engine::Sqlite
                      ? adminCs_
                      : QStringLiteral("Driver=SQLite3;Database=%1;Timeout=5000").arg(sqlitePath());
            break;
        }
        case Engine::Postgres: {
            schema_ = QStringLiteral("core_t%1_%2").arg(getpid()).arg(schemaSerial++);
            Database setup(QStringLiteral("setup"));
            setup.setConnectionString(
                pgUrlWith(QStringLiteral("options=-c%20client_min_messages%3Dwarning")));
            setup.runScript(QStringLiteral("drop schema if exists %1 cascade").arg(schema_));
            setup.runScript(QStringLiteral("create schema %1").arg(schema_));
            cs_ = adminCs_ = pgUrlWith(
                QStringLiteral("options=-c%20client_min_messages%3Dwarning%20-c%20search_path%3D") + schema_);
            adminDb_ = std::make_unique<Database>(QStringLiteral("admin"));
            adminDb_->setConnectionString(adminCs_);
            adminDb_->runScript(readSchema(QStringLiteral("postgresql.sql")));
            break;
        }
    }
    db_ = std::make_unique<Database>(QStringLiteral("gateway"));
    db_->setConnectionString(cs_);
    db_->open();
}

TestDb::~TestDb() {
    db_.reset();
    adminDb_.reset();
    if (!schema_.isEmpty()) {
        try {
            Database setup(QStringLiteral("teardown"));
            setup.setConnectionString(
                pgUrlWith(QStringLiteral("options=-c%20client_min_messages%3Dwarning")));
            setup.runScript(QStringLiteral("drop schema if exists %1 cascade").arg(schema_));
        } catch (const Error&) {
        }
    }
}

void TestDb::admin(const QString& sql) {
    adminDb_->runScript(sql);
}

void TestDb::fill(int sent, int waiting) {
    // One statement per kind of row, each a single transaction.
    auto series = [&](int count, const QString& columns, const QString& values) {
        if (count <= 0)
            return;
        if (engine_ == Engine::Postgres)
            admin(QStringLiteral("insert into OutBox (%1) select %2 from generate_series(1, %3) n")
                      .arg(columns, values)
                      .arg(count));
        else
            admin(QStringLiteral("insert into OutBox (%1) with recursive g(n) as "
                                 "(select 1 union all select n + 1 from g where n < %3) select %2 from g")
                      .arg(columns, values)
                      .arg(count));
    };
    const QString now = engine_ == Engine::Postgres ? QStringLiteral("localtimestamp(0)")
                                                    : QStringLiteral("datetime('now', 'localtime')");
    series(sent, QStringLiteral("Mbno, Msg, V1, V2, SendTime"),
           QStringLiteral("'1380000' || n, 'old ' || n, '已发', '发送中', ") + now);
    series(waiting, QStringLiteral("Mbno, Msg"), QStringLiteral("'1390000' || n, 'new ' || n"));
}

}  // namespace smsdp::test

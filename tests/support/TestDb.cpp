/*
 * Gives each test a database with fresh message tables, picked by engine: SQLite and ODBC both
 * build an SQLite file in a temporary directory, ODBC reaching the same file through a driver
 * string, while PostgreSQL gets its own PgSchema. Two Database objects sit over it: adminDb_ on
 * the native connection string for admin() and fill(), and db_, opened here, on the string the
 * gateway code uses.
 */
#include "tests/support/TestDb.h"

#include <QFile>

namespace smsdp::test {

TestDb::TestDb(Engine e) : engine_(e) {
    switch (e) {
        case Engine::Sqlite:
        case Engine::Odbc:
            dir_ = std::make_unique<QTemporaryDir>();
            adminCs_ = createSqliteQueue(sqlitePath());
            // For ODBC, adminCs_ stays the native "sqlite:" string, so admin() reaches the file
            // without going through the ODBC driver.
            cs_ = e == Engine::Sqlite
                      ? adminCs_
                      : QStringLiteral("Driver=SQLite3;Database=%1;Timeout=5000").arg(sqlitePath());
            break;
        case Engine::Postgres:
            schema_ =
                std::make_unique<PgSchema>(qEnvironmentVariable("SMSDP_TEST_PG"), QStringLiteral("core_t"));
            cs_ = adminCs_ = schema_->connectionString();
            break;
    }
    adminDb_ = std::make_unique<Database>(QStringLiteral("admin"));
    adminDb_->setConnectionString(adminCs_);
    db_ = std::make_unique<Database>(QStringLiteral("gateway"));
    db_->setConnectionString(cs_);
    db_->open();
}

TestDb::~TestDb() {
    // Connections are released before the schema is dropped; dir_ and the file in it are removed
    // afterwards, by member destruction.
    db_.reset();
    adminDb_.reset();
    schema_.reset();
}

void TestDb::admin(const QString& sql) {
    adminDb_->runScript(sql);
}

void TestDb::fill(int sent, int waiting) {
    // One statement per kind of row, each a single transaction.
    auto series = [&](int count, const QString& columns, const QString& values) {
        // A zero or negative count adds no rows and runs no statement.
        if (count <= 0)
            return;
        // PostgreSQL counts with generate_series, SQLite with a recursive CTE running n from 1 to
        // count; both call the counter n, so one values expression serves both.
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
    // fill(2, 1) adds "13800001" and "13800002" with V1, V2 and SendTime set, then "13900001" with
    // only Mbno and Msg.
    series(sent, QStringLiteral("Mbno, Msg, V1, V2, SendTime"),
           QStringLiteral("'1380000' || n, 'old ' || n, '已发', '发送中', ") + now);
    series(waiting, QStringLiteral("Mbno, Msg"), QStringLiteral("'1390000' || n, 'new ' || n"));
}

}  // namespace smsdp::test

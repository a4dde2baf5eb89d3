// Real databases for the core and send tests: a fresh SQLite file, a fresh
// schema on the throwaway PostgreSQL server of SMSDP_TEST_PG, or an SQLite
// file reached through unixODBC. Each holds the message tables of schema/.
#pragma once

#include "core/Database.h"
#include "tests/support/Schema.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace smsdp::test {

class TestDb {
public:
    explicit TestDb(Engine e);
    ~TestDb();

    Engine engine() const { return engine_; }
    // The connection string of this database; any number of Database objects
    // (one per thread) may open it.
    const QString& connectionString() const { return cs_; }
    // A connection opened on it, owned by this object (use it in the thread
    // that made the TestDb).
    Database& db() { return *db_; }
    // Runs a statement on a separate native connection (SQLite or
    // PostgreSQL), to change the tables behind the gateway's back.
    void admin(const QString& sql);
    // Fills OutBox with `sent` archived rows and then `waiting` waiting rows,
    // in one transaction.
    void fill(int sent, int waiting);
    QString sqlitePath() const { return dir_ ? dir_->filePath(QStringLiteral("sms.db")) : QString(); }

private:
    Engine engine_;
    QString cs_;
    QString adminCs_;
    std::unique_ptr<PgSchema> schema_;  // PostgreSQL: the schema of this test
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Database> adminDb_;
    std::unique_ptr<Database> db_;
};

}  // namespace smsdp::test

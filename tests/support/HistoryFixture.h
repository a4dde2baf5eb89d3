// A fresh set of message tables for the tests of the history and InBox
// windows (and the history benchmark): an SQLite file in a temporary folder,
// or a database of its own on the PostgreSQL server named by SMSDP_TEST_PG
// (made for the test, dropped after it), so tests running side by side never
// see each other's rows or sessions. The tables come from
// tests/support/Schema.h.
#pragma once

#include "core/Database.h"
#include "tests/support/Schema.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>

namespace smsdp::test {

// One OutBox row as the tests set it up and read it back.
struct Row {
    QVariant mbno, msg, v1, v2;
};

class HistoryTables {
public:
    // Null, with the reason in `skip`, when the engine is not available here
    // (SQLite and PostgreSQL only).
    static std::unique_ptr<HistoryTables> create(Engine engine, QString* skip);
    ~HistoryTables();

    Engine engine() const { return engine_; }
    QString connectionString() const { return connectionString_; }
    // The gateway's own connection (the main window's).
    Database& main() { return *main_; }

    // Fixture SQL on the main connection.
    void exec(const QString& sql, const QVariantList& values = {});
    qint64 insert(const Row& row);
    QList<qint64> insertMany(const QList<Row>& rows);
    // IDs of the OutBox rows, oldest first.
    QList<qint64> ids();
    Row row(qint64 id);  // throws when there is no such row
    qint64 count();
    // A trigger that refuses (raises an error on) deleting or inserting rows whose Mbno is `mbno`.
    void refuseDeleteOf(const QString& mbno);
    void refuseInsertOf(const QString& mbno);
    void dropColumn(const QString& column);
    void addColumn(const QString& column, const QString& type);

private:
    HistoryTables() = default;
    Engine engine_ = Engine::Sqlite;
    QString connectionString_;
    std::unique_ptr<PgDatabase> database_;  // PostgreSQL
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Database> main_;
};

// Creates `count` rows: Mbno "139" + 8 digits of n, Msg "第 n 条", V1 cycling
// through "已发", "失败" and NULL (n = 0, 1, 2, ...), all claimed.
QList<Row> numberedRows(int count);

}  // namespace smsdp::test

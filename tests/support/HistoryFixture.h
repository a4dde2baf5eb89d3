// A fresh set of message tables for the history window's tests: an SQLite
// file in a temporary folder, or a database of its own on the PostgreSQL
// server named by SMSDP_TEST_PG (created for the test, dropped after it), so
// tests running side by side never see each other's rows.
#pragma once

#include "core/Database.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>

namespace smsdp::test {

enum class Backend { Sqlite, Postgres };

const char* backendName(Backend backend);

// One OutBox row as the tests set it up and read it back.
struct Row {
    QVariant mbno, msg, v1, v2;
};

class HistoryTables {
public:
    // Null, with the reason in `skip`, when the backend is not available here.
    static std::unique_ptr<HistoryTables> create(Backend backend, QString* skip);
    ~HistoryTables();

    Backend backend() const { return backend_; }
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
    Backend backend_ = Backend::Sqlite;
    QString connectionString_;
    QString adminName_;  // PostgreSQL: the connection that created the database
    QString database_;   // PostgreSQL: its name
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Database> main_;
};

// Creates `count` rows: Mbno "139" + 8 digits of n, Msg "第 n 条", V1 cycling
// through "已发", "失败" and NULL (n = 0, 1, 2, ...), all claimed.
QList<Row> numberedRows(int count);

}  // namespace smsdp::test

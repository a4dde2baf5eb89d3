/*
 * Gives the test its own SQLite connection to the queue file, apart from the gateway's, registered
 * with QSqlDatabase under a unique name. run prepares the SQL, binds positional values, executes
 * it and throws runtime_error on any failure. exec, value, count and queue build on run. outBox
 * and archive read rows back into Row. The destructor closes the connection and unregisters it.
 */
#include "tests/support/QueueConnection.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlRecord>
#include <atomic>
#include <stdexcept>

namespace smsdp::test {

namespace {

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

}  // namespace

QueueConnection::QueueConnection(const QString& sqlitePath) {
    // The shared atomic counter gives each instance its own connection name (inspector-0,
    // inspector-1, ...). Without it, two instances would replace each other's registration.
    static std::atomic<int> serial{0};
    name_ = QStringLiteral("inspector-%1").arg(serial++);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(sqlitePath);
    // With a 10000 ms busy timeout, statements wait for locks held by the gateway's connection
    // rather than failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        fail(QStringLiteral("inspector cannot open %1: %2").arg(sqlitePath, db.lastError().text()));
}

QueueConnection::~QueueConnection() {
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

QSqlQuery QueueConnection::run(const QString& sql, const QVariantList& values) {
    QSqlQuery q(QSqlDatabase::database(name_));
    if (!q.prepare(sql))
        fail(QStringLiteral("%1: %2").arg(sql, q.lastError().text()));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        fail(QStringLiteral("%1: %2").arg(sql, q.lastError().text()));
    return q;
}

void QueueConnection::exec(const QString& sql, const QVariantList& values) {
    run(sql, values);
}

QVariant QueueConnection::value(const QString& sql, const QVariantList& values) {
    QSqlQuery q = run(sql, values);
    // When the query returns no rows, the result is an invalid QVariant.
    return q.next() ? q.value(0) : QVariant();
}

int QueueConnection::count(const QString& table) {
    return value(QStringLiteral("select count(*) from ") + table).toInt();
}

// One mark is added per extra value, and only when extraColumns is given. For example,
// extraColumns "V1, V2" with two extras gives "?, ?, ?, ?". A nullopt binds a null QString, so the
// column receives NULL.
qint64 QueueConnection::queue(const std::optional<QString>& mbno, const std::optional<QString>& msg,
                              const QVariantList& extra, const QString& extraColumns) {
    QString columns = QStringLiteral("Mbno, Msg");
    QString marks = QStringLiteral("?, ?");
    if (!extraColumns.isEmpty()) {
        columns += QStringLiteral(", ") + extraColumns;
        for (int i = 0; i < extra.size(); ++i)
            marks += QStringLiteral(", ?");
    }
    QVariantList values{mbno ? QVariant(*mbno) : QVariant(QMetaType(QMetaType::QString)),
                        msg ? QVariant(*msg) : QVariant(QMetaType(QMetaType::QString))};
    values += extra;
    exec(QStringLiteral("insert into OutBox (%1) values (%2)").arg(columns, marks), values);
    // The new row's ID is taken as the largest ID in OutBox after the insert.
    return value(QStringLiteral("select max(ID) from OutBox")).toLongLong();
}

QueueConnection::Row QueueConnection::outBox(qint64 id) {
    QSqlQuery q(QSqlDatabase::database(name_));
    q.prepare(QStringLiteral("select Mbno, username, Msg, SendTime, V1, V2, V3 from OutBox where ID = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        fail(QStringLiteral("OutBox row %1 not found").arg(id));
    return {q.value(0), q.value(1), q.value(2), q.value(3), q.value(4), q.value(5), q.value(6)};
}

std::vector<QueueConnection::Row> QueueConnection::archive(const QString& table) {
    QSqlQuery q(QSqlDatabase::database(name_));
    // select * lets tables with different columns be read. The at lambda yields an invalid
    // QVariant for any column the table lacks, and order by rowid keeps insertion order.
    if (!q.exec(QStringLiteral("select * from %1 order by rowid").arg(table)))
        fail(QStringLiteral("%1: %2").arg(table, q.lastError().text()));
    std::vector<Row> rows;
    const QSqlRecord r = q.record();
    auto at = [&](const char* name) {
        const int i = r.indexOf(QString::fromLatin1(name));
        return i < 0 ? QVariant() : q.value(i);
    };
    while (q.next())
        rows.push_back({at("Mbno"), at("username"), at("Msg"), at("SendTime"), at("V1"), at("V2"), at("V3")});
    return rows;
}

}  // namespace smsdp::test

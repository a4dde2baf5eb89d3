/*
 * Builds a fresh set of OutBox tables for one test and works on them through one connection.
 * create picks the storage: for SQLite, a file in a temporary directory loaded by
 * createSqliteQueue; for PostgreSQL, a PgDatabase on the server in SMSDP_TEST_PG. It then opens a
 * Database on the resulting connection string. Every other method sends its SQL through that
 * connection, main_. numberedRows makes the input rows for insert and insertMany.
 */
#include "tests/support/HistoryFixture.h"

#include "core/Error.h"

#include <QSqlError>
#include <QSqlQuery>
#include <stdexcept>

namespace smsdp::test {

std::unique_ptr<HistoryTables> HistoryTables::create(Engine engine, QString* skip) {
    // Odbc is a caller error, so it throws. An engine that is merely unavailable here returns null
    // with its reason instead.
    if (engine == Engine::Odbc)
        throw std::invalid_argument("the windows' tables are on SQLite or PostgreSQL");
    // unavailable returns an empty string when the engine can be used. `skip` is written only on
    // this path, and only here must it point somewhere.
    if (const QString why = unavailable(engine); !why.isEmpty()) {
        *skip = why;
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<HistoryTables> t(new HistoryTables);
    t->engine_ = engine;
    if (engine == Engine::Sqlite) {
        // The temporary directory is owned by the object, so sms.db lasts exactly as long as these
        // tables.
        t->dir_ = std::make_unique<QTemporaryDir>();
        t->connectionString_ = createSqliteQueue(t->dir_->filePath(QStringLiteral("sms.db")));
    } else {
        t->database_ = std::make_unique<PgDatabase>(qEnvironmentVariable("SMSDP_TEST_PG"),
                                                    QStringLiteral("smsdp_history"));
        t->connectionString_ = t->database_->connectionString();
    }
    t->main_ = std::make_unique<Database>(QStringLiteral("history-test-main"));
    t->main_->setConnectionString(t->connectionString_);
    t->main_->open();
    return t;
}

// The explicit resets close the connection before the PostgreSQL database is released. Only after
// both does member destruction remove dir_.
HistoryTables::~HistoryTables() {
    main_.reset();
    database_.reset();
}

// With values, the SQL is prepared and bound through Database::run. Without values, it runs
// directly. Either way a failure surfaces as an exception carrying the SQL and the driver's
// message.
void HistoryTables::exec(const QString& sql, const QVariantList& values) {
    if (!values.isEmpty()) {
        main_->run(sql, values);
        return;
    }
    // Statements without values run unprepared: PostgreSQL prepares no DDL.
    QSqlQuery q(main_->handle());
    if (!q.exec(sql))
        throw std::runtime_error(sql.toStdString() + ": " + q.lastError().text().toStdString());
}

// RETURNING gives the new ID from the same statement, so no second query is needed to find it.
qint64 HistoryTables::insert(const Row& r) {
    QSqlQuery q =
        main_->run(QStringLiteral("insert into OutBox (Mbno, Msg, V1, V2) values (?, ?, ?, ?) returning ID"),
                   {r.mbno, r.msg, r.v1, r.v2});
    if (!q.next())
        throw std::runtime_error("insert gave no ID");
    return q.value(0).toLongLong();
}

// The inserts run inside one begin/commit. The IDs come back in the order of `rows`: three rows
// give three IDs.
QList<qint64> HistoryTables::insertMany(const QList<Row>& rows) {
    QList<qint64> out;
    exec(QStringLiteral("begin"));
    for (const Row& r : rows)
        out << insert(r);
    exec(QStringLiteral("commit"));
    return out;
}

QList<qint64> HistoryTables::ids() {
    QSqlQuery q = main_->run(QStringLiteral("select ID from OutBox order by ID"));
    QList<qint64> out;
    while (q.next())
        out << q.value(0).toLongLong();
    return out;
}

// The four values come back in Row's member order: Mbno, Msg, V1, V2.
Row HistoryTables::row(qint64 id) {
    QSqlQuery q = main_->run(QStringLiteral("select Mbno, Msg, V1, V2 from OutBox where ID = ?"), {id});
    if (!q.next())
        throw std::runtime_error("no OutBox row " + std::to_string(id));
    return {q.value(0), q.value(1), q.value(2), q.value(3)};
}

// count(*) always yields exactly one row, so the result of next is not needed.
qint64 HistoryTables::count() {
    QSqlQuery q = main_->run(QStringLiteral("select count(*) from OutBox"));
    q.next();
    return q.value(0).toLongLong();
}

void HistoryTables::refuseDeleteOf(const QString& mbno) {
    // The value is fixture text of the test itself, not outside input.
    if (engine_ == Engine::Sqlite) {
        // On SQLite, the WHEN clause limits the trigger to that Mbno, and raise(abort) fails the
        // delete statement. The trigger is named refuse_delete, so a second call fails in exec
        // because the name already exists.
        exec(QStringLiteral("create trigger refuse_delete before delete on OutBox when old.Mbno = '%1' "
                            "begin select raise(abort, 'delete refused for %1'); end")
                 .arg(mbno));
    } else {
        // PostgreSQL needs the function before the trigger can call it. Returning old lets deletes
        // of every other Mbno go ahead.
        exec(QStringLiteral("create function refuse_delete() returns trigger language plpgsql as $$ "
                            "begin if old.mbno = '%1' then raise exception 'delete refused for %1'; end if; "
                            "return old; end $$")
                 .arg(mbno));
        exec(
            QStringLiteral("create trigger refuse_delete before delete on OutBox for each row "
                           "execute function refuse_delete()"));
    }
}

// Same as refuseDeleteOf, but for inserts. On PostgreSQL, returning new keeps the rows of other
// numbers.
void HistoryTables::refuseInsertOf(const QString& mbno) {
    if (engine_ == Engine::Sqlite) {
        exec(QStringLiteral("create trigger refuse_insert before insert on OutBox when new.Mbno = '%1' "
                            "begin select raise(abort, 'insert refused for %1'); end")
                 .arg(mbno));
    } else {
        exec(QStringLiteral("create function refuse_insert() returns trigger language plpgsql as $$ "
                            "begin if new.mbno = '%1' then raise exception 'insert refused for %1'; end if; "
                            "return new; end $$")
                 .arg(mbno));
        exec(
            QStringLiteral("create trigger refuse_insert before insert on OutBox for each row "
                           "execute function refuse_insert()"));
    }
}

// The column name is spliced into the DDL. It runs unprepared because no values are passed.
void HistoryTables::dropColumn(const QString& column) {
    exec(QStringLiteral("alter table OutBox drop column %1").arg(column));
}

void HistoryTables::addColumn(const QString& column, const QString& type) {
    exec(QStringLiteral("alter table OutBox add column %1 %2").arg(column, type));
}

// For n = 5: Mbno is "139" followed by n padded to 8 digits, giving "13900000005"; Msg is "第 5 条";
// V1 is words[5 % 3], which is NULL. V2 is the same text in every row.
QList<Row> numberedRows(int count) {
    QList<Row> rows;
    rows.reserve(count);
    const QVariant words[] = {QStringLiteral("已发"), QStringLiteral("失败"), QVariant()};
    for (int n = 0; n < count; ++n) {
        rows.push_back({QStringLiteral("139%1").arg(n, 8, 10, QLatin1Char('0')),
                        QStringLiteral("第 %1 条").arg(n), words[n % 3], QStringLiteral("发送中")});
    }
    return rows;
}

}  // namespace smsdp::test

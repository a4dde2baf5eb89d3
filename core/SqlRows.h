// What every store does with a result: find a field by name, read a time
// column as local time, build a search pattern, read rows to the end, and
// name the columns a table lacks when a statement fails.
//
// Field names are matched without regard to case (PostgreSQL answers in
// lower case). QSqlQuery::next() answers false both at the end of a result
// and on a failure on the way; nextRow() tells them apart, and every
// failure goes through Database::fail() (which decides whether the
// connection is lost and keeps the password out of the text).
#pragma once

#include "core/Database.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <type_traits>
#include <vector>

namespace smsdp {

// The text form of the time columns (SendTime, ClaimTime, ReceivedTime) in
// SQLite: "yyyy-MM-dd HH:mm:ss".
inline const QString kSendTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The index of field `name` in `fields` (-1: none), and whether there is one.
int fieldIndex(const QSqlRecord& fields, const QString& name);
bool hasField(const QSqlRecord& fields, const QString& name);
// The indexes of `names` in `fields`, in their order; a missing one is a
// DbError "<table> has no column <name>".
std::vector<int> fieldIndexes(const QSqlRecord& fields, const QString& table, const QStringList& names);

// A time column's value as local time: a QDateTime from PostgreSQL and ODBC,
// the text kSendTimeFormat (or ISO 8601) from SQLite. Invalid when NULL or
// not a time.
QDateTime localTime(const QVariant& value);
// The same as a row keeps it: NULL a null QVariant, and a text that is no
// time (an outside writer's own) as it is.
QVariant localTimeOrText(const QVariant& value);
// An integer column's value: none when NULL or not an integer.
std::optional<int> optionalInt(const QVariant& v);

// The `like` pattern that matches texts containing `search` literally:
// "%" + search with "\", "%", "_" and "[" escaped by "\" + "%".
QString containsPattern(const QString& search);

// Steps `q` to its next row; false at the end. A failure on the way
// finishes the query and throws through db.fail().
bool nextRow(Database& db, QSqlQuery& q);

// Every row of `q` as `read` makes it of the query standing on the row. The
// query is finished in every case, so that a cached one holds no SQLite
// lock, and reading to the end lets SQLite finish (and commit) a statement
// with a RETURNING clause.
template <typename Read>
auto readRows(Database& db, QSqlQuery& q, Read read) {
    const auto done = qScopeGuard([&] { q.finish(); });
    std::vector<std::decay_t<std::invoke_result_t<Read&, const QSqlQuery&>>> rows;
    while (nextRow(db, q))
        rows.push_back(read(q));
    return rows;
}

// The same with a Reader (constructed from a QSqlRecord, with a
// read(const QSqlQuery&)), made from the fields at the first row: a result
// without rows needs no fields.
template <typename Reader>
auto readRowsWith(Database& db, QSqlQuery& q) {
    std::optional<Reader> reader;
    return readRows(db, q, [&](const QSqlQuery& row) {
        if (!reader)
            reader.emplace(row.record());
        return reader->read(row);
    });
}

// The first column of every row as a key.
std::vector<qint64> readIds(Database& db, QSqlQuery& q);

// The first row of `q` (an aggregate, an insert's RETURNING), `columns`
// values; NULLs when there is no row. The query is finished.
QVariantList readFirstRow(Database& db, QSqlQuery& q, int columns);

// A table and the columns a statement needs of it.
using TableColumns = QList<QPair<QString, QStringList>>;

// The error of a failed statement, naming the columns of `tables` that are
// missing ("OutBox has no column V3 (...)"), else `e` itself. Asked only of
// a session that refused the statement outside a transaction: after a failed
// open or a lost connection, asking would open the connection again.
[[noreturn]] void rethrowNamingColumns(Database& db, const TableColumns& tables, const DbError& e);

}  // namespace smsdp

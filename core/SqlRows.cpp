/*
 * Implements the shared result helpers: name lookup of fields without regard to case, time columns
 * turned into local time, a search text escaped into a like pattern, and reading rows so that a
 * failed step reaches Database::fail() and the query is always finished. rethrowNamingColumns
 * reads a table's columns again after a refused statement to name those it lacks.
 */
#include "core/SqlRows.h"

#include <QSqlError>

namespace smsdp {

// A linear scan where the first match wins; "sendtime" finds a field named "SendTime".
int fieldIndex(const QSqlRecord& fields, const QString& name) {
    for (int i = 0; i < fields.count(); ++i)
        if (fields.fieldName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

bool hasField(const QSqlRecord& fields, const QString& name) {
    return fieldIndex(fields, name) >= 0;
}

std::vector<int> fieldIndexes(const QSqlRecord& fields, const QString& table, const QStringList& names) {
    std::vector<int> at;
    for (const QString& name : names) {
        at.push_back(fieldIndex(fields, name));
        // Throws at the first missing name, so later names are not checked.
        if (at.back() < 0)
            throw DbError(QStringLiteral("%1 has no column %2").arg(table, name));
    }
    return at;
}

QDateTime localTime(const QVariant& value) {
    if (value.isNull())
        return {};
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toLocalTime();
    const QString s = value.toString().trimmed();
    // SQLite text is tried as kSendTimeFormat first, then as ISO 8601 with milliseconds; text that
    // is neither gives an invalid time.
    QDateTime t = QDateTime::fromString(s, kSendTimeFormat);
    if (!t.isValid())
        t = QDateTime::fromString(s, Qt::ISODateWithMs);
    return t.isValid() ? t.toLocalTime() : QDateTime();
}

std::optional<int> optionalInt(const QVariant& v) {
    if (v.isNull())
        return std::nullopt;
    bool ok = false;
    const int i = v.toInt(&ok);
    return ok ? std::optional<int>(i) : std::nullopt;
}

QVariant localTimeOrText(const QVariant& value) {
    if (value.isNull())
        return {};
    const QDateTime t = localTime(value);
    return t.isValid() ? QVariant(t) : value;
}

QString containsPattern(const QString& search) {
    QString escaped;
    escaped.reserve(search.size() + 8);
    for (QChar c : search) {
        // Each of these characters gets a backslash, so "50%_off" becomes "%50\%\_off%".
        if (c == u'\\' || c == u'%' || c == u'_' || c == u'[')
            escaped += u'\\';
        escaped += c;
    }
    return u'%' + escaped + u'%';
}

bool nextRow(Database& db, QSqlQuery& q) {
    if (q.next())
        return true;
    // Only lastError() tells a failure from the end of rows; the query is finished before
    // db.fail() throws.
    if (q.lastError().isValid()) {
        const QSqlError e = q.lastError();
        q.finish();
        db.fail(e);
    }
    return false;
}

std::vector<qint64> readIds(Database& db, QSqlQuery& q) {
    return readRows(db, q, [](const QSqlQuery& row) { return row.value(0).toLongLong(); });
}

QVariantList readFirstRow(Database& db, QSqlQuery& q, int columns) {
    // The guard finishes the query even when nextRow throws.
    const auto done = qScopeGuard([&] { q.finish(); });
    QVariantList row;
    if (nextRow(db, q))
        for (int i = 0; i < columns; ++i)
            row << q.value(i);
    // Pads with null values so a caller can index all `columns`; with no row, every value is null.
    while (row.size() < columns)
        row << QVariant();
    return row;
}

namespace {

// The columns of `wanted` that `table` lacks; empty when that cannot be told.
QStringList missingColumns(Database& db, const QString& table, const QStringList& wanted) {
    QStringList missing;
    try {
        db.forgetColumns(table);
        const QSqlRecord fields = db.columnsOf(table);
        for (const QString& c : wanted)
            if (!hasField(fields, c))
                missing << c;
    } catch (const DbError&) {
        // When the columns cannot be read, nothing is named and the caller rethrows the original
        // error.
        return {};
    }
    return missing;
}

}  // namespace

void rethrowNamingColumns(Database& db, const TableColumns& tables, const DbError& e) {
    if (!db.lastFailureWasRefusal() || db.inTransaction())
        throw e;
    for (const auto& [table, wanted] : tables) {
        const QStringList missing = missingColumns(db, table, wanted);
        // The first table that lacks columns gives the error, keeping the original's kind, code
        // and text.
        if (!missing.isEmpty())
            throw DbError(QStringLiteral("%1 has no column %2 (%3)")
                              .arg(table, missing.join(QStringLiteral(", ")), e.text()),
                          e.permanent() ? DbError::Kind::Permanent : DbError::Kind::Transient, e.code());
    }
    throw e;
}

}  // namespace smsdp

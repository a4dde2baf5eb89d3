#include "core/HistoryStore.h"

#include "core/MessageStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QSqlRecord>

#include <optional>

namespace smsdp {

HistoryStore::HistoryStore(Database& db) : db_(db) {}

QStringList HistoryStore::optionalColumns() {
    const QSqlRecord fields = db_.columnsOf(sql::kOutBox);
    QStringList has;
    for (const QString& column : sql::kHistoryOptionalFields)
        if (hasField(fields, column))
            has << column;
    return has;
}

QString HistoryStore::condition(const QStringList& optional, HistoryFilter filter, const QString& search,
                                QVariantList& values) const {
    // The optional columns only where OutBox has them; the others are named
    // in any case, so a table that lacks one of them fails the search.
    QString text = sql::kHistoryHead.arg(
        optional.isEmpty() ? QString() : QStringLiteral(", ") + optional.join(QStringLiteral(", ")));
    switch (filter) {
        case HistoryFilter::All:
            text += sql::kHistoryAll;
            break;
        case HistoryFilter::Sent:
            text += sql::kHistoryByStatus;
            values << kSentWord;
            break;
        case HistoryFilter::Failed:
            text += sql::kHistoryByStatus;
            values << kFailedWord;
            break;
        case HistoryFilter::Unsent:
            text += sql::kHistoryUnsent;
            break;
    }
    if (!search.isEmpty()) {
        const QString pattern = containsPattern(search);
        text += db_.dialect() == Dialect::Postgres ? sql::kHistorySearchPostgres : sql::kHistorySearch;
        values << pattern << pattern;
    }
    return text;
}

// Which optional columns OutBox has is looked up once per session; a table
// rebuilt with or without one of them behind the session's back is looked
// at again and read with a text that fits. `tail` adds the order (and page)
// clauses and values.
template <typename Tail>
QSqlQuery HistoryStore::runFitting(HistoryFilter filter, const QString& search, Tail&& tail) {
    auto attempt = [&](const QStringList& optional) {
        QVariantList values;
        QString text = condition(optional, filter, search, values);
        tail(text, values);
        return db_.run(text, values);
    };
    std::optional<QStringList> used;  // what the text was made for
    try {
        used = optionalColumns();
        return attempt(*used);
    } catch (const DbError& e) {
        if (!used || !db_.lastFailureWasRefusal() || db_.inTransaction())
            throw;
        QStringList now = *used;
        try {
            db_.forgetColumns(sql::kOutBox);
            now = optionalColumns();
        } catch (const DbError&) {
            throw e;
        }
        if (now == *used)
            rethrowNamingColumns(db_, {{sql::kOutBox, sql::kHistoryFields}}, e);
        used = now;
    }
    try {
        return attempt(*used);
    } catch (const DbError& e) {
        rethrowNamingColumns(db_, {{sql::kOutBox, sql::kHistoryFields}}, e);
    }
}

QSqlQuery HistoryStore::open(HistoryFilter filter, const QString& search) {
    return runFitting(filter, search, [](QString& text, QVariantList&) { text += sql::kHistoryOrder; });
}

QSqlQuery HistoryStore::openPage(HistoryFilter filter, const QString& search, qint64 afterId, int limit) {
    return runFitting(filter, search, [&](QString& text, QVariantList& values) {
        text += sql::kHistoryPageAfter + sql::kHistoryOrder + sql::kHistoryPageLimit;
        values << afterId << limit;
    });
}

void HistoryStore::deleteRow(qint64 id) {
    db_.run(sql::kDelete, {id});
}

}  // namespace smsdp

// The history window's side of OutBox (TForm4): its query by status filter
// and search, a page of it at a time, and the delete of a row. The rows are
// read a batch at a time by the sources of core/HistorySource.h; a new
// message is queued by submitMessage() (core/QueueStatus.h); the statements
// are in core/SqlTexts.h. InBoxStore is the same for the InBox window.
#pragma once

#include "core/Database.h"

#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace smsdp {

enum class HistoryFilter { All = 0, Sent = 1, Failed = 2, Unsent = 3 };

class HistoryStore {
public:
    explicit HistoryStore(Database& db);

    // OutBox rows by status filter whose Mbno or Msg contains `search` (all
    // rows when empty; case-blind), oldest first, executed and
    // forward-only. Throws DbError naming any OutBox column that is missing.
    // Its fields: ID, username, Mbno, Msg, SendTime, ComPort, report, V1..V5,
    // and those of InDoubt, Reason, Attempts and NotBefore that OutBox has
    // (PostgreSQL gives the names in lower case). Read it to the end, or let it go, soon: an unfinished
    // SQLite read keeps its snapshot open.
    QSqlQuery open(HistoryFilter filter, const QString& search);

    // One page of the same rows, in keys above `afterId`, at most `limit` of
    // them; for reading a large result a page at a time inside a
    // ReadSnapshot (core/HistorySource.h). Same fields and errors as open().
    QSqlQuery openPage(HistoryFilter filter, const QString& search, qint64 afterId, int limit);

    // Deletes the row (nothing when it is gone). Throws DbError.
    void deleteRow(qint64 id);

private:
    // Those of sql::kHistoryOptionalFields that OutBox has, in that order.
    QStringList optionalColumns();
    // The query's text up to its order clause, reading the `optional`
    // columns, and its values.
    QString condition(const QStringList& optional, HistoryFilter filter, const QString& search,
                      QVariantList& values) const;
    // Runs the text that `tail` completes for the columns OutBox has.
    template <typename Tail>
    QSqlQuery runFitting(HistoryFilter filter, const QString& search, Tail&& tail);
    Database& db_;
};

}  // namespace smsdp

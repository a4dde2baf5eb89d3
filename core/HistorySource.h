// Where the history grid's rows come from, a batch at a time, all of them
// from one snapshot of OutBox taken when the search ran.
//  - CursorSource: the executed forward-only query of MessageStore::openHistory
//    (SQLite, ODBC). An unfinished SQLite read keeps its snapshot by itself.
//  - PagedSource (PostgreSQL): QPSQL executes a prepared query to its end on
//    the server before the first row comes (a million rows take seconds), so
//    the rows come in pages by key instead, ID > last one shown, each page a
//    statement of its own inside one read-only repeatable-read transaction,
//    which keeps every page in the snapshot of the first.
// Both run on the history window's own connection, never the main one.
#pragma once

#include "core/MessageStore.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <limits>
#include <vector>

namespace smsdp {

// One OutBox row as the history grid shows it.
struct HistoryRow {
    qint64 id = 0;
    QVariant v1;  // null: not sent yet
    QString mbno;
    QString msg;
    QVariant inDoubt;  // kInDoubtUnconfirmed, kInDoubtStopped; null: known (or no such column)
    QVariant report;   // OutBox.report (core/Reports.h); null: nothing known
};

// Reads HistoryRows from the rows of a history query by field name; the
// fields are looked up once. Throws DbError when the query lacks a column
// of the send cycle's row.
class HistoryRowReader {
public:
    explicit HistoryRowReader(const QSqlRecord& fields);
    HistoryRow read(const QSqlQuery& row) const;

private:
    OutBoxRowReader row_;
    int report_ = -1;  // -1: not in the query
};

class HistorySource {
public:
    virtual ~HistorySource() = default;
    // Appends up to `max` rows to `out`; false once the result has no more.
    // Throws DbError.
    virtual bool read(int max, std::vector<HistoryRow>& out) = 0;
};

class CursorSource : public HistorySource {
public:
    // `cursor` runs on `db`. Throws DbError when the query lacks a shown column.
    CursorSource(Database& db, QSqlQuery cursor);
    ~CursorSource() override;
    bool read(int max, std::vector<HistoryRow>& out) override;

private:
    Database& db_;
    QSqlQuery cursor_;
    HistoryRowReader reader_;
};

class PagedSource : public HistorySource {
public:
    // Opens the snapshot and checks the query; throws DbError (naming a
    // missing OutBox column).
    PagedSource(Database& db, HistoryFilter filter, const QString& search);
    ~PagedSource() override;  // ends the snapshot
    bool read(int max, std::vector<HistoryRow>& out) override;

private:
    Database& db_;
    MessageStore store_;
    HistoryFilter filter_;
    QString search_;
    qint64 lastId_ = std::numeric_limits<qint32>::min();  // below any key
    bool open_ = false;                                   // the transaction is ours to end
    bool checked_ = false;                                // a first page came back
};

}  // namespace smsdp

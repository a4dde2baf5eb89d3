// Where a read-only grid's rows come from, a batch at a time, all of them
// from one snapshot of the table taken when the search ran: the history
// window's OutBox rows and the InBox window's received messages.
//  - CursorSource, InBoxCursorSource: the executed forward-only query of
//    MessageStore::openHistory or InBoxStore::open (SQLite, ODBC). An
//    unfinished SQLite read keeps its snapshot by itself.
//  - PagedSource, InBoxPagedSource (PostgreSQL): QPSQL executes a prepared
//    query to its end on the server before the first row comes (a million
//    rows take seconds), so the rows come in pages by key instead, after the
//    last one shown, each page a statement of its own inside one read-only
//    repeatable-read transaction, which keeps every page in the snapshot of
//    the first.
// All run on the window's own connection, never the main one.
#pragma once

#include "core/InBoxStore.h"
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

template <typename Row>
class RowSource {
public:
    virtual ~RowSource() = default;
    // Appends up to `max` rows to `out`; false once the result has no more.
    // Throws DbError.
    virtual bool read(int max, std::vector<Row>& out) = 0;
};

using HistorySource = RowSource<HistoryRow>;
using InBoxSource = RowSource<InBoxRow>;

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

class InBoxCursorSource : public InBoxSource {
public:
    // `cursor` runs on `db`. Throws DbError when the query lacks a column.
    InBoxCursorSource(Database& db, QSqlQuery cursor);
    ~InBoxCursorSource() override;
    bool read(int max, std::vector<InBoxRow>& out) override;

private:
    Database& db_;
    QSqlQuery cursor_;
    InBoxRowReader reader_;
};

class InBoxPagedSource : public InBoxSource {
public:
    // Opens the snapshot; throws DbError.
    InBoxPagedSource(Database& db, const QString& search);
    ~InBoxPagedSource() override;  // ends the snapshot
    bool read(int max, std::vector<InBoxRow>& out) override;

private:
    Database& db_;
    MessageStore snapshot_;
    InBoxStore store_;
    QString search_;
    qint64 beforeId_ = 0;  // newest first: below the last key shown (0: from the newest)
    bool open_ = false;    // the transaction is ours to end
};

}  // namespace smsdp

// Where a read-only grid's rows come from, a batch at a time, all of them
// from one snapshot of the table taken when the search ran: the history
// window's OutBox rows and the InBox window's received messages.
//  - CursorSource, InBoxCursorSource: the executed forward-only query of
//    HistoryStore::open or InBoxStore::open (SQLite, ODBC). An unfinished
//    SQLite read keeps its snapshot by itself.
//  - PagedSource, InBoxPagedSource (PostgreSQL): QPSQL executes a prepared
//    query to its end on the server before the first row comes (a million
//    rows take seconds), so the rows come in pages by key instead, after the
//    last one shown, each page a statement of its own inside one read-only
//    repeatable-read transaction (ReadSnapshot), which keeps every page in
//    the snapshot of the first.
// All run on the window's own connection, never the main one.
#pragma once

#include "core/HistoryStore.h"
#include "core/InBoxStore.h"
#include "core/MessageStore.h"
#include "core/SqlRows.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <limits>
#include <utility>
#include <vector>

namespace smsdp {

// One OutBox row as the history grid shows it.
// The optional columns are null (empty) where OutBox has none.
struct HistoryRow {
    qint64 id = 0;
    QVariant v1;  // null: not sent yet
    QVariant v2;  // the claim mark; null: waiting
    QString mbno;
    QString msg;
    QVariant inDoubt;  // kInDoubtUnconfirmed, kInDoubtStopped; null: known (or no such column)
    QVariant report;   // OutBox.report (core/ReportStore.h); null: nothing known
    // Why the row failed, or the last failure of a row waiting to be tried
    // again, as stored (an outside writer's text too, of any length); empty
    // when NULL.
    QString reason;
    QVariant attempts;   // tries that reached the modem: an int; null when NULL or not a number
    QVariant notBefore;  // local time, or an outside writer's text that is no time; null: NULL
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
    int report_ = -1, reason_ = -1, attempts_ = -1, notBefore_ = -1;  // -1: not in the query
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

// A read-only transaction in which every statement sees the rows as they
// were at its first (PostgreSQL), begun by the constructor and ended by the
// destructor. End it soon: it holds back vacuum and changes to the table's
// structure.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database& db);  // throws DbError
    ~ReadSnapshot();                      // a lost connection has ended it already
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    // Throws DbError. After a failed end() the snapshot is not open.
    void begin();
    void end();

private:
    Database& db_;
    bool open_ = false;  // the transaction is ours to end
};

// The rows of an executed forward-only query, each read by a Reader made of
// the query's fields.
template <typename Row, typename Reader>
class QueryCursorSource : public RowSource<Row> {
public:
    // `cursor` runs on `db`. Throws DbError when the query lacks a column.
    QueryCursorSource(Database& db, QSqlQuery cursor)
        : db_(db), cursor_(std::move(cursor)), reader_(cursor_.record()) {}
    ~QueryCursorSource() override { cursor_.finish(); }
    bool read(int max, std::vector<Row>& out) override {
        for (int n = 0; n < max; ++n) {
            if (!nextRow(db_, cursor_))
                return false;
            out.push_back(reader_.read(cursor_));
        }
        return true;
    }

private:
    Database& db_;
    QSqlQuery cursor_;
    Reader reader_;
};

using CursorSource = QueryCursorSource<HistoryRow, HistoryRowReader>;
using InBoxCursorSource = QueryCursorSource<InBoxRow, InBoxRowReader>;

class PagedSource : public HistorySource {
public:
    // Opens the snapshot and checks the query; throws DbError (naming a
    // missing OutBox column).
    PagedSource(Database& db, HistoryFilter filter, const QString& search);
    bool read(int max, std::vector<HistoryRow>& out) override;

private:
    Database& db_;
    HistoryStore store_;
    ReadSnapshot snapshot_;
    HistoryFilter filter_;
    QString search_;
    qint64 lastId_ = std::numeric_limits<qint32>::min();  // below any key
    bool checked_ = false;                                // a first page came back
};

class InBoxPagedSource : public InBoxSource {
public:
    // Opens the snapshot; throws DbError.
    InBoxPagedSource(Database& db, const QString& search);
    bool read(int max, std::vector<InBoxRow>& out) override;

private:
    Database& db_;
    InBoxStore store_;
    ReadSnapshot snapshot_;
    QString search_;
    qint64 beforeId_ = 0;  // newest first: below the last key shown (0: from the newest)
};

}  // namespace smsdp

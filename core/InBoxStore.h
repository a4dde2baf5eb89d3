// The table InBox: the messages the modem received, one row per message,
// stored by the gateway and read newest first by the InBox window.
//
// Columns (schema/*.sql): ID, Sender, Msg (the whole text; 8-bit data as
// upper-case hex digits), SCTime (the service centre's time stamp as the
// modem gave it, "YYYY-MM-DD hh:mm:ss+hh:mm"), ReceivedTime (local time when
// stored; text "yyyy-MM-dd HH:mm:ss" in SQLite, timestamp in PostgreSQL, as
// OutBox.SendTime), Parts (the parts joined in Msg), Complete (1, or 0 when
// parts never came and Msg holds those that did), ComPort (the modem's
// port) and Gateway (the storing gateway's name). Newest first is ID order
// (IDs grow as rows are stored; the primary key serves it). The statements
// are in core/InBoxSqlTexts.h.
#pragma once

#include "core/Database.h"
#include "core/InBoxSqlTexts.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace smsdp {

// A message to store.
struct InBoxMessage {
    QString sender;
    QString msg;
    QString scTime;
    int parts = 1;
    bool complete = true;
    int comPort = 0;
    QString gateway;
};

// A row as read. receivedTime is a QDateTime (local time), or null.
struct InBoxRow {
    qint64 id = 0;
    QString sender, msg, scTime;
    QVariant receivedTime;
    int parts = 0;
    bool complete = true;
    QVariant comPort;  // null when NULL
    QString gateway;
};

// Reads InBoxRows from the rows of a query by field name, without regard to
// case. Throws DbError naming a column of kInBoxFields the query lacks.
class InBoxRowReader {
public:
    explicit InBoxRowReader(const QSqlRecord& fields);
    InBoxRow read(const QSqlQuery& row) const;

private:
    std::vector<int> at_;  // of kInBoxFields
};

class InBoxStore {
public:
    explicit InBoxStore(Database& db);

    // Stores `messages` in one transaction, ReceivedTime `received` (now
    // when null; whole seconds), each with its event message.received
    // (core/EventStore.h). Returns their IDs in order (-1 where an
    // ODBC driver cannot tell). When it throws DbError, nothing is stored
    // (or, for a commit lost in flight, maybe all: the server decides).
    std::vector<qint64> store(const std::vector<InBoxMessage>& messages, const QDateTime& received = {});

    // Rows whose Sender or Msg contains `search` literally (all rows when
    // empty; case-blind as the history's search), newest first, executed
    // and forward-only, fields as kInBoxFields. Read it to the end or let it
    // go soon (an unfinished SQLite read keeps its snapshot open).
    QSqlQuery open(const QString& search);
    // One page of the same rows: IDs below `beforeId` (from the newest when
    // `beforeId` <= 0), at most `limit`. For reading a large result a page
    // at a time inside a ReadSnapshot (core/HistorySource.h; PostgreSQL).
    QSqlQuery openPage(const QString& search, qint64 beforeId, int limit);

    // Every row, newest first (tests, small tables).
    std::vector<InBoxRow> all();

private:
    QString condition(const QString& search, QVariantList& values) const;
    Database& db_;
};

}  // namespace smsdp

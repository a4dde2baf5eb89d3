#include "core/HistorySource.h"

#include "core/Error.h"
#include "core/SqlTexts.h"

#include <QSqlRecord>
#include <limits>

namespace smsdp {
namespace {

// Sent as they are: PostgreSQL does not prepare transaction control.
const QString kReadSnapshotBegin =
    QStringLiteral("start transaction isolation level repeatable read, read only");
const QString kReadSnapshotEnd = QStringLiteral("rollback");

// Appends the rows of `page` to `out`, each read by a Reader of the page's
// fields, `lastKey` following each one's ID; returns how many came.
template <typename Reader, typename Row>
int readPage(Database& db, QSqlQuery& page, std::vector<Row>& out, qint64& lastKey) {
    const Reader reader(page.record());
    int n = 0;
    for (; nextRow(db, page); ++n) {
        out.push_back(reader.read(page));
        lastKey = out.back().id;
    }
    return n;
}

}  // namespace

HistoryRowReader::HistoryRowReader(const QSqlRecord& fields)
    : row_(fields),
      report_(fieldIndex(fields, QStringLiteral("report"))),
      reason_(fieldIndex(fields, sql::kHistoryReason)),
      attempts_(fieldIndex(fields, sql::kHistoryAttempts)),
      notBefore_(fieldIndex(fields, sql::kHistoryNotBefore)) {}

HistoryRow HistoryRowReader::read(const QSqlQuery& q) const {
    const OutBoxRow row = row_.read(q);
    HistoryRow out;
    out.id = row.id;
    out.v1 = row.v1.isNull() ? QVariant() : QVariant(row.v1.toString());
    out.v2 = row.v2.isNull() ? QVariant() : QVariant(row.v2.toString());
    out.mbno = row.mbno.toString();
    out.msg = row.msg.toString();
    out.inDoubt = row.inDoubt;
    if (report_ >= 0) {
        const QVariant report = q.value(report_);
        bool number = false;
        const int value = report.toInt(&number);
        // An outside writer's text that is no number is shown as it is.
        if (!report.isNull())
            out.report = number ? QVariant(value) : QVariant(report.toString());
    }
    if (reason_ >= 0)
        out.reason = q.value(reason_).toString();  // NULL: empty
    if (attempts_ >= 0) {
        const QVariant attempts = q.value(attempts_);
        bool number = false;
        const int value = attempts.toInt(&number);
        if (!attempts.isNull() && number)
            out.attempts = value;
    }
    if (notBefore_ >= 0)
        out.notBefore = localTimeOrText(q.value(notBefore_));
    return out;
}

ReadSnapshot::ReadSnapshot(Database& db) : db_(db) {
    begin();
}

ReadSnapshot::~ReadSnapshot() {
    try {
        end();
    } catch (const Error&) {
        // A lost connection has ended the transaction already.
    }
}

void ReadSnapshot::begin() {
    db_.runScript(kReadSnapshotBegin);
    open_ = true;
}

void ReadSnapshot::end() {
    if (!open_)
        return;
    open_ = false;
    db_.runScript(kReadSnapshotEnd);
}

PagedSource::PagedSource(Database& db, HistoryFilter filter, const QString& search)
    : db_(db), store_(db), snapshot_(db), filter_(filter), search_(search) {}

bool PagedSource::read(int max, std::vector<HistoryRow>& out) {
    QSqlQuery page;
    try {
        page = store_.openPage(filter_, search_, lastId_, max);
    } catch (const DbError&) {
        if (checked_)
            throw;
        // A failed statement aborts the snapshot, where the store cannot
        // look for a missing column: end it and ask again outside it. When
        // that works, the table changed under the session's look at it
        // (nothing was read yet): read in a new snapshot.
        snapshot_.end();
        store_.openPage(filter_, search_, lastId_, max);
        snapshot_.begin();
        page = store_.openPage(filter_, search_, lastId_, max);
    }
    checked_ = true;
    return readPage<HistoryRowReader>(db_, page, out, lastId_) == max;
}

InBoxPagedSource::InBoxPagedSource(Database& db, const QString& search)
    : db_(db), store_(db), snapshot_(db), search_(search) {}

bool InBoxPagedSource::read(int max, std::vector<InBoxRow>& out) {
    QSqlQuery page = store_.openPage(search_, beforeId_, max);
    return readPage<InBoxRowReader>(db_, page, out, beforeId_) == max;
}

}  // namespace smsdp

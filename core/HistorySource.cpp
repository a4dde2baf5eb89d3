#include "core/HistorySource.h"

#include "core/Error.h"

#include <QSqlError>
#include <QSqlRecord>
#include <limits>

namespace smsdp {

HistoryRowReader::HistoryRowReader(const QSqlRecord& fields) : row_(fields) {
    for (int i = 0; i < fields.count(); ++i)
        if (fields.fieldName(i).compare(QStringLiteral("report"), Qt::CaseInsensitive) == 0)
            report_ = i;
}

HistoryRow HistoryRowReader::read(const QSqlQuery& q) const {
    const OutBoxRow row = row_.read(q);
    HistoryRow out;
    out.id = row.id;
    out.v1 = row.v1.isNull() ? QVariant() : QVariant(row.v1.toString());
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
    return out;
}

CursorSource::CursorSource(Database& db, QSqlQuery cursor)
    : db_(db), cursor_(std::move(cursor)), reader_(cursor_.record()) {}

CursorSource::~CursorSource() {
    cursor_.finish();
}

bool CursorSource::read(int max, std::vector<HistoryRow>& out) {
    for (int n = 0; n < max; ++n) {
        if (!cursor_.next()) {
            // next() answers false both at the end and on a failure; only the error tells.
            if (cursor_.lastError().isValid())
                db_.fail(cursor_.lastError());
            return false;
        }
        out.push_back(reader_.read(cursor_));
    }
    return true;
}

PagedSource::PagedSource(Database& db, HistoryFilter filter, const QString& search)
    : db_(db), store_(db), filter_(filter), search_(search) {
    store_.beginReadSnapshot();
    open_ = true;
}

PagedSource::~PagedSource() {
    if (!open_)
        return;
    try {
        store_.endReadSnapshot();
    } catch (const Error&) {
        // A lost connection has ended the transaction already.
    }
}

bool PagedSource::read(int max, std::vector<HistoryRow>& out) {
    QSqlQuery page;
    try {
        page = store_.openHistoryPage(filter_, search_, lastId_, max);
    } catch (const DbError&) {
        if (checked_)
            throw;
        // A failed statement aborts the snapshot, where the store cannot
        // look for a missing column: end it and ask again outside it. When
        // that works, the table changed under the session's look at it
        // (nothing was read yet): read in a new snapshot.
        open_ = false;
        store_.endReadSnapshot();
        store_.openHistoryPage(filter_, search_, lastId_, max);
        store_.beginReadSnapshot();
        open_ = true;
        page = store_.openHistoryPage(filter_, search_, lastId_, max);
    }
    checked_ = true;
    const HistoryRowReader reader(page.record());
    int n = 0;
    while (page.next()) {
        out.push_back(reader.read(page));
        lastId_ = out.back().id;
        ++n;
    }
    if (page.lastError().isValid())
        db_.fail(page.lastError());
    return n == max;
}

InBoxCursorSource::InBoxCursorSource(Database& db, QSqlQuery cursor)
    : db_(db), cursor_(std::move(cursor)), reader_(cursor_.record()) {}

InBoxCursorSource::~InBoxCursorSource() {
    cursor_.finish();
}

bool InBoxCursorSource::read(int max, std::vector<InBoxRow>& out) {
    for (int n = 0; n < max; ++n) {
        if (!cursor_.next()) {
            if (cursor_.lastError().isValid())
                db_.fail(cursor_.lastError());
            return false;
        }
        out.push_back(reader_.read(cursor_));
    }
    return true;
}

InBoxPagedSource::InBoxPagedSource(Database& db, const QString& search)
    : db_(db), snapshot_(db), store_(db), search_(search) {
    snapshot_.beginReadSnapshot();
    open_ = true;
}

InBoxPagedSource::~InBoxPagedSource() {
    if (!open_)
        return;
    try {
        snapshot_.endReadSnapshot();
    } catch (const Error&) {
        // A lost connection has ended the transaction already.
    }
}

bool InBoxPagedSource::read(int max, std::vector<InBoxRow>& out) {
    QSqlQuery page = store_.openPage(search_, beforeId_, max);
    const InBoxRowReader reader(page.record());
    int n = 0;
    while (page.next()) {
        out.push_back(reader.read(page));
        beforeId_ = out.back().id;
        ++n;
    }
    if (page.lastError().isValid())
        db_.fail(page.lastError());
    return n == max;
}

}  // namespace smsdp

#include "core/HistorySource.h"

#include "core/Error.h"

#include <QSqlError>
#include <QSqlRecord>
#include <limits>

namespace smsdp {

namespace {

struct ShownFields {
    int id, v1, mbno, msg;
};

// Field positions by name (without regard to case, as PostgreSQL answers in lower case).
ShownFields shownFields(const QSqlRecord& record) {
    ShownFields f{record.indexOf(QStringLiteral("ID")), record.indexOf(QStringLiteral("V1")),
                  record.indexOf(QStringLiteral("Mbno")), record.indexOf(QStringLiteral("Msg"))};
    const struct {
        int field;
        const char* name;
    } all[] = {{f.id, "ID"}, {f.v1, "V1"}, {f.mbno, "Mbno"}, {f.msg, "Msg"}};
    for (const auto& a : all)
        if (a.field < 0)
            throw DbError(QStringLiteral("OutBox has no column %1").arg(QString::fromLatin1(a.name)));
    return f;
}

HistoryRow rowFrom(const QSqlQuery& q, const ShownFields& f) {
    HistoryRow row;
    row.id = q.value(f.id).toLongLong();
    const QVariant v1 = q.value(f.v1);
    if (!v1.isNull())
        row.v1 = v1.toString();
    const QVariant mbno = q.value(f.mbno), msg = q.value(f.msg);
    if (!mbno.isNull())
        row.mbno = mbno.toString();
    if (!msg.isNull())
        row.msg = msg.toString();
    return row;
}

}  // namespace

CursorSource::CursorSource(Database& db, QSqlQuery cursor) : db_(db), cursor_(std::move(cursor)) {
    const ShownFields f = shownFields(cursor_.record());
    id_ = f.id;
    v1_ = f.v1;
    mbno_ = f.mbno;
    msg_ = f.msg;
}

CursorSource::~CursorSource() {
    cursor_.finish();
}

bool CursorSource::read(int max, std::vector<HistoryRow>& out) {
    const ShownFields f{id_, v1_, mbno_, msg_};
    for (int n = 0; n < max; ++n) {
        if (!cursor_.next()) {
            // next() answers false both at the end and on a failure; only the error tells.
            if (cursor_.lastError().isValid())
                db_.fail(cursor_.lastError());
            return false;
        }
        out.push_back(rowFrom(cursor_, f));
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
        // look for a missing column: end it and ask again outside it.
        open_ = false;
        store_.endReadSnapshot();
        store_.openHistoryPage(filter_, search_, lastId_, max);
        throw;
    }
    checked_ = true;
    const ShownFields f = shownFields(page.record());
    int n = 0;
    while (page.next()) {
        out.push_back(rowFrom(page, f));
        lastId_ = out.back().id;
        ++n;
    }
    if (page.lastError().isValid())
        db_.fail(page.lastError());
    return n == max;
}

}  // namespace smsdp

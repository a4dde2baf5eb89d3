#include "core/ReportStore.h"

#include "core/EventSqlTexts.h"
#include "core/EventStore.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QSqlRecord>
#include <QStringList>

namespace smsdp {
namespace {

QString digits(const QString& number) {
    QString d;
    for (QChar c : number)
        if (c.isDigit())
            d += c;
    return d;
}

// Whether two numbers name the same line: national and international forms
// differ in their prefix, so the last digits decide (all of a short code's).
bool sameNumber(const QString& a, const QString& b) {
    const QString x = digits(a), y = digits(b);
    if (x.isEmpty() || y.isEmpty())
        return true;
    const qsizetype n = std::min<qsizetype>({x.size(), y.size(), 8});
    return x.right(n) == y.right(n);
}

bool isFinal(int status) {
    return statusState(status) != ReportState::Trying;
}

bool isFinalReport(const std::optional<int>& report) {
    return report && isFinal(*report);
}

// message.delivered or message.undelivered of row `id`, whose report has
// just become final, inside the transaction that stored it.
void recordFinalReport(Database& db, qint64 id) {
    QSqlQuery q = db.run(sql::kReportedRow, {id});
    if (!nextRow(db, q))
        return;
    const QSqlRecord fields = q.record();
    auto value = [&](const QString& column) {
        const int at = fieldIndex(fields, column);
        return at < 0 ? QVariant() : q.value(at);
    };
    auto number = [&](const QString& column) -> std::optional<int> {
        const QVariant v = value(column);
        bool ok = false;
        const int n = v.toInt(&ok);
        return v.isNull() || !ok ? std::nullopt : std::optional<int>(n);
    };
    MessageEvent m;
    m.id = id;
    m.to = value(QStringLiteral("Mbno")).toString();
    m.user = value(QStringLiteral("username")).toString();
    m.word = value(QStringLiteral("V1")).toString();
    m.reason = value(sql::kReason).toString();
    m.inDoubt = !value(sql::kInDoubt).isNull();
    m.attempts = number(sql::kAttempts);
    m.sentAt = localTime(value(QStringLiteral("SendTime")));
    m.gateway = value(sql::kClaimedBy).toString();
    m.report = number(QStringLiteral("report"));
    q.finish();
    recordEvent(db,
                reportState(m.report ? QVariant(*m.report) : QVariant()) == ReportState::Delivered
                    ? kEventDelivered
                    : kEventUndelivered,
                messageData(m));
}

}  // namespace

ReportState statusState(int status) {
    if (status >= 0x00 && status <= 0x1F)
        return ReportState::Delivered;
    if (status >= 0x20 && status <= 0x3F)
        return ReportState::Trying;
    return ReportState::Failed;  // 0x40..0xFF: final
}

ReportState reportState(const QVariant& report) {
    if (report.isNull())
        return ReportState::Unknown;
    bool ok = false;
    const int v = report.toInt(&ok);
    if (!ok || v < 0 || v > 255)
        return ReportState::Unknown;
    return statusState(v);
}

QString reportText(const QVariant& report) {
    const QString code = QStringLiteral("TP-ST 0x%1").arg(report.toInt(), 2, 16, QLatin1Char('0'));
    switch (reportState(report)) {
        case ReportState::Unknown:
            return {};
        case ReportState::Delivered:
            return QStringLiteral("delivered");
        case ReportState::Trying:
            return QStringLiteral("pending (%1)").arg(code);
        case ReportState::Failed:
            return QStringLiteral("failed (%1)").arg(code);
    }
    return {};
}

QString formatRefs(const std::vector<PartReport>& parts) {
    QStringList tokens;
    for (const PartReport& p : parts)
        tokens << (p.status ? QStringLiteral("%1:%2").arg(p.reference).arg(*p.status)
                            : QString::number(p.reference));
    return tokens.join(u' ');
}

std::vector<PartReport> parseRefs(const QString& text) {
    std::vector<PartReport> parts;
    for (const QString& token : text.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList pieces = token.split(u':');
        if (pieces.size() > 2)
            continue;
        bool ok = false;
        PartReport p;
        p.reference = pieces[0].toInt(&ok);
        if (!ok || p.reference < 0 || p.reference > 255)
            continue;
        if (pieces.size() == 2) {
            const int st = pieces[1].toInt(&ok);
            if (!ok || st < 0 || st > 255)
                continue;
            p.status = st;
        }
        parts.push_back(p);
    }
    return parts;
}

bool takeReport(std::vector<PartReport>& parts, int reference, int status) {
    for (PartReport& p : parts) {
        if (p.reference != reference)
            continue;
        if (p.status && isFinal(*p.status))
            continue;  // a part of a long message may share the reference: the next one's turn
        if (p.status == status)
            return false;
        p.status = status;
        return true;
    }
    return false;
}

std::optional<int> overallReport(const std::vector<PartReport>& parts) {
    if (parts.empty())
        return std::nullopt;
    for (const PartReport& p : parts)
        if (p.status && statusState(*p.status) == ReportState::Failed)
            return *p.status;
    for (const PartReport& p : parts)
        if (p.status && statusState(*p.status) == ReportState::Trying)
            return *p.status;
    for (const PartReport& p : parts)
        if (!p.status)
            return std::nullopt;
    return 0;
}

ReportStore::ReportStore(Database& db) : db_(db) {}

void ReportStore::lookAtColumns() {
    if (session_ == db_.session() && session_ != 0)
        return;
    const QSqlRecord rec = db_.columnsOf(sql::kOutBox);
    session_ = db_.session();
    hasRefs_ = hasField(rec, sql::kRefs);
    hasClaimedBy_ = hasField(rec, sql::kClaimedBy);
    if (!hasRefs_)
        db_.warnOnce(QStringLiteral("OutBox.Refs"),
                     QStringLiteral("OutBox has no column Refs: delivery reports cannot be matched to their "
                                    "rows and are dropped"));
}

bool ReportStore::canKeepReferences() {
    lookAtColumns();
    return hasRefs_;
}

void ReportStore::keepReferences(qint64 id, const std::vector<int>& references) {
    if (references.empty() || !canKeepReferences())
        return;
    std::vector<PartReport> parts;
    for (int r : references)
        parts.push_back({r, std::nullopt});
    db_.runCached(sql::kKeepReferences, {formatRefs(parts), id}).finish();
}

ReportStore::Match ReportStore::apply(const QString& gateway, int reference, int status,
                                      const QString& recipient, const QDateTime& now) {
    Match match;
    if (!canKeepReferences())
        return match;
    const Dialect d = db_.dialect();
    const QString cutOff = now.addSecs(-std::chrono::seconds(kMatchWindow).count()).toString(kSendTimeFormat);
    const bool byGateway = hasClaimedBy_ && !gateway.isEmpty();
    const QString text = (d == Dialect::Postgres ? sql::kCandidatesPostgres : sql::kCandidates)
                             .arg(byGateway ? sql::kByGateway : QString());
    QVariantList values = {cutOff};
    if (byGateway)
        values << gateway;
    const QString token = QString::number(reference);
    values << QStringLiteral("% ") + token + QStringLiteral(" %")
           << QStringLiteral("% ") + token + QStringLiteral(":%");
    // Twice at most: the row may change between the read and the write.
    for (int attempt = 0; attempt < 2; ++attempt) {
        match = {};
        QString oldRefs;
        std::vector<PartReport> parts;
        {
            QSqlQuery& q = db_.runCached(text, values);
            const auto done = qScopeGuard([&] { q.finish(); });
            while (nextRow(db_, q)) {
                const QString refs = q.value(2).toString();
                std::vector<PartReport> candidate = parseRefs(refs);
                bool has = false;
                for (const PartReport& p : candidate)
                    has = has || p.reference == reference;
                if (!has || !sameNumber(q.value(1).toString(), recipient))
                    continue;
                match.id = q.value(0).toLongLong();
                match.mbno = q.value(1).toString();
                oldRefs = refs;
                parts = std::move(candidate);
                break;
            }
        }
        if (match.id == 0)
            return match;
        match.report = overallReport(parts);
        if (!takeReport(parts, reference, status)) {
            match.kind = Match::Kind::Unchanged;
            return match;
        }
        const bool wasFinal = isFinalReport(match.report);
        match.report = overallReport(parts);
        const QVariant report = match.report ? QVariant(*match.report) : QVariant(QMetaType::fromType<int>());
        // The report that makes the row's final is stored with its event.
        std::optional<Transaction> tx;
        if (!wasFinal && isFinalReport(match.report))
            tx.emplace(db_);
        QSqlQuery& u = db_.runCached(sql::kStoreReport, {formatRefs(parts), report, match.id, oldRefs});
        const int changed = u.numRowsAffected();
        u.finish();
        if (changed == 1) {
            if (tx) {
                recordFinalReport(db_, match.id);
                tx->commit();
            }
            match.kind = Match::Kind::Changed;
            return match;
        }
    }
    match.kind = Match::Kind::NoRow;
    return match;
}

}  // namespace smsdp

#include "core/GatewayStore.h"

#include "core/EventStore.h"
#include "core/SqlRows.h"

#include <QMetaType>
#include <iterator>

namespace smsdp {
namespace {

// The sizes of the text columns (schema/*.sql); 0 for a column that is no text.
constexpr int kFieldChars[] = {
    100,   // Name
    100,   // Run
    100,   // Host
    1024,  // SettingsFile
    32,    // Version
    0,     // Started
    0,     // LastSeen
    0,     // Heartbeat
    20,    // State
    0,     // StateSince
    250,   // Paused
    250,   // LastFailure
    0,     // Port
    255,   // Device
    100,   // Chip
    32,    // IMEI
    100,   // OperatorName
    20,    // Technology
    20,    // Registration
    0,     // SignalDbm
    0,     // Sent
    0,     // Failed
};
static_assert(std::size(kFieldChars) == 22);

// A text as its column takes it: at most `chars` UTF-16 units, so at most
// that many characters, never cut inside a surrogate pair; NULL when empty.
QVariant textParam(const QString& text, int chars) {
    if (text.isEmpty())
        return QVariant(QMetaType::fromType<QString>());
    QString t = text;
    if (t.size() > chars) {
        t.truncate(chars);
        if (t.back().isHighSurrogate())
            t.chop(1);
    }
    return t;
}

QVariant intParam(const std::optional<int>& v) {
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

// A time as the time columns take it, in whole seconds: text on SQLite and
// PostgreSQL (which casts it), the driver's timestamp on ODBC; NULL when
// invalid.
QVariant timeParam(Dialect d, const QDateTime& t) {
    if (!t.isValid())
        return QVariant(QMetaType::fromType<QString>());
    const QDateTime whole = t.toLocalTime().addMSecs(-t.time().msec());
    if (d == Dialect::Odbc)
        return whole;
    return whole.toString(kSendTimeFormat);
}

QString upsertText(Dialect d) {
    QStringList placeholders, assignments;
    for (const QString& field : sql::kGatewayFields) {
        placeholders << (d == Dialect::Postgres && sql::kGatewayTimeFields.contains(field)
                             ? QStringLiteral("cast(? as timestamp)")
                             : QStringLiteral("?"));
        if (field != sql::kGatewayFields.front())
            assignments << QStringLiteral("%1 = excluded.%1").arg(field);
    }
    return sql::kGatewayUpsert.arg(sql::kGatewayFields.join(QStringLiteral(", ")),
                                   placeholders.join(QStringLiteral(", ")),
                                   assignments.join(QStringLiteral(", ")));
}

}  // namespace

bool pausedByCap(const QString& paused) {
    return paused.startsWith(kCapReached);
}

GatewayStore::GatewayStore(Database& db) : db_(db) {}

void GatewayStore::write(const GatewayRow& r) {
    const Dialect d = db_.dialect();
    const int* c = kFieldChars;
    const QVariantList values = {
        textParam(r.name, c[0]),
        textParam(r.run, c[1]),
        textParam(r.host, c[2]),
        textParam(r.settingsFile, c[3]),
        textParam(r.version, c[4]),
        timeParam(d, r.started),
        timeParam(d, r.lastSeen),
        r.heartbeatS,
        textParam(r.state, c[8]),
        timeParam(d, r.stateSince),
        textParam(r.paused, c[10]),
        textParam(r.lastFailure, c[11]),
        intParam(r.port),
        textParam(r.device, c[13]),
        textParam(r.chip, c[14]),
        textParam(r.imei, c[15]),
        textParam(r.operatorName, c[16]),
        textParam(r.technology, c[17]),
        textParam(r.registration, c[18]),
        intParam(r.signalDbm),
        r.sent,
        r.failed,
    };
    if (!eventTablesPresent(db_)) {
        db_.runCached(upsertText(d), values).finish();
        return;
    }
    // Going to or from connected is an event, written with the row.
    Transaction tx(db_);
    db_.runCached(upsertText(d), values).finish();
    GatewayEvent g;
    g.name = r.name;
    g.run = r.run;
    g.state = r.state;
    g.reason = r.state == kGatewayPaused         ? r.paused
               : r.state == kGatewayReconnecting ? r.lastFailure
                                                 : QString();
    g.port = r.port;
    recordGatewayState(db_, g);
    tx.commit();
}

std::vector<GatewayRow> GatewayStore::all() {
    QSqlQuery q = db_.run(sql::kGatewaysAll.arg(sql::kGatewayFields.join(QStringLiteral(", "))));
    return readRows(db_, q, [](const QSqlQuery& row) {
        GatewayRow r;
        int i = 0;
        auto text = [&] { return row.value(i++).toString(); };
        auto time = [&] { return localTime(row.value(i++)); };
        auto number = [&] { return optionalInt(row.value(i++)); };
        r.name = text();
        r.run = text();
        r.host = text();
        r.settingsFile = text();
        r.version = text();
        r.started = time();
        r.lastSeen = time();
        if (const std::optional<int> beat = number(); beat && *beat > 0)
            r.heartbeatS = *beat;
        r.state = text();
        r.stateSince = time();
        r.paused = text();
        r.lastFailure = text();
        r.port = number();
        r.device = text();
        r.chip = text();
        r.imei = text();
        r.operatorName = text();
        r.technology = text();
        r.registration = text();
        r.signalDbm = number();
        r.sent = row.value(i++).toLongLong();
        r.failed = row.value(i++).toLongLong();
        return r;
    });
}

}  // namespace smsdp

// The part of /metrics read from the database at each scrape.
#include "api/Metrics.h"
#include "api/MetricsFamily.h"

#include "core/Database.h"
#include "core/EventStore.h"
#include "core/GatewayStore.h"
#include "core/QueueStatus.h"

namespace smsdp::api {
namespace {

// Writes the queue gauges from one QueueStatus read. An optional field that is empty leaves out
// its sample or its whole family; it is never written as zero.
void queueFamilies(QString& out, const QueueStatus& q) {
    Family messages(
        out, QStringLiteral("smsdp_queue_messages"), QStringLiteral("gauge"),
        QStringLiteral("Unfinished OutBox rows by state: waiting (all), due (waiting and due now), "
                       "scheduled, retrying, sending (claimed by a gateway), held (a "
                       "submitter's own mark); and in_doubt, failed rows whose fate is unknown."));
    messages.sample({{QStringLiteral("state"), QStringLiteral("waiting")}}, q.waiting);
    messages.sample({{QStringLiteral("state"), QStringLiteral("due")}}, q.due);
    // scheduled, retrying and in_doubt are optional. When unknown, their state label is missing
    // from the family rather than set to 0.
    if (q.scheduled)
        messages.sample({{QStringLiteral("state"), QStringLiteral("scheduled")}}, *q.scheduled);
    if (q.retrying)
        messages.sample({{QStringLiteral("state"), QStringLiteral("retrying")}}, *q.retrying);
    messages.sample({{QStringLiteral("state"), QStringLiteral("sending")}}, q.inFlight);
    messages.sample({{QStringLiteral("state"), QStringLiteral("held")}}, q.stranded);
    if (q.inDoubt)
        messages.sample({{QStringLiteral("state"), QStringLiteral("in_doubt")}}, *q.inDoubt);

    // None due: nothing waits too long. Unknown (rows without QueueTime): no sample.
    if (q.due == 0 || q.oldestWaitingAge) {
        Family oldest(out, QStringLiteral("smsdp_queue_oldest_waiting_seconds"), QStringLiteral("gauge"),
                      QStringLiteral("How long the oldest due row has been due (0: none is due)."));
        // With due at 0 the sample is 0 even if oldestWaitingAge holds a value; the age is
        // dereferenced only when some row is due.
        oldest.sample(q.due == 0 ? 0 : *q.oldestWaitingAge);
    }
    if (q.oldestClaimAge) {
        Family claim(out, QStringLiteral("smsdp_queue_oldest_claim_seconds"), QStringLiteral("gauge"),
                     QStringLiteral("How long ago the oldest row still being sent was claimed."));
        claim.sample(*q.oldestClaimAge);
    }

    Family outcomes(out, QStringLiteral("smsdp_queue_outcomes"), QStringLiteral("gauge"),
                    QStringLiteral("Rows finished within the window (by SendTime): sent, failed (expired "
                                   "apart) and expired."));
    // Writes one window's outcomes and is called once for 1h and once for 1d. All samples share
    // the single HELP and TYPE of the outcomes family, and expired appears only where known.
    auto window = [&](const QString& w, qint64 sent, qint64 failed, std::optional<qint64> expired) {
        outcomes.sample({{QStringLiteral("outcome"), QStringLiteral("sent")}, {QStringLiteral("window"), w}},
                        sent);
        outcomes.sample(
            {{QStringLiteral("outcome"), QStringLiteral("failed")}, {QStringLiteral("window"), w}}, failed);
        if (expired)
            outcomes.sample(
                {{QStringLiteral("outcome"), QStringLiteral("expired")}, {QStringLiteral("window"), w}},
                *expired);
    };
    window(QStringLiteral("1h"), q.sentLastHour, q.failedLastHour, q.expiredLastHour);
    window(QStringLiteral("1d"), q.sentLastDay, q.failedLastDay, q.expiredLastDay);

    // Both counts must be known. With only one of them the family is left out, so the failed and
    // pending report labels always appear together.
    if (q.undeliveredFailed && q.undeliveredPending) {
        Family undelivered(out, QStringLiteral("smsdp_queue_undelivered"), QStringLiteral("gauge"),
                           QStringLiteral("Rows sent in the last week that asked for a delivery report and "
                                          "are not delivered an hour after the send: failed for good, or "
                                          "pending (no final report)."));
        undelivered.sample({{QStringLiteral("report"), QStringLiteral("failed")}}, *q.undeliveredFailed);
        undelivered.sample({{QStringLiteral("report"), QStringLiteral("pending")}}, *q.undeliveredPending);
    }
}

// Writes the gateway families from one GatewaysStatus. An unreadable status writes nothing, and a
// readable one with no gateways writes only the alive total.
void gatewayFamilies(QString& out, const GatewaysStatus& g) {
    if (!g.readable)
        return;
    Family alive(
        out, QStringLiteral("smsdp_gateways_alive"), QStringLiteral("gauge"),
        QStringLiteral("Gateways alive: not stopped, and their row written within three heartbeats."));
    alive.sample(g.alive());
    if (g.gateways.empty())
        return;
    auto name = [](const GatewaySeen& s) { return QList<QPair<QString, QString>>{{"gateway", s.row.name}}; };

    Family up(out, QStringLiteral("smsdp_gateway_up"), QStringLiteral("gauge"),
              QStringLiteral("1 while the gateway is alive, else 0."));
    for (const GatewaySeen& s : g.gateways)
        up.sample(name(s), s.alive ? 1 : 0);

    Family state(
        out, QStringLiteral("smsdp_gateway_modem_state"), QStringLiteral("gauge"),
        QStringLiteral("1 for the state of the gateway's modem as its row says it, 0 for the others."));
    // Each gateway gets one sample per listed state, five in all, with 1 for the state its row
    // holds. A row state outside this list gives all five as 0.
    const QStringList states = {kGatewayConnected, kGatewayPaused, kGatewayReconnecting, kGatewayDisconnected,
                                kGatewayStopped};
    for (const GatewaySeen& s : g.gateways)
        for (const QString& st : states)
            state.sample({{QStringLiteral("gateway"), s.row.name}, {QStringLiteral("state"), st}},
                         s.row.state == st ? 1 : 0);

    Family away(out, QStringLiteral("smsdp_gateway_modem_away"), QStringLiteral("gauge"),
                QStringLiteral("1 while the gateway's modem is away: reconnecting, disconnected, or paused "
                               "for the line (a cap's pause is no fault)."));
    for (const GatewaySeen& s : g.gateways)
        away.sample(name(s), s.modemAway() ? 1 : 0);

    // The signal family is written only if at least one gateway reported a signal, and then holds
    // samples only for those gateways. This keeps a HELP and TYPE header from standing without
    // samples.
    bool anySignal = false;
    for (const GatewaySeen& s : g.gateways)
        anySignal = anySignal || s.row.signalDbm.has_value();
    if (anySignal) {
        Family signal(out, QStringLiteral("smsdp_gateway_signal_dbm"), QStringLiteral("gauge"),
                      QStringLiteral("The signal the gateway's modem last reported, in dBm."));
        for (const GatewaySeen& s : g.gateways)
            if (s.row.signalDbm)
                signal.sample(name(s), *s.row.signalDbm);
    }

    Family sent(out, QStringLiteral("smsdp_gateway_sent_total"), QStringLiteral("counter"),
                QStringLiteral("Messages the gateway sent since its start (a new run starts again at 0)."));
    for (const GatewaySeen& s : g.gateways)
        sent.sample(name(s), s.row.sent);
    Family failed(
        out, QStringLiteral("smsdp_gateway_failed_total"), QStringLiteral("counter"),
        QStringLiteral("Messages the gateway failed since its start (a new run starts again at 0)."));
    for (const GatewaySeen& s : g.gateways)
        failed.sample(name(s), s.row.failed);

    // The last-seen family follows the same rule as the signal family: it is written only when
    // some gateway has an age, and has samples only for those.
    bool anySeen = false;
    for (const GatewaySeen& s : g.gateways)
        anySeen = anySeen || s.seenAgo.has_value();
    if (anySeen) {
        Family seen(out, QStringLiteral("smsdp_gateway_last_seen_seconds"), QStringLiteral("gauge"),
                    QStringLiteral("Seconds since the gateway last wrote its row."));
        for (const GatewaySeen& s : g.gateways)
            if (s.seenAgo)
                seen.sample(name(s), *s.seenAgo);
    }
}

}  // namespace

// The process's counters come first. With a null db the output ends there, without even a
// smsdp_database_up line.
QByteArray Metrics::render(Database* db, const QDateTime& now) {
    QString out = renderCounters();
    if (!db)
        return out.toUtf8();

    // What the database holds, each part on its own: a part the database
    // refuses for good (a table it lacks) costs only its own lines; a
    // database that is away, all of them.
    QString fromDb;
    bool up = true;
    // Drops the milliseconds of now, so ages read from the database are measured against a whole
    // second; 12:00:05.730 becomes 12:00:05.000.
    const QDateTime whole = now.addMSecs(-now.time().msec());
    // Each part writes into its own buffer, which is appended only if the part finishes, so a part
    // that throws halfway leaves none of its lines. A permanent DbError skips only that part. Any
    // other DbError marks the database down, and every later part returns at once.
    auto part = [&](const auto& write) {
        if (!up)
            return;
        try {
            QString lines;
            write(lines);
            fromDb += lines;
        } catch (const DbError& e) {
            if (!e.permanent())
                up = false;
        }
    };
    part([&](QString& lines) { queueFamilies(lines, readQueueStatus(*db, whole)); });
    part([&](QString& lines) { gatewayFamilies(lines, readGatewaysStatus(*db, whole)); });
    part([&](QString& lines) {
        EventStore events(*db);
        // Without an available event store the backlog family is left out rather than written as
        // zero.
        if (!events.available())
            return;
        const EventStore::Backlog b = events.backlog();
        Family backlog(lines, QStringLiteral("smsdp_webhook_backlog"), QStringLiteral("gauge"),
                       QStringLiteral("Webhook deliveries by state: pending (to be tried) and dead "
                                      "(given up; replayable)."));
        backlog.sample({{QStringLiteral("state"), QStringLiteral("pending")}}, b.pending);
        backlog.sample({{QStringLiteral("state"), QStringLiteral("dead")}}, b.dead);
    });
    // A database lost partway through also discards the parts read before it, so the output never
    // mixes database lines with smsdp_database_up 0.
    if (!up)
        fromDb.clear();
    // Written after the process's counters and before the database lines, and only when a db was
    // given.
    Family database(out, QStringLiteral("smsdp_database_up"), QStringLiteral("gauge"),
                    QStringLiteral("1 when this scrape could read the database, else 0."));
    database.sample(up ? 1 : 0);
    out += fromDb;
    return out.toUtf8();
}

}  // namespace smsdp::api

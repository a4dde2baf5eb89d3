// The tables Events, Webhooks and WebhookDeliveries: what happened to
// messages and gateways, written by the gateway in the transaction that
// makes it true, and delivered to subscribers by smsdp-api.
//
// An event is written with one delivery row per webhook subscribed to its
// type at that moment, in the same transaction. A database without the
// tables works as before: recordEvent() does nothing there, with one
// warning (Database::warnOnce). Whether they are there is looked up once per
// session and again after a minute, so tables made while a gateway runs are
// used soon. Tables that are there but refuse an event for good (a column
// missing, a privilege, a trigger) do not hold the queue either: the change
// is stored without its event, with one warning; on PostgreSQL and SQLite a
// savepoint keeps the caller's transaction whole, on ODBC (which cannot tell
// a refusal from a lost link) the transaction fails as transient and the
// Database writes no more events. Any other failure of the event's write is
// the transaction's: it is rolled back, so the change and its event are
// stored together or not at all. On PostgreSQL the transaction also
// notifies kEventChannel, so a listening smsdp-api wakes at its commit.
//
// Times in these tables are UTC; message and gateway times inside an
// event's data are ISO 8601 with the local offset (eventTime()).
#pragma once

#include "core/Database.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace smsdp {

inline const QString kEventChannel = QStringLiteral("smsdp_events");

// The event types.
inline const QString kEventSent = QStringLiteral("message.sent");
inline const QString kEventFailed = QStringLiteral("message.failed");
inline const QString kEventDelivered = QStringLiteral("message.delivered");
inline const QString kEventUndelivered = QStringLiteral("message.undelivered");
inline const QString kEventReceived = QStringLiteral("message.received");
inline const QString kEventGatewayDown = QStringLiteral("gateway.down");
inline const QString kEventGatewayUp = QStringLiteral("gateway.up");
QStringList eventTypes();

struct EventRow {
    qint64 id = 0;
    QString type;
    QDateTime createdAt;  // UTC
    QJsonObject data;
};

// Writes an event inside the caller's open Transaction on `db` (and its
// deliveries). Throws DbError like any statement of that transaction (and
// when no transaction is open). Its subject (Events.Subject) is data's
// "name" for a gateway event, else its "id".
void recordEvent(Database& db, const QString& type, const QJsonObject& data);

// Whether `db` has the three tables (looked up as recordEvent() does;
// warns once when it has not). Throws DbError.
bool eventTablesPresent(Database& db);

// A time as event data gives it: ISO 8601 with the local offset
// ("2026-12-18T01:02:03+08:00"); null for an invalid one.
QJsonValue eventTime(const QDateTime& t);

// The data of a message event, from the OutBox row as stored:
//   {"id", "to", "user", "state", "reason", "inDoubt", "attempts",
//    "sentAt", "gateway", "report"}
// state is "sent", "failed", "in_doubt" or "expired"; what is not known is
// null. No message text: a receiver reads it through the API.
struct MessageEvent {
    qint64 id = 0;
    QString to, user;
    QString word;    // V1
    QString reason;  // empty: NULL
    bool inDoubt = false;
    std::optional<int> attempts, report;
    QDateTime sentAt;
    QString gateway;  // ClaimedBy
};
// The state word of the row (see above).
QString messageState(const MessageEvent& m);
QJsonObject messageData(const MessageEvent& m);
// The type of the event that a row finished as `m` tells (message.sent or
// message.failed).
QString finishedType(const MessageEvent& m);

// The data of message.received, from the InBox row:
//   {"id", "from", "text", "receivedAt", "parts", "complete", "gateway"}
QJsonObject receivedData(qint64 id, const QString& from, const QString& text, const QDateTime& receivedAt,
                         int parts, bool complete, const QString& gateway);

// A gateway's state as its events tell it:
//   {"name", "state", "reason", "port", "run"}
// state is Gateways.State, or "silent" for a gateway that stopped writing
// its row (noteSilentGateways()).
struct GatewayEvent {
    QString name, run, state, reason;
    std::optional<int> port;
};
QJsonObject gatewayData(const GatewayEvent& g);

// Inside the caller's transaction, after the gateway's row was written as
// `g`: gateway.up when it is connected and subscribers were not last told
// so of this run, gateway.down when it is not connected and they were last
// told it is up. Throws DbError.
void recordGatewayState(Database& db, const GatewayEvent& g);

// For every gateway whose row has not been written for longer than three
// of its heartbeats by `now` (local time) while subscribers were last told
// it is up: gateway.down, state "silent", once per silent run (the row is
// locked first, so that of several processes one writes it). A gateway
// that writes its row again is told up again. Nothing without the tables
// (Events or Gateways). Returns how many it wrote. Throws DbError.
int noteSilentGateways(Database& db, const QDateTime& now);

struct Webhook {
    qint64 id = 0;
    QString url;
    QStringList events;  // empty: every type
    QString secret;      // the HMAC key
    QDateTime created;   // UTC
};

// One event bound for one webhook.
struct Delivery {
    qint64 id = 0;
    qint64 webhookId = 0;
    EventRow event;
    QString url;
    QString secret;
    int attempts = 0;
    QString state;                                // "pending", "done", "dead"
    QDateTime nextAttempt, firstAttempt, doneAt;  // UTC; nextAttempt is the lease's end while claimed
    QString lastError;
    std::optional<int> lastStatus;
};

class EventStore {
public:
    explicit EventStore(Database& db);

    bool available();  // the tables are there (eventTablesPresent())

    // Every method below throws DbError; on a database without the tables
    // that is the driver's refusal (check available() first).

    // A webhook for `events` (of eventTypes(); empty: every type). Throws
    // std::invalid_argument for an empty URL or secret, or an unknown type.
    qint64 addWebhook(const QString& url, const QStringList& events, const QString& secret);
    std::vector<Webhook> webhooks();
    // The webhook and all its deliveries; false: no such webhook.
    bool removeWebhook(qint64 id);

    // Claims up to `limit` pending deliveries that are due, for `worker`,
    // for `leaseS` seconds (PostgreSQL: for update skip locked, so that
    // several API processes share the work; each delivery goes to one). A
    // lease that ran out (its process died mid-delivery) is due again. Each
    // claim counts a try (attempts) and sets firstAttempt on the first. A
    // delivery whose event or webhook is gone comes back with an empty url
    // (and event.type): mark it dead.
    std::vector<Delivery> claimDue(const QString& worker, int limit, int leaseS);
    void markDone(qint64 deliveryId, int httpStatus);
    // A failed try: pending again at `next` (UTC), or dead when `dead`.
    // Only a delivery still pending changes: one that another try brought
    // home stays done. `error` is cut to 250 characters.
    void markFailed(qint64 deliveryId, const QString& error, std::optional<int> httpStatus,
                    const QDateTime& next, bool dead);
    // A dead (or done) delivery pending again now, its tries counted afresh
    // (and its 24 hours); false when it is pending already or there is none.
    bool replay(qint64 deliveryId);
    // A webhook's newest deliveries first.
    std::vector<Delivery> recentDeliveries(qint64 webhookId, int limit);
    // When the next pending delivery is due (none: none is pending).
    std::optional<QDateTime> nextDue();

    struct Backlog {
        qint64 pending = 0, dead = 0, done = 0;
    };
    Backlog backlog();

private:
    Database& db_;
};

}  // namespace smsdp

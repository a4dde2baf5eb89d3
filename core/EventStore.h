// The tables Events, Webhooks and WebhookDeliveries: what happened to
// messages and gateways, written by the gateway in the transaction that
// makes it true, and delivered to subscribers by smsdp-api.
//
// An event is written with one delivery row per webhook subscribed to its
// type at that moment, in the same transaction. A database without the
// tables works as before: recordEvent() does nothing there, with one
// warning (Database::warnOnce). On PostgreSQL the transaction also notifies
// kEventChannel, so a listening smsdp-api wakes at its commit.
#pragma once

#include "core/Database.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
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
// deliveries). Throws DbError like any statement of that transaction.
void recordEvent(Database& db, const QString& type, const QJsonObject& data);

struct Webhook {
    qint64 id = 0;
    QString url;
    QStringList events;  // empty: every type
    QString secret;      // the HMAC key
    QDateTime created;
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
    QDateTime nextAttempt, firstAttempt, doneAt;  // UTC
    QString lastError;
    std::optional<int> lastStatus;
};

class EventStore {
public:
    explicit EventStore(Database& db);

    bool available();  // the tables are there

    qint64 addWebhook(const QString& url, const QStringList& events, const QString& secret);
    std::vector<Webhook> webhooks();
    bool removeWebhook(qint64 id);

    // Claims up to `limit` pending deliveries that are due, for `worker`,
    // for `leaseS` seconds (PostgreSQL: for update skip locked, so that
    // several API processes share the work; each delivery goes to one). A
    // lease that ran out (its process died mid-delivery) is due again.
    std::vector<Delivery> claimDue(const QString& worker, int limit, int leaseS);
    void markDone(qint64 deliveryId, int httpStatus);
    // A failed try: pending again at `next`, or dead when `dead`.
    void markFailed(qint64 deliveryId, const QString& error, std::optional<int> httpStatus,
                    const QDateTime& next, bool dead);
    bool replay(qint64 deliveryId);  // a dead (or done) delivery pending again now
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

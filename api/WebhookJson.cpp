/*
 * Turns events, webhooks and deliveries into the JSON that the webhook sender posts and the routes
 * answer with. Every time goes through eventTime, so an absent time comes out as null.
 */
#include "api/WebhookJson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace smsdp::api {

QByteArray webhookBody(const EventRow& event) {
    const QJsonObject body{{QStringLiteral("id"), event.id},
                           {QStringLiteral("type"), event.type},
                           {QStringLiteral("createdAt"), eventTime(event.createdAt)},
                           {QStringLiteral("data"), event.data}};
    // Compact output, with QJsonObject's keys in sorted order, gives the exact bytes that are
    // signed and posted, so a receiver must check the signature over the raw body, not over a
    // re-serialized one.
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QJsonObject webhookJson(const Webhook& w) {
    return {{QStringLiteral("id"), w.id},
            {QStringLiteral("url"), w.url},
            {QStringLiteral("events"), QJsonArray::fromStringList(w.events)},
            {QStringLiteral("createdAt"), eventTime(w.created)}};
}

QJsonObject deliveryJson(const Delivery& d) {
    // The nested event carries its id, type and time but not its data; further down, a missing
    // lastStatus and an empty lastError both become null.
    const QJsonObject event{{QStringLiteral("id"), d.event.id},
                            {QStringLiteral("type"), d.event.type},
                            {QStringLiteral("createdAt"), eventTime(d.event.createdAt)}};
    return {{QStringLiteral("id"), d.id},
            {QStringLiteral("webhook"), d.webhookId},
            {QStringLiteral("event"), event},
            {QStringLiteral("state"), d.state},
            {QStringLiteral("attempts"), d.attempts},
            {QStringLiteral("firstAttempt"), eventTime(d.firstAttempt)},
            {QStringLiteral("nextAttempt"), eventTime(d.nextAttempt)},
            {QStringLiteral("doneAt"), eventTime(d.doneAt)},
            {QStringLiteral("lastStatus"), d.lastStatus ? QJsonValue(*d.lastStatus) : QJsonValue()},
            {QStringLiteral("lastError"), d.lastError.isEmpty() ? QJsonValue() : QJsonValue(d.lastError)}};
}

}  // namespace smsdp::api

// The JSON of webhooks: the body a receiver is sent, and what the routes
// answer about subscriptions and their deliveries. Times are ISO 8601 in
// local time with the offset ("2026-12-18T01:02:03+08:00"); absent values
// are null (eventTime() of core/EventStore.h). A webhook's secret is in none
// of them.
#pragma once

#include "core/EventStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>

namespace smsdp::api {

// The body of the POST for `event`: {"createdAt", "data", "id", "type"},
// compact.
QByteArray webhookBody(const EventRow& event);

// {"id", "url", "events", "createdAt"}: `events` empty means every type.
QJsonObject webhookJson(const Webhook& w);

// {"id", "webhook", "event": {"id", "type", "createdAt"}, "state",
// "attempts", "firstAttempt", "nextAttempt", "doneAt", "lastStatus",
// "lastError"}.
QJsonObject deliveryJson(const Delivery& d);

}  // namespace smsdp::api

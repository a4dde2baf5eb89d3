/*
 * Serves the admin routes that create, list and delete webhooks, list a webhook's deliveries and
 * replay one. Each handler first checks what it can without the database (the path's id, the body,
 * the limit). Only then does it open an EventStore on the shared connection, answering 503 when
 * the tables are missing, before reading or writing. Field problems are gathered into one 400 that
 * names each field. A secret given or made at creation is echoed only in that 201 answer.
 */
#include "api/WebhookRoutes.h"

#include "api/Router.h"
#include "api/WebhookJson.h"
#include "core/EventStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>
#include <optional>

namespace smsdp::api {

namespace {

// A made secret is 64 hex characters, inside these bounds.
constexpr int kSecretMinChars = 16;
constexpr int kSecretMaxChars = 200;
constexpr int kUrlMaxChars = 2000;
constexpr int kDefaultDeliveries = 50;
constexpr int kMaxDeliveries = 500;

HttpResponse jsonAnswer(int status, const QJsonObject& body) {
    return HttpResponse::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// 400 naming each field that is wrong.
HttpResponse fieldErrors(const QList<FieldError>& fields) {
    return errorResponse(400, QStringLiteral("invalid_request"),
                         QStringLiteral("the webhook's fields are not valid"), fields);
}

HttpResponse noTables() {
    return errorResponse(503, QStringLiteral("unavailable"),
                         QStringLiteral("the database has no webhook tables (Events, Webhooks, "
                                        "WebhookDeliveries): see schema/*.sql"));
}

// A path's {id}: a positive whole number, else nothing (the answer is 404).
std::optional<qint64> idOf(const RouteCall& call) {
    bool ok = false;
    // A missing id, text, 0 or a negative number all give nothing, so the route answers 404 rather
    // than 400.
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    return ok && id > 0 ? std::optional<qint64>(id) : std::nullopt;
}

HttpResponse notFound(const QString& what) {
    return errorResponse(404, QStringLiteral("not_found"), QStringLiteral("no such %1").arg(what));
}

// A linear scan over every webhook, used both to test that one exists and to read back a new row.
std::optional<Webhook> findWebhook(EventStore& store, qint64 id) {
    for (const Webhook& w : store.webhooks())
        if (w.id == id)
            return w;
    return std::nullopt;
}

// Why `url` cannot be a webhook's address (empty: it can).
QString urlProblem(const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("required: the http or https URL the events are POSTed to");
    if (text.size() > kUrlMaxChars)
        return QStringLiteral("at most %1 characters").arg(kUrlMaxChars);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("not a valid URL");
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        return QStringLiteral("the scheme must be http or https");
    if (url.host().isEmpty())
        return QStringLiteral("the URL has no host");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("no user or password in the URL: the signature tells the receiver who sends");
    if (url.hasFragment())
        return QStringLiteral("no fragment (#...) in the URL");
    return {};
}

// Why `secret` cannot be a webhook's key (empty: it can).
QString secretProblem(const QString& secret) {
    // Length is counted in UTF-16 units; the range 0x21 to 0x7e excludes spaces, control
    // characters and any non-ASCII character.
    if (secret.size() < kSecretMinChars || secret.size() > kSecretMaxChars)
        return QStringLiteral("%1 to %2 characters").arg(kSecretMinChars).arg(kSecretMaxChars);
    for (const QChar c : secret)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return QStringLiteral("printable ASCII characters only, no blanks");
    return {};
}

QString newSecret() {
    // 32 bytes from the system generator, returned as 64 lower-case hex characters.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

HttpResponse listWebhooks(Database& db) {
    EventStore store(db);
    if (!store.available())
        return noTables();
    QJsonArray list;
    for (const Webhook& w : store.webhooks())
        list.append(webhookJson(w));
    return jsonAnswer(200, {{QStringLiteral("webhooks"), list}});
}

HttpResponse createWebhook(Database& db, const RouteCall& call) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(call.request.body, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return errorResponse(
            400, QStringLiteral("invalid_json"),
            QStringLiteral("the body must be a JSON object: {\"url\": ..., \"events\": [...]}"));
    const QJsonObject in = doc.object();
    QList<FieldError> problems;

    const QJsonValue urlValue = in.value(QStringLiteral("url"));
    const QString url = urlValue.toString();
    // An absent url reads as an empty string and gets the "required" message; null, a number or an
    // object is reported as not a string.
    if (!urlValue.isUndefined() && !urlValue.isString())
        problems.append({QStringLiteral("url"), QStringLiteral("must be a string")});
    else if (const QString why = urlProblem(url); !why.isEmpty())
        problems.append({QStringLiteral("url"), why});

    QStringList events;
    const QJsonValue eventsValue = in.value(QStringLiteral("events"));
    // Absent, null and an empty list all leave `events` empty, which means every type.
    if (!eventsValue.isUndefined() && !eventsValue.isNull()) {
        if (!eventsValue.isArray()) {
            problems.append({QStringLiteral("events"), QStringLiteral("must be a list of event types")});
        } else {
            const QStringList known = eventTypes();
            for (const QJsonValue v : eventsValue.toArray()) {
                const QString type = v.toString();
                if (!v.isString() || !known.contains(type)) {
                    problems.append({QStringLiteral("events"),
                                     QStringLiteral("unknown event type %1; the types are: %2")
                                         .arg(v.isString() ? QStringLiteral("\"%1\"").arg(type.left(40))
                                                           : QStringLiteral("(not a string)"),
                                              known.join(QStringLiteral(", ")))});
                    // Only the first unknown entry is reported, its text cut to 40 characters so
                    // that a long value is not echoed back in full.
                    break;
                }
                // A type listed twice is stored once, at its first place.
                if (!events.contains(type))
                    events.append(type);
            }
        }
    }

    QString secret;
    const QJsonValue secretValue = in.value(QStringLiteral("secret"));
    // A null secret counts as absent, and a new one is made.
    const bool made = secretValue.isUndefined() || secretValue.isNull();
    if (made)
        secret = newSecret();
    else if (!secretValue.isString())
        problems.append({QStringLiteral("secret"), QStringLiteral("must be a string")});
    else if (secret = secretValue.toString(); !secretProblem(secret).isEmpty())
        problems.append({QStringLiteral("secret"), secretProblem(secret)});

    // Every key besides the three is its own problem, so a misspelled key such as "secert" is
    // reported rather than ignored.
    for (auto it = in.begin(); it != in.end(); ++it)
        if (it.key() != QStringLiteral("url") && it.key() != QStringLiteral("events") &&
            it.key() != QStringLiteral("secret"))
            problems.append({it.key().left(40), QStringLiteral("not a field of a webhook")});
    // All problems are returned together before the database is touched, so a bad body gets 400
    // even when the tables are missing.
    if (!problems.isEmpty())
        return fieldErrors(problems);

    EventStore store(db);
    if (!store.available())
        return noTables();
    const qint64 id = store.addWebhook(url, events, secret);
    // When the new row cannot be read back, the answer is built from the request's values and
    // lacks createdAt.
    std::optional<Webhook> created = findWebhook(store, id);
    QJsonObject out = created ? webhookJson(*created)
                              : QJsonObject{{QStringLiteral("id"), id},
                                            {QStringLiteral("url"), url},
                                            {QStringLiteral("events"), QJsonArray::fromStringList(events)}};
    // The one answer that holds the secret.
    out.insert(QStringLiteral("secret"), secret);
    HttpResponse answer = jsonAnswer(201, out);
    answer.headers.append(qMakePair(QByteArrayLiteral("Location"), "/v1/webhooks/" + QByteArray::number(id)));
    // no-store keeps caches from holding the one answer that carries the secret.
    answer.headers.append(qMakePair(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")));
    return answer;
}

HttpResponse deleteWebhook(Database& db, const RouteCall& call) {
    const std::optional<qint64> id = idOf(call);
    if (!id)
        return notFound(QStringLiteral("webhook"));
    EventStore store(db);
    if (!store.available())
        return noTables();
    // False when no webhook has this id, which is also answered 404.
    if (!store.removeWebhook(*id))
        return notFound(QStringLiteral("webhook"));
    return {204, {}, {}};
}

HttpResponse listDeliveries(Database& db, const RouteCall& call) {
    const std::optional<qint64> id = idOf(call);
    if (!id)
        return notFound(QStringLiteral("webhook"));
    int limit = kDefaultDeliveries;
    // An absent or empty limit keeps 50; "abc", "0" or "501" gives 400.
    if (const QString given = call.queryValue(QStringLiteral("limit")); !given.isEmpty()) {
        bool ok = false;
        limit = given.toInt(&ok);
        if (!ok || limit < 1 || limit > kMaxDeliveries)
            return fieldErrors({{QStringLiteral("limit"),
                                 QStringLiteral("a whole number from 1 to %1").arg(kMaxDeliveries)}});
    }
    EventStore store(db);
    if (!store.available())
        return noTables();
    // The webhook is looked up first, so that an unknown id is 404 rather than an empty list.
    if (!findWebhook(store, *id))
        return notFound(QStringLiteral("webhook"));
    QJsonArray list;
    for (const Delivery& d : store.recentDeliveries(*id, limit))
        list.append(deliveryJson(d));
    return jsonAnswer(200, {{QStringLiteral("deliveries"), list}});
}

HttpResponse replayDelivery(Database& db, const RouteCall& call) {
    const std::optional<qint64> id = idOf(call);
    if (!id)
        return notFound(QStringLiteral("delivery"));
    EventStore store(db);
    if (!store.available())
        return noTables();
    // A false from replay is answered 404, whatever its cause.
    if (!store.replay(*id))
        return notFound(QStringLiteral("delivery that is done or dead"));
    // The answer states pending without reading the row back.
    return jsonAnswer(202,
                      {{QStringLiteral("id"), *id}, {QStringLiteral("state"), QStringLiteral("pending")}});
}

}  // namespace

void registerWebhookRoutes(Router& router, Database& db) {
    // The lambdas keep this pointer, so `db` must outlive the router; each call opens its own
    // EventStore on it.
    Database* d = &db;
    router.add("GET", QStringLiteral("/v1/webhooks"), Right::Admin,
               [d](const RouteCall&) { return listWebhooks(*d); });
    router.add("POST", QStringLiteral("/v1/webhooks"), Right::Admin,
               [d](const RouteCall& call) { return createWebhook(*d, call); });
    router.add("DELETE", QStringLiteral("/v1/webhooks/{id}"), Right::Admin,
               [d](const RouteCall& call) { return deleteWebhook(*d, call); });
    router.add("GET", QStringLiteral("/v1/webhooks/{id}/deliveries"), Right::Admin,
               [d](const RouteCall& call) { return listDeliveries(*d, call); });
    router.add("POST", QStringLiteral("/v1/deliveries/{id}/replay"), Right::Admin,
               [d](const RouteCall& call) { return replayDelivery(*d, call); });
}

}  // namespace smsdp::api

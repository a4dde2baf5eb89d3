/*
 * Builds the handler behind each route and binds it to one shared Context holding the database,
 * Auth, Metrics and a SubmitStore. registerRoutes makes that Context once and wraps each handler
 * in a closure that keeps it alive; the Router checks the token and then calls the closure with a
 * RouteCall. The message handlers check their input first and answer 400 with every bad field
 * listed. They then read or write OutBox or InBox rows and render JSON, and the listing handlers
 * share readPage and pageJson for cursor paging. The Kannel sendsms handler decodes its own form,
 * authenticates by name and password itself and answers in plain text.
 */
#include "api/Routes.h"

#include "api/Auth.h"
#include "api/MessageState.h"
#include "api/Metrics.h"
#include "api/Submission.h"
#include "api/SubmitStore.h"
#include "core/Database.h"
#include "core/InBoxStore.h"
#include "core/QueueStatus.h"
#include "core/Settings.h"
#include "core/SqlRows.h"
#include "core/SqlTexts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>

namespace smsdp::api {
namespace {

// Anchored, so the whole text must be 1 to 18 ASCII digits, with no sign, blank or decimal point.
// Eighteen digits always fit a qint64, so toLongLong cannot overflow after a match. "0042" passes
// as 42, while "-1" and any 19-digit text fail.
const QRegularExpression kDigits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,18}")));

// What every handler shares: the database of the Qt thread and the stores on it.
struct Context {
    // Members are built in declaration order, so submits is made last, on the same Database. One
    // Context is shared by every route closure, so a single SubmitStore serves all requests.
    Context(Database& d, Auth& a, Metrics& m) : db(d), auth(a), metrics(m), submits(d) {}
    Database& db;
    Auth& auth;
    Metrics& metrics;
    SubmitStore submits;
};

QDateTime wholeSecondsNow() {
    const QDateTime n = QDateTime::currentDateTime();
    return n.addMSecs(-n.time().msec());
}

HttpResponse json(int status, const QJsonObject& o) {
    return HttpResponse::json(status, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Wraps field errors in a 400 invalid_request whose summary counts them; three errors give "3
// fields cannot be used".
HttpResponse invalid(const QList<FieldError>& fields) {
    return errorResponse(400, QStringLiteral("invalid_request"),
                         fields.size() == 1 ? QStringLiteral("a field cannot be used")
                                            : QStringLiteral("%1 fields cannot be used").arg(fields.size()),
                         fields);
}

// A whole number >= 0 of at most 18 digits.
std::optional<qint64> count(const QString& text) {
    if (!kDigits.match(text).hasMatch())
        return std::nullopt;
    return text.toLongLong();
}

std::optional<qint64> rowId(const RouteCall& call) {
    // An id that is not 1 to 18 digits, or that is 0, gives nullopt; callers answer that with 404,
    // not 400.
    const std::optional<qint64> id = count(call.params.value(QStringLiteral("id")));
    return id && *id > 0 ? id : std::nullopt;
}

HttpResponse noSuchMessage(const QString& id) {
    // The raw path value is echoed in the message, cut to its first 40 characters, which bounds
    // the message length.
    return errorResponse(404, QStringLiteral("not_found"), QStringLiteral("no message %1").arg(id.left(40)));
}

struct Page {
    qint64 after = 0;
    int limit = kDefaultPageLimit;
};

// ?after=ID&limit=N; the cursor is the last ID of the page before.
Page readPage(const RouteCall& call, QList<FieldError>& errors) {
    // Starts from after 0 and limit kDefaultPageLimit. A key given twice keeps its last valid
    // value, and each invalid occurrence adds its own error. Query keys other than after and limit
    // are left for the caller.
    Page p;
    for (const auto& [k, v] : call.query) {
        if (k == QLatin1String("after")) {
            if (const auto n = count(v))
                p.after = *n;
            else
                errors.append({k, QStringLiteral("the ID after which the page begins, a whole number")});
        } else if (k == QLatin1String("limit")) {
            const auto n = count(v);
            // The cast to int is exact because the value was checked to lie within
            // 1..kMaxPageLimit.
            if (n && *n >= 1 && *n <= kMaxPageLimit)
                p.limit = static_cast<int>(*n);
            else
                errors.append({k, QStringLiteral("a whole number from 1 to %1").arg(kMaxPageLimit)});
        }
    }
    return p;
}

// nextAfter is null on the last page. Otherwise it is the ID the client passes as after= to get
// the next page.
QJsonObject pageJson(const QString& listName, const QJsonArray& items, bool hasMore, qint64 lastId) {
    return QJsonObject{
        {listName, items},
        {QStringLiteral("hasMore"), hasMore},
        {QStringLiteral("nextAfter"), hasMore ? QJsonValue(lastId) : QJsonValue(QJsonValue::Null)}};
}

// A media type given, without its parameters, in lower case.
QByteArray mediaType(const HttpRequest& r) {
    // Strips parameters and case: "Application/JSON; charset=utf-8" gives "application/json". A
    // header without a value gives an empty array.
    return r.header("Content-Type").split(';').first().trimmed().toLower();
}

// ---- POST /v1/messages

HttpResponse submitAnswer(const SubmitAnswer& a, bool single) {
    HttpResponse r = HttpResponse::json(a.status, a.body);
    // Location is set only for a newly queued request that named a single number and got exactly
    // one positive ID. A list request gets none, even when the list holds one number.
    if (a.status == 202 && single && a.ids.size() == 1 && a.ids.front() > 0)
        r.headers.append(
            qMakePair(QByteArray("Location"), "/v1/messages/" + QByteArray::number(a.ids.front())));
    // Marks an answer the store reports as replayed for a repeated idempotency key.
    if (a.replayed)
        r.headers.append(qMakePair(QByteArray("Idempotent-Replayed"), QByteArray("true")));
    return r;
}

HttpResponse postMessage(Context& c, const RouteCall& call) {
    // A missing Content-Type is taken as JSON. Any type other than application/json or a +json
    // type is refused before the body is parsed.
    const QByteArray type = mediaType(call.request);
    if (!type.isEmpty() && type != "application/json" && !type.endsWith("+json"))
        return errorResponse(415, QStringLiteral("unsupported_media_type"),
                             QStringLiteral("the body must be JSON (Content-Type: application/json)"));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(call.request.body, &parseError);
    // The offset points the caller at the byte where parsing stopped.
    if (parseError.error != QJsonParseError::NoError)
        return errorResponse(400, QStringLiteral("invalid_json"),
                             QStringLiteral("the body is not JSON: %1 at byte %2")
                                 .arg(parseError.errorString())
                                 .arg(parseError.offset));
    if (!doc.isObject())
        return errorResponse(400, QStringLiteral("invalid_json"),
                             QStringLiteral("the body must be a JSON object"));
    // One whole-second now is used both to check relative expiry and for the submission, so both
    // see the same time.
    const QDateTime now = wholeSecondsNow();
    const SubmissionCheck check = readMessageBody(doc.object(), now);
    // Every field error found by readMessageBody is returned together, not just the first.
    if (!check.submission)
        return invalid(check.errors);
    const Submission& s = *check.submission;
    QByteArray hash;
    if (!s.key.isEmpty()) {
        // Refused up front only when a key is given; a request without id needs no ApiRequests
        // table.
        if (!c.submits.keepsKeys())
            return invalid(
                {{QStringLiteral("id"),
                  QStringLiteral("this server keeps no idempotency keys: its database lacks the table "
                                 "ApiRequests (schema/*.sql); send without an id, or add the table")}});
        // The same request however its JSON is spaced or its members ordered.
        hash =
            QCryptographicHash::hash(doc.toJson(QJsonDocument::Compact), QCryptographicHash::Sha256).toHex();
    }
    // A permanent DbError whose text begins "OutBox has no column" means the table lacks a column
    // some option writes, and is answered 422. Any other error is rethrown, and the Router turns
    // it into a 500.
    try {
        return submitAnswer(c.submits.submit(s, call.token, hash, now), s.single);
    } catch (const DbError& e) {
        // A column an option needs is missing: the caller can do without it.
        if (e.permanent() && e.text().startsWith(QLatin1String("OutBox has no column")))
            return errorResponse(422, QStringLiteral("unsupported_field"), e.text());
        throw;
    }
}

// ---- GET /v1/messages/{id}, GET /v1/messages, DELETE /v1/messages/{id}

const QString kRowById = QStringLiteral("select * from OutBox where ID = ?");

std::optional<MessageRow> readMessage(Database& db, qint64 id) {
    // Runs the cached prepared statement bound to the ID; only the first row read is returned.
    QSqlQuery& q = db.runCached(kRowById, {id});
    std::vector<MessageRow> rows = readRowsWith<MessageRowReader>(db, q);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

HttpResponse getMessage(Context& c, const RouteCall& call) {
    const std::optional<qint64> id = rowId(call);
    if (!id)
        return noSuchMessage(call.params.value(QStringLiteral("id")));
    const std::optional<MessageRow> row = readMessage(c.db, *id);
    if (!row)
        return noSuchMessage(QString::number(*id));
    return json(200, messageJson(*row, wholeSecondsNow()));
}

HttpResponse listMessages(Context& c, const RouteCall& call) {
    QList<FieldError> errors;
    const Page page = readPage(call, errors);
    std::vector<MessageState> states;
    // The state key may repeat, and each value may list several words separated by commas, so two
    // state= items holding two words and one word give three states. Each unknown word adds its
    // own error.
    for (const auto& [k, v] : call.query) {
        if (k != QLatin1String("state"))
            continue;
        for (const QString& word : v.split(u',', Qt::SkipEmptyParts)) {
            if (const auto s = stateFromWord(word.trimmed()))
                states.push_back(*s);
            else
                errors.append({k, QStringLiteral("a state of %1, or several separated by commas")
                                      .arg(stateWords().join(QStringLiteral(", ")))});
        }
    }
    // Paging errors and state errors are reported together in one 400.
    if (!errors.isEmpty())
        return invalid(errors);
    const QDateTime now = wholeSecondsNow();
    // The OutBox columns, the SQL dialect and now are handed to stateCondition, so each state's
    // condition is built for this database.
    const QSqlRecord fields = c.db.columnsOf(sql::kOutBox);
    // The bound values follow placeholder order: the cursor first, then whatever stateCondition
    // appends to values, then the limit.
    QVariantList values{page.after};
    QString sql = QStringLiteral("select * from OutBox where ID > ?");
    if (!states.empty()) {
        QStringList any;
        for (MessageState s : states)
            any << QStringLiteral("(%1)").arg(stateCondition(s, fields, c.db.dialect(), now, values));
        // The chosen states are ORed, each in its own parentheses, and the whole is ANDed with the
        // ID cursor.
        sql += QStringLiteral(" and (%1)").arg(any.join(QStringLiteral(" or ")));
    }
    sql += QStringLiteral(" order by ID limit ?");
    // One row more than the limit is fetched. If it arrives, more is true and the extra row is
    // dropped: with limit 50 and 51 rows, 50 are returned and nextAfter is the 50th ID.
    values << page.limit + 1;
    QSqlQuery q = c.db.run(sql, values);
    std::vector<MessageRow> rows = readRowsWith<MessageRowReader>(c.db, q);
    const bool more = static_cast<int>(rows.size()) > page.limit;
    if (more)
        rows.resize(page.limit);
    QJsonArray items;
    for (const MessageRow& r : rows)
        items.append(messageJson(r, now));
    // An empty page passes lastId 0, which pageJson leaves out because more is then false.
    return json(200, pageJson(QStringLiteral("messages"), items, more, rows.empty() ? 0 : rows.back().id));
}

// Only a row no gateway has claimed (V2 NULL: waiting, scheduled or
// retrying) is removed, in the one statement that checks it: a claim is an
// update of V2 on the same row, so either the claim or the cancel finds the
// row as it was, never both.
const QString kCancelReturning = QStringLiteral("delete from OutBox where ID = ? and V2 is null returning *");
const QString kCancel = QStringLiteral("delete from OutBox where ID = ? and V2 is null");

HttpResponse cancelMessage(Context& c, const RouteCall& call) {
    const std::optional<qint64> id = rowId(call);
    if (!id)
        return noSuchMessage(call.params.value(QStringLiteral("id")));
    const QDateTime now = wholeSecondsNow();
    std::optional<MessageRow> cancelled;
    // Over ODBC there is no RETURNING clause, so this path reads the row and then deletes it;
    // every other dialect deletes and gets the row back in one statement.
    if (c.db.dialect() == Dialect::Odbc) {
        // No RETURNING: the row as it was, then the same checked delete.
        std::optional<MessageRow> before = readMessage(c.db, *id);
        QSqlQuery q = c.db.run(kCancel, {*id});
        // Both tests are needed. The earlier read alone does not prove the cancel, since a gateway
        // may claim the row between the read and the delete, and the delete then removes nothing.
        if (before && q.numRowsAffected() == 1)
            cancelled = before;
    } else {
        // The delete returns the row it removed, so a non-empty result proves the cancel.
        QSqlQuery q = c.db.run(kCancelReturning, {*id});
        std::vector<MessageRow> rows = readRowsWith<MessageRowReader>(c.db, q);
        if (!rows.empty())
            cancelled = rows.front();
    }
    if (cancelled) {
        QJsonObject o = messageJson(*cancelled, now);
        // The state is overwritten because the returned row still shows the state it had before
        // the delete.
        o.insert(QStringLiteral("state"), QStringLiteral("cancelled"));
        return json(200, o);
    }
    // Nothing was deleted, so the row is read again. A missing ID gets a 404, and a row already
    // taken gets a 409 with its current state.
    const std::optional<MessageRow> row = readMessage(c.db, *id);
    if (!row)
        return noSuchMessage(QString::number(*id));
    const QString state = stateWord(messageState(*row, now));
    QJsonObject o{{QStringLiteral("error"), QStringLiteral("not_waiting")},
                  {QStringLiteral("message"),
                   QStringLiteral("message %1 is %2: only a message no gateway has taken can be cancelled")
                       .arg(*id)
                       .arg(state)},
                  {QStringLiteral("state"), state}};
    return json(409, o);
}

// ---- GET /v1/inbox

const QString kInBoxAfter = QStringLiteral("select * from InBox where ID > ? order by ID limit ?");

HttpResponse listInbox(Context& c, const RouteCall& call) {
    QList<FieldError> errors;
    const Page page = readPage(call, errors);
    if (!errors.isEmpty())
        return invalid(errors);
    std::vector<InBoxRow> rows;
    try {
        // Same paging as listMessages: limit + 1 rows are fetched to learn hasMore.
        QSqlQuery q = c.db.run(kInBoxAfter, {page.after, page.limit + 1});
        rows = readRowsWith<InBoxRowReader>(c.db, q);
    } catch (const DbError& e) {
        // A permanent database error here is answered as a missing InBox table with a 404. A
        // transient one is rethrown and becomes the Router's 500.
        if (!e.permanent())
            throw;
        return errorResponse(404, QStringLiteral("not_found"),
                             QStringLiteral("this database keeps no received messages: it has no InBox table "
                                            "as schema/*.sql make it"));
    }
    const bool more = static_cast<int>(rows.size()) > page.limit;
    if (more)
        rows.resize(page.limit);
    QJsonArray items;
    // An empty scTime or gateway and a null comPort become JSON null rather than empty values.
    for (const InBoxRow& r : rows)
        items.append(QJsonObject{
            {QStringLiteral("id"), r.id},
            {QStringLiteral("from"), r.sender},
            {QStringLiteral("text"), r.msg},
            {QStringLiteral("scTime"),
             r.scTime.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.scTime)},
            {QStringLiteral("receivedAt"), timeJson(r.receivedTime)},
            {QStringLiteral("parts"), r.parts},
            {QStringLiteral("complete"), r.complete},
            {QStringLiteral("port"),
             r.comPort.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.comPort.toInt())},
            {QStringLiteral("gateway"),
             r.gateway.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.gateway)},
        });
    return json(200, pageJson(QStringLiteral("messages"), items, more, rows.empty() ? 0 : rows.back().id));
}

// ---- GET /v1/gateways, GET /v1/status

HttpResponse listGateways(Context& c, const RouteCall&) {
    const GatewaysStatus g = readGatewaysStatus(c.db, wholeSecondsNow());
    // An unreadable Gateways table still gets a 200, with gateways null and what
    // readGatewaysStatus reported in gatewaysUnreadable.
    if (!g.readable)
        return json(200, QJsonObject{{QStringLiteral("gateways"), QJsonValue(QJsonValue::Null)},
                                     {QStringLiteral("gatewaysUnreadable"), g.unreadable}});
    QJsonArray list;
    for (const GatewaySeen& s : g.gateways)
        list.append(gatewayJson(s, JsonTimes::WithOffset));
    return json(
        200, QJsonObject{{QStringLiteral("gateways"), list}, {QStringLiteral("gatewaysAlive"), g.alive()}});
}

HttpResponse status(Context& c, const RouteCall& call) {
    StatusLimits limits;
    // maxAge defaults to 600 seconds here. The other limits keep the StatusLimits defaults unless
    // the query sets them.
    limits.maxAgeS = 600;
    QList<FieldError> errors;
    for (const auto& [k, v] : call.query) {
        // Maps a query key to the limit it sets; keys not listed are skipped, not rejected. A
        // value of 0 is accepted, since count allows it.
        qint64* target = k == QLatin1String("maxAge")             ? &limits.maxAgeS
                         : k == QLatin1String("maxModemAway")     ? &limits.maxModemAwayS
                         : k == QLatin1String("undeliveredAfter") ? &limits.undeliveredAfterS
                                                                  : nullptr;
        if (!target)
            continue;
        if (const auto n = count(v))
            *target = *n;
        else
            errors.append({k, QStringLiteral("a whole number of seconds")});
    }
    if (!errors.isEmpty())
        return invalid(errors);
    const QDateTime now = wholeSecondsNow();
    // The queue and the gateways are read with the same now, so their ages agree. The problems
    // from both are joined into one list.
    const QueueStatus q = readQueueStatus(c.db, now, limits.undeliveredAfterS);
    const GatewaysStatus g = readGatewaysStatus(c.db, now);
    const QStringList problems =
        queueProblems(q, limits.maxAgeS) + gatewayProblems(q, g, limits.maxModemAwayS);
    return json(200, statusJsonObject(q, g, problems, limits, now, JsonTimes::WithOffset));
}

// ---- Kannel's sendsms

// The items of a form (a query or an application/x-www-form-urlencoded
// body), strictly UTF-8 (or in the charset= given); none when not.
std::optional<QList<QPair<QString, QString>>> formItems(const QByteArray& form, const QByteArray& charset) {
    // With no charset the decoder is strict UTF-8. Otherwise it is looked up by the given name,
    // and an unknown name gives an invalid decoder and nullopt.
    QStringDecoder decoder = charset.isEmpty()
                                 ? QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless)
                                 : QStringDecoder(charset.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    QList<QPair<QString, QString>> items;
    for (QByteArray item : form.split('&')) {
        if (item.isEmpty())
            continue;
        // '+' becomes a space before percent-decoding, so an encoded %2B still decodes to a
        // literal plus.
        item.replace('+', ' ');
        const qsizetype eq = item.indexOf('=');
        const QByteArray k = QByteArray::fromPercentEncoding(eq < 0 ? item : item.left(eq));
        const QByteArray v = eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(item.mid(eq + 1));
        QString key = decoder.decode(k), value = decoder.decode(v);
        // An invalid sequence in any key or value makes the whole form nullopt, not just that
        // item.
        if (decoder.hasError())
            return std::nullopt;
        items.append({key, value});
    }
    return items;
}

HttpResponse kannelText(int status, const QString& text) {
    // Kannel answers are plain text: one line ending in a newline.
    return HttpResponse::text(status, text.toUtf8() + '\n');
}

// The charset= of a form, looked for before its values are decoded.
QByteArray formCharset(const QByteArray& form) {
    // Read from the raw bytes because the charset decides how everything else is decoded; the
    // first charset= item wins.
    for (const QByteArray& item : form.split('&'))
        if (item.startsWith("charset="))
            return QByteArray::fromPercentEncoding(item.mid(8)).trimmed();
    return {};
}

HttpResponse kannelSendsms(Context& c, const RouteCall& call) {
    QByteArray query = call.request.target;
    const qsizetype mark = query.indexOf('?');
    // Only the part of the target after the first '?' is the query; with no '?' there are no query
    // items.
    query = mark < 0 ? QByteArray() : query.mid(mark + 1);
    QByteArray form = query;
    // A urlencoded POST body is appended after the query, so for a key given in both, value()
    // finds the query's value.
    if (call.request.method == "POST" && mediaType(call.request) == "application/x-www-form-urlencoded")
        form += '&' + call.request.body;
    QByteArray charset = formCharset(form);
    // utf-8 and utf8, in any case, are cleared so that the built-in strict UTF-8 decoder is used
    // and a bad byte gets the UTF-8 message.
    if (charset.compare("utf-8", Qt::CaseInsensitive) == 0 ||
        charset.compare("utf8", Qt::CaseInsensitive) == 0)
        charset.clear();
    const auto items = formItems(form, charset);
    if (!items)
        return kannelText(400, charset.isEmpty() ? QStringLiteral("The request is not valid UTF-8")
                                                 : QStringLiteral("Unknown or wrong charset"));
    // Returns the value of the first item with that key, or a null QString when the key is absent.
    auto value = [&](const char* key) {
        for (const auto& [k, v] : *items)
            if (k == QLatin1String(key))
                return v;
        return QString();
    };
    const AuthResult auth = c.auth.checkNamePassword(value("username"), value("password"));
    // Rate limited: Retry-After is the wait Auth gives, raised to at least 1 second, or 1 when
    // Auth gives none.
    if (auth.status == 429) {
        HttpResponse r = kannelText(429, QStringLiteral("Too many requests"));
        r.headers.append(qMakePair(QByteArray("Retry-After"),
                                   QByteArray::number(std::max(1, auth.retryAfterS.value_or(1)))));
        return r;
    }
    // Any other non-200 status from the name and password check is a 403 in Kannel's wording.
    if (auth.status != 200)
        return kannelText(403, QStringLiteral("Authorization failed for sendsms"));

    Submission s;
    // to= holds one or more numbers separated by whitespace, and empty pieces are dropped.
    const QStringList numbers =
        value("to").split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (numbers.isEmpty())
        return kannelText(400, QStringLiteral("Missing receiver number"));
    if (numbers.size() > kMaxRecipients)
        return kannelText(400, QStringLiteral("Too many receivers (at most %1)").arg(kMaxRecipients));
    // The first bad number ends the request with its reason; nothing is submitted.
    for (const QString& n : numbers) {
        QString why;
        const std::optional<QString> number = normalisedNumber(n, why);
        if (!number)
            return kannelText(400, QStringLiteral("Invalid receiver number: ") + why);
        s.numbers << *number;
    }
    s.text = value("text");
    // Uses the same text rule as the JSON route: a null result means the text is usable.
    if (const QString why = textProblem(s.text); !why.isNull())
        return kannelText(400, QStringLiteral("Invalid text: ") + why);
    // deferred= and validity= count minutes, from now and from the deferred time.
    const QDateTime now = wholeSecondsNow();
    QDateTime from = now;
    // deferred is always handled before validity, whatever their order in the form, so validity
    // counts from the deferred time. deferred=10&validity=30 gives notBefore now+600 s and expires
    // now+2400 s; without deferred, validity counts from now.
    for (const char* key : {"deferred", "validity"}) {
        const QString v = value(key);
        if (v.isEmpty())
            continue;
        const std::optional<qint64> minutes = count(v);
        // Each value must be from 1 minute up to kMaxExpiresS in whole minutes; 0, signs and
        // fractions are refused.
        if (!minutes || *minutes < 1 || *minutes > kMaxExpiresS / 60)
            return kannelText(
                400, QStringLiteral("Invalid %1: a whole number of minutes").arg(QLatin1String(key)));
        if (qstrcmp(key, "deferred") == 0) {
            from = now.addSecs(*minutes * 60);
            s.options.notBefore = from;
        } else {
            s.options.expires = from.addSecs(*minutes * 60);
        }
    }
    s.single = numbers.size() == 1;
    SubmitAnswer a;
    try {
        // An empty hash is passed, as postMessage passes one when no key is given.
        a = c.submits.submit(s, auth.token, {}, now);
    } catch (const DbError& e) {
        // A missing OutBox column is answered as a 400 text line; any other DbError is rethrown.
        if (e.permanent() && e.text().startsWith(QLatin1String("OutBox has no column")))
            return kannelText(400, e.text());
        throw;
    }
    QStringList ids;
    for (qint64 id : a.ids)
        ids << QString::number(id);
    // Kannel's status text is 3 when a deferred time was set and 0 otherwise; the HTTP status is
    // 202 either way.
    HttpResponse r = kannelText(202, s.options.notBefore ? QStringLiteral("3: Queued for later delivery")
                                                         : QStringLiteral("0: Accepted for delivery"));
    // The IDs of the queued rows, comma-separated; they are digits only, so Latin-1 loses nothing.
    r.headers.append(qMakePair(QByteArray("X-Smsdp-Message-Ids"), ids.join(u',').toLatin1()));
    return r;
}

}  // namespace

QByteArray openApiDocument() {
    // Read from a Qt resource built into the program; the result is an empty array when the
    // resource cannot be opened.
    QFile f(QStringLiteral(":/smsdp/api/openapi.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void registerRoutes(Router& router, Database& db, const Settings& settings, Auth& auth, Metrics& metrics) {
    // Each closure below holds a copy of this pointer, so the Context lives as long as the Router
    // keeps any handler.
    auto c = std::make_shared<Context>(db, auth, metrics);
    // Adapts a plain function taking Context to the RouteHandler signature by capturing the shared
    // Context.
    auto bind = [c](HttpResponse (*handler)(Context&, const RouteCall&)) {
        return [c, handler](const RouteCall& call) { return handler(*c, call); };
    };
    router.add("POST", QStringLiteral("/v1/messages"), Right::Send, bind(postMessage));
    router.add("GET", QStringLiteral("/v1/messages"), Right::Read, bind(listMessages));
    router.add("GET", QStringLiteral("/v1/messages/{id}"), Right::Read, bind(getMessage));
    router.add("DELETE", QStringLiteral("/v1/messages/{id}"), Right::Send, bind(cancelMessage));
    router.add("GET", QStringLiteral("/v1/inbox"), Right::Read, bind(listInbox));
    router.add("GET", QStringLiteral("/v1/gateways"), Right::Read, bind(listGateways));
    router.add("GET", QStringLiteral("/v1/status"), Right::Read, bind(status));
    router.add("GET", QStringLiteral("/metrics"), Right::Read, [c](const RouteCall&) {
        // Sets the Prometheus text exposition content type and passes the database to render.
        HttpResponse r{
            200, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, c->metrics.render(&c->db)};
        return r;
    });
    router.add("GET", QStringLiteral("/healthz"), Right::None, [](const RouteCall&) {
        // healthz touches nothing, so it answers even while the database is down.
        return json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    });
    router.add("GET", QStringLiteral("/readyz"), Right::None, [c](const RouteCall&) {
        try {
            // Any DbError from the trivial query, or from reading its first row, turns the answer
            // into a 503.
            QSqlQuery q = c->db.run(QStringLiteral("select 1"));
            readFirstRow(c->db, q, 1);
        } catch (const DbError&) {
            return errorResponse(503, QStringLiteral("unavailable"),
                                 QStringLiteral("the database does not answer"));
        }
        return json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}});
    });
    router.add("GET", QStringLiteral("/v1/openapi.json"), Right::None, [](const RouteCall&) {
        // Loaded on the first request and reused after that; if the resource could not be read,
        // every answer has an empty body.
        static const QByteArray document = openApiDocument();
        return HttpResponse::json(200, document);
    });
    // The Kannel routes take Right::None because the handler checks username and password itself.
    if (settings.api().kannel) {
        router.add("GET", QStringLiteral("/cgi-bin/sendsms"), Right::None, bind(kannelSendsms));
        router.add("POST", QStringLiteral("/cgi-bin/sendsms"), Right::None, bind(kannelSendsms));
    }
}

}  // namespace smsdp::api

#include "api/WebhookDelivery.h"

#include "api/Log.h"
#include "api/WebhookJson.h"
#include "api/WebhookSignature.h"
#include "core/Database.h"
#include "core/Error.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QUrl>

namespace smsdp::api {

namespace {

// host:pid:random, unique among the processes sharing a queue.
QString makeWorkerName() {
    return QStringLiteral("%1:%2:%3")
        .arg(QHostInfo::localHostName())
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

// The delivery as a journal line names it.
QString named(const Delivery& d) {
    return QStringLiteral("webhook %1, delivery %2 (%3, event %4)")
        .arg(d.webhookId)
        .arg(d.id)
        .arg(d.event.type)
        .arg(d.event.id);
}

QString seconds(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? QString::number(ms.count() / 1000)
                                  : QString::number(ms.count() / 1000.0, 'f', 1);
}

}  // namespace

WebhookDelivery::WebhookDelivery(Database& db, WebhookTiming timing, QObject* parent)
    : QObject(parent), db_(db), store_(db), timing_(timing), worker_(makeWorkerName()) {
    network_.setAutoDeleteReplies(false);
    network_.setTransferTimeout(static_cast<int>(timing_.timeout.count()));
    poll_.setInterval(timing_.poll);
    connect(&poll_, &QTimer::timeout, this, [this] {
        listen();
        pump();
    });
    silent_.setInterval(timing_.silentCheck);
    connect(&silent_, &QTimer::timeout, this, &WebhookDelivery::checkSilentGateways);
}

WebhookDelivery::~WebhookDelivery() {
    for (auto& [reply, flight] : flights_) {
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
    flights_.clear();
}

void WebhookDelivery::start() {
    running_ = true;
    listen();
    poll_.start();
    silent_.start();
    pump();
}

void WebhookDelivery::stop() {
    running_ = false;
    poll_.stop();
    silent_.stop();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto flights = std::move(flights_);
    flights_.clear();
    for (auto& [reply, flight] : flights) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        flight.deadline->deleteLater();
        try {
            store_.markFailed(flight.delivery.id,
                              QStringLiteral("the API stopped before the receiver answered"), std::nullopt,
                              now, false);
        } catch (const std::exception&) {
            // Its lease runs out instead, and it is sent again then.
        }
    }
}

void WebhookDelivery::databaseFailed(const QString& what, const std::exception& e) {
    if (databaseDown_)
        return;
    databaseDown_ = true;
    const auto* dbError = dynamic_cast<const Error*>(&e);
    // The first line alone: a server's DETAIL line may quote a row, and an
    // event's row can hold a received message's text.
    const QString text = dbError ? dbError->text() : QString::fromLocal8Bit(e.what());
    logWarning(QStringLiteral("warning: webhook delivery: %1 failed: %2")
                   .arg(what, text.section(u'\n', 0, 0).simplified()));
}

void WebhookDelivery::databaseAnswered() {
    if (!databaseDown_)
        return;
    databaseDown_ = false;
    logNotice(QStringLiteral("notice: webhook delivery: the database answers again"));
}

void WebhookDelivery::pump() {
    pumpQueued_ = false;
    if (!running_)
        return;
    try {
        // A database without the tables is looked at again now and then:
        // they may be made while the API runs.
        if (!tables_ || (!*tables_ && tablesLookedAt_.hasExpired(30000))) {
            const bool had = tables_.value_or(true);
            tables_ = store_.available();
            tablesLookedAt_.start();
            if (!*tables_ && had)
                logWarning(
                    QStringLiteral("warning: webhook delivery: the database has no Events, Webhooks and "
                                   "WebhookDeliveries tables (schema/*.sql): no webhook is sent"));
            else if (*tables_ && !had)
                logNotice(QStringLiteral("notice: webhook delivery: the webhook tables are there"));
        }
        if (!*tables_)
            return;
        const int room = timing_.maxInFlight - inFlight();
        if (room <= 0)
            return;
        const std::vector<Delivery> due =
            store_.claimDue(worker_, room, static_cast<int>(timing_.lease.count()));
        databaseAnswered();
        for (const Delivery& d : due)
            send(d);
    } catch (const std::exception& e) {
        tables_.reset();
        databaseFailed(QStringLiteral("the claim of due deliveries"), e);
    }
}

void WebhookDelivery::send(const Delivery& d) {
    if (d.url.isEmpty()) {
        // Its webhook was removed (or its event) after the claim's read.
        try {
            store_.markFailed(d.id, QStringLiteral("the webhook or its event is gone"), std::nullopt,
                              QDateTime::currentDateTimeUtc(), true);
        } catch (const std::exception& e) {
            databaseFailed(QStringLiteral("recording a delivery's outcome"), e);
        }
        return;
    }
    const QByteArray body = webhookBody(d.event);
    const QByteArray timestamp = QByteArray::number(QDateTime::currentSecsSinceEpoch());
    QNetworkRequest request{QUrl(d.url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("smsdp-api"));
    request.setRawHeader(kEventIdHeader, QByteArray::number(d.event.id));
    request.setRawHeader(kTimestampHeader, timestamp);
    request.setRawHeader(kSignatureHeader, webhookSignature(d.secret.toUtf8(), timestamp, body));
    // A redirect is an answer other than 2xx: the receiver is told by its
    // URL, and a POST is never turned into a request elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Each request stands alone: no cookie of an earlier answer goes with it.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    QNetworkReply* reply = network_.post(request, body);
    Flight& f = flights_[reply];
    f.delivery = d;
    f.startedAt = QDateTime::currentDateTimeUtc();
    // The whole exchange has the timeout, not only each pause in it.
    f.deadline = new QTimer(this);
    f.deadline->setSingleShot(true);
    connect(f.deadline, &QTimer::timeout, this, [this, reply] {
        const auto it = flights_.find(reply);
        if (it == flights_.end())
            return;
        it->second.timedOut = true;
        reply->abort();
    });
    f.deadline->start(timing_.timeout);
    // The answer's body is not wanted: dropped as it comes, so a receiver
    // that answers at length holds no memory here.
    connect(reply, &QNetworkReply::readyRead, this, [reply] { reply->skip(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const auto it = flights_.find(reply);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (it != flights_.end() && status.isValid() && status.toInt() >= 200 && status.toInt() < 300)
            it->second.accepted = status.toInt();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

QString WebhookDelivery::failureText(QNetworkReply* reply, const Flight& f) const {
    if (f.timedOut || reply->error() == QNetworkReply::TimeoutError)
        return QStringLiteral("no answer within %1 s").arg(seconds(timing_.timeout));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return QStringLiteral("HTTP %1%2")
            .arg(status.toInt())
            .arg(phrase.isEmpty() ? QString() : QStringLiteral(" ") + phrase.left(80));
    }
    // Qt's texts may quote the URL, which may hold what is not for a journal.
    QString text = reply->errorString();
    const QUrl url = reply->url();
    for (const QString& form : {url.toString(), QString::fromUtf8(url.toEncoded()), url.toDisplayString()})
        if (!form.isEmpty())
            text.replace(form, url.host());
    return text.left(200);
}

void WebhookDelivery::finished(QNetworkReply* reply) {
    const auto it = flights_.find(reply);
    if (it == flights_.end())
        return;
    Flight f = std::move(it->second);
    flights_.erase(it);
    reply->disconnect(this);
    reply->deleteLater();
    // Perhaps in its own timeout signal now (abort() finishes at once).
    f.deadline->stop();
    f.deadline->deleteLater();

    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::optional<int> status =
        statusValue.isValid() ? std::optional<int>(statusValue.toInt()) : std::nullopt;
    // Taken once its 2xx status line came in time, even when the rest of the
    // answer dribbles past the timeout or breaks off.
    const bool done = f.accepted.has_value() || (!f.timedOut && reply->error() == QNetworkReply::NoError &&
                                                 status && *status >= 200 && *status < 300);
    const Delivery& d = f.delivery;
    try {
        if (done) {
            store_.markDone(d.id, f.accepted.value_or(status.value_or(200)));
        } else {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            const int failedTries = std::max(1, d.attempts);  // the claim counted this try
            const QDateTime first = d.firstAttempt.isValid() ? d.firstAttempt : f.startedAt;
            const std::optional<QDateTime> next = timing_.nextTry(failedTries, first, now);
            const QString why = failureText(reply, f);
            store_.markFailed(d.id, why, status, next.value_or(now), !next);
            if (next) {
                logInfo(QStringLiteral("%1: %2; tried again in %3 s")
                            .arg(named(d), why)
                            .arg(std::max<qint64>(0, now.secsTo(*next))));
                // The next try of this one, on time, whatever the poll's pace.
                const qint64 wait = std::max<qint64>(0, now.msecsTo(*next));
                if (wait < timing_.listeningPoll.count())
                    QTimer::singleShot(std::chrono::milliseconds(wait + 50), this, &WebhookDelivery::pump);
            } else {
                logWarning(QStringLiteral("warning: %1: %2; given up after %3 tries since %4, kept as dead")
                               .arg(named(d), why)
                               .arg(failedTries)
                               .arg(eventTime(first).toString()));
            }
        }
        databaseAnswered();
    } catch (const std::exception& e) {
        // Its claim runs out and it is sent again: at least once.
        databaseFailed(QStringLiteral("recording a delivery's outcome"), e);
    }
    if (count_)
        count_(done);
    emit tryFinished(d.id, done);
    // Room for another: a backlog drains without waiting for the poll.
    if (running_ && !pumpQueued_) {
        pumpQueued_ = true;
        QTimer::singleShot(0, this, &WebhookDelivery::pump);
    }
}

void WebhookDelivery::listen() {
    if (!running_ || db_.dialect() != Dialect::Postgres)
        return;
    try {
        if (!listener_) {
            listener_ = std::make_unique<Database>(QStringLiteral("webhook-listener"));
            QString cs = db_.connectionString();
            if (!cs.contains(QStringLiteral("application_name=")))
                cs += (cs.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?")) +
                      QStringLiteral("application_name=smsdp-api-webhooks");
            listener_->setConnectionString(cs);
            listener_->setStatementTimeout(std::chrono::seconds(5));
        }
        // Also shows that the listener's session still answers; a session
        // opened again has lost its LISTEN.
        listener_->run(QStringLiteral("select 1"));
        if (listening_ && listenSession_ == listener_->session())
            return;
        QSqlDriver* driver = listener_->handle().driver();
        if (driver->subscribedToNotifications().contains(kEventChannel))
            driver->unsubscribeFromNotification(kEventChannel);
        if (!driver->subscribeToNotification(kEventChannel))
            throw DbError(QStringLiteral("LISTEN %1: %2").arg(kEventChannel, driver->lastError().text()));
        connect(driver, &QSqlDriver::notification, this, &WebhookDelivery::notified, Qt::UniqueConnection);
        listenSession_ = listener_->session();
        if (!listening_ && listenerWarned_)
            logNotice(QStringLiteral("notice: webhook delivery: listening for events again"));
        listening_ = true;
        listenerWarned_ = false;
        poll_.setInterval(timing_.listeningPoll);
    } catch (const std::exception& e) {
        if (!listenerWarned_) {
            const auto* err = dynamic_cast<const Error*>(&e);
            logWarning(
                QStringLiteral("warning: webhook delivery: not listening for events (%1): the queue is read "
                               "every %2 s instead")
                    .arg(err ? err->text() : QString::fromLocal8Bit(e.what()), seconds(timing_.poll)));
            listenerWarned_ = true;
        }
        listening_ = false;
        poll_.setInterval(timing_.poll);
    }
}

void WebhookDelivery::notified() {
    ++notifications_;
    // Many commits in a row wake one pump.
    if (!pumpQueued_) {
        pumpQueued_ = true;
        QTimer::singleShot(0, this, &WebhookDelivery::pump);
    }
}

void WebhookDelivery::checkSilentGateways() {
    if (!running_ || !tables_.value_or(false))
        return;
    try {
        noteSilentGateways(db_, QDateTime::currentDateTime());
        databaseAnswered();
        // What the tables lack for it (Gateways unreadable), once each.
        for (const QString& w : db_.takeWarnings())
            logWarning(QStringLiteral("warning: webhook delivery: ") + w);
    } catch (const std::exception& e) {
        databaseFailed(QStringLiteral("the look for silent gateways"), e);
    }
}

}  // namespace smsdp::api

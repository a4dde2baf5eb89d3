// Delivers the events of the Events table to their webhooks
// (core/EventStore.h), at least once each, with a stable event ID.
//
// Each delivery due is claimed for this process for a lease
// (EventStore::claimDue: on PostgreSQL with skip locked, so that any number
// of API processes share the work and each delivery goes to one), then
// POSTed as {id, type, createdAt, data} (api/WebhookJson.h) with the headers X-Smsdp-Event-Id,
// X-Smsdp-Timestamp and X-Smsdp-Signature (api/WebhookSignature.h). A 2xx
// answer within the timeout is done; anything else is a failed try, due
// again by the schedule of api/WebhookTiming.h, dead after its last try. A
// process that dies mid-delivery leaves the claim to run out: the delivery
// is then claimed again and sent again with the same event ID, so a
// receiver that keeps the IDs it has seen sees each event once.
//
// What wakes it: on PostgreSQL a LISTEN on kEventChannel on a connection of
// its own (the writer's transaction notifies at its commit), with a slow
// poll beside it for retries and run-out leases; on SQLite, and while the
// listener is away, a poll every 0.5 s. Every 30 s it also writes
// gateway.down for gateways whose rows went silent (noteSilentGateways).
//
// Requests go through Qt Network with its certificate checks on (an HTTPS
// receiver whose certificate does not verify is a failed try), redirects
// not followed, and the answer's body read and dropped as it comes. Nothing
// of a secret reaches a journal line or a stored error; a URL appears by
// its host only.
//
// Its lines go to the API's journal (api/Log.h). Lives on the Qt thread
// that owns `db`.
#pragma once

#include "api/WebhookTiming.h"
#include "core/EventStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

class QNetworkReply;

namespace smsdp {
class Database;
}

namespace smsdp::api {

class WebhookDelivery : public QObject {
    Q_OBJECT
public:
    // `db`: the connection deliveries are claimed and recorded on, used on
    // this thread (the API's own connection will do).
    explicit WebhookDelivery(Database& db, WebhookTiming timing = WebhookTiming::fromEnvironment(),
                             QObject* parent = nullptr);
    ~WebhookDelivery() override;  // abandons tries in flight: they are sent again after their lease

    // Called after each finished try, true when it was done.
    void setOutcomeCounter(std::function<void(bool done)> count) { count_ = std::move(count); }

    // Starts listening (PostgreSQL) and polling, and looks at once.
    void start();
    // Stops claiming; tries in flight are cut off and due again at once, so
    // another process (or this one's successor) sends them without waiting
    // for their lease. Call before the database connection goes.
    void stop();

    // Claims what is due, as far as the bound on requests in flight allows,
    // and sends it. The timers and the listener call it; so may tests.
    void pump();

    const QString& worker() const { return worker_; }
    bool listening() const { return listening_; }
    int inFlight() const { return static_cast<int>(flights_.size()); }
    const WebhookTiming& timing() const { return timing_; }

signals:
    // A try ended (done or not): for tests and benchmarks to wait on.
    void tryFinished(qint64 deliveryId, bool done);

private:
    struct Flight {
        Delivery delivery;
        QDateTime startedAt;         // UTC
        QTimer* deadline = nullptr;  // a child of this object, deleted later
        bool timedOut = false;
    };

    void send(const Delivery& d);
    void finished(QNetworkReply* reply);
    void listen();
    void notified();
    void checkSilentGateways();
    void databaseFailed(const QString& what, const std::exception& e);
    void databaseAnswered();
    QString failureText(QNetworkReply* reply, const Flight& f) const;

    Database& db_;
    EventStore store_;
    WebhookTiming timing_;
    QString worker_;
    QNetworkAccessManager network_;
    std::map<QNetworkReply*, Flight> flights_;
    QTimer poll_;
    QTimer silent_;
    bool running_ = false;
    bool pumpQueued_ = false;
    // Whether the tables are there, and when that was last looked at.
    std::optional<bool> tables_;
    QElapsedTimer tablesLookedAt_;
    // The PostgreSQL listener's own connection, and the session it listens on.
    std::unique_ptr<Database> listener_;
    quint64 listenSession_ = 0;
    bool listening_ = false;
    bool listenerWarned_ = false;
    bool databaseDown_ = false;
    std::function<void(bool)> count_;
};

}  // namespace smsdp::api

// A webhook receiver on the loopback, for tests and benchmarks: an HTTP/1.1
// server (Boost.Beast, on threads of its own, so it answers while the test's
// Qt thread is busy or blocked) that records every request, checks its
// signature with OpenSSL's HMAC (not with the sender's own code), and
// answers as the test tells it: a status, a held answer, a closed
// connection, or no listening socket at all (the receiver is down). A
// request whose signature does not check is answered 401 at once.
//
// What a careful receiver does with the event IDs is modelled too:
// accepted() is the receiver's dedup, each event ID once, from the requests
// it answered 2xx.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace smsdp::test {

class WebhookReceiver {
public:
    struct Request {
        std::chrono::steady_clock::time_point at;  // when its last byte came
        QByteArray method, target;
        std::map<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;
        QJsonObject json;          // the body, parsed (empty when it is no JSON object)
        qint64 eventId = 0;        // X-Smsdp-Event-Id (0: none)
        bool signatureOk = false;  // X-Smsdp-Signature is HMAC-SHA256(secret, timestamp "." body)
        int answered = 0;          // the status it was answered with (0: none, cut off)
        QByteArray header(const QByteArray& lowerName) const {
            const auto it = headers.find(lowerName);
            return it == headers.end() ? QByteArray() : it->second;
        }
    };

    // How the next requests are answered.
    enum class Mode {
        Answer,  // with status()
        Hold,    // not yet: the answer waits until the mode changes (then as that mode says)
        Cut,     // the connection is closed without an answer
    };

    // Listens at once on 127.0.0.1:`port` (0: a free port), HMAC key `secret`.
    explicit WebhookReceiver(QByteArray secret, int port = 0);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    int port() const;
    QString url(const QString& path = QStringLiteral("/hook")) const;
    void setSecret(QByteArray secret);

    void setMode(Mode mode);
    void setStatus(int status);  // of Mode::Answer (200 to begin with)
    // The next answers' statuses, one each, before status() again.
    void queueStatuses(std::vector<int> statuses);
    // Down: the listening socket is closed and every open connection cut,
    // so that a connection is refused. Up: listening again on the same port.
    void down();
    void up();

    std::vector<Request> requests() const;
    int count() const;
    // Requests held unanswered right now.
    int held() const;
    // The event IDs answered 2xx, each once (a careful receiver's dedup), with
    // how many times each came answered 2xx.
    std::map<qint64, int> accepted() const;

    // Waits up to `timeoutMs` for `done` over the requests so far, running
    // the caller's Qt events meanwhile (the sender may live on this thread).
    bool waitFor(const std::function<bool(const std::vector<Request>&)>& done, int timeoutMs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256(`secret`, `timestamp` "." `body`) as "sha256=<hex>", by OpenSSL.
QByteArray opensslSignature(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body);

}  // namespace smsdp::test

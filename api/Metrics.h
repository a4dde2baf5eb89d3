// What /metrics tells, in the Prometheus text exposition format (0.0.4):
// the API's own counters (requests by method, route pattern and status,
// their duration, webhook deliveries), and figures read from the database
// at each scrape (the queue by state and the oldest due row's age, each
// gateway of Gateways, the webhook backlog). A database that cannot be read
// gives smsdp_database_up 0 and the process's own counters still.
//
// The counters are kept on the Qt thread (the router and the webhook
// delivery run there); a lock makes a count from elsewhere safe too.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <array>
#include <map>
#include <tuple>

namespace smsdp {
class Database;
}

namespace smsdp::api {

class Metrics {
public:
    // The upper bounds of the request duration histogram, in seconds (the
    // last bucket, +Inf, takes the rest).
    static constexpr std::array<double, 13> kDurationBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                0.25,  0.5,    1.0,   2.5,  5.0,   10.0};

    // One answer of the router: `route` is the pattern that matched, empty
    // for a path that matched none (counted as route="none", so that the
    // label's values stay few whatever paths clients try).
    void countRequest(const QByteArray& method, const QString& route, int status, double seconds);

    // One webhook delivery tried: `ok` when the receiver answered 2xx in time.
    void countDelivery(bool ok);

    // The whole text of /metrics as of `now` (local time); `db` null: the
    // process's own counters alone.
    QByteArray render(Database* db, const QDateTime& now = QDateTime::currentDateTime());

    // The process's own counters alone (requests, durations, deliveries).
    QString renderCounters();

private:
    struct Histogram {
        std::array<quint64, kDurationBuckets.size()> buckets{};  // not cumulative: each its own range
        quint64 count = 0;
        double sum = 0;
    };
    QMutex mutex_;
    std::map<std::tuple<QByteArray, QString, int>, quint64> requests_;
    std::map<std::tuple<QByteArray, QString>, Histogram> durations_;
    quint64 deliveriesOk_ = 0, deliveriesFailed_ = 0;
};

// A label value as the exposition format writes it: backslash, double quote
// and line feed escaped.
QString escapeLabelValue(const QString& value);

}  // namespace smsdp::api

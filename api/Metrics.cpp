/*
 * Counts the router's answers and webhook delivery outcomes in maps guarded by one mutex, and
 * writes them out as three metric families through Family. countRequest and countDelivery may be
 * called from any thread. renderCounters holds the same lock while it walks the maps, so one
 * scrape sees a consistent snapshot. Durations are stored per bucket range and are made cumulative
 * only when written.
 */
#include "api/Metrics.h"

#include "api/MetricsFamily.h"

#include <QMutexLocker>
#include <QStringList>

namespace smsdp::api {
namespace {

// A bucket's upper bound as the "le" label writes it.
QString bound(double b) {
    // Family::number writes whole values without a fraction, so 1.0 gives le="1" and 0.0025 gives
    // le="0.0025".
    return Family::number(b);
}

}  // namespace

// Copies the value one character at a time and passes every other character through unchanged, so
// an empty value gives an empty result.
QString escapeLabelValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

void Metrics::countRequest(const QByteArray& method, const QString& route, int status, double seconds) {
    const QString r = route.isEmpty() ? QStringLiteral("none") : route;
    // A method no route knows is one label value, whatever a client sends.
    const QByteArray m = route.isEmpty() ? QByteArray("other") : method;
    QMutexLocker lock(&mutex_);
    // std::map inserts a zero count the first time a method, route and status triple is seen, so
    // that triple starts at 1 here.
    ++requests_[{m, r, status}];
    Histogram& h = durations_[{m, r}];
    ++h.count;
    h.sum += seconds;
    std::size_t i = 0;
    // Stops at the first bound not below `seconds`. For example, 0.003 passes 0.001 and 0.0025 and
    // lands at index 2 (0.005). A value equal to a bound stays in that bound's bucket.
    while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i])
        ++i;
    // Above 10 s, i equals the array size and no finite bucket grows. The request still shows in
    // +Inf, which is written from count.
    if (i < kDurationBuckets.size())
        ++h.buckets[i];
}

void Metrics::countDelivery(bool ok) {
    QMutexLocker lock(&mutex_);
    ++(ok ? deliveriesOk_ : deliveriesFailed_);
}

QString Metrics::renderCounters() {
    QString out;
    {
        QMutexLocker lock(&mutex_);
        Family requests(out, QStringLiteral("smsdp_api_requests_total"), QStringLiteral("counter"),
                        QStringLiteral("Requests answered, by method, route pattern and status."));
        for (const auto& [key, n] : requests_) {
            const auto& [method, route, status] = key;
            requests.sample({{QStringLiteral("method"), QString::fromLatin1(method)},
                             {QStringLiteral("route"), route},
                             {QStringLiteral("status"), QString::number(status)}},
                            n);
        }
        Family durations(
            out, QStringLiteral("smsdp_api_request_duration_seconds"), QStringLiteral("histogram"),
            QStringLiteral("Time from a whole request to its answer, by method and route pattern."));
        for (const auto& [key, h] : durations_) {
            const auto& [method, route] = key;
            const QList<QPair<QString, QString>> labels = {
                {QStringLiteral("method"), QString::fromLatin1(method)}, {QStringLiteral("route"), route}};
            quint64 cumulative = 0;
            // The running sum makes each le sample count every request at or below its bound,
            // because the stored buckets hold only their own ranges.
            for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
                cumulative += h.buckets[i];
                durations.sample(labels + QList<QPair<QString, QString>>{{"le", bound(kDurationBuckets[i])}},
                                 cumulative, QStringLiteral("_bucket"));
            }
            // +Inf is the total count, so it also includes requests slower than the last bound.
            durations.sample(labels + QList<QPair<QString, QString>>{{"le", "+Inf"}}, h.count,
                             QStringLiteral("_bucket"));
            durations.sample(labels, h.sum, QStringLiteral("_sum"));
            durations.sample(labels, h.count, QStringLiteral("_count"));
        }
        Family deliveries(out, QStringLiteral("smsdp_webhook_deliveries_total"), QStringLiteral("counter"),
                          QStringLiteral("Webhook deliveries tried by this process: ok (2xx in time) or "
                                         "failed (tried again later, or dead)."));
        deliveries.sample({{QStringLiteral("result"), QStringLiteral("ok")}}, deliveriesOk_);
        deliveries.sample({{QStringLiteral("result"), QStringLiteral("failed")}}, deliveriesFailed_);
    }
    return out;
}

}  // namespace smsdp::api

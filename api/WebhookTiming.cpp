/*
 * Reads the delivery timing from the environment and turns a run of failed tries into the time of
 * the next try, or into giving up.
 */
#include "api/WebhookTiming.h"

#include <QtGlobal>
#include <algorithm>

namespace smsdp::api {

namespace {

// The whole number in `name` when it is at least `least`, else `fallback`.
qint64 knob(const char* name, qint64 fallback, qint64 least) {
    bool ok = false;
    const qint64 v = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && v >= least ? v : fallback;
}

}  // namespace

WebhookTiming WebhookTiming::fromEnvironment() {
    WebhookTiming t;
    // Only these five fields can be overridden; an unset, non-numeric or too small value keeps the
    // default, and only giveUp may be 0.
    t.timeout = std::chrono::milliseconds(knob("SMSDP_WEBHOOK_TIMEOUT_MS", t.timeout.count(), 1));
    t.firstRetry = std::chrono::seconds(knob("SMSDP_WEBHOOK_RETRY_S", t.firstRetry.count(), 1));
    t.maxRetry = std::chrono::seconds(knob("SMSDP_WEBHOOK_RETRY_MAX_S", t.maxRetry.count(), 1));
    t.giveUp = std::chrono::seconds(knob("SMSDP_WEBHOOK_GIVE_UP_S", t.giveUp.count(), 0));
    t.lease = std::chrono::seconds(knob("SMSDP_WEBHOOK_LEASE_S", t.lease.count(), 1));
    return t;
}

std::chrono::seconds WebhookTiming::retryDelay(int failedTries) const {
    const qint64 cap = std::max<qint64>(1, maxRetry.count());
    qint64 wait = std::max<qint64>(1, firstRetry.count());
    // With 10 s and 3600 s, the third failure waits 10, then 20, then 40: 40 s. The loop stops
    // once the cap is reached, so a long run cannot overflow.
    for (int n = 1; n < failedTries && wait < cap; ++n)
        wait *= 2;
    return std::chrono::seconds(std::min(wait, cap));
}

std::optional<QDateTime> WebhookTiming::nextTry(int failedTries, const QDateTime& firstTry,
                                                const QDateTime& now) const {
    // With a first try at 00:00, a 24 h giveUp and a 1 h wait, a failure at 23:30 is tried again
    // at 24:00 rather than 00:30, and a failure at 24:00 gives up.
    const QDateTime deadline = (firstTry.isValid() ? firstTry : now).addSecs(giveUp.count());
    if (now >= deadline)
        return std::nullopt;
    return std::min(now.addSecs(retryDelay(failedTries).count()), deadline);
}

}  // namespace smsdp::api
